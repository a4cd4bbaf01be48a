// Peak memory of one decode of a 10-minute window, measured in a forked child so that nothing the
// parent did before counts: the child resets its high-water mark, decodes, and reports how far its
// resident set rose, next to the bytes of the window's samples.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bench.h"
#include "engine/engine.h"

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

// Lowers the high-water mark to the current resident set (Linux: writing 5 to clear_refs), since a
// forked child may start with its parent's peak.
bool resetPeakResident() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool written = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return written;
}

MemoryFigures measureInThisProcess(const LongMedia& media, double startSec) {
  MemoryFigures figures;
  malloc_trim(0);  // so the decode cannot reuse heap pages the parent left resident
  if (!resetPeakResident()) return figures;
  figures.baselineKiB = maxResidentKiB();
  const DecodeResult result = decodeMono(media.path, 0, -1, startSec, kWindowSec, 0);
  figures.peakKiB = maxResidentKiB();
  figures.ok = result.ok;
  figures.samples = static_cast<long>(result.samples.size());
  figures.sampleRate = result.sampleRate;
  return figures;
}

MemoryFigures measureInChild(const LongMedia& media, double startSec) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    const MemoryFigures figures = measureInThisProcess(media, startSec);
    const bool sent = ::write(ends[1], &figures, sizeof figures) == sizeof figures;
    ::_exit(sent ? 0 : 1);
  }
  ::close(ends[1]);
  MemoryFigures figures;
  if (pid < 0 || ::read(ends[0], &figures, sizeof figures) != sizeof figures) figures = {};
  ::close(ends[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return figures;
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
    printRow(item, measureInChild(item, startSec));
  }
  std::fflush(stdout);
}

}  // namespace veltrane::bench
