/*
 * Builds rotary frequency tables, turns one position into cos and sin tables, and rotates vectors
 * in place with them, so that the vectors of one Rope call share a single pair of stack tables.
 */
#include "platform/npu/kernels/rope.h"

#include <cmath>

namespace npu::kernels {

std::vector<float> RopeInvFreq(double theta, size_t dims, size_t pairs, size_t rotated) {
  std::vector<float> inv_freq(pairs, 0.0f);
  // Entries from rotated on stay 0, which later gives cos 1 and sin 0.
  for (size_t j = 0; j < rotated && j < pairs; ++j) {
    inv_freq[j] = static_cast<float>(std::pow(theta, -2.0 * static_cast<double>(j) / dims));
  }
  return inv_freq;
}

void RopeCosSin(const float* inv_freq, size_t pairs, float position, float* cos, float* sin) {
  for (size_t j = 0; j < pairs; ++j) {
    const float angle = position * inv_freq[j];
    cos[j] = static_cast<float>(std::cos(static_cast<double>(angle)));
    sin[j] = static_cast<float>(std::sin(static_cast<double>(angle)));
  }
}

void RopeApply(float* x, size_t count, size_t stride, size_t pairs, const float* cos,
               const float* sin) {
  for (size_t i = 0; i < count; ++i) {
    float* lo = x + i * stride;
    float* hi = lo + pairs;
    for (size_t j = 0; j < pairs; ++j) {
      // Both old values are saved first, because lo[j] is overwritten before hi[j] is computed
      // from it.
      const float a = lo[j];
      const float b = hi[j];
      lo[j] = a * cos[j] - b * sin[j];
      hi[j] = b * cos[j] + a * sin[j];
    }
  }
}

void Rope(float* x, size_t count, size_t stride, size_t pairs, const float* inv_freq,
          float position) {
  float cos[512];
  float sin[512];
  RopeCosSin(inv_freq, pairs, position, cos, sin);
  RopeApply(x, count, stride, pairs, cos, sin);
}

}  // namespace npu::kernels
