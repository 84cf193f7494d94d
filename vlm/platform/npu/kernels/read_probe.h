// Memory-read bandwidth probe for benchmarks: the threads of a parallel-for
// sum a large buffer with the widest vectors the CPU has, so the figure is
// what the memory delivers rather than what a narrow loop can consume. Also
// the huge-page buffers that benchmarks stream from.
#ifndef VLM_PLATFORM_NPU_KERNELS_READ_PROBE_H_
#define VLM_PLATFORM_NPU_KERNELS_READ_PROBE_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/npu/kernels/parallel.h"

namespace npu::kernels {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using HugePageBytes = std::unique_ptr<unsigned char[], FreeDeleter>;

// At least `bytes` (rounded up to whole 2 MiB pages) from a 2 MiB boundary,
// advised for huge pages as the model's weights get them: with 4 KiB pages a
// read measures page walks as much as memory (on some virtual machines it
// reads at half speed). Throws std::bad_alloc.
HugePageBytes AllocateHugePages(size_t bytes);

class ReadProbe {
 public:
  // A buffer of at least `bytes` (rounded up to whole 2 MiB pages).
  explicit ReadProbe(size_t bytes = size_t{1} << 30);

  // Bytes one pass reads.
  size_t Bytes() const { return words_ * sizeof(uint64_t); }
  // Seconds of one pass over the whole buffer.
  double Pass(const ParallelFor& parallel);
  // Best rate, in bytes per second, of `passes` passes.
  double BestRate(const ParallelFor& parallel, int passes = 5);

 private:
  uint64_t* Words() const { return reinterpret_cast<uint64_t*>(buffer_.get()); }

  size_t words_;
  HugePageBytes buffer_;
  std::vector<uint64_t> sums_;  // one per chunk, so the sums cannot be optimised away
};

}  // namespace npu::kernels

#endif  // VLM_PLATFORM_NPU_KERNELS_READ_PROBE_H_
