/*
 * Checks the vector kernels against plain double-precision loops written out in the tests. Each
 * test hands its whole body to ForEachSimdTarget and rebuilds its inputs from fixed seeds inside
 * it, so no data passes from one run of the body to the next. The per-element limits pair a
 * relative part with a small absolute one, which takes over where the reference is at or near
 * zero.
 */
#include "platform/npu/kernels/vector_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/npu/kernels/simd_targets_for_test.h"

namespace npu::kernels {
namespace {

std::vector<float> RandomVector(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// GeluRef(1) is 0.5 * (1 + tanh(0.7979 * 1.044715)), about 0.8412; far below zero the tanh reaches
// -1 and the result is 0.
double GeluRef(double z) {
  return 0.5 * z * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (z + 0.044715 * z * z * z)));
}

// Lengths below, at and just past multiples of common lane counts, so whole vectors and leftovers
// are both met: 33 is two 16-lane vectors plus one value.
const size_t kSizes[] = {1, 3, 7, 16, 33, 65, 256, 2520};

TEST(VectorMathTest, SoftmaxRowsMatchesDoubleReference) {
  ForEachSimdTarget([] {
    for (size_t n : kSizes) {
      const size_t rows = 3, stride = n + 5;
      std::vector<float> x = RandomVector(rows * stride, -30.0f, 30.0f, 7 + n);
      const std::vector<float> original = x;
      SoftmaxRows(x.data(), rows, n, stride);
      for (size_t r = 0; r < rows; ++r) {
        const float* in = original.data() + r * stride;
        double max = in[0];
        for (size_t i = 1; i < n; ++i) max = std::max<double>(max, in[i]);
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) sum += std::exp(in[i] - max);
        for (size_t i = 0; i < n; ++i) {
          const double ref = std::exp(in[i] - max) / sum;
          ASSERT_NEAR(x[r * stride + i], ref, 4e-6 * ref + 1e-12) << n << " " << r << " " << i;
        }
        // The padding between rows is left alone.
        for (size_t i = n; i < stride; ++i) ASSERT_EQ(x[r * stride + i], in[i]);
      }
    }
  });
}

TEST(VectorMathTest, SoftmaxRowsPoisonsOnlyRowsWithNaNOrInfinity) {
  ForEachSimdTarget([] {
    const size_t n = 37;
    std::vector<float> x = RandomVector(4 * n, -2.0f, 2.0f, 3);
    // Index 20 falls in a whole vector and 36, the last, in the leftover for 4, 8 or 16 lanes.
    // Infinity poisons its row because infinity minus the row maximum, also infinity, is NaN and
    // enters the sum.
    x[0 * n + 20] = NAN;
    x[1 * n + 36] = INFINITY;
    x[2 * n + 5] = -INFINITY;  // an ordinary zero weight
    SoftmaxRows(x.data(), 4, n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(std::isnan(x[i]));
      EXPECT_TRUE(std::isnan(x[n + i]));
    }
    EXPECT_EQ(x[2 * n + 5], 0.0f);
    for (size_t r = 2; r < 4; ++r) {
      double sum = 0.0;
      for (size_t i = 0; i < n; ++i) sum += x[r * n + i];
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
  });
}

TEST(VectorMathTest, GatedGeluMatchesReferenceInPlaceAndOutOfPlace) {
  ForEachSimdTarget([] {
    for (size_t n : kSizes) {
      std::vector<float> g = RandomVector(n, -12.0f, 12.0f, 11 + n);
      const std::vector<float> u = RandomVector(n, -3.0f, 3.0f, 13 + n);
      // At -80 the reference is zero, so just the absolute 2e-7 applies; at 80 it is 80 * u[2].
      if (n > 3) {
        g[0] = 0.0f;
        g[1] = -80.0f;
        g[2] = 80.0f;
      }
      std::vector<float> out(n);
      GatedGeluVec(g.data(), u.data(), out.data(), n);
      std::vector<float> in_place = g;
      GatedGeluVec(in_place.data(), u.data(), in_place.data(), n);
      for (size_t i = 0; i < n; ++i) {
        const double ref = GeluRef(g[i]) * u[i];
        ASSERT_NEAR(out[i], ref, 2e-6 * std::fabs(ref) + 2e-7) << n << " " << g[i];
        // Exact equality: letting out alias gate must not change even the rounding.
        ASSERT_EQ(in_place[i], out[i]);
      }
    }
  });
}

TEST(VectorMathTest, RmsNormVecMatchesReference) {
  ForEachSimdTarget([] {
    for (size_t n : kSizes) {
      const size_t rows = 3;
      const std::vector<float> x = RandomVector(rows * n, -4.0f, 4.0f, 17 + n);
      const std::vector<float> scale = RandomVector(n, 0.5f, 2.0f, 19 + n);
      // The cast gives both list elements one type, without which the braced list would not
      // compile.
      for (const float* s : {static_cast<const float*>(nullptr), scale.data()}) {
        std::vector<float> y(rows * n);
        RmsNormVec(x.data(), y.data(), rows, n, s, 1e-6f);
        for (size_t r = 0; r < rows; ++r) {
          double sum = 0.0;
          for (size_t i = 0; i < n; ++i) sum += double{x[r * n + i]} * x[r * n + i];
          const double inv = 1.0 / std::sqrt(sum / n + 1e-6);
          for (size_t i = 0; i < n; ++i) {
            const double ref = x[r * n + i] * inv * (s ? s[i] : 1.0);
            ASSERT_NEAR(y[r * n + i], ref, 4e-6 * std::fabs(ref) + 1e-7) << n << " " << i;
          }
        }
      }
    }
  });
}

}  // namespace
}  // namespace npu::kernels
