#include "engine/float16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace gemma4 {
namespace {

struct NarrowCase {
  float value;
  uint16_t half;
};

const NarrowCase kNarrowCases[] = {
    {1.0f, 0x3C00},
    {0.7f, 0x3999},      // truncated, not rounded to 0x399A
    {65520.0f, 0x7BFF},  // truncates to the largest finite half
    {65504.0f, 0x7BFF},
    {65535.99f, 0x7BFF},
    {65536.0f, 0x7C00},
    {-70000.0f, 0xFC00},
    {1e-6f, 0x0010},   // subnormal
    {-1e-8f, 0x8000},  // below the smallest subnormal: signed zero
    {0.0f, 0x0000},
    {-0.0f, 0x8000},
    {std::ldexp(1.0f, -24), 0x0001},
    {std::ldexp(1.0f, -25), 0x0000},
    {std::ldexp(1.0f, -14), 0x0400},  // smallest normal
    {std::nextafter(std::ldexp(1.0f, -14), 0.0f), 0x03FF},
    {-2.5f, 0xC100},
    {0.333333f, 0x3555},
    {std::numeric_limits<float>::infinity(), 0x7C00},
    {-std::numeric_limits<float>::infinity(), 0xFC00},
    {std::numeric_limits<float>::quiet_NaN(), 0x7C00},
    {-std::numeric_limits<float>::quiet_NaN(), 0xFC00},
    {std::numeric_limits<float>::max(), 0x7C00},
};

TEST(FloatToHalfTruncate, ScalarCases) {
  for (const NarrowCase& c : kNarrowCases) {
    EXPECT_EQ(FloatToHalfTruncate(c.value), c.half) << c.value;
  }
}

// The array form (eight at a time plus a tail) must agree with the scalar
// form at every offset, including values at every exponent.
TEST(FloatToHalfTruncate, ArrayMatchesScalarOverExponentsAndTails) {
  std::vector<float> values;
  for (const NarrowCase& c : kNarrowCases) values.push_back(c.value);
  for (int e = -30; e <= 17; ++e) {
    for (float m : {1.0f, 1.0009765f, 1.3f, 1.9999f}) {
      values.push_back(std::ldexp(m, e));
      values.push_back(-std::ldexp(m, e));
    }
  }
  for (size_t offset = 0; offset < 9; ++offset) {
    std::vector<uint16_t> out(values.size() - offset);
    FloatToHalfTruncate(values.data() + offset, out.data(), out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], FloatToHalfTruncate(values[offset + i])) << values[offset + i];
    }
  }
}

// Truncation never rounds away from zero: widening the narrowed value never
// exceeds the input in magnitude, and the next half up always does.
TEST(FloatToHalfTruncate, NeverRoundsUp) {
  for (uint32_t bits = 0x33000000u; bits < 0x47800000u; bits += 0x1357u) {
    const float f = std::bit_cast<float>(bits);
    const uint16_t h = FloatToHalfTruncate(f);
    ASSERT_LE(HalfToFloat(h), f);
    ASSERT_GT(HalfToFloat(static_cast<uint16_t>(h + 1)), f);
  }
}

struct WidenCase {
  uint16_t half;
  uint32_t bits;
};

TEST(HalfToFloat, ExactCases) {
  const WidenCase cases[] = {
      {0x3C00, 0x3F800000u},                         // 1
      {0x0000, 0x00000000u},                         // +0
      {0x8000, 0x80000000u},                         // -0
      {0x0001, 0x33800000u},                         // 2^-24, smallest subnormal
      {0x8001, 0xB3800000u}, {0x03FF, 0x387FC000u},  // largest subnormal
      {0x0400, 0x38800000u},                         // 2^-14
      {0x7BFF, 0x477FE000u},                         // 65504
      {0x7C00, 0x7F800000u},                         // +inf
      {0xFC00, 0xFF800000u},                         // -inf
      {0x7C01, 0x7FC00000u},                         // signalling NaN: quiet NaN, sign kept
      {0x7E00, 0x7FC00000u}, {0xFD55, 0xFFC00000u}, {0xC100, 0xC0200000u},  // -2.5
  };
  for (const WidenCase& c : cases) {
    EXPECT_EQ(std::bit_cast<uint32_t>(HalfToFloat(c.half)), c.bits) << std::hex << c.half;
  }
}

// The array widening (vector code in blocks of eight, then a tail) agrees
// bit for bit with the single-value widening on all 65536 halves, at every
// alignment of the block boundaries.
TEST(HalfToFloat, ArrayMatchesScalarOnEveryHalf) {
  std::vector<uint16_t> halves(65536 + 7);
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<uint16_t>(i);
  for (size_t offset = 0; offset < 8; ++offset) {
    const size_t count = 65536 - offset % 3;
    std::vector<float> widened(count);
    HalfToFloat(halves.data() + offset, widened.data(), count);
    for (size_t i = 0; i < count; ++i) {
      const uint16_t h = halves[offset + i];
      ASSERT_EQ(std::bit_cast<uint32_t>(widened[i]), std::bit_cast<uint32_t>(HalfToFloat(h)))
          << std::hex << "half " << h << ", offset " << offset;
    }
  }
}

// Every finite half survives widening and truncating narrowing unchanged.
TEST(HalfToFloat, RoundTripsEveryFiniteHalf) {
  std::vector<uint16_t> halves;
  for (uint32_t h = 0; h < 65536; ++h) {
    if (((h >> 10) & 0x1F) != 0x1F) halves.push_back(static_cast<uint16_t>(h));
  }
  std::vector<float> widened(halves.size());
  HalfToFloat(halves.data(), widened.data(), halves.size());
  std::vector<uint16_t> back(halves.size());
  FloatToHalfTruncate(widened.data(), back.data(), widened.size());
  EXPECT_EQ(back, halves);
}

}  // namespace
}  // namespace gemma4
