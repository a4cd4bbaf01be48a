// Damaged media: deterministic truncations and flipped bytes of each fixture go through
// probeFile and decodeMono; every call must return, with a message whenever it fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "engine/engine.h"
#include "tests/engine/engine_media.h"

namespace veltrane::testing {
namespace {

// name labels the test and its printout. file builds the fixture when called and returns its path.
struct Source {
  const char* name;
  std::function<std::string()> file;
};

std::vector<Source> sources() {
  std::vector<Source> all = {{"Wav", rampWav},
                             {"LateMov", lateRampMov},
                             {"VideoAndAudio", videoThenTwoAudioMov},
                             {"TenChannels", tenChannelVorbis}};
  for (const LossyFormat& format : lossyFormats()) {
    all.push_back({format.name, [&format] { return lossyFile(format); }});
  }
  return all;
}

// The mutations of one file: a few truncations, and flipped bytes in the header and in spots
// spread over the body by a fixed pseudo-random sequence.
std::vector<std::vector<char>> mutationsOf(const std::vector<char>& original) {
  std::vector<std::vector<char>> mutations;
  // The truncations keep 0, 12 and 64 bytes, a third of the file, and all but the last byte.
  // std::min clamps the fixed sizes for short files.
  for (size_t keep :
       {size_t{0}, size_t{12}, size_t{64}, original.size() / 3, original.size() - 1}) {
    mutations.emplace_back(original.begin(), original.begin() + std::min(keep, original.size()));
  }
  // This is an xorshift32 generator with a fixed seed, so every run damages the same bytes.
  uint32_t state = 2463534242u;
  for (int variant = 0; variant < 6; ++variant) {
    std::vector<char> flipped = original;
    // Variants 0 to 2 flip bytes only within the first 256 bytes (the header); variants 3 to 5
    // flip bytes anywhere in the file.
    const size_t span = variant < 3 ? std::min<size_t>(flipped.size(), 256) : flipped.size();
    for (int flip = 0; flip < 8; ++flip) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // Each flip XORs one byte with 0x5a; if the same spot is hit twice, the second flip undoes
      // the first.
      flipped[state % span] = static_cast<char>(flipped[state % span] ^ 0x5a);
    }
    mutations.push_back(std::move(flipped));
  }
  return mutations;
}

// Lets gtest print a parameter by its name.
void PrintTo(const Source& source, std::ostream* out) { *out << source.name; }

class DamagedMedia : public ::testing::TestWithParam<Source> {};

TEST_P(DamagedMedia, EveryCallReturnsWithAMessageWhenItFails) {
  const std::string original = GetParam().file();
  const std::string extension = original.substr(original.rfind('.'));
  // The process id keeps concurrent runs from sharing one file, and the original's extension is
  // kept.
  const std::string path = fixtureDir() + "/.damaged-" + std::to_string(::getpid()) + extension;
  for (const std::vector<char>& bytes : mutationsOf(readFile(original))) {
    writeFileAtomically(path, bytes);
    const ProbeResult probed = probeFile(path);
    EXPECT_TRUE(probed.ok || !probed.message.empty());
    for (const DecodeResult& decoded :
         {decodeMono(path, -1, -1, 0.5, 1.0, 0), decodeMono(path, 0, 1, 0.0, 2.0, 16000)}) {
      // A result holds samples if and only if it reports success.
      EXPECT_EQ(decoded.ok, !decoded.samples.empty());
      EXPECT_TRUE(decoded.ok || !decoded.message.empty());
      // Damaged headers must not inflate the output: neither window may yield more than 96000
      // samples.
      EXPECT_LE(decoded.samples.size(), static_cast<size_t>(2 * 48000));
    }
  }
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamagedMedia, ::testing::ValuesIn(sources()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::testing
