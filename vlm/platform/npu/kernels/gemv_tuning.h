// Chooses the streaming MatMul path's variant (GemvVariant, matmul.h) for the
// machine the process runs on. Decode reads every weight once per token, so
// its speed is the memory bandwidth the streaming loop can draw, and how best
// to keep enough reads in flight differs between CPUs: the variant is timed on
// a model's own weights when it is loaded instead of being fixed for one
// machine. The choice is made once per process and kept.
#ifndef VLM_PLATFORM_NPU_KERNELS_GEMV_TUNING_H_
#define VLM_PLATFORM_NPU_KERNELS_GEMV_TUNING_H_

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "platform/npu/kernels/matmul.h"
#include "platform/npu/kernels/parallel.h"

namespace npu::kernels {

// Weight bytes a measurement streams per pass: far beyond the caches of the
// machines we run on, so a pass times memory, not cache, and short enough
// (tens of ms) that a few passes per variant cost little at load time.
inline constexpr size_t kGemvTuningBytes = size_t{256} << 20;

// What the choice was and why.
struct GemvTuning {
  GemvVariant variant = kDefaultGemvVariant;
  bool measured = false;
  // Best weight-read rate of each variant in bytes per second (indexed by the
  // variant's value); zero where nothing was measured.
  std::array<double, kGemvVariantCount> rates{};
  // One line for logs and benchmarks: the rates and the pick, the setting
  // that forced it, or why nothing was measured.
  std::string reason;
};

// Times every variant on one activation row against `sample` (passes over
// matrices of the weights to be served, taken in order until
// kGemvTuningBytes), `rounds` times in rotating order, and returns the
// fastest by its best pass. The default is kept unless another variant is at
// least 3% faster: closer figures are noise on a shared machine. Nothing is
// measured when the sample is smaller than half of kGemvTuningBytes (it
// would time the caches). Sets nothing.
GemvTuning MeasureGemvVariants(std::span<const WeightMatrix> sample, const ParallelFor& parallel,
                               int rounds = 3);

// The first call decides for the whole process and sets it (SetGemvVariant):
// the variant the NQ_STANDIN_GEMV environment variable names if it names one,
// else MeasureGemvVariants(sample, parallel). Later calls return the first
// call's result. Thread-safe; concurrent first callers wait for one
// measurement.
const GemvTuning& TuneGemvOnce(std::span<const WeightMatrix> sample, const ParallelFor& parallel);

}  // namespace npu::kernels

#endif  // VLM_PLATFORM_NPU_KERNELS_GEMV_TUNING_H_
