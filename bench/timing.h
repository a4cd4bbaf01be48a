// Wall-clock timing for the benchmark. Other work shares the machine, so a figure is the median
// of several runs rather than a single one.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace veltrane::bench {

template <typename Work>
double elapsedMs(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

template <typename Work>
double medianMs(int repetitions, Work&& work) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) times.push_back(elapsedMs(work));
  std::sort(times.begin(), times.end());
  const size_t middle = times.size() / 2;
  return times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
}

}  // namespace veltrane::bench
