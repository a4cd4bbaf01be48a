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

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace veltrane::bench
