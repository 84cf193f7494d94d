/*
 * Checks the element-wise kernels on each SIMD target against double-precision formulas, with
 * exact comparison where the float arithmetic leaves no room for error. Inputs are seeded from the
 * vector length, so the targets see the same data. Sizes run from a single value to over a
 * thousand, and separate cases cover in-place use, row padding and special values such as NaN,
 * infinities and all-zero rows.
 */
#include "platform/npu/kernels/elementwise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// This is the direct tanh form, unlike the kernel's quotient, so the two do not share a
// derivation. In double, its cancellation for negative z is far below the tolerances used.
double GeluRef(double z) {
  return 0.5 * z * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (z + 0.044715 * z * z * z)));
}

// The odd sizes leave a tail on any target with more than one lane, and 16 and 256 fill whole
// vectors at the usual widths.
const size_t kSizes[] = {1, 3, 7, 16, 33, 65, 256, 1539};

TEST(ElementwiseTest, RmsNormWithAndWithoutScale) {
  ForEachSimdTarget([] {
    for (size_t n : kSizes) {
      const size_t rows = 3;
      const std::vector<float> x = RandomVector(rows * n, -4.0f, 4.0f, 1 + n);
      const std::vector<float> scale = RandomVector(n, 0.5f, 2.0f, 2 + n);
      // The cast gives both list elements the type const float*; a bare nullptr would stop the
      // type of the list from being deduced.
      for (const float* s : {static_cast<const float*>(nullptr), scale.data()}) {
        std::vector<float> y(rows * n);
        RmsNorm(x.data(), y.data(), rows, n, s, 1e-6f);
        std::vector<float> in_place = x;
        RmsNorm(in_place.data(), in_place.data(), rows, n, s, 1e-6f);
        for (size_t r = 0; r < rows; ++r) {
          double sum = 0.0;
          for (size_t i = 0; i < n; ++i) sum += double{x[r * n + i]} * x[r * n + i];
          const double inv = 1.0 / std::sqrt(sum / n + 1e-6);
          for (size_t i = 0; i < n; ++i) {
            const double ref = x[r * n + i] * inv * (s ? s[i] : 1.0);
            ASSERT_NEAR(y[r * n + i], ref, 2e-6 * std::fabs(ref) + 1e-7) << n << " " << i;
            // In-place and separate output run the same vector code, so they must agree exactly
            // rather than within a tolerance.
            ASSERT_EQ(in_place[r * n + i], y[r * n + i]);
          }
        }
      }
    }
    // eps matters for an all-zero row and keeps it finite.
    std::vector<float> zero(5, 0.0f);
    // The mean is 0, so the factor is 1 / sqrt(1e-6) = 1000 and the products are 0. Without eps it
    // would be infinite, and 0 times infinity is NaN.
    RmsNorm(zero.data(), zero.data(), 1, 5, nullptr, 1e-6f);
    for (float v : zero) EXPECT_EQ(v, 0.0f);
  });
}

TEST(ElementwiseTest, GeluAndGatedGelu) {
  ForEachSimdTarget([] {
    for (size_t n : kSizes) {
      std::vector<float> x = RandomVector(n, -8.0f, 8.0f, 3 + n);
      if (n > 4) {
        x[0] = 0.0f;
        x[1] = -30.0f;
        x[2] = 30.0f;
        x[3] = -80.0f;  // exp overflows in the tanh-free form without a clamp
      }
      const std::vector<float> up = RandomVector(n, -2.0f, 2.0f, 4 + n);
      std::vector<float> y(n);
      std::vector<float> g(n);
      GeluTanh(x.data(), y.data(), n);
      GatedGelu(x.data(), up.data(), g.data(), n);
      std::vector<float> in_place = x;
      // Writes over the gate while it is being read, so the kernel must load each gate vector
      // before storing to the same place.
      GatedGelu(in_place.data(), up.data(), in_place.data(), n);
      for (size_t i = 0; i < n; ++i) {
        const double ref = GeluRef(x[i]);
        // At -30 and -80 the reference is zero or vanishingly small, so the absolute term carries
        // the check there.
        ASSERT_NEAR(y[i], ref, 2e-6 * std::fabs(ref) + 1e-6) << x[i];
        ASSERT_NEAR(g[i], ref * up[i], 2e-6 * std::fabs(ref * up[i]) + 1e-6) << x[i];
        ASSERT_EQ(in_place[i], g[i]);
      }
    }
  });
}

