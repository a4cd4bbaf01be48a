// Peak memory of one decode of a 10-minute window, and of hostile requests and headers whose
// memory must stay bounded by what the window can hold. Each is measured in a forked child so that
// nothing the parent did before counts: the child resets its high-water mark, decodes, and reports
// how far its resident set rose, next to the bytes of the window's samples.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench.h"
#include "engine/engine.h"
#include "media/signal_media.h"
#include "tests/support/forked_child.h"

namespace veltrane::bench {
namespace {

constexpr double kWindowSec = 600;
constexpr double kPreferredStartSec = 30;
constexpr double kMiB = 1024.0 * 1024.0;

// What the child sends back through its pipe.
struct MemoryFigures {
  bool ok = false;
  long samples = 0;
  int sampleRate = 0;
  long baselineKiB = 0;
  long peakKiB = 0;
};

long maxResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

using Decode = std::function<DecodeResult()>;

MemoryFigures measureInThisProcess(const Decode& decode) {
  MemoryFigures figures;
  malloc_trim(0);  // so the decode cannot reuse heap pages the parent left resident
  if (!support::resetPeakResident()) return figures;
  figures.baselineKiB = maxResidentKiB();
  const DecodeResult result = decode();
  figures.peakKiB = maxResidentKiB();
  figures.ok = result.ok;
  figures.samples = static_cast<long>(result.samples.size());
  figures.sampleRate = result.sampleRate;
  return figures;
}

MemoryFigures measureInChild(const Decode& decode) {
  return support::runInChild<MemoryFigures>([&] { return measureInThisProcess(decode); })
      .value_or(MemoryFigures{});
}

void printRow(const LongMedia& media, const MemoryFigures& figures) {
  if (!figures.ok) {
    std::printf("%-14s failed (decode or peak reset)\n", media.label.c_str());
    return;
  }
  const double sampleMiB = figures.samples * sizeof(float) / kMiB;
  const double growthMiB = (figures.peakKiB - figures.baselineKiB) / 1024.0;
  std::printf("%-14s %8.0f %10.1f %10.1f %10.1f\n", media.label.c_str(),
              static_cast<double>(figures.samples) / figures.sampleRate, sampleMiB, growthMiB,
              growthMiB - sampleMiB);
}

// An 8 KB stereo ramp as WAV whose format chunk claims another sample rate.
std::string wavClaimingRate(uint32_t rate) {
  const media::Signal ramp = media::rampSignal(48000, 2, 2048.0 / 48000);
  const std::string source = media::makeMedia("ramp-8k.wav", ramp, {"-c:a", "pcm_s16le"});
  return media::patchWavFormat(source, "ramp-8k-" + std::to_string(rate) + "hz.wav",
                               {{4, 4, rate}});
}

struct HostileCase {
  const char* label;
  Decode decode;
};

// Requests far beyond what a file holds, and headers that lie about the rate.
std::vector<HostileCase> hostileCases() {
  const media::Signal ramp = media::rampSignal(48000, 2, 4.0);
  const std::string wav = media::makeMedia("ramp-4s.wav", ramp, {"-c:a", "pcm_s16le"});
  const std::string flac = media::makeMedia("ramp-4s.flac", ramp, {"-c:a", "flac"});
  const std::string highest = wavClaimingRate(std::numeric_limits<int32_t>::max());
  const std::string oneHertz = wavClaimingRate(1);
  return {
      {"1e9 s of a 4 s WAV", [=] { return decodeMono(wav, 0, 0, 0.0, 1e9, 0); }},
      {"1e5 s of a 4 s WAV", [=] { return decodeMono(wav, 0, 0, 0.0, 1e5, 0); }},
      {"3 s, WAV says 2^31-1 Hz", [=] { return decodeMono(highest, 0, 0, 0.0, 3.0, 0); }},
      {"0.01 s at 96 kHz, WAV says 1 Hz",
       [=] { return decodeMono(oneHertz, 0, 0, 0.0, 0.01, 96000); }},
      {"1 ms at 1e9 Hz of FLAC", [=] { return decodeMono(flac, 0, -1, 1.0, 0.001, 1000000000); }},
  };
}

void printHostileRow(const HostileCase& row, const MemoryFigures& figures) {
  if (!figures.ok) {
    std::printf("%-32s failed (decode or peak reset)\n", row.label);
    return;
  }
  std::printf("%-32s %10ld %10.1f %10.1f\n", row.label, figures.samples,
              figures.samples * sizeof(float) / kMiB,
              (figures.peakKiB - figures.baselineKiB) / 1024.0);
}

}  // namespace

void runMemorySection(const Options&, const std::vector<LongMedia>& media) {
  std::printf(
      "\nMemory: one decodeMono of a %.0f-minute window at the stream's rate, in a fresh child\n",
      kWindowSec / 60);
  std::printf("%-14s %8s %10s %10s %10s\n", "file", "window s", "samples MiB", "peak MiB",
              "beyond MiB");
  for (const LongMedia& item : media) {
    const double startSec =
        std::max(0.0, std::min(kPreferredStartSec, item.durationSec - kWindowSec));
    printRow(item,
             measureInChild([&] { return decodeMono(item.path, 0, -1, startSec, kWindowSec, 0); }));
  }
  std::printf("\nMemory: hostile requests and headers, one decodeMono each in a fresh child\n");
  std::printf("%-32s %10s %10s %10s\n", "request", "samples", "samples MiB", "peak MiB");
  for (const HostileCase& row : hostileCases()) printHostileRow(row, measureInChild(row.decode));
  std::fflush(stdout);
}

}  // namespace veltrane::bench
