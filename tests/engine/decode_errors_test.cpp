// Every failure of decodeMono that a real file can provoke, with its text and the output rate
// it has settled by then.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/engine.h"
#include "tests/engine/engine_media.h"

namespace veltrane::testing {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kChannelsField = 2, kTagField = 0;

std::string missingFile() { return fixtureDir() + "/does-not-exist.wav"; }
std::string emptyPath() { return ""; }
std::string unknownCodecWav() {
  return patchedRampWav("tag-unknown.wav", {{kTagField, 2, 0x7777}});
}
std::string noChannelsWav() { return patchedRampWav("channels-0.wav", {{kChannelsField, 2, 0}}); }
// More channels than libswresample takes (its limit is 64).
std::string seventyChannelWav() {
  return patchedRampWav("channels-70.wav",
                        {{kChannelsField, 2, 70}, {8, 4, 48000 * 140}, {12, 2, 140}});
}

struct Failure {
  std::string message;
  int32_t settledRate;  // the output rate the result holds by the time of the failure
};
using FailureCase = DecodeCase<Failure>;

class DecodeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DecodeFailure, ReportsItsText) {
  const FailureCase& c = GetParam();
  const DecodeResult result = c.decode();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, c.expected.message);
  EXPECT_EQ(result.sampleRate, c.expected.settledRate);
  EXPECT_TRUE(result.samples.empty());
}

const char* const kNoSamples = "no samples decoded in the requested window";

// One case a row: name, media, audioStream, channel, startSec, durationSec, rate, expected.
// clang-format off
const FailureCase kFailures[] = {
    {"ZeroDurationNeverOpens", missingFile, 0, 0, 0.0, 0.0, 0, {"durationSec must be > 0", 0}},
    {"NegativeDuration", rampWav, 0, 0, 0.0, -1.0, 0, {"durationSec must be > 0", 0}},
    {"NotANumberDuration", rampWav, 0, 0, 0.0, kNaN, 0, {"durationSec must be > 0", 0}},
    {"MissingFile", missingFile, 0, 0, 0.0, 1.0, 0, {"open failed", 0}},
    {"EmptyPath", emptyPath, 0, 0, 0.0, 1.0, 0, {"open failed", 0}},
    {"VideoOnly", videoOnlyMkv, 0, 0, 0.0, 1.0, 0, {"no audio stream", 0}},
    {"VideoOnlyNegativeStream", videoOnlyMkv, -1, 0, 0.0, 1.0, 0, {"no audio stream", 0}},
    {"NoStreamsAtAll", streamlessFile, 0, 0, 0.0, 1.0, 0, {"no audio stream", 0}},
    {"StreamBeyondTheLast", videoThenTwoAudioMov, 2, 0, 0.0, 1.0, 0,
     {"audio stream 2 does not exist (file has 2)", 0}},
    {"StreamFarBeyondTheLast", rampWav, 7, 0, 0.0, 1.0, 0,
     {"audio stream 7 does not exist (file has 1)", 0}},
    {"UnknownCodec", unknownCodecWav, 0, 0, 0.0, 1.0, 0, {"no decoder for this codec", 0}},
    {"DecoderRefusesNoChannels", noChannelsWav, 0, 0, 0.0, 1.0, 0, {"decoder open failed", 0}},
    {"ChannelEqualToTheCount", rampWav, 0, 3, 0.0, 1.0, 0,
     {"channel 3 does not exist (stream has 3)", 0}},
    {"TooManyChannelsForTheResampler", seventyChannelWav, 0, -1, 0.0, 1.0, 22050,
     {"resampler alloc failed", 22050}},
    // Ten channels in no known order: libswresample has no rule to mix them down.
    {"MixWithoutAChannelLayout", tenChannelVorbis, 0, -1, 0.0, 1.0, 0,
     {"resampler init failed", 48000}},
    {"WindowPastTheEnd", rampWav, 0, 0, 3.5, 1.0, 0, {kNoSamples, 48000}},
    {"TargetCountZero", rampWav, 0, 0, 0.0, 0.4 / 48000, 0, {kNoSamples, 48000}},
    {"InfiniteDuration", rampWav, 0, 0, 0.0, kInfinity, 0, {"durationSec too large", 48000}},
    {"DurationBeyondA64BitCount", rampWav, 0, 0, 0.0, 1e300, 16000,
     {"durationSec too large", 16000}},
    // 2^60 s at 8 Hz is 2^63 samples, the first count that a signed 64-bit integer cannot hold.
    {"DurationOfTwoToThe63Samples", rampWav, 0, 0, 0.0, 0x1p60, 8, {"durationSec too large", 8}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(SetUp, DecodeFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeLimits, AWindowLongerThanAVectorCanHoldThrowsLengthError) {
  // 1e14 s at 48000 Hz is 4.8e18 samples: roundable, but above a float vector's max_size.
  EXPECT_THROW(decodeMono(rampWav(), 0, 0, 0.0, 1e14, 0), std::length_error);
}

TEST(DecodeLimits, AWindowJustUnderTwoToThe63SamplesThrowsLengthError) {
  // The largest duration below 2^60 s gives 2^63 - 1024 samples at 8 Hz: roundable.
  EXPECT_THROW(decodeMono(rampWav(), 0, 0, 0.0, std::nextafter(0x1p60, 0.0), 8), std::length_error);
}

TEST(DecodeLimits, AWindowLargerThanMemoryGivesWhatTheStreamHolds) {
  // 1e13 s at 48000 Hz is 4.8e17 samples: within max_size, but beyond any address space. Only
  // what the stream holds is reserved.
  const DecodeResult result = decodeMono(rampWav(), 0, 0, 0.0, 1e13, 0);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.samples, stretch(pcmRamp(), 0, 0, pcmRamp().frameCount()));
}

TEST(DecodeLimits, AWindowBeyondAHugeStartGivesNoSamples) {
  const DecodeResult result = decodeMono(rampWav(), 0, 0, 1e300, 1.0, 0);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, kNoSamples);
}

}  // namespace
}  // namespace veltrane::testing
