// Window timings: decodeMono of a 10-second window near the start and near the end of each long
// file, at the stream's own rate and at 16 kHz. A container that seeks without scanning should
// cost the same wherever the window lies; MP3's cost grows with the position.
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "engine/engine.h"
#include "timing.h"

namespace veltrane::bench {
namespace {

constexpr double kFlatRatioLimit = 1.2;
const int kRates[] = {0, 16000};

struct WindowFigures {
  double earlyMs = 0;
  double lateMs = 0;
  double ratio() const { return lateMs / earlyMs; }
};

std::string minutesAndSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", static_cast<long>(seconds) / 60,
                static_cast<long>(seconds) % 60);
  return text;
}

// One untimed decode first: it fills the page cache and shows a failure once, not as a time.
bool decodesCleanly(const LongMedia& media, double startSec, int rate) {
  const DecodeResult result = decodeMono(media.path, 0, -1, startSec, kShortWindowSec, rate);
  const size_t expected = static_cast<size_t>(kShortWindowSec * result.sampleRate);
  if (!result.ok) {
    std::printf("  %s at %s: failed: %s\n", media.name.c_str(), minutesAndSeconds(startSec).c_str(),
                result.message.c_str());
  } else if (result.samples.size() != expected) {
    std::printf("  %s at %s: %zu samples, expected %zu\n", media.name.c_str(),
                minutesAndSeconds(startSec).c_str(), result.samples.size(), expected);
  }
  return result.ok;
}

double windowMs(const LongMedia& media, double startSec, int rate) {
  return elapsedMs([&] { decodeMono(media.path, 0, -1, startSec, kShortWindowSec, rate); });
}

// Early and late runs alternate, so that a burst of other work on the machine hits both alike.
WindowFigures measureWindows(const Options& options, const LongMedia& media, int rate) {
  std::vector<double> earlyMs, lateMs;
  for (int i = 0; i < options.repetitions; ++i) {
    earlyMs.push_back(windowMs(media, kEarlyStartSec, rate));
    lateMs.push_back(windowMs(media, lateStartOf(media), rate));
  }
  return {median(earlyMs), median(lateMs)};
}

void printHeader() {
  std::printf("\nWindows: decodeMono of %.0f s, all channels mixed; median of the runs\n",
              kShortWindowSec);
  std::printf("%-14s %-6s %8s %10s %10s %7s %11s %11s  %s\n", "file", "rate", "late at", "early ms",
              "late ms", "ratio", "early x rt", "late x rt", "target");
}

void printRow(const LongMedia& media, int rate, const WindowFigures& figures) {
  const char* target = media.seeksWithoutScan
                           ? (figures.ratio() <= kFlatRatioLimit ? "<= 1.2 ok" : "<= 1.2 MISSED")
                           : "scans (printed)";
  std::printf("%-14s %-6s %8s %10.1f %10.1f %7.2f %11.0f %11.0f  %s\n", media.label.c_str(),
              rate == 0 ? "own" : std::to_string(rate).c_str(),
              minutesAndSeconds(lateStartOf(media)).c_str(), figures.earlyMs, figures.lateMs,
              figures.ratio(), kShortWindowSec * 1000 / figures.earlyMs,
              kShortWindowSec * 1000 / figures.lateMs, target);
}

// What scanning costs: the extra time of the late window, spread over the distance between them.
void printScanCost(const LongMedia& media, const WindowFigures& figures) {
  const double distanceHours = (lateStartOf(media) - kEarlyStartSec) / 3600;
  std::printf(
      "  %s: a window at %s costs %.0f ms; seeking adds about %.0f ms per hour of position\n",
      media.label.c_str(), minutesAndSeconds(lateStartOf(media)).c_str(), figures.lateMs,
      (figures.lateMs - figures.earlyMs) / distanceHours);
}

}  // namespace

void runWindowSection(const Options& options, const std::vector<LongMedia>& media) {
  printHeader();
  for (const LongMedia& item : media) {
    for (int rate : kRates) {
      if (!decodesCleanly(item, kEarlyStartSec, rate) ||
          !decodesCleanly(item, lateStartOf(item), rate)) {
        continue;
      }
      const WindowFigures figures = measureWindows(options, item, rate);
      printRow(item, rate, figures);
      if (!item.seeksWithoutScan && rate == 0) printScanCost(item, figures);
    }
  }
  std::fflush(stdout);
}

}  // namespace veltrane::bench
