// Row-wise and element-wise operations of the Gemma 4 graphs: RMSNorm,
// gelu-tanh, the gated MLP product, softmax, tanh soft-cap, clamping and
// residual adds. All in float32; pure functions, thread-safe. Unless noted,
// output may alias input (in place).
#ifndef VLM_PLATFORM_NPU_KERNELS_ELEMENTWISE_H_
#define VLM_PLATFORM_NPU_KERNELS_ELEMENTWISE_H_

#include <cstddef>

namespace npu::kernels {

// RMSNorm of `rows` contiguous rows of n values each:
//   y = x * (mean(x^2) + eps)^(-1/2) * scale[i]   (scale == nullptr: no scale).
// The weight multiplies directly (no 1 + weight). The sum of squares is
// accumulated in float32 vector lanes.
// Per-head norms (q_norm, k_norm, v_norm over [tokens, heads, head_dim]) are
// RmsNorm with rows = tokens * heads and n = head_dim.
void RmsNorm(const float* x, float* y, size_t rows, size_t n, const float* scale, float eps);

// gelu_tanh(z) = 0.5 z (1 + tanh(sqrt(2/pi) (z + 0.044715 z^3))), computed
// as z / (1 + exp(-2 sqrt(2/pi) (z + 0.044715 z^3))): the same function
// without the cancellation of 1 + tanh for negative z.
void GeluTanh(const float* x, float* y, size_t n);

// out[i] = gelu_tanh(gate[i]) * up[i]; out may alias gate or up.
void GatedGelu(const float* gate, const float* up, float* out, size_t n);

// In-place softmax of `rows` rows of n values, row r at x + r * stride
// (stride >= n; 0 means n), max subtracted first. A row holding NaN or +inf,
// or only -inf, has no finite distribution and becomes all NaN; other rows
// are unaffected. n == 0 is a no-op.
void SoftmaxRows(float* x, size_t rows, size_t n, size_t stride = 0);

// x = cap * tanh(x / cap). REQUIRES: cap > 0.
void SoftCap(float* x, size_t n, float cap);

// x = min(max(x, lo), hi); NaN stays NaN.
void Clamp(float* x, size_t n, float lo, float hi);

// y[i] += x[i].
void AddTo(const float* x, float* y, size_t n);

// x[i] *= s.
void Scale(float* x, size_t n, float s);

}  // namespace npu::kernels

#endif  // VLM_PLATFORM_NPU_KERNELS_ELEMENTWISE_H_
