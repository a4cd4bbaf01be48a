// Shared pieces of the veltrane_bench program: its options, the long media it measures and the
// three sections it runs (window timings, peak memory, background throughput). Every section
// prints its own table to standard output.
#pragma once

#include <string>
#include <vector>

namespace veltrane::bench {

struct Options {
  bool quick = false;                 // short files and few repetitions, for iterating
  int repetitions = 7;                // timed runs per figure; the median is printed
  std::vector<std::string> formats;   // empty: every format
  std::vector<std::string> sections;  // empty: every section
  bool wantsFormat(const std::string& name) const;
  bool wantsSection(const std::string& name) const;
};

// Parses the command line; prints the usage and exits on --help or a mistake.
Options parseOptions(int argc, char** argv);

// One long file of the benchmark, made once and cached.
struct LongMedia {
  std::string name;   // short name used by --only: mp3, mp4, flac, opus, vorbis, wav
  std::string label;  // what it holds, for the tables
  std::string path;
  double durationSec = 0;
  bool seeksWithoutScan = false;  // the container finds a position without reading what precedes it
};

// Where the short windows lie: one early, one a minute before the end of the file.
constexpr double kShortWindowSec = 10;
constexpr double kEarlyStartSec = 30;
inline double lateStartOf(const LongMedia& media) { return media.durationSec - 60; }

// Makes (or finds in the cache) the long files the options ask for, in a fixed order.
std::vector<LongMedia> prepareLongMedia(const Options& options);

void runWindowSection(const Options& options, const std::vector<LongMedia>& media);
void runMemorySection(const Options& options, const std::vector<LongMedia>& media);
void runAsyncSection(const Options& options, const std::vector<LongMedia>& media);

}  // namespace veltrane::bench
