// Memory-read bandwidth probe for benchmarks: every thread of a pool sums its
// share of a 1 GiB buffer with the widest vectors the CPU has, so the figure
// is what the memory delivers, not what a narrow loop can consume.
#ifndef VLM_TOOLS_READ_PROBE_H_
#define VLM_TOOLS_READ_PROBE_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/npu/runtime/thread_pool.h"

namespace tools {

class ReadProbe {
 public:
  ReadProbe();

  // Bytes one pass reads.
  static double Bytes();
  // Seconds of one pass over the whole buffer.
  double Pass(standin::ThreadPool& pool);
  // Best rate, in bytes per second, of several passes.
  double BestRate(standin::ThreadPool& pool);

 private:
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint64_t[], Free> buffer_;
  std::vector<uint64_t> sums_;  // one per part, so the sums cannot be optimised away
};

}  // namespace tools

#endif  // VLM_TOOLS_READ_PROBE_H_
