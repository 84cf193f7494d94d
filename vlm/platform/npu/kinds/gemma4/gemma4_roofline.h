// What the Gemma 4 graphs are judged against in the benchmarks: the
// multiply-adds and weight bytes of their matrix products, worked out from a
// graph's configuration, and the best rate of npu_kernels' MatMul on
// prefill-shaped int8 products measured on this machine, beside OpenBLAS's on
// the same shapes. Benchmark-only (linked as gemma4_roofline in non-sanitizer
// benchmark builds); the work functions are pure, MatMulPeak and OpenBlasPeak
// use the pool's threads.
#ifndef VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_ROOFLINE_H_
#define VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_ROOFLINE_H_

#include <nlohmann/json.hpp>

#include "platform/npu/runtime/thread_pool.h"

namespace gemma4 {

// The matrix products of one token through the text graphs (every layer's
// projections and the tied LM head; attention over the cache aside).
struct TextWork {
  double macs = 0;   // multiply-adds per token
  double bytes = 0;  // int8 weight bytes read per decode step, row scales included
};

// From the "gemma4_text" kind's configuration (gemma4_text_kind.md).
TextWork TextWorkPerToken(const nlohmann::json& config);

// Multiply-adds of one run of the "gemma4_vision" graph (gemma4_vision_kind.h):
// the patch embedding, every layer's projections, MLP and attention over all
// patches, and the projector on the pooled rows.
double VisionMacs(const nlohmann::json& config);

// Best multiply-add rate, per second, of MatMul with a prefill chunk's
// activation rows over int8 weights of the text model's shapes.
double MatMulPeak(standin::ThreadPool& pool);

// MatMul's path for those products on this CPU (npu::kernels::MatMulPath).
const char* MatMulPeakPath();

// Best multiply-add rate, per second, of OpenBLAS sgemm on the same shapes
// with the weights in float32 (what a float BLAS does with them), on the
// pool's thread count; the ratio the benchmarks print beside MatMul's.
double OpenBlasPeak(standin::ThreadPool& pool);

// OpenBLAS's name for the kernel set it chose for this CPU.
const char* OpenBlasCore();

}  // namespace gemma4

#endif  // VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_ROOFLINE_H_
