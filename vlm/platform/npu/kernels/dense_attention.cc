#include "platform/npu/kernels/dense_attention.h"

#include <algorithm>
#include <vector>

#include "platform/npu/kernels/elementwise.h"
#include "platform/npu/kernels/matmul.h"

namespace npu::kernels {
namespace {

// Query rows per block: the block's scores (kBlockRows x tokens floats, 1.2
// MB for 2520 tokens) stay in the core's L2 between the two products.
constexpr size_t kBlockRows = 120;

}  // namespace

void DenseAttention(const DenseAttentionArgs& a, const ParallelFor& parallel) {
  if (a.tokens == 0 || a.heads == 0 || a.head_dim == 0) return;
  const size_t n = a.tokens;
  const size_t d = a.head_dim;
  // MatMul multiplies by W^T with W row-major [out, in]: K_h already is the
  // [tokens, d] matrix for the scores, but P V_h needs V_h^T [d, tokens].
  std::vector<float> vt(a.heads * d * n);
  parallel(a.heads, [&](size_t begin, size_t end) {
    for (size_t h = begin; h < end; ++h) {
      float* dst = vt.data() + h * d * n;
      for (size_t t = 0; t < n; ++t) {
        const float* src = a.v + t * a.v_stride + h * d;
        for (size_t i = 0; i < d; ++i) dst[i * n + t] = src[i];
      }
    }
  });
  const size_t blocks = (n + kBlockRows - 1) / kBlockRows;
  const ParallelFor serial = SerialFor();
  parallel(a.heads * blocks, [&](size_t begin, size_t end) {
    std::vector<float> scores(kBlockRows * n);
    for (size_t task = begin; task < end; ++task) {
      const size_t h = task / blocks;
      const size_t r0 = (task % blocks) * kBlockRows;
      const size_t rows = std::min(kBlockRows, n - r0);
      WeightMatrix keys;
      keys.type = WeightType::kF32;
      keys.data = a.k + h * d;
      keys.out = n;
      keys.in = d;
      keys.row_stride = a.k_stride;
      MatMul(a.q + r0 * a.q_stride + h * d, rows, keys, scores.data(), serial, a.q_stride, n);
      if (a.scale != 1.0f) Scale(scores.data(), rows * n, a.scale);
      SoftmaxRows(scores.data(), rows, n);
      WeightMatrix values;
      values.type = WeightType::kF32;
      values.data = vt.data() + h * d * n;
      values.out = d;
      values.in = n;
      MatMul(scores.data(), rows, values, a.out + r0 * a.out_stride + h * d, serial, n,
             a.out_stride);
    }
  });
}

}  // namespace npu::kernels
