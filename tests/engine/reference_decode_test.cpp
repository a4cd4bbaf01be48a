// The yardstick of the exact-window tests: the reference decode checked against the ramp it was
// made of and against the ffmpeg command's own decode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "engine/engine.h"
#include "tests/engine/engine_media.h"
#include "tests/engine/reference_decode.h"

namespace veltrane::testing {
namespace {

int64_t at(double seconds) { return std::llround(seconds * pcmRamp().sampleRate); }

std::string aacM4a() { return lossyFile(lossyFormat("AacInMp4")); }

// One channel of the whole stream as the ffmpeg command decodes it, from its first sample.
// Written under a name of this process's own and removed after: test processes running at the
// same time decode the same files.
std::vector<float> ffmpegChannel(const std::string& path, int channel) {
  const std::string raw =
      path + ".channel" + std::to_string(channel) + "." + std::to_string(::getpid()) + ".f32";
  runFfmpeg({"-i", path, "-map", "0:a:0", "-af", "pan=mono|c0=c" + std::to_string(channel), "-c:a",
             "pcm_f32le", "-f", "f32le", raw});
  const std::vector<char> bytes = readFile(raw);
  std::filesystem::remove(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The yardstick itself, on media whose samples are known: the picked channel, the mix's
// proportions and the leading silence of a stream that starts late.
TEST(ReferenceWindow, PicksTheRampsChannelAtItsTime) {
  EXPECT_EQ(referenceWindow(rampWav(), 0, 2, 1.25, 0.5), stretch(pcmRamp(), 2, at(1.25), at(0.5)));
}

TEST(ReferenceWindow, EndsWhereTheStreamEnds) {
  EXPECT_EQ(referenceWindow(rampWav(), -1, 0, 2.5, 2.0), stretch(pcmRamp(), 0, at(2.5), at(0.5)));
}

TEST(ReferenceWindow, LaysALateStreamAfterSilence) {
  std::vector<float> expected(static_cast<size_t>(at(kLateStartSec)), 0.0f);
  const std::vector<float> ramp = stretch(pcmRamp(), 1, 0, at(0.5 - kLateStartSec));
  expected.insert(expected.end(), ramp.begin(), ramp.end());
  EXPECT_EQ(referenceWindow(lateRampMov(), 0, 1, 0.0, 0.5), expected);
}

TEST(ReferenceWindow, MixesStereoInProportion) {
  const Signal stereo = rampSignal(48000, 2, 1.0);
  const std::string path = makeMedia("ramp-stereo.wav", stereo, {"-c:a", "pcm_s16le"});
  const std::vector<float> mix = referenceWindow(path, 0, -1, 0.25, 0.5);
  EXPECT_GT(correlation(mix, stretch(stereo, -1, 12000, 24000)), 0.99999);
}

// Both streams begin at 0 on their timelines, where the ffmpeg command's output begins.
TEST(ReferenceWindow, AgreesWithTheFfmpegCommand) {
  for (const std::string& path : {aacM4a(), opusMka()}) {
    const std::vector<float> whole = ffmpegChannel(path, 1);
    ASSERT_GE(whole.size(), 72000u) << path;
    EXPECT_EQ(referenceWindow(path, 0, 1, 0.0, 1.5),
              std::vector<float>(whole.begin(), whole.begin() + 72000))
        << path;
    EXPECT_EQ(referenceWindow(path, 0, 1, 0.5, 1.0),
              std::vector<float>(whole.begin() + 24000, whole.begin() + 72000))
        << path;
  }
}

// The run is the ffmpeg command's decode, sample for sample, where stamps would mislead: ADPCM
// whose later frames carry none, Vorbis whose stamps stray where its blocks change size.
TEST(ReferenceRun, IsTheFfmpegCommandsDecode) {
  for (const std::string& path : {imaAdpcmWav(), msAdpcmWav(), burstVorbisWebm(), opusMka()}) {
    const ReferenceRun run = referenceRun(path, 0, 1);
    ASSERT_EQ(run.stretches.size(), 1u) << path;
    EXPECT_EQ(run.stretches[0].samples, ffmpegChannel(path, 1)) << path;
  }
}

// Across changes of rate the ffmpeg command resamples as the reference does, except that it drops
// what its resampler still holds when the rate changes back to 48000 Hz: a few samples, after
// which its output is the last stretch as decoded.
TEST(ReferenceRun, AgreesWithTheFfmpegCommandAcrossRateChanges) {
  const std::string path = rateChangeMp3();
  const ReferenceRun run = referenceRun(path, 0, 1);
  ASSERT_EQ(run.rate, 48000);
  ASSERT_EQ(run.stretches.back().rate, 48000);
  const std::vector<float>& last = run.stretches.back().samples;
  const std::vector<float> reference = windowOf(run, run.startSec, 10.0);
  const std::vector<float> ffmpeg = ffmpegChannel(path, 1);
  ASSERT_GT(ffmpeg.size(), last.size());
  ASSERT_GT(reference.size(), ffmpeg.size());
  const size_t agreeing = ffmpeg.size() - last.size();
  EXPECT_LT(reference.size() - ffmpeg.size(), 32u);
  EXPECT_EQ(std::vector<float>(ffmpeg.begin(), ffmpeg.begin() + agreeing),
            std::vector<float>(reference.begin(), reference.begin() + agreeing));
  EXPECT_EQ(std::vector<float>(ffmpeg.begin() + agreeing, ffmpeg.end()), last);
  EXPECT_EQ(std::vector<float>(reference.end() - last.size(), reference.end()), last);
}

}  // namespace
}  // namespace veltrane::testing
