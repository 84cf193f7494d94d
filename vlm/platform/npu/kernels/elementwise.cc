#include "platform/npu/kernels/elementwise.h"

#include <cmath>

namespace npu::kernels {

namespace {

constexpr float kGeluC = 0.7978845608028654f;  // sqrt(2 / pi)

inline float Gelu(float z) {
  return 0.5f * z * (1.0f + std::tanh(kGeluC * (z + 0.044715f * z * z * z)));
}

}  // namespace

void RmsNorm(const float* x, float* y, size_t rows, size_t n, const float* scale, float eps) {
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * n;
    float* yr = y + r * n;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(xr[i]) * xr[i];
    const float inv = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(n) + eps));
    if (scale != nullptr) {
      for (size_t i = 0; i < n; ++i) yr[i] = xr[i] * inv * scale[i];
    } else {
      for (size_t i = 0; i < n; ++i) yr[i] = xr[i] * inv;
    }
  }
}

void GeluTanh(const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] = Gelu(x[i]);
}

void GatedGelu(const float* gate, const float* up, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = Gelu(gate[i]) * up[i];
}

void Softmax(float* x, size_t n) {
  if (n == 0) return;
  float max = x[0];
  for (size_t i = 1; i < n; ++i) max = x[i] > max ? x[i] : max;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - max);
    sum += x[i];
  }
  const float inv = static_cast<float>(1.0 / sum);
  for (size_t i = 0; i < n; ++i) x[i] *= inv;
}

void SoftCap(float* x, size_t n, float cap) {
  const float inv = 1.0f / cap;
  for (size_t i = 0; i < n; ++i) x[i] = cap * std::tanh(x[i] * inv);
}

void Clamp(float* x, size_t n, float lo, float hi) {
  for (size_t i = 0; i < n; ++i) {
    if (x[i] < lo) x[i] = lo;
    if (x[i] > hi) x[i] = hi;
  }
}

void AddTo(const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] += x[i];
}

void Scale(float* x, size_t n, float s) {
  for (size_t i = 0; i < n; ++i) x[i] *= s;
}

}  // namespace npu::kernels
