// Windows checked sample for sample against the reference decode: windows whose pre-roll reaches
// the start of the file, DTS (whose decoder settles its sample format only while decoding), and
// streams whose layout changes midstream.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

#include "engine/engine.h"
#include "tests/engine/engine_media.h"
#include "tests/engine/reference_decode.h"

namespace veltrane::testing {
namespace {

std::string aacM4a() { return lossyFile(lossyFormat("AacInMp4")); }

const std::vector<std::string> kDts = {"-strict", "-2", "-c:a", "dca"};

std::string dtsStereoMkv() { return makeMedia("tone-dts.mkv", toneSignal(48000, 2, 2.0), kDts); }
std::string dtsStereoMp4() { return makeMedia("tone-dts.mp4", toneSignal(48000, 2, 2.0), kDts); }
std::string dts51Mkv() { return makeMedia("tone-dts-5.1.mkv", toneSignal(48000, 6, 2.0), kDts); }
std::string dts51Mp4() { return makeMedia("tone-dts-5.1.mp4", toneSignal(48000, 6, 2.0), kDts); }

// Files joined end to end as bytes: the raw formats (MP3, ADTS, AC-3) carry each frame's layout
// in its own header, so the joined stream changes layout where the files meet.
std::string stereoMonoStereoMp3() {
  const std::string stereo = plainMp3("tone-1s-stereo-plain.mp3", toneSignal(48000, 2, 1.0));
  const std::string mono = plainMp3("tone-1s-mono-plain.mp3", toneSignal(48000, 1, 1.0));
  return joinedFile("stereo-mono-stereo.mp3", {stereo, mono, stereo});
}

std::string stereoSurroundStereoAdts() {
  const std::vector<std::string> args = {"-c:a", "aac", "-f", "adts"};
  const std::string stereo = makeMedia("tone-1s-stereo.aac", toneSignal(48000, 2, 1.0), args);
  const std::string surround = makeMedia("tone-1s-5.1.aac", toneSignal(48000, 6, 1.0), args);
  return joinedFile("stereo-5.1-stereo.aac", {stereo, surround, stereo});
}

// Four channels either way, so that only the layout tells them apart: half a second of quad,
// which the decoder reports as quad(side), then a second and a half of 4.0 with a centre.
std::string quadThen40Ac3() {
  const std::string quad = makeMedia("tone-0.5s-quad.ac3", toneSignal(48000, 4, 0.5),
                                     {"-c:a", "ac3"}, {"-ch_layout", "quad"});
  const std::string fourPointOh = makeMedia("tone-1.5s-4.0.ac3", toneSignal(48000, 4, 1.5),
                                            {"-c:a", "ac3"}, {"-ch_layout", "4.0"});
  return joinedFile("quad-4.0.ac3", {quad, fourPointOh});
}

// 5.1 AC-3 in Matroska whose track header says two channels (its Channels element patched), so
// that the decoder opens as stereo and its frames come out 5.1.
std::string surroundAc3HeaderSaysStereo() {
  const std::string path = fixtureDir() + "/ac3-5.1-header-stereo.mka";
  std::vector<char> bytes =
      readFile(makeMedia("tone-5.1-ac3.mka", toneSignal(48000, 6, 2.0), {"-c:a", "ac3"}));
  const std::vector<char> sixChannels = {'\x9f', '\x81', '\x06'};
  const auto element =
      std::search(bytes.begin(), bytes.end(), sixChannels.begin(), sixChannels.end());
  if (element == bytes.end()) throw std::runtime_error("no Channels element of 6 in " + path);
  element[2] = '\x02';
  writeFileAtomically(path, bytes);
  return path;
}

struct ReferenceCase {
  const char* name;
  std::function<std::string()> file;
  int channel;
  double start;
  double duration;
};

void PrintTo(const ReferenceCase& row, std::ostream* out) { *out << row.name; }

class ExactWindow : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ExactWindow, EqualsTheReferenceDecode) {
  const ReferenceCase& c = GetParam();
  EXPECT_TRUE(windowEqualsReference(c.file(), 0, c.channel, c.start, c.duration));
}

// clang-format off
// The pre-roll of these windows reaches the start of the file, so they are decoded from its first
// packet: AAC's priming packet in MP4 lies before 0, where a seek to 0 passes over it. Opus's
// first packet in Matroska lies before 0 too, though there a seek to 0 lands on the cluster that
// holds it.
const ReferenceCase kPreRollCases[] = {
    {"AacInMp4FromZero", aacM4a, 1, 0.0, 1.0},
    {"AacInMp4MixFromZero", aacM4a, -1, 0.0, 0.5},
    {"AacInMp4NearTheStart", aacM4a, 0, 0.02, 0.5},
    {"AacInMp4HalfASecondIn", aacM4a, -1, 0.5, 1.0},
    {"OpusInMatroskaFromZero", opusMka, 0, 0.0, 1.0},
    {"OpusInMatroskaMixFromZero", opusMka, -1, 0.0, 0.5},
    {"OpusInMatroskaNearTheStart", opusMka, 1, 0.02, 0.5},
    {"OpusInMatroskaHalfASecondIn", opusMka, -1, 0.5, 1.0},
};

const ReferenceCase kDtsCases[] = {
    {"StereoInMatroska", dtsStereoMkv, 1, 0.0, 1.0},
    {"StereoInMp4", dtsStereoMp4, -1, 0.5, 1.0},
    {"SurroundInMatroskaCentre", dts51Mkv, 2, 0.25, 1.0},
    {"SurroundInMatroskaMix", dts51Mkv, -1, 0.0, 1.5},
    {"SurroundInMp4Right", dts51Mp4, 1, 0.0, 1.0},
    {"SurroundInMp4Mix", dts51Mp4, -1, 0.5, 1.0},
};

// Each window crosses both changes; channel 1 of the mono stretch is silence.
const ReferenceCase kLayoutChangeCases[] = {
    {"Mp3StereoMonoStereoLeft", stereoMonoStereoMp3, 0, 0.0, 3.0},
    {"Mp3StereoMonoStereoRight", stereoMonoStereoMp3, 1, 0.0, 3.0},
    {"Mp3StereoMonoStereoMix", stereoMonoStereoMp3, -1, 0.0, 3.0},
    {"AdtsStereoSurroundStereoLeft", stereoSurroundStereoAdts, 0, 0.0, 3.0},
    {"AdtsStereoSurroundStereoRight", stereoSurroundStereoAdts, 1, 0.0, 3.0},
    {"AdtsStereoSurroundStereoMix", stereoSurroundStereoAdts, -1, 0.0, 3.0},
    {"Ac3SurroundUnderAStereoHeaderLeft", surroundAc3HeaderSaysStereo, 0, 0.0, 1.5},
    {"Ac3SurroundUnderAStereoHeaderMix", surroundAc3HeaderSaysStereo, -1, 0.5, 1.0},
    // Channels that only the frames have, not the header; the third is the first of them.
    {"Ac3SurroundUnderAStereoHeaderThirdChannel", surroundAc3HeaderSaysStereo, 2, 0.0, 1.5},
    {"Ac3SurroundUnderAStereoHeaderFourthChannel", surroundAc3HeaderSaysStereo, 3, 0.0, 1.5},
    {"Ac3SurroundUnderAStereoHeaderFourthChannelHalfASecondIn", surroundAc3HeaderSaysStereo, 3, 0.5,
     1.0},
    // The same channel count on both sides: only the mix tells the layouts apart. The decoder
    // opens as 4.0, which stream information finds at the file's end.
    {"Ac3QuadThen40Mix", quadThen40Ac3, -1, 0.0, 2.0},
    {"Ac3QuadThen40MixFromWithinQuad", quadThen40Ac3, -1, 0.25, 1.0},
};

// 1152 samples labelled 48000 Hz, 1 s of 44100 Hz resampled to 48000 Hz, 1 s of 48000 Hz; each
// window crosses the change back to 48000 Hz. Where the first second's frames lie follows from the
// first frame's 1152 samples at 48000 Hz, 2.1 ms less than their stamps say: 0.521 and 0.522 s lie
// in different frames by the decoded audio, in one frame by the stamps. Picked channels only:
// mixing and resampling in one converter (the engine) or in two (the reference) round differently
// in the last bit.
const ReferenceCase kRateChangeCases[] = {
    {"Mp3LeftFromZero", rateChangeMp3, 0, 0.0, 1.2},
    {"Mp3RightFrom0_5s", rateChangeMp3, 1, 0.5, 1.2},
    {"Mp3LeftFrom0_521s", rateChangeMp3, 0, 0.521, 1.2},
    {"Mp3RightFrom0_522s", rateChangeMp3, 1, 0.522, 1.2},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(PreRollAtTheStart, ExactWindow, ::testing::ValuesIn(kPreRollCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Dts, ExactWindow, ::testing::ValuesIn(kDtsCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(LayoutChanges, ExactWindow, ::testing::ValuesIn(kLayoutChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(RateChanges, ExactWindow, ::testing::ValuesIn(kRateChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Resampled, the window cannot be rebuilt apart from the engine; but nothing may move where the
// layout changes: each second follows the reference, taken at every third sample, at lag 0 (a
// stretch lost or added at a change shifts every later one).
TEST(LayoutChangeResampled, EachSecondStaysInPlace) {
  constexpr int kOutputRate = 16000;
  const std::string path = stereoSurroundStereoAdts();
  const DecodeResult result = decodeMono(path, 0, -1, 0.0, 3.0, kOutputRate);
  ASSERT_TRUE(result.ok) << result.message;
  ASSERT_EQ(result.samples.size(), 3u * kOutputRate);
  const std::vector<float> reference = referenceWindow(path, 0, -1, 0.0, 3.0);
  for (size_t second = 0; second < 3; ++second) {
    // The first 10 ms of each second left out: the resampler's flush at a change smooths there.
    std::vector<float> decoded, expected;
    for (size_t i = second * kOutputRate + 160; i < (second + 1) * kOutputRate; ++i) {
      decoded.push_back(result.samples[i]);
      expected.push_back(reference.at(3 * i));
    }
    EXPECT_GT(correlation(decoded, expected), 0.99) << "second " << second;
  }
}

}  // namespace
}  // namespace veltrane::testing
