// Memory bounded by the window, not by the request or a header: hostile windows and headers each
// decoded in a forked child whose rise in resident memory is measured, next to what the window
// holds. And a request refused for its length reads nothing of the file.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "engine/engine.h"
#include "tests/engine/engine_media.h"
#include "tests/engine/reference_decode.h"
#include "tests/support/forked_child.h"

namespace veltrane::testing {
namespace {

constexpr long kBoundKiB = 100 * 1024;

Signal ramp4s() { return rampSignal(48000, 2, 4.0); }
std::string ramp4sWav() { return makeMedia("ramp-4s.wav", ramp4s(), {"-c:a", "pcm_s16le"}); }
// FLAC frames hold 4608 samples each.
std::string ramp4sFlac() { return makeMedia("ramp-4s.flac", ramp4s(), {"-c:a", "flac"}); }

// 2048 stereo frames of 16-bit PCM: 8 KB of samples.
Signal ramp8k() { return rampSignal(48000, 2, 2048.0 / 48000); }

// ramp8k as WAV whose format chunk claims another sample rate.
std::string ramp8kWavClaiming(uint32_t rate) {
  const std::string source = makeMedia("ramp-8k.wav", ramp8k(), {"-c:a", "pcm_s16le"});
  return patchWavFormat(source, "ramp-8k-" + std::to_string(rate) + "hz.wav", {{4, 4, rate}});
}
// ramp4sWav whose data chunk claims nearly 4 GiB: its header gives the stream no length.
std::string dataClaimingFourGigabytesWav() {
  return patchWavDataSize(ramp4sWav(), "ramp-4s-data-4gib.wav", 0xFFFFFFF0u);
}
// The most samples the engine reserves before reading, where nothing bounds the stream's length.
constexpr int64_t kReservationCap = int64_t{1} << 25;

std::string highestRateWav() { return ramp8kWavClaiming(std::numeric_limits<int32_t>::max()); }
std::string oneHertzWav() { return ramp8kWavClaiming(1); }

// Resident memory of this process in KiB: "VmRSS:" now, "VmHWM:" its peak.
long residentKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    long value = 0;
    if (word == key && status >> value) return value;
  }
  return -1;
}

// A reservation that is never touched costs no resident memory outside AddressSanitizer (whose
// shadow shows it), so the child also runs under a limit of its address space: this much more than
// it has mapped when it starts.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimited = false;  // its shadow reserves terabytes of address space
#else
constexpr bool kAddressSpaceLimited = true;
#endif
constexpr rlim_t kAddressSpaceRoom = rlim_t{1} << 30;

bool limitAddressSpace() {
  const long mappedKiB = residentKiB("VmSize:");
  if (mappedKiB < 0) return false;
  const rlimit limit{static_cast<rlim_t>(mappedKiB) * 1024 + kAddressSpaceRoom, RLIM_INFINITY};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// What the child reports through its pipe.
struct ChildReport {
  bool peakMeasured = false;
  long riseKiB = 0;
  bool ok = false;
  int64_t count = 0;
  int64_t capacity = 0;
  bool samplesAsExpected = false;
};

struct MemoryCase {
  const char* name;
  std::function<std::string()> file;
  int channel;
  double start;
  double duration;
  int rate;
  int64_t expectedCount;
  int64_t reservedAtMost;
  // The exact samples where they are known from the signal; empty: only the count is checked.
  std::function<std::vector<float>()> expectedSamples;
};

void PrintTo(const MemoryCase& row, std::ostream* out) { *out << row.name; }

ChildReport measureDecode(const MemoryCase& c, const std::string& path) {
  ChildReport report;
  if (kAddressSpaceLimited && !limitAddressSpace()) return report;
  report.peakMeasured = support::resetPeakResident();
  const long baseline = residentKiB("VmRSS:");
  const DecodeResult result = decodeMono(path, 0, c.channel, c.start, c.duration, c.rate);
  report.riseKiB = residentKiB("VmHWM:") - baseline;
  report.peakMeasured = report.peakMeasured && baseline >= 0;
  report.ok = result.ok;
  report.count = static_cast<int64_t>(result.samples.size());
  report.capacity = static_cast<int64_t>(result.samples.capacity());
  report.samplesAsExpected = !c.expectedSamples || result.samples == c.expectedSamples();
  return report;
}

ChildReport decodeInChild(const MemoryCase& c, const std::string& path) {
  int status = 0;
  const std::optional<ChildReport> report =
      support::runInChild<ChildReport>([&] { return measureDecode(c, path); }, &status);
  if (!report) ADD_FAILURE() << "the child reported nothing (wait status " << status << ")";
  return report.value_or(ChildReport{});
}

class BoundedMemory : public ::testing::TestWithParam<MemoryCase> {};

// Under AddressSanitizer every byte allocated costs an eighth more in shadow memory, and freed
// blocks wait in its quarantine; the bound still lies far below the gigabytes these cases took.
TEST_P(BoundedMemory, ResidentMemoryRisesByLessThanTheBound) {
  const MemoryCase& c = GetParam();
  const std::string path = c.file();  // made here, so that making it is not measured
  if (c.expectedSamples) c.expectedSamples();
  const ChildReport report = decodeInChild(c, path);
  RecordProperty("riseKiB", std::to_string(report.riseKiB));
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.count, c.expectedCount);
  EXPECT_TRUE(report.samplesAsExpected);
  // An untouched reservation takes no resident memory, so it is checked apart.
  EXPECT_LE(report.capacity, c.reservedAtMost);
  if (!report.peakMeasured) GTEST_SKIP() << "this kernel cannot reset the peak resident set";
  EXPECT_LT(report.riseKiB, kBoundKiB);
}

