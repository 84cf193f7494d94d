// Vectorised (Highway, run-time dispatch) forms of the element-wise steps
// that dominate the vision encoder after its matrix products: the row
// softmax of attention scores and the gated gelu-tanh of the MLP. They agree
// with Softmax, GatedGelu and RmsNorm of elementwise.h to a few float32 ulp;
// the two sets overlap and are to be folded into one. Pure functions,
// thread-safe.
#ifndef VLM_PLATFORM_NPU_KERNELS_VECTOR_MATH_H_
#define VLM_PLATFORM_NPU_KERNELS_VECTOR_MATH_H_

#include <cstddef>

namespace npu::kernels {

// In-place softmax of `rows` rows of n values, row r at x + r * stride
// (stride >= n; 0 means n): max subtracted first, sum in float32 lanes.
// n == 0 is a no-op. NaN in a row gives NaN in that row only.
void SoftmaxRows(float* x, size_t rows, size_t n, size_t stride = 0);

// out[i] = gelu_tanh(gate[i]) * up[i]; out may alias gate or up.
void GatedGeluVec(const float* gate, const float* up, float* out, size_t n);

// RMSNorm of `rows` contiguous rows of n values (scale == nullptr: none), as
// RmsNorm of elementwise.h but with the sum of squares in float32 lanes.
// y may alias x.
void RmsNormVec(const float* x, float* y, size_t rows, size_t n, const float* scale, float eps);

}  // namespace npu::kernels

#endif  // VLM_PLATFORM_NPU_KERNELS_VECTOR_MATH_H_
