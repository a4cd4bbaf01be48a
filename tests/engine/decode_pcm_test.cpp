// Windows of PCM and FLAC, checked sample for sample against the ramp they were made of: the
// picked channel, the cut at the window start, the leading silence and the end of the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/engine.h"
#include "tests/engine/engine_media.h"

namespace veltrane::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string rampFlac() { return makeMedia("ramp.flac", pcmRamp(), {"-c:a", "flac"}); }
std::string rampFloatWav() { return makeMedia("ramp-f32.wav", pcmRamp(), {"-c:a", "pcm_f32le"}); }
// pcmRamp in Matroska in frames of 0.125 s, its second second onwards stamped 1.5 s late: the frame
// that ends at 1 s, exactly in binary too, is followed by a gap of 1.5 s.
constexpr double kGapSec = 1.5;
std::string gapRampMka() {
  return makeMedia(
      "ramp-gap.mka", pcmRamp(),
      {"-af", "asetnsamples=n=6000,asetpts=PTS+gte(T\\,1)*" + std::to_string(kGapSec) + "/TB",
       "-c:a", "pcm_s16le"});
}

// What the window must hold: zeros leading samples of silence, then count samples of the
// ramp's channel from first on (fewer where the ramp ends).
struct Expected {
  int64_t zeros;
  int sourceChannel;
  int64_t first;
  int64_t count;
};

using WindowCase = DecodeCase<Expected>;

std::vector<float> expectedSamples(const Expected& expected) {
  std::vector<float> samples(static_cast<size_t>(expected.zeros), 0.0f);
  const std::vector<float> ramp =
      stretch(pcmRamp(), expected.sourceChannel, expected.first, expected.count);
  samples.insert(samples.end(), ramp.begin(), ramp.end());
  return samples;
}

class PcmWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(PcmWindow, HoldsExactlyTheExpectedSamples) {
  const WindowCase& c = GetParam();
  const DecodeResult result = c.decode();
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_TRUE(result.message.empty());
  EXPECT_EQ(result.sampleRate, 48000);
  EXPECT_EQ(result.samples, expectedSamples(c.expected));
}

// The sample index of a time on the ramp's own scale.
int64_t at(double seconds) { return std::llround(seconds * pcmRamp().sampleRate); }

