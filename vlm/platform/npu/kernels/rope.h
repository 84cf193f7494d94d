// Rotary position embedding in the half-split layout used by Gemma 4: a vector
// of 2 * pairs values rotates channel j together with channel j + pairs by the
// angle position * inv_freq[j]:
//   x'[j]         = x[j] cos - x[j + pairs] sin
//   x'[j + pairs] = x[j + pairs] cos + x[j] sin
// Pairs whose inv_freq is 0 pass through unchanged, which gives the partial
// ("proportional") rope of the full-attention layers. Angles are formed in
// float32 (position * inv_freq), their cos / sin computed accurately and
// rounded to float32. Pure functions, thread-safe.
//
// Uses in Gemma 4 E2B:
//   text sliding: RopeInvFreq(10000, 256, 128, 128), pairs 128 over the 256-dim head.
//   text full:    RopeInvFreq(1e6, 512, 256, 64), pairs 256 over the 512-dim head.
//   vision 2-D:   RopeInvFreq(100, 32, 16, 16); channels 0..31 of each 64-dim
//                 head rotate with the x position, channels 32..63 with y.
#ifndef VLM_PLATFORM_NPU_KERNELS_ROPE_H_
#define VLM_PLATFORM_NPU_KERNELS_ROPE_H_

#include <cstddef>
#include <vector>

namespace npu::kernels {

// inv_freq[j] = theta^(-2j / dims) for j < rotated, 0 for rotated <= j < pairs
// (computed in double, rounded to float).
std::vector<float> RopeInvFreq(double theta, size_t dims, size_t pairs, size_t rotated);

// cos[j], sin[j] of the angle float(position) * inv_freq[j], j < pairs.
void RopeCosSin(const float* inv_freq, size_t pairs, float position, float* cos, float* sin);

// Rotates `count` vectors, vector i at x + i * stride, each 2 * pairs values,
// with precomputed cos / sin (from RopeCosSin).
void RopeApply(float* x, size_t count, size_t stride, size_t pairs, const float* cos,
               const float* sin);

// RopeCosSin followed by RopeApply. REQUIRES: pairs <= 512.
void Rope(float* x, size_t count, size_t stride, size_t pairs, const float* inv_freq,
          float position);

}  // namespace npu::kernels

#endif  // VLM_PLATFORM_NPU_KERNELS_ROPE_H_
