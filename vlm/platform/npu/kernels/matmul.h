// Matrix multiplication of float32 activations by a weight matrix in one of the
// model-file formats: y[rows, out] = x[rows, in] . W^T (nn.Linear without bias).
// Weights are not owned (typically mmapped); the kernels are thread-safe for
// concurrent calls on distinct outputs.
#ifndef VLM_PLATFORM_NPU_KERNELS_MATMUL_H_
#define VLM_PLATFORM_NPU_KERNELS_MATMUL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/npu/kernels/parallel.h"

namespace npu::kernels {

enum class WeightType : uint8_t {
  kF32,   // float
  kF16,   // IEEE binary16 bits
  kBF16,  // bfloat16 bits
  kI8,    // int8, value = q * scales[row]
};

// Size in bytes of one element of `type`.
size_t WeightTypeSize(WeightType type);

// Non-owning view of a row-major [out, in] weight matrix. Row r starts at
// data + r * row_stride elements (row_stride == 0 means dense: in).
struct WeightMatrix {
  WeightType type = WeightType::kF32;
  const void* data = nullptr;
  const float* scales = nullptr;  // [out], only for kI8
  size_t out = 0;
  size_t in = 0;
  size_t row_stride = 0;

  size_t Stride() const { return row_stride == 0 ? in : row_stride; }
  // Element (r, c) as float (slow; for references and tests).
  float At(size_t r, size_t c) const;
};

// Activation rows up to which MatMul with int8 weights rounds each row of x
// to int16 steps of max |x[r]| / 32767 before multiplying (rows holding an
// infinity or NaN excepted); more rows are multiplied in float32, or to
// finer steps on the byte dot-product path (MatMulPath).
constexpr size_t kRoundedActivationRows = 4;

// How MatMul multiplies `rows` activation rows by weights of `type` on the
// SIMD target this process dispatches to now (benchmarks report it, tests
// set their bounds by it).
struct MatMulPath {
  // 0: float32 activations. Else each activation row is first rounded to
  // steps of max |x| / (2^(bits - 1) - 1): 16 bits of the whole row's max on
  // the streaming int8 path, 24 bits of each 512-deep block's max on the byte
  // dot-product path (a block's max is at most the row's, so the row's step
  // bounds both).
  int activation_bits = 0;
  // "stream-int16", "stream-float", "packed-float" or "packed-int8-dot".
  const char* name = "";
};
MatMulPath MatMulPathFor(WeightType type, size_t rows);

// y[r * y_stride + o] = sum_i x[r * x_stride + i] * W(o, i) for r < rows, o < w.out.
// Strides are in floats; 0 means dense (w.in for x, w.out for y).
// Work is spread through `parallel`. y must not overlap x.
// REQUIRES: x and y hold rows rows; W valid (scales non-null for kI8).
void MatMul(const float* x, size_t rows, const WeightMatrix& w, float* y,
            const ParallelFor& parallel, size_t x_stride = 0, size_t y_stride = 0);

// One product of a shared input: y = x . w^T, rows of y y_stride floats apart
// (0 means dense: w.out).
struct MatMulOutput {
  const WeightMatrix* w = nullptr;
  float* y = nullptr;
  size_t y_stride = 0;
};

// MatMul of one input by several weight matrices with the same `in` (the
// q/k/v projections, gate and up): the same results as one MatMul per output,
// but with few rows the whole group is a single parallel loop and the input
// is rounded once, which saves a loop start and end per extra matrix.
// REQUIRES: as MatMul for every output; no y overlaps x or another y.
void MatMulShared(const float* x, size_t rows, std::span<const MatMulOutput> outputs,
                  const ParallelFor& parallel, size_t x_stride = 0);

// How the streaming path (rows <= kRoundedActivationRows) reads the weights.
// Every variant computes the same sums in the same order; they differ only in
// software prefetching, and which one keeps the most memory traffic in flight
// depends on the CPU's own prefetchers (a far non-temporal prefetch helps on
// some cores and stalls others), so the choice is measured on the machine
// (gemv_tuning.h) rather than fixed.
enum class GemvVariant : uint8_t {
  kPrefetchFarNta,  // 4 KiB ahead, non-temporal: read-once lines leave L1 first
  kPrefetchFarT0,   // 4 KiB ahead into every cache level
  kPrefetchFarL2,   // 4 KiB ahead into L2 and beyond, not L1
  kNoPrefetch,      // the hardware prefetchers alone
};
inline constexpr size_t kGemvVariantCount = 4;
inline constexpr GemvVariant kDefaultGemvVariant = GemvVariant::kPrefetchFarNta;

// Short stable names ("far-nta", "far-t0", "far-l2", "none") for reports and
// the NQ_STANDIN_GEMV setting.
const char* GemvVariantName(GemvVariant variant);
// The variant named `name`; false if none is.
bool ParseGemvVariant(std::string_view name, GemvVariant* variant);

// The variant MatMul and MatMulShared use; process-wide, kDefaultGemvVariant
// until set. Thread-safe: a change applies to products started afterwards.
GemvVariant CurrentGemvVariant();
void SetGemvVariant(GemvVariant variant);

// MatMulShared with the streaming path's variant given rather than the
// current one (tuning, tests, benchmarks). Same requirements.
void MatMulSharedWith(GemvVariant variant, const float* x, size_t rows,
                      std::span<const MatMulOutput> outputs, const ParallelFor& parallel,
                      size_t x_stride = 0);

// Plain scalar implementation (double accumulation), for tests and as a
// baseline in benchmarks.
void MatMulSlow(const float* x, size_t rows, const WeightMatrix& w, float* y, size_t x_stride = 0,
                size_t y_stride = 0);

}  // namespace npu::kernels

#endif  // VLM_PLATFORM_NPU_KERNELS_MATMUL_H_
