/*
 * Compares DenseAttention with a direct double-precision evaluation of softmax(scale * Q K^T) V,
 * one head and token at a time. Random inputs in padded rows go through the kernel on a thread
 * pool for each SIMD target, and the output is then checked both inside the heads and in the
 * padding.
 */
#include "platform/npu/kernels/dense_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/npu/kernels/simd_targets_for_test.h"

namespace npu::kernels {
namespace {

struct Case {
  size_t tokens, heads, head_dim;
  // Only the case with 0.125 makes the kernel scale its scores; it skips that step for exactly 1.
  float scale;
};

// Token counts on both sides of the kernel's query block (120 rows).
const Case kCases[] = {
    {1, 1, 4, 1.0f}, {5, 2, 8, 1.0f}, {119, 3, 16, 1.0f}, {241, 2, 64, 0.125f}, {300, 4, 32, 1.0f},
};

TEST(DenseAttentionTest, MatchesDoubleReferenceWithStridedRows) {
  ThreadPoolFor pool(2);
  ForEachSimdTarget([&pool] {
    // 241 tokens split into query blocks of 120, 120 and 1 rows, and 300 into 120, 120 and 60, so
    // short last blocks are covered.
    for (const Case& c : kCases) {
      const size_t width = c.heads * c.head_dim;
      const size_t stride = width + 3;  // rows padded, as inside a fused buffer
      // The seed depends only on the case, so each target sees the same inputs.
      std::mt19937 rng(static_cast<uint32_t>(c.tokens * 31 + c.heads));
      std::normal_distribution<float> dist(0.0f, 1.0f);
      std::vector<float> q(c.tokens * stride), k(c.tokens * stride), v(c.tokens * stride);
      for (auto* m : {&q, &k, &v}) {
        for (float& x : *m) x = dist(rng);
      }
      // The fill value marks floats the kernel must leave untouched.
      std::vector<float> out(c.tokens * stride, 7.0f);
      DenseAttentionArgs a;
      a.tokens = c.tokens;
      a.heads = c.heads;
      a.head_dim = c.head_dim;
      a.scale = c.scale;
      a.q = q.data();
      a.k = k.data();
      a.v = v.data();
      a.out = out.data();
      a.q_stride = a.k_stride = a.v_stride = a.out_stride = stride;
      DenseAttention(a, pool.AsParallelFor());
      for (size_t h = 0; h < c.heads; ++h) {
        for (size_t t = 0; t < c.tokens; ++t) {
          std::vector<double> s(c.tokens);
          double max = -1e300;
          for (size_t u = 0; u < c.tokens; ++u) {
            double dot = 0.0;
            for (size_t i = 0; i < c.head_dim; ++i) {
              dot +=
                  double{q[t * stride + h * c.head_dim + i]} * k[u * stride + h * c.head_dim + i];
            }
            s[u] = dot * c.scale;
            max = std::max(max, s[u]);
          }
          double sum = 0.0;
          // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow. The
          // inner assignment replaces each score by its unnormalised weight while summing.
          for (double& x : s) sum += (x = std::exp(x - max));
          for (size_t i = 0; i < c.head_dim; ++i) {
            double ref = 0.0;
            for (size_t u = 0; u < c.tokens; ++u)
              ref += s[u] / sum * v[u * stride + h * c.head_dim + i];
            // The absolute term is needed because weighted values of mixed sign can cancel to
            // nearly zero, where a relative bound alone would be too tight.
            ASSERT_NEAR(out[t * stride + h * c.head_dim + i], ref, 2e-5 + 2e-5 * std::fabs(ref))
                << c.tokens << " " << h << " " << t << " " << i;
          }
        }
      }
      // Padding columns of the output are not written.
      for (size_t t = 0; t < c.tokens; ++t) {
        for (size_t i = width; i < stride; ++i) ASSERT_EQ(out[t * stride + i], 7.0f);
      }
    }
  });
}

}  // namespace
}  // namespace npu::kernels
