/*
 * Checks the 16-bit float conversions, exhaustively for widening float16 and on chosen values for
 * rounding, overflow and NaN.
 */
#include "platform/npu/runtime/half.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace standin {
namespace {

TEST(HalfTest, Float16RoundTripsEveryFiniteValue) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const auto bits = static_cast<uint16_t>(h);
    const float f = Float16ToFloat(bits);
    // Narrowing turns every NaN into one pattern apart from the sign, so NaN inputs cannot be
    // compared bit for bit.
    if (std::isnan(f)) {
      EXPECT_EQ(bits & 0x7C00, 0x7C00);
      EXPECT_TRUE(std::isnan(Float16ToFloat(FloatToFloat16(f))));
      continue;
    }
    ASSERT_EQ(FloatToFloat16(f), bits) << std::hex << h;
  }
}

// 65520 lies midway between 65504, the largest finite value, and 65536.
TEST(HalfTest, Float16NarrowingRoundsToNearestEven) {
  struct Case {
    float value;
    uint16_t bits;
  } cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.7f, 0x399A},  // rounds up, unlike truncation
      {65504.0f, 0x7BFF},
      {65520.0f, 0x7C00},  // halfway to infinity rounds up
      {1e6f, 0x7C00},
      {-1e6f, 0xFC00},
      {5.96046448e-8f, 0x0001},
      {2.9e-8f, 0x0000},
      {-1e-8f, 0x8000},
      {1.0f + 1.0f / 2048, 0x3C00},  // tie to even
      {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToFloat16(c.value), c.bits) << c.value;
}

TEST(HalfTest, BFloat16) {
  EXPECT_EQ(FloatToBFloat16(1.0f), 0x3F80);
  EXPECT_EQ(BFloat16ToFloat(0xC000), -2.0f);
  EXPECT_EQ(FloatToBFloat16(1.00390625f), 0x3F80);  // tie to even
  // 1 + 3/256 lies midway between 0x3F81 and 0x3F82, and the even pattern wins.
  EXPECT_EQ(FloatToBFloat16(1.01171875f), 0x3F82);  // tie to even, upwards
  EXPECT_TRUE(std::isnan(BFloat16ToFloat(FloatToBFloat16(std::nanf("")))));
}

}  // namespace
}  // namespace standin
