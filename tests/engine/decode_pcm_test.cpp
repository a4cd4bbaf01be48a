// Windows of PCM and FLAC, checked sample for sample against the ramp they were made of: the
// picked channel, the cut at the window start, the leading silence and the end of the stream.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/engine.h"
#include "tests/engine/engine_media.h"

namespace veltrane::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string rampFlac() { return makeMedia("ramp.flac", pcmRamp(), {"-c:a", "flac"}); }
std::string rampFloatWav() { return makeMedia("ramp-f32.wav", pcmRamp(), {"-c:a", "pcm_f32le"}); }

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

const WindowCase kWindows[] = {
    {"PicksTheMiddleChannel", rampWav, 0, 1, 0.0, 1.0, 0, {0, 1, 0, 48000}},
    {"CutsAtTheWindowStart", rampWav, 0, 2, 1.25, 0.5, 0, {0, 2, 60000, 24000}},
    {"StartsWithinTheFirstSecond", rampWav, 0, 0, 0.4, 0.1, 48000, {0, 0, 19200, 4800}},
    {"NegativeStartBeginsAtZero", rampWav, 0, 0, -2.0, 0.5, 0, {0, 0, 0, 24000}},
    {"NotANumberStartBeginsAtZero", rampWav, 0, 1, kNaN, 0.5, 0, {0, 1, 0, 24000}},
    {"NegativeStreamPicksTheFirst", rampWav, -5, 2, 0.0, 0.25, -1, {0, 2, 0, 12000}},
    {"RunsPastTheEnd", rampWav, 0, 1, 2.5, 2.0, 0, {0, 1, 120000, 24000}},
    {"FloatPcm", rampFloatWav, 0, 2, 0.75, 0.5, 0, {0, 2, 36000, 24000}},
    {"Flac", rampFlac, 0, 1, 1.5, 1.0, 0, {0, 1, 72000, 48000}},
    {"FlacRunsPastTheEnd", rampFlac, 0, 0, 2.9, 1.0, 0, {0, 0, 139200, 4800}},
    {"LateStartGivesLeadingSilence", lateRampMov, 0, 0, 0.0, 1.0, 0, {12000, 0, 0, 36000}},
    {"WindowBeforeTheFirstFrameIsSilence", lateRampMov, 0, 0, 0.0, 0.2, 0, {9600, 0, 0, 0}},
    {"LateStartCutsTheSilence", lateRampMov, 0, 1, 0.1, 0.5, 0, {7200, 1, 0, 16800}},
    {"LateStartWindowAfterTheFirstFrame", lateRampMov, 0, 2, 1.25, 0.5, 0, {0, 2, 48000, 24000}},
    {"SecondAudioStreamAfterVideo", videoThenTwoAudioMov, 1, 0, 0.5, 1.0, 0, {0, 2, 24000, 48000}},
    {"FirstAudioStreamAfterVideo", videoThenTwoAudioMov, 0, 0, 2.0, 0.5, 0, {0, 0, 96000, 24000}},
};

INSTANTIATE_TEST_SUITE_P(Ramp, PcmWindow, ::testing::ValuesIn(kWindows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PcmMix, MixesAllChannelsInProportion) {
  const Signal stereo = rampSignal(48000, 2, 1.0);
  const std::string path = makeMedia("ramp-stereo.wav", stereo, {"-c:a", "pcm_s16le"});
  const DecodeResult result = decodeMono(path, 0, -1, 0.25, 0.5, 0);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_GT(correlation(result.samples, stretch(stereo, -1, 12000, 24000)), 0.99999);
}

TEST(PcmResample, GivesTheRequestedRateAndLength) {
  const DecodeResult result = decodeMono(rampWav(), 0, 0, 1.0, 1.0, 16000);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.sampleRate, 16000);
  ASSERT_EQ(result.samples.size(), 16000u);
  // The ramp sampled every third input sample is the same signal at 16000 Hz.
  const std::vector<float> source = stretch(pcmRamp(), 0, 48000, 48000);
  std::vector<float> everyThird;
  for (size_t i = 0; i < source.size(); i += 3) everyThird.push_back(source[i]);
  EXPECT_GT(correlation(result.samples, everyThird), 0.98);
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
