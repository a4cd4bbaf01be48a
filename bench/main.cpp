// veltrane_bench: prints how fast and how lean the engine and the module decode windows of long
// files. Figures, not pass/fail: run it on a quiet machine, or read the medians with care.
#include <cstdio>
#include <exception>

#include "bench.h"

int main(int argc, char** argv) {
  using namespace veltrane::bench;
  const Options options = parseOptions(argc, argv);
  try {
    const std::vector<LongMedia> media = prepareLongMedia(options);
    if (media.empty()) {
      std::fprintf(stderr, "no format selected\n");
      return 2;
    }
    std::printf("veltrane_bench: %zu file(s), %d repetition(s) per figure%s\n", media.size(),
                options.repetitions, options.quick ? ", quick" : "");
    if (options.wantsSection("windows")) runWindowSection(options, media);
    // Memory forks, so it runs before the module starts its worker threads.
    if (options.wantsSection("memory")) runMemorySection(options, media);
    if (options.wantsSection("async")) runAsyncSection(options, media);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "veltrane_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
