// What a piece of work costs when run alone in a child process: its peak
// resident memory above what the child held when it began, and its wall
// time. For benchmarks that compare the memory of two paths without the
// first one's peak hiding the second's. Tests and benchmarks only; stateless.
#ifndef VLM_PLATFORM_NPU_TESTING_CHILD_COST_H_
#define VLM_PLATFORM_NPU_TESTING_CHILD_COST_H_

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

namespace standin {

struct ChildCost {
  double peak_mib = -1;  // -1 when the work failed or the child did not report
  double seconds = -1;
  bool threw = false;  // the work ended in an exception (its cost still counts)
};

// A "Name:" field of /proc/self/status in KiB; -1 when absent.
inline long ProcStatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == field) {
      long value = 0;
      status >> value;
      return value;
    }
  }
  return -1;
}

// Runs `work` in a forked child and reports its cost. An exception ends the
// work and is counted as such: refusing an input has a cost too.
inline ChildCost CostInChild(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const long before = ProcStatusKib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    ChildCost cost;
    try {
      work();
    } catch (const std::exception&) {
      cost.threw = true;
    }
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.peak_mib = static_cast<double>(ProcStatusKib("VmHWM:") - before) / 1024.0;
    const bool written = ::write(fds[1], &cost, sizeof(cost)) == sizeof(cost);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  ChildCost cost;
  if (child < 0 || ::read(fds[0], &cost, sizeof(cost)) != sizeof(cost)) cost = {};
  ::close(fds[0]);
  if (child > 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  return cost;
}

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_TESTING_CHILD_COST_H_