// One case a row: name, media, audioStream, channel, startSec, durationSec, rate, expected.
// clang-format off
const WindowCase kWindows[] = {
    {"PicksTheMiddleChannel", rampWav, 0, 1, 0.0, 1.0, 0, {0, 1, 0, at(1.0)}},
    {"CutsAtTheWindowStart", rampWav, 0, 2, 1.25, 0.5, 0, {0, 2, at(1.25), at(0.5)}},
    {"StartsWithinTheFirstSecond", rampWav, 0, 0, 0.4, 0.1, 48000, {0, 0, at(0.4), at(0.1)}},
    {"NegativeStartBeginsAtZero", rampWav, 0, 0, -2.0, 0.5, 0, {0, 0, 0, at(0.5)}},
    {"NotANumberStartBeginsAtZero", rampWav, 0, 1, kNaN, 0.5, 0, {0, 1, 0, at(0.5)}},
    {"NegativeStreamPicksTheFirst", rampWav, -5, 2, 0.0, 0.25, -1, {0, 2, 0, at(0.25)}},
    {"RunsPastTheEnd", rampWav, 0, 1, 2.5, 2.0, 0, {0, 1, at(2.5), at(2.0)}},
    {"FloatPcm", rampFloatWav, 0, 2, 0.75, 0.5, 0, {0, 2, at(0.75), at(0.5)}},
    {"Flac", rampFlac, 0, 1, 1.5, 1.0, 0, {0, 1, at(1.5), at(1.0)}},
    {"FlacRunsPastTheEnd", rampFlac, 0, 0, 2.9, 1.0, 0, {0, 0, at(2.9), at(1.0)}},
    {"LateStartGivesLeadingSilence", lateRampMov, 0, 0, 0.0, 1.0, 0,
     {at(kLateStartSec), 0, 0, at(1.0 - kLateStartSec)}},
    // The silence is capped at the window's length.
    {"WindowBeforeTheFirstFrameIsSilence", lateRampMov, 0, 0, 0.0, 0.2, 0, {at(0.2), 0, 0, 0}},
    {"LateStartCutsTheSilence", lateRampMov, 0, 1, 0.1, 0.5, 0,
     {at(kLateStartSec - 0.1), 1, 0, at(0.5 - (kLateStartSec - 0.1))}},
    {"LateStartWindowAfterTheFirstFrame", lateRampMov, 0, 2, 1.25, 0.5, 0,
     {0, 2, at(1.25 - kLateStartSec), at(0.5)}},
    // The frame that ends exactly at the window start is dropped; the gap after it is silence.
    {"GapAfterAFrameEndingAtTheStart", gapRampMka, 0, 1, 1.0, 2.0, 0,
     {at(kGapSec), 1, at(1.0), at(2.0 - kGapSec)}},
    {"SecondAudioStreamAfterVideo", videoThenTwoAudioMov, 1, 0, 0.5, 1.0, 0,
     {0, 2, at(0.5), at(1.0)}},
    {"FirstAudioStreamAfterVideo", videoThenTwoAudioMov, 0, 0, 2.0, 0.5, 0,
     {0, 0, at(2.0), at(0.5)}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Ramp, PcmWindow, ::testing::ValuesIn(kWindows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PcmMix, MixesAllChannelsInProportion) {
  const Signal stereo = rampSignal(48000, 2, 1.0);
  const std::string path = makeMedia("ramp-stereo.wav", stereo, {"-c:a", "pcm_s16le"});
  const DecodeResult result = decodeMono(path, 0, -1, 0.25, 0.5, 0);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_GT(correlation(result.samples, stretch(stereo, -1, 12000, 24000)), 0.99999);
}

// Every third sample of the ramp from a time on: the ramp at 16000 Hz.
std::vector<float> rampAt16000(int channel, double from, int64_t count) {
  const std::vector<float> source = stretch(pcmRamp(), channel, at(from), 3 * count);
  std::vector<float> everyThird;
  for (size_t i = 0; i < source.size(); i += 3) everyThird.push_back(source[i]);
  return everyThird;
}

struct ResampledWindow {
  const char* name;
  double start;
  double duration;
};

void PrintTo(const ResampledWindow& window, std::ostream* out) { *out << window.name; }

class PcmResample : public ::testing::TestWithParam<ResampledWindow> {};

// Past the end of the ramp the resampler still holds the last input samples; only its flush at
// the end of the input delivers them.
TEST_P(PcmResample, GivesTheRequestedRateAndLength) {
  constexpr int kOutputRate = 16000;
  const ResampledWindow& c = GetParam();
  const DecodeResult result = decodeMono(rampWav(), 0, 0, c.start, c.duration, kOutputRate);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.sampleRate, kOutputRate);
  const double available = std::min(c.duration, pcmRamp().seconds - c.start);
  const int64_t count = std::llround(available * kOutputRate);
  ASSERT_EQ(static_cast<int64_t>(result.samples.size()), count);
  EXPECT_GT(correlation(result.samples, rampAt16000(0, c.start, count)), 0.98);
}

INSTANTIATE_TEST_SUITE_P(Ramp, PcmResample,
                         ::testing::Values(ResampledWindow{"WithinTheRamp", 1.0, 1.0},
                                           ResampledWindow{"RunsPastTheEnd", 2.5, 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The silence before a late first frame is counted at the output rate, not the input's.
TEST(LateStart, LeadingSilenceIsCountedAtTheOutputRate) {
  constexpr int kOutputRate = 16000;
  const DecodeResult result = decodeMono(lateRampMov(), 0, 0, 0.0, 1.0, kOutputRate);
  ASSERT_TRUE(result.ok) << result.message;
  ASSERT_EQ(result.samples.size(), static_cast<size_t>(kOutputRate));
  const auto zeros = static_cast<size_t>(std::llround(kLateStartSec * kOutputRate));
  const auto firstSound =
      std::find_if(result.samples.begin(), result.samples.end(), [](float v) { return v != 0.0f; });
  EXPECT_EQ(static_cast<size_t>(firstSound - result.samples.begin()), zeros);
  const std::vector<float> sound(result.samples.begin() + zeros, result.samples.end());
  EXPECT_GT(correlation(sound, rampAt16000(0, 0.0, static_cast<int64_t>(sound.size()))), 0.98);
}

TEST(PcmWindowLength, NeverExceedsTheTargetCount) {
  const DecodeResult result = decodeMono(rampWav(), 0, 0, 0.0, 0.0100001, 48000);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.samples.size(), 480u);
}

// A long WAV takes the shortcut past stream information, and the window far into it must be
// exact: the decoder's codec probe is cut short after the seek without changing a sample.
TEST(LongWav, WindowFarIntoTheFileIsExact) {
  const Signal ramp = rampSignal(48000, 2, 150.0);
  const std::string path = makeMedia("long-ramp.wav", ramp, {"-c:a", "pcm_s16le"});
  const DecodeResult result = decodeMono(path, 0, 1, 140.0, 2.0, 0);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.samples, stretch(ramp, 1, 140 * 48000, 96000));
}

}  // namespace
}  // namespace veltrane::testing
