// Lossy codecs, checked by length and by correlation with the tones they were made of; adjacent
// windows that join sample for sample; and audio with more than eight planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavformat/avformat.h>
}

#include "engine/engine.h"
#include "tests/engine/engine_media.h"

namespace veltrane::testing {
namespace {

// Containers that cannot say how many priming samples an encoder put first (AC-3, AAC in
// MPEG-TS) shift the audio by the codec's delay; the correlation is taken at the best shift
// within this many milliseconds.
constexpr int kLargestCodecDelayMs = 50;
constexpr double kPi = 3.14159265358979323846;

double bestCorrelation(const std::vector<float>& decoded, const Signal& source, int channel,
                       int64_t first) {
  const int64_t largestShift = source.sampleRate * kLargestCodecDelayMs / 1000;
  const std::vector<float> whole = stretch(source, channel, 0, source.frameCount());
  const auto count = static_cast<int64_t>(decoded.size());
  double best = -1.0;
  for (int64_t start = std::max<int64_t>(0, first - largestShift);
       start <= first + largestShift && start + count <= static_cast<int64_t>(whole.size());
       ++start) {
    const std::vector<float> shifted(whole.begin() + start, whole.begin() + start + count);
    best = std::max(best, correlation(decoded, shifted));
  }
  return best;
}

// The tone is defined by time, so the source at any rate is the same signal sampled there.
void expectWindowMatchesTone(const DecodeResult& result, int rate, int channel, double start,
                             double seconds) {
  ASSERT_TRUE(result.ok) << result.message;
  ASSERT_EQ(result.sampleRate, rate);
  const int64_t count = std::llround(seconds * rate);
  ASSERT_EQ(static_cast<int64_t>(result.samples.size()), count);
  const Signal tone = toneSignal(rate, 2, 4.0);
  EXPECT_GT(bestCorrelation(result.samples, tone, channel, std::llround(start * rate)), 0.95);
}

class LossyWindow : public ::testing::TestWithParam<LossyFormat> {};

TEST_P(LossyWindow, PickedChannelAtItsOwnRate) {
  const DecodeResult result = decodeMono(lossyFile(GetParam()), 0, 1, 1.5, 1.0, 0);
  expectWindowMatchesTone(result, 48000, 1, 1.5, 1.0);
}

TEST_P(LossyWindow, MixAt16000Hz) {
  const DecodeResult result = decodeMono(lossyFile(GetParam()), -1, -1, 2.0, 0.5, 16000);
  expectWindowMatchesTone(result, 16000, -1, 2.0, 0.5);
}

TEST_P(LossyWindow, ProbeDescribesTheStream) {
  const ProbeResult result = probeFile(lossyFile(GetParam()));
  ASSERT_TRUE(result.ok) << result.message;
  ASSERT_EQ(result.streams.size(), 1u);
  EXPECT_EQ(result.streams[0].channels, 2);
  EXPECT_EQ(result.streams[0].sampleRate, 48000);
  EXPECT_NEAR(result.durationSec, 4.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LossyWindow, ::testing::ValuesIn(lossyFormats()),
                         [](const auto& info) { return std::string(info.param.name); });

// With the decoder told the packets' time base, the priming samples it drops no longer shift the
// windows: [0, 1) followed by [1, 2) is [0, 2).
class AdjacentWindows : public ::testing::TestWithParam<std::string> {};

TEST_P(AdjacentWindows, JoinSampleForSample) {
  const std::string path = lossyFile(lossyFormat(GetParam()));
  const DecodeResult first = decodeMono(path, 0, 0, 0.0, 1.0, 0);
  const DecodeResult second = decodeMono(path, 0, 0, 1.0, 1.0, 0);
  const DecodeResult whole = decodeMono(path, 0, 0, 0.0, 2.0, 0);
  ASSERT_TRUE(first.ok && second.ok && whole.ok);
  std::vector<float> joined = first.samples;
  joined.insert(joined.end(), second.samples.begin(), second.samples.end());
  ASSERT_EQ(joined.size(), whole.samples.size());
  float largest = 0.0f;
  for (size_t i = 0; i < joined.size(); ++i) {
    largest = std::max(largest, std::fabs(joined[i] - whole.samples[i]));
  }
  EXPECT_LE(largest, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Primed, AdjacentWindows, ::testing::Values("Mp3", "OpusInOgg"));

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
// window running past the end must still hold the signal's final stretch, after the decoder's
// delay. A sweep rather than a tone, so that no shift but the right one correlates.
TEST(DecoderDrain, TheFrameHeldUntilTheEndIsKept) {
  const Signal sweep{48000, 1, 4.0, [](int, int64_t index) {
                       const double t = static_cast<double>(index) / 48000;
                       return static_cast<float>(0.5 * std::sin(2 * kPi * (200 * t + 400 * t * t)));
                     }};
  const std::string path = makeMedia("sweep.wma", sweep, {"-c:a", "wmav2", "-b:a", "192k"});
  const double start = sweep.seconds - 0.5;
  const DecodeResult result = decodeMono(path, 0, 0, start, 2.0, 0);
  ASSERT_TRUE(result.ok) << result.message;
  const std::vector<float> ending =
      stretch(sweep, 0, std::llround(start * sweep.sampleRate), sweep.frameCount());
  const size_t largestShift = static_cast<size_t>(sweep.sampleRate * kLargestCodecDelayMs / 1000);
  double best = -1.0;
  for (size_t shift = 0; shift <= largestShift && shift + ending.size() <= result.samples.size();
       ++shift) {
    const std::vector<float> shifted(result.samples.begin() + shift,
                                     result.samples.begin() + shift + ending.size());
    best = std::max(best, correlation(shifted, ending));
  }
  EXPECT_GT(best, 0.95);
}

// Vorbis decodes to planar float; the tenth channel lies beyond the frame's eight data planes.
TEST(ManyPlanes, TheTenthChannelIsReachable) {
  const Signal tone = tenChannelTone();
  const DecodeResult result = decodeMono(tenChannelVorbis(), 0, 9, 0.5, 1.0, 0);
  ASSERT_TRUE(result.ok) << result.message;
  ASSERT_EQ(result.samples.size(), 48000u);
  EXPECT_GT(correlation(result.samples, stretch(tone, 9, 24000, 48000)), 0.95);
  EXPECT_LT(std::fabs(correlation(result.samples, stretch(tone, 8, 24000, 48000))), 0.2);
}

// MP3 frames may change their channel count midstream; frames unlike the set-up are left out
// rather than read through the set-up's layout.
TEST(ChangingLayout, FramesThatDifferFromTheSetUpAreLeftOut) {
  const std::string stereo =
      makeMedia("tone-1s-stereo.mp3", toneSignal(48000, 2, 1.0), {"-c:a", "libmp3lame"});
  const std::string mono =
      makeMedia("tone-1s-mono.mp3", toneSignal(48000, 1, 1.0), {"-c:a", "libmp3lame"});
  std::vector<char> joined = readFile(stereo);
  const std::vector<char> tail = readFile(mono);
  joined.insert(joined.end(), tail.begin(), tail.end());
  const std::string path = fixtureDir() + "/stereo-then-mono.mp3";
  writeFileAtomically(path, joined);

  const DecodeResult result = decodeMono(path, 0, 1, 0.0, 2.0, 0);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_LT(result.samples.size(), 48000u + 4608u);
}

}  // namespace
}  // namespace veltrane::testing
