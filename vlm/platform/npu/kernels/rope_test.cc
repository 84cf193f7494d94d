/*
 * Checks the frequency tables and the in-place rotation. The tables are compared with std::pow at
 * chosen indices, and the rotation with a reference computed from a copy of the random input. The
 * last test makes two calls on the halves of one vector and checks that they do not disturb each
 * other.
 */
#include "platform/npu/kernels/rope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace npu::kernels {
namespace {

struct RopeCase {
  const char* name;
  double theta;
  size_t dims;     // exponent denominator
  size_t pairs;    // half of the rotated vector
  size_t rotated;  // pairs with a non-zero frequency
  float position;
};

TEST(RopeTest, InvFreqTables) {
  const std::vector<float> sliding = RopeInvFreq(10000.0, 256, 128, 128);
  ASSERT_EQ(sliding.size(), 128u);
  EXPECT_EQ(sliding[0], 1.0f);
  EXPECT_FLOAT_EQ(sliding[1], static_cast<float>(std::pow(10000.0, -2.0 / 256)));
  EXPECT_FLOAT_EQ(sliding[127], static_cast<float>(std::pow(10000.0, -254.0 / 256)));
  // Only 64 of the 256 pairs rotate, so index 63 is the last non-zero entry, with exponent -126 /
  // 512.
  const std::vector<float> full = RopeInvFreq(1e6, 512, 256, 64);
  ASSERT_EQ(full.size(), 256u);
  EXPECT_FLOAT_EQ(full[63], static_cast<float>(std::pow(1e6, -126.0 / 512)));
  for (size_t j = 64; j < 256; ++j) EXPECT_EQ(full[j], 0.0f);
}

// Rotation against a double-precision reference for the text sliding, text
// full (partial) and vision (per-half) layouts, over several vectors with a
// stride larger than the vector.
TEST(RopeTest, MatchesReference) {
  // The "odd" case has 7 pairs of which 5 rotate; "zero_position" makes each angle 0.
  const RopeCase cases[] = {
      {"sliding", 10000.0, 256, 128, 128, 4095.0f},    {"full", 1e6, 512, 256, 64, 3000.0f},
      {"vision_half", 100.0, 32, 16, 16, 59.0f},       {"odd", 10000.0, 14, 7, 5, 17.0f},
      {"zero_position", 10000.0, 256, 128, 128, 0.0f},
  };
  for (const RopeCase& c : cases) {
    const std::vector<float> inv = RopeInvFreq(c.theta, c.dims, c.pairs, c.rotated);
    const size_t count = 3;
    // Leaves three floats between vectors, for example 2 * 7 + 3 = 17 for "odd"; the gap loop
    // below checks that they survive.
    const size_t stride = 2 * c.pairs + 3;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    std::vector<float> x(count * stride);
    for (float& v : x) v = dist(rng);
    std::vector<float> y = x;
    Rope(y.data(), count, stride, c.pairs, inv.data(), c.position);
    for (size_t i = 0; i < count; ++i) {
      for (size_t j = 0; j < c.pairs; ++j) {
        // The product is rounded to float before widening, as in RopeCosSin. Near 4095 that
        // rounding can move the angle by about 1e-4, so a double product could miss the 1e-5
        // tolerance.
        const double angle = static_cast<double>(c.position * inv[j]);
        const double a = x[i * stride + j];
        const double b = x[i * stride + j + c.pairs];
        const double lo = a * std::cos(angle) - b * std::sin(angle);
        const double hi = b * std::cos(angle) + a * std::sin(angle);
        ASSERT_NEAR(y[i * stride + j], lo, 1e-5) << c.name << " " << j;
        ASSERT_NEAR(y[i * stride + j + c.pairs], hi, 1e-5) << c.name << " " << j;
        // With cos 1 and sin 0 the formula gives a * 1 - b * 0, so exact equality holds.
        if (j >= c.rotated || c.position == 0.0f) {  // pass-through, bit-exact
          ASSERT_EQ(y[i * stride + j], x[i * stride + j]) << c.name << " " << j;
          ASSERT_EQ(y[i * stride + j + c.pairs], x[i * stride + j + c.pairs]);
        }
      }
      for (size_t j = 2 * c.pairs; j < stride; ++j) {
        ASSERT_EQ(y[i * stride + j], x[i * stride + j]) << "gap touched";
      }
    }
  }
}

// The vision 2-D rope: two independent halves of a 64-dim head.
TEST(RopeTest, VisionHalvesRotateIndependently) {
  const std::vector<float> inv = RopeInvFreq(100.0, 32, 16, 16);
  std::vector<float> head(64);
  for (size_t i = 0; i < 64; ++i) head[i] = 0.1f * static_cast<float>(i) - 2.0f;
  std::vector<float> both = head;
  // With 16 pairs a call touches 32 floats: this one 0..31, the next 32..63.
  Rope(both.data(), 1, 64, 16, inv.data(), 7.0f);       // x position
  Rope(both.data() + 32, 1, 64, 16, inv.data(), 3.0f);  // y position
  std::vector<float> x_only = head;
  Rope(x_only.data(), 1, 64, 16, inv.data(), 7.0f);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(both[i], x_only[i]);
  // All 16 frequencies are non-zero, so position 3 must change these values.
  for (size_t i = 32; i < 64; ++i) EXPECT_NE(both[i], head[i]) << i;
}

}  // namespace
}  // namespace npu::kernels