std::vector<float> wholeRamp4sLeft() { return stretch(ramp4s(), 0, 0, ramp4s().frameCount()); }
std::vector<float> wholeRamp8kRight() { return stretch(ramp8k(), 1, 0, ramp8k().frameCount()); }

// No more is reserved than the stream could hold, and growing past that at most doubles it; where
// the stream's length is unknown, no more than the cap.
// clang-format off
const MemoryCase kMemoryCases[] = {
    // Far longer than the stream: what it holds comes back.
    {"AThousandMillionSecondsOfAFourSecondFile", ramp4sWav, 0, 0.0, 1e9, 0, 4 * 48000,
     2 * 4 * 48000, wholeRamp4sLeft},
    {"AHundredThousandSecondsOfAFourSecondFile", ramp4sWav, 0, 0.0, 1e5, 0, 4 * 48000,
     2 * 4 * 48000, wholeRamp4sLeft},
    {"AHundredThousandSecondsOfAFileOfUnknownLength", dataClaimingFourGigabytesWav, 0, 0.0, 1e5, 0,
     4 * 48000, kReservationCap, wholeRamp4sLeft},
    // The stream's own rate is the output rate, so three seconds would be 6.4e9 samples.
    {"HeaderClaimingTheHighestRate", highestRateWav, 1, 0.0, 3.0, 0, 2048, 2 * 2048,
     wholeRamp8kRight},
    // Every frame of 1 Hz rescales to 96000 times its samples.
    {"HeaderClaimingOneHertzAt96kHz", oneHertzWav, 0, 0.0, 0.01, 96000, 960, 2 * 960, nullptr},
    {"AThousandMillionHertzForAMillisecond", ramp4sFlac, -1, 1.0, 0.001, 1000000000, 1000000,
     2 * 1000000, nullptr},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Hostile, BoundedMemory, ::testing::ValuesIn(kMemoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream that starts an hour in on its own timeline: the window is measured from the stream's
// start time too when the reservation is bounded by where the stream ends, so it is reserved
// whole and filled without growing.
TEST(Reservation, AWindowOfAStreamStartingAnHourInIsReservedWhole) {
  const std::string path = makeMedia("tone-from-3601s.ts", toneSignal(48000, 2, 4.0),
                                     {"-c:a", "aac", "-b:a", "192k", "-muxdelay", "0",
                                      "-muxpreload", "0", "-output_ts_offset", "3601"});
  const DecodeResult result = decodeMono(path, 0, 0, 3602.0, 1.0, 0);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.samples.size(), 48000u);
  EXPECT_EQ(result.samples.capacity(), 48000u);
  EXPECT_TRUE(windowEqualsReference(path, 0, 0, 3602.0, 1.0, {0, kDecoderNoise}));
}

int64_t bytesReadByDecode(const std::string& path, double start, double duration) {
  const int64_t before = bytesReadByProcess();
  const DecodeResult result = decodeMono(path, 0, 0, start, duration, 0);
  const int64_t read = bytesReadByProcess() - before;
  EXPECT_EQ(result.message, "durationSec too large");
  return read;
}

// A window refused for its length is refused before the seek: a late start reads no more than a
// start at 0, which does not seek. Ogg seeks by bisection, reading pages as it goes.
TEST(RefusedWindow, ReadsNothingPastTheSetUp) {
  const std::string path =
      makeMedia("tone-30s.ogg", toneSignal(48000, 2, 30.0), {"-c:a", "libvorbis", "-q:a", "6"});
  const double infinite = std::numeric_limits<double>::infinity();
  EXPECT_EQ(bytesReadByDecode(path, 20.0, infinite), bytesReadByDecode(path, 0.0, infinite));
}

}  // namespace
}  // namespace veltrane::testing
