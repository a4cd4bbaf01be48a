// Lossy codecs, checked sample for sample against the stream decoded from its first packet, and
// by correlation at lag 0 where the window is resampled; the decoder drained at the end; audio
// with more than eight planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <tuple>

extern "C" {
#include <libavformat/avformat.h>
}

#include "engine/engine.h"
#include "tests/engine/engine_media.h"
#include "tests/engine/reference_decode.h"

namespace veltrane::testing {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Equal within noise (0: exactly), or where and how often the two differ: a window of thousands
// of floats printed whole says nothing.
::testing::AssertionResult sameSamples(const std::vector<float>& decoded,
                                       const std::vector<float>& expected, float noise = 0.0f) {
  if (decoded.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << decoded.size() << " samples where " << expected.size() << " were expected";
  }
  size_t differing = 0;
  size_t first = decoded.size();
  float largest = 0.0f;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const float difference = std::fabs(decoded[i] - expected[i]);
    if (difference <= noise) continue;
    if (differing++ == 0) first = i;
    largest = std::max(largest, difference);
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  std::ostringstream text;
  text << differing << " of " << decoded.size() << " samples differ by more than " << noise
       << ", the first at " << first << ": " << decoded[first] << " where " << expected[first]
       << " was expected; the largest difference is " << largest;
  return ::testing::AssertionFailure() << text.str();
}

// A window of one channel (-1: the mix) at the stream's own rate.
struct LossyWindowCase {
  const char* name;
  int channel;
  double start;
  double duration;
};

// Adjacent windows and the window spanning both: each exact, so that they also join.
// One case a row: name, channel, startSec, durationSec.
// clang-format off
const LossyWindowCase kLossyWindows[] = {
    {"FirstSecond", 0, 0.0, 1.0},
    {"SecondSecond", 0, 1.0, 1.0},
    {"FirstTwoSeconds", 0, 0.0, 2.0},
    {"Channel1Late", 1, 1.5, 1.0},
    {"MixLate", -1, 2.0, 0.5},
    {"MixNearTheStart", -1, 0.02, 0.5},
};
// clang-format on

void PrintTo(const LossyWindowCase& window, std::ostream* out) { *out << window.name; }

class LossyWindow : public ::testing::TestWithParam<std::tuple<LossyFormat, LossyWindowCase>> {};

float noiseAfterTheSeek(const LossyFormat& format, const LossyWindowCase& window) {
  const std::string name = format.name;
  const bool drawsNoise = name.rfind("Aac", 0) == 0 || name == "Ac3";
  const bool seeksPastTheStart = window.start - 1.0 > 0;
  return drawsNoise && seeksPastTheStart ? kDecoderNoise : 0.0f;
}

// The stream's timeline is the truth: containers that cannot say how many priming samples an
// encoder put first (AC-3, AAC in MPEG-TS) keep them, and the window keeps them too.
TEST_P(LossyWindow, LiesExactlyWhereTheStreamPutsIt) {
  const auto& [format, window] = GetParam();
  const std::string path = lossyFile(format);
  const DecodeResult result = decodeMono(path, 0, window.channel, window.start, window.duration, 0);
  ASSERT_TRUE(result.ok) << result.message;
  ASSERT_EQ(result.sampleRate, 48000);
  const std::vector<float> expected =
      referenceWindow(path, 0, window.channel, window.start, window.duration);
  ASSERT_EQ(static_cast<int64_t>(expected.size()), std::llround(window.duration * 48000));
  EXPECT_TRUE(sameSamples(result.samples, expected, noiseAfterTheSeek(format, window)));
}

INSTANTIATE_TEST_SUITE_P(Codecs, LossyWindow,
                         ::testing::Combine(::testing::ValuesIn(lossyFormats()),
                                            ::testing::ValuesIn(kLossyWindows)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

class LossyStream : public ::testing::TestWithParam<LossyFormat> {};

// A resampler's state cannot be rebuilt apart from the engine, so the 16 kHz mix is held to the
// reference taken at every third sample, at lag 0: about 0.999999 in place, and below the bound
// already for a shift by one sample of the stream's rate.
TEST_P(LossyStream, MixAt16000HzFollowsTheStreamAtLagZero) {
  const std::string path = lossyFile(GetParam());
  const DecodeResult result = decodeMono(path, -1, -1, 2.0, 0.5, 16000);
  ASSERT_TRUE(result.ok) << result.message;
  ASSERT_EQ(result.sampleRate, 16000);
  ASSERT_EQ(result.samples.size(), 8000u);
  const std::vector<float> reference = referenceWindow(path, 0, -1, 2.0, 0.5);
  ASSERT_EQ(reference.size(), 3 * result.samples.size());
  std::vector<float> decimated;
  for (size_t i = 0; i < reference.size(); i += 3) decimated.push_back(reference[i]);
  EXPECT_GT(correlation(result.samples, decimated), 0.999);
}

TEST_P(LossyStream, ProbeDescribesTheStream) {
  const ProbeResult result = probeFile(lossyFile(GetParam()));
  ASSERT_TRUE(result.ok) << result.message;
  ASSERT_EQ(result.streams.size(), 1u);
  EXPECT_EQ(result.streams[0].channels, 2);
  EXPECT_EQ(result.streams[0].sampleRate, 48000);
  EXPECT_NEAR(result.durationSec, 4.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LossyStream, ::testing::ValuesIn(lossyFormats()),
                         [](const auto& info) { return std::string(info.param.name); });

// The MPEG-TS fixture really needs stream information (its header leaves the rate unknown) and
// the WAV really takes the shortcut, so both paths of the set-up are exercised above.
TEST(StreamInformation, MpegTsHeaderIsIncompleteAndWavHeaderIsComplete) {
  auto headerComplete = [](const std::string& path) {
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return false;
    const AVCodecParameters* params = input->streams[0]->codecpar;
    const bool complete = params->codec_id != AV_CODEC_ID_NONE && params->sample_rate > 0 &&
                          params->ch_layout.nb_channels > 0;
    avformat_close_input(&input);
    return complete;
  };
  EXPECT_FALSE(headerComplete(lossyFile(lossyFormat("AacInMpegTs"))));
  EXPECT_TRUE(headerComplete(rampWav()));
}

// WMA's decoder hands out its last frame only when it is drained at the end of the input: a
// window running past the end must still hold the stream's final stretch, exactly. The stream is
// short enough for the window to be decoded from its first packet: after a seek, ASF's millisecond
// stamps place it only to within half a tick.
TEST(DecoderDrain, TheFrameHeldUntilTheEndIsKept) {
  const Signal sweep{48000, 1, 1.25, [](int, int64_t index) {
                       const double t = static_cast<double>(index) / 48000;
                       return static_cast<float>(0.5 * std::sin(2 * kPi * (200 * t + 400 * t * t)));
                     }};
  const std::string path = makeMedia("sweep.wma", sweep, {"-c:a", "wmav2", "-b:a", "192k"});
  const double start = sweep.seconds - 0.5;
  const DecodeResult result = decodeMono(path, 0, 0, start, 2.0, 0);
  ASSERT_TRUE(result.ok) << result.message;
  const std::vector<float> expected = referenceWindow(path, 0, 0, start, 2.0);
  // The stream ends inside the window, after the signal's last half second.
  ASSERT_GE(expected.size(), 24000u);
  ASSERT_LT(expected.size(), 96000u);
  EXPECT_TRUE(sameSamples(result.samples, expected));
}

// Vorbis decodes to planar float; the tenth channel lies beyond the frame's eight data planes.
TEST(ManyPlanes, TheTenthChannelIsReachable) {
  const Signal tone = tenChannelTone();
  const DecodeResult result = decodeMono(tenChannelVorbis(), 0, 9, 0.5, 1.0, 0);
  ASSERT_TRUE(result.ok) << result.message;
  ASSERT_EQ(result.samples.size(), 48000u);
  EXPECT_GT(correlation(result.samples, stretch(tone, 9, 24000, 48000)), 0.95);
  EXPECT_LT(std::fabs(correlation(result.samples, stretch(tone, 8, 24000, 48000))), 0.2);
  EXPECT_TRUE(sameSamples(result.samples, referenceWindow(tenChannelVorbis(), 0, 9, 0.5, 1.0)));
}

}  // namespace
}  // namespace veltrane::testing