TEST(ElementwiseTest, SoftmaxRowsMatchesDoubleReference) {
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
          // Scores span up to 60, so weights can be as small as about e^-60; for those the 1e-12
          // term dominates, while larger weights are held to the relative bound.
          ASSERT_NEAR(x[r * stride + i], ref, 4e-6 * ref + 1e-12) << n << " " << r << " " << i;
        }
        // The padding between rows is left alone.
        for (size_t i = n; i < stride; ++i) ASSERT_EQ(x[r * stride + i], in[i]);
      }
    }
  });
}

TEST(ElementwiseTest, SoftmaxRowsPoisonsOnlyRowsWithNaNOrInfinity) {
  ForEachSimdTarget([] {
    const size_t n = 37;
    std::vector<float> x = RandomVector(4 * n, -2.0f, 2.0f, 3);
    // With 4 to 16 lanes, index 20 of 37 falls in a whole vector and index 36 in the tail, so both
    // detection paths are tried.
    x[0 * n + 20] = NAN;
    x[1 * n + 36] = INFINITY;
    x[2 * n + 5] = -INFINITY;  // an ordinary zero weight
    SoftmaxRows(x.data(), 4, n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(std::isnan(x[i]));
      EXPECT_TRUE(std::isnan(x[n + i]));
    }
    EXPECT_EQ(x[2 * n + 5], 0.0f);
    // Row 3 holds only ordinary values and follows the poisoned rows, so its sum shows that
    // nothing carries over from row to row.
    for (size_t r = 2; r < 4; ++r) {
      double sum = 0.0;
      for (size_t i = 0; i < n; ++i) sum += x[r * n + i];
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
  });
}

TEST(ElementwiseTest, SoftCapClampAddScale) {
  ForEachSimdTarget([] {
    for (size_t n : kSizes) {
      const std::vector<float> x = RandomVector(n, -20.0f, 20.0f, 5 + n);
      std::vector<float> c = x;
      SoftCap(c.data(), n, 30.0f);
      for (size_t i = 0; i < n; ++i) {
        const double ref = 30.0 * std::tanh(x[i] / 30.0);
        ASSERT_NEAR(c[i], ref, 2e-6 * std::fabs(ref) + 1e-6);
      }
      std::vector<float> k = x;
      Clamp(k.data(), n, -3.5f, 2.25f);
      // Clamping returns either the input or a bound without arithmetic, so equality is exact.
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(k[i], std::min(std::max(x[i], -3.5f), 2.25f));
      std::vector<float> a = x;
      AddTo(x.data(), a.data(), n);
      Scale(a.data(), n, 0.25f);
      // Doubling and multiplying by 0.25 change only the exponent for these values, so no rounding
      // occurs.
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(a[i], (x[i] + x[i]) * 0.25f);
    }
    // 1e30 / 30 is far past the point where tanh reaches 1 in float, so the result is the cap
    // itself.
    float big[3] = {1e30f, -1e30f, 0.0f};
    SoftCap(big, 3, 30.0f);
    EXPECT_FLOAT_EQ(big[0], 30.0f);
    EXPECT_FLOAT_EQ(big[1], -30.0f);
    EXPECT_EQ(big[2], 0.0f);
    float nan = std::numeric_limits<float>::quiet_NaN();
    Clamp(&nan, 1, 0.0f, 1.0f);
    EXPECT_TRUE(std::isnan(nan));
  });
}

}  // namespace
}  // namespace npu::kernels
