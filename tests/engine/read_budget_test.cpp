// Bytes read for one window: a seek renews the demuxer's codec probe, whose default budget of
// 2500 packets would buffer megabytes of a WAV past the window. Counted through the process's
// own read total, since the engine's I/O context is out of reach from here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "tests/engine/engine_media.h"

namespace veltrane::testing {
namespace {

// Thirty seconds of three-channel 16-bit PCM: 8.6 MB, well past the 5 MB that an unbounded
// codec probe may buffer.
std::string longRampWav() {
  return makeMedia("ramp-30s.wav", rampSignal(48000, 3, 30.0), {"-c:a", "pcm_s16le"});
}

// A late window seeks, and the seek renews the probe; one at the start reads from the first
// packet and must stay as lean.
class ReadBudget : public ::testing::TestWithParam<double> {};

TEST_P(ReadBudget, AWavWindowReadsLittleMoreThanItsPreRollAndItself) {
  const std::string path = longRampWav();
  const double start = GetParam();
  constexpr int64_t kBytesPerSecond = 48000 * 3 * 2;
  constexpr double kDuration = 1.0;
  constexpr double kPreRollSec = 1.0;

  const int64_t before = bytesReadByProcess();
  const DecodeResult result = decodeMono(path, 0, 0, start, kDuration, 0);
  const int64_t read = bytesReadByProcess() - before;

  ASSERT_TRUE(result.ok) << result.message;
  ASSERT_EQ(result.samples.size(), 48000u);
  // Twice what the pre-roll and the window hold leaves room for the header, the demuxer's
  // buffer and a short probe, and none for megabytes of probing.
  const int64_t needed = static_cast<int64_t>((kPreRollSec + kDuration) * kBytesPerSecond);
  EXPECT_LE(read, 2 * needed);
}

INSTANTIATE_TEST_SUITE_P(Starts, ReadBudget, ::testing::Values(0.0, 15.0),
                         [](const auto& info) { return info.index == 0 ? "AtZero" : "Late"; });

}  // namespace
}  // namespace veltrane::testing
