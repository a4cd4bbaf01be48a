// Background throughput: the module loaded in the stand-in host decodes 24 independent 10-second
// windows requested at once through decodeAsync, against the same windows decoded one after
// another through decode. The speed-up should approach the pool's worker count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench.h"
#include "host/standin_host.h"
#include "timing.h"

namespace veltrane::bench {
namespace {

constexpr int kWindowCount = 24;
constexpr auto kSettleTimeout = std::chrono::seconds(120);
constexpr int kMaxRounds = 5;  // every round keeps its results alive in the host until the end

struct Window {
  const LongMedia* media;
  double startSec;
};

// Spreads the windows over the files in turn, and over each file from 0:30 to a minute before its
// end.
std::vector<Window> spreadWindows(const std::vector<LongMedia>& media) {
  std::vector<Window> windows;
  const int perFile =
      (kWindowCount + static_cast<int>(media.size()) - 1) / static_cast<int>(media.size());
  for (int i = 0; i < kWindowCount; ++i) {
    const LongMedia& item = media[i % media.size()];
    const int slot = i / static_cast<int>(media.size());
    const double span = lateStartOf(item) - kEarlyStartSec;
    const double fraction = perFile > 1 ? static_cast<double>(slot) / (perFile - 1) : 0.0;
    windows.push_back({&item, kEarlyStartSec + span * fraction});
  }
  return windows;
}

// The module's script functions, called as a plugin's script would call them.
class LoadedModule {
 public:
  LoadedModule() : module_(VELTRANE_MODULE_PATH) {
    exports_ = module_.init(host_).result;
    if (exports_ == nullptr)
      throw std::runtime_error("the module's initialisation returned nothing");
  }
  ~LoadedModule() { module_.terminate(host_); }

  standin::Host& host() { return host_; }

  addon_value__* call(const char* function, const std::vector<addon_value__*>& args) {
    const standin::CallOutcome outcome = host_.call(host_.get(exports_, function), args);
    if (outcome.threw)
      throw std::runtime_error(std::string(function) + " threw: " + outcome.thrownMessage);
    return outcome.result;
  }

  std::vector<addon_value__*> decodeArgs(const Window& window) {
    return {host_.string(window.media->path),
            host_.number(0),
            host_.number(-1),
            host_.number(window.startSec),
            host_.number(kShortWindowSec),
            host_.number(0)};
  }

  std::vector<float> samplesOf(addon_value__* result) {
    return host_.floatsOf(host_.get(result, "samples"));
  }

 private:
  standin::Host host_;
  standin::Module module_;
  addon_value__* exports_ = nullptr;
};

std::vector<std::vector<float>> decodeOneAfterAnother(LoadedModule& module,
                                                      const std::vector<Window>& windows) {
  std::vector<std::vector<float>> samples;
  for (const Window& window : windows)
    samples.push_back(module.samplesOf(module.call("decode", module.decodeArgs(window))));
  return samples;
}

size_t countSettled(standin::Host& host, const std::vector<addon_value__*>& promises) {
  size_t settled = 0;
  for (addon_value__* promise : promises)
    settled += host.promiseState(promise) != standin::PromiseState::Pending;
  return settled;
}

// Requests every window at once, then pumps the scripting-thread queue until all promises settled.
std::vector<addon_value__*> decodeAllAtOnce(LoadedModule& module,
                                            const std::vector<Window>& windows) {
  std::vector<addon_value__*> promises;
  for (const Window& window : windows)
    promises.push_back(module.call("decodeAsync", module.decodeArgs(window)));
  const auto deadline = std::chrono::steady_clock::now() + kSettleTimeout;
  for (size_t settled = 0; settled < promises.size() && std::chrono::steady_clock::now() < deadline;
       settled = countSettled(module.host(), promises)) {
    module.host().runPendingWhenQueued(promises.size() - settled, std::chrono::milliseconds(50));
  }
  return promises;
}

// How many promises resolved with exactly the samples that decode gave for the same window.
int countMatching(LoadedModule& module, const std::vector<addon_value__*>& promises,
                  const std::vector<std::vector<float>>& expected) {
  int matching = 0;
  for (size_t i = 0; i < promises.size(); ++i) {
    if (module.host().promiseState(promises[i]) != standin::PromiseState::Resolved) continue;
    matching += module.samplesOf(module.host().promiseValue(promises[i])) == expected[i];
  }
  return matching;
}

}  // namespace

void runAsyncSection(const Options& options, const std::vector<LongMedia>& media) {
  const int rounds = std::min(options.repetitions, kMaxRounds);
  std::printf(
      "\nBackground: %d windows of %.0f s over %zu file(s), through the module in the stand-in "
      "host;"
      " median of %d rounds\n",
      kWindowCount, kShortWindowSec, media.size(), rounds);
  try {
    LoadedModule module;
    const std::vector<Window> windows = spreadWindows(media);
    const std::vector<std::vector<float>> expected =
        decodeOneAfterAnother(module, windows);  // also warms the cache
    std::vector<double> sequentialMs, parallelMs;
    std::vector<addon_value__*> promises;
    // Alternating rounds, so that a burst of other work on the machine hits both sides alike.
    for (int round = 0; round < rounds; ++round) {
      sequentialMs.push_back(elapsedMs([&] { decodeOneAfterAnother(module, windows); }));
      parallelMs.push_back(elapsedMs([&] { promises = decodeAllAtOnce(module, windows); }));
    }
    const double workers = module.host().numberOf(module.call("decodeThreads", {}));
    const double cpus = module.host().numberOf(module.call("cpuCount", {}));
    std::printf("decode one after another  %9.1f ms\n", median(sequentialMs));
    std::printf("decodeAsync all at once   %9.1f ms\n", median(parallelMs));
    std::printf("speed-up %.2f with decodeThreads() = %.0f (cpuCount() = %.0f)\n",
                median(sequentialMs) / median(parallelMs), workers, cpus);
    std::printf("promises resolved with decode's samples: %d of %d; host violations: %zu\n",
                countMatching(module, promises, expected), kWindowCount,
                module.host().violations().size());
  } catch (const std::exception& error) {
    std::printf("skipped: %s\n", error.what());
  }
  std::fflush(stdout);
}

}  // namespace veltrane::bench
