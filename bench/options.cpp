// Command line of veltrane_bench: which formats and sections to run and how often to repeat each
// timing, so that a subset runs in seconds while iterating.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "bench.h"

namespace veltrane::bench {
namespace {

// Printed by exitWithUsage, to standard output for --help and to standard error for a mistake;
// --quick lowers the repetitions to 3 only when --reps is absent.
const char* const kUsage =
    "usage: veltrane_bench [--quick] [--only LIST] [--section LIST] [--reps N]\n"
    "  --quick         10-minute files (WAV 5 minutes) and 3 repetitions\n"
    "  --only LIST     formats, comma-separated: mp3,mp4,flac,opus,vorbis,wav\n"
    "  --section LIST  sections, comma-separated: windows,memory,async\n"
    "  --reps N        timed repetitions per figure (median printed; default 7)\n";

// Never returns, so a caller such as valueAfter needs no value after calling it.
[[noreturn]] void exitWithUsage(int status) {
  std::fputs(kUsage, status == 0 ? stdout : stderr);
  std::exit(status);
}

// Empty items are dropped, so "mp3,,flac," gives {mp3, flac}, and "," gives an empty list, which
// contains then reads as every name.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// An empty list selects every name, which is how an absent --only or --section means all.
bool contains(const std::vector<std::string>& list, const std::string& name) {
  return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
}

// The value after an option; a missing one is a usage error.
std::string valueAfter(int& index, int argc, char** argv) {
  if (index + 1 >= argc) exitWithUsage(2);
  // The index moves onto the value, so the loop in parseOptions skips it rather than reading it as
  // an option.
  return argv[++index];
}

}  // namespace

bool Options::wantsFormat(const std::string& name) const { return contains(formats, name); }
bool Options::wantsSection(const std::string& name) const { return contains(sections, name); }

Options parseOptions(int argc, char** argv) {
  Options options;
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--only") {
      options.formats = splitList(valueAfter(i, argc, argv));
    } else if (arg == "--section") {
      options.sections = splitList(valueAfter(i, argc, argv));
    } else if (arg == "--reps") {
      // atoi gives 0 for text that is not a number, so "--reps abc" fails the check below and
      // exits with status 2.
      options.repetitions = std::atoi(valueAfter(i, argc, argv).c_str());
      repetitionsGiven = true;
      if (options.repetitions < 1) exitWithUsage(2);
    } else if (arg == "--help" || arg == "-h") {
      exitWithUsage(0);
    } else {
      exitWithUsage(2);
    }
  }
  // This runs after the loop, so the order of options does not matter: "--reps 5 --quick" keeps 5.
  if (options.quick && !repetitionsGiven) options.repetitions = 3;
  return options;
}

}  // namespace veltrane::bench
