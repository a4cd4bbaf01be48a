// Measurements made in a forked child, for the memory tests and the benchmark: nothing the parent
// did before counts (its heap, its peak resident set), and nothing the child does, an escaping
// exception included, carries on into the parent's run.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <type_traits>

namespace veltrane::support {

// Runs measure in a forked child and returns the report it sends back through a pipe, or nothing
// when the child sent none; waitStatus, when given, receives the child's wait status.
template <typename Report>
std::optional<Report> runInChild(const std::function<Report()>& measure,
                                 int* waitStatus = nullptr) {
  static_assert(std::is_trivially_copyable_v<Report>, "the report crosses a pipe as bytes");
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    try {
      const Report report = measure();
      const bool sent = ::write(ends[1], &report, sizeof report) == sizeof report;
      ::_exit(sent ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(ends[1]);
  Report report{};
  const bool received = pid > 0 && ::read(ends[0], &report, sizeof report) == sizeof report;
  ::close(ends[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (waitStatus != nullptr) *waitStatus = status;
  if (!received) return std::nullopt;
  return report;
}

// Lowers this process's peak resident set to its current one (Linux: 5 written to clear_refs),
// since a forked child starts with its parent's pages, and its peak with them.
inline bool resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace veltrane::support
