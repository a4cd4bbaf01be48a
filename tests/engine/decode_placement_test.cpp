// Windows of each codec in the containers it comes in, against the reference decode: exact where
// decoding starts at the stream's first packet or the container stamps to the sample, and exact at
// one lag within half a tick where a seek lands on a millisecond stamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/engine.h"
#include "tests/engine/engine_media.h"
#include "tests/engine/reference_decode.h"

namespace veltrane::testing {
namespace {

std::string toneIn(const std::string& fileName, const std::vector<std::string>& args) {
  return makeMedia(fileName, stereoTone(), args);
}

std::string opusWebm() { return toneIn("tone-opus.webm", {"-c:a", "libopus"}); }
std::string aacMka() { return toneIn("tone-aac.mka", {"-c:a", "aac", "-b:a", "192k"}); }
std::string mp3Mka() { return toneIn("tone-mp3.mka", {"-c:a", "libmp3lame", "-b:a", "192k"}); }
std::string ac3Mka() { return toneIn("tone-ac3.mka", {"-c:a", "ac3", "-b:a", "384k"}); }
std::string flacMka() { return toneIn("tone-flac.mka", {"-c:a", "flac"}); }
std::string wmaAsf() { return toneIn("tone.wma", {"-c:a", "wmav2", "-b:a", "192k"}); }
std::string mp3() { return lossyFile(lossyFormat("Mp3")); }
std::string aacMp4() { return lossyFile(lossyFormat("AacInMp4")); }
std::string vorbisOgg() { return lossyFile(lossyFormat("VorbisInOgg")); }

// Half a millisecond at 48000 Hz: how far a millisecond stamp may lie from the sample it stands
// for.
constexpr int64_t kHalfAMillisecond = 24;
// WAV stamps the packet a seek lands on by its byte position over the header's byte rate, a whole
// number: 44403 for IMA's 44403.1 puts the packet at 1.25 s one sample early.
constexpr int64_t kByteRateRounding = 1;

struct StreamKind {
  const char* name;
  std::function<std::string()> file;
  int64_t lagAfterASeek;  // how far the container's stamps may lie from the decoded audio
  bool drawsNoise;        // see kDecoderNoise
};

// A window of one channel (-1: the mix) at the stream's own rate.
struct Window {
  const char* name;
  int channel;
  double start;
  double duration;
};

void PrintTo(const StreamKind& kind, std::ostream* out) { *out << kind.name; }
void PrintTo(const Window& window, std::ostream* out) { *out << window.name; }

// One kind a row: name, file, lag allowed after a seek, decoder noise.
// clang-format off
const StreamKind kKinds[] = {
    {"ImaAdpcmInWav", imaAdpcmWav, kByteRateRounding, false},
    {"MsAdpcmInWav", msAdpcmWav, kByteRateRounding, false},
    {"OpusInMatroska", opusMka, kHalfAMillisecond, false},
    {"OpusInWebm", opusWebm, kHalfAMillisecond, false},
    {"VorbisInWebmOfMixedBlocks", burstVorbisWebm, kHalfAMillisecond, false},
    {"AacInMatroska", aacMka, kHalfAMillisecond, true},
    {"Mp3InMatroska", mp3Mka, kHalfAMillisecond, false},
    {"Ac3InMatroska", ac3Mka, kHalfAMillisecond, true},
    {"FlacInMatroska", flacMka, kHalfAMillisecond, false},
    {"Mp3", mp3, 0, false},
    {"AacInMp4", aacMp4, 0, true},
    {"VorbisInOgg", vorbisOgg, 0, false},
    {"WmaInAsf", wmaAsf, kHalfAMillisecond, false},
};

// Starts below 1 s are decoded from the first packet; the others seek to one second before.
// One window a row: name, channel, startSec, durationSec.
const Window kWindows[] = {
    {"LeftFrom0s", 0, 0.0, 0.5},
    {"MixFrom0_02s", -1, 0.02, 0.5},
    {"RightFrom0_3s", 1, 0.3, 0.5},
    {"MixFrom0_72s", -1, 0.72, 0.5},
    {"LeftFrom1_015s", 0, 1.015, 0.5},
    {"MixFrom1_5s", -1, 1.5, 0.5},
    {"RightFrom2_25s", 1, 2.25, 0.5},
};
// clang-format on

class PlacedWindow : public ::testing::TestWithParam<std::tuple<StreamKind, Window>> {};

TEST_P(PlacedWindow, EqualsTheReferenceDecode) {
  const auto& [kind, window] = GetParam();
  Leeway leeway;
  if (window.start - 1.0 > 0) {
    leeway.maxLag = kind.lagAfterASeek;
    leeway.noise = kind.drawsNoise ? kDecoderNoise : 0.0f;
  }
  EXPECT_TRUE(
      windowEqualsReference(kind.file(), 0, window.channel, window.start, window.duration, leeway));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlacedWindow,
                         ::testing::Combine(::testing::ValuesIn(kKinds),
                                            ::testing::ValuesIn(kWindows)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ASF answers the seek to 0.05 s before this window with the stream's first packet, which is
// stamped at the stream's start: the window is then placed as a decode from the start places it,
// to the sample, though the stamps count milliseconds.
TEST(SeekOntoTheFirstPacket, WmaInAsfWindowEqualsTheDecodeFromTheStart) {
  constexpr double kStart = 1.05;
  constexpr double kDuration = 0.5;
  const std::string path = wmaAsf();
  const DecodeResult fromStart = decodeMono(path, 0, -1, 0.0, 2.0, 0);
  const DecodeResult window = decodeMono(path, 0, -1, kStart, kDuration, 0);
  ASSERT_TRUE(fromStart.ok) << fromStart.message;
  ASSERT_TRUE(window.ok) << window.message;
  const auto count = std::llround(kDuration * fromStart.sampleRate);
  ASSERT_EQ(window.samples.size(), static_cast<size_t>(count));
  const auto first = fromStart.samples.begin() + std::llround(kStart * fromStart.sampleRate);
  const std::vector<float> expected(first, first + count);
  const auto differing =
      std::mismatch(window.samples.begin(), window.samples.end(), expected.begin()).first;
  EXPECT_TRUE(differing == window.samples.end())
      << "first difference at sample " << differing - window.samples.begin();
}

// How far the frames' stamps lie from where the decoded audio before them ends, at most.
double largestStampStray(const ReferenceRun& run) {
  double position = run.startSec;
  double largest = 0.0;
  for (const ReferenceFrame& frame : run.frames) {
    if (!std::isnan(frame.stampSec)) {
      largest = std::max(largest, std::fabs(frame.stampSec - position));
    }
    position += static_cast<double>(frame.count) / frame.rate;
  }
  return largest;
}

std::set<int> frameSizes(const ReferenceRun& run) {
  std::set<int> sizes;
  for (const ReferenceFrame& frame : run.frames) sizes.insert(frame.count);
  return sizes;
}

// The media above show what they are there to show: ADPCM packets whose later frames carry no
// stamp, and Vorbis that switches between short and long blocks with stamps that stray from the
// decoded audio there by far more than their millisecond.
TEST(PlacedWindowMedia, AdpcmFramesAfterThePacketsFirstHaveNoStamp) {
  for (const std::string& path : {imaAdpcmWav(), msAdpcmWav()}) {
    const ReferenceRun run = referenceRun(path, 0, 0);
    const auto unstamped =
        std::count_if(run.frames.begin(), run.frames.end(),
                      [](const ReferenceFrame& f) { return std::isnan(f.stampSec); });
    EXPECT_GT(unstamped, static_cast<long>(run.frames.size()) / 2) << path;
    EXPECT_LT(largestStampStray(run), 1e-9) << path;  // the stamps it has agree with the audio
  }
}

TEST(PlacedWindowMedia, VorbisInWebmSwitchesBlockSizesAndItsStampsStrayThere) {
  const ReferenceRun run = referenceRun(burstVorbisWebm(), 0, 0);
  EXPECT_EQ(frameSizes(run), (std::set<int>{128, 576, 1024}));
  EXPECT_GT(largestStampStray(run), 0.009);
  EXPECT_LT(largestStampStray(run), 0.01);
}

}  // namespace
}  // namespace veltrane::testing
