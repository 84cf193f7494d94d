/*
 * Checks the scalar and array conversions against expectations that do not come from the kernels:
 * a double-precision decoding of binary16 fields, a search over the finite binary16 values, a
 * plain shift for bfloat16 and tables of worked cases. The scalar forms are held to these
 * references first or alongside, and the array forms are then compared with the scalar results or
 * with the same tables. Widening and quantisation run inside ForEachSimdTarget, while the
 * narrowing arrays run once outside it. Comparisons are exact throughout, so a change of one bit
 * in rounding fails a test.
 */
#include "platform/npu/kernels/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "platform/npu/kernels/simd_targets_for_test.h"

namespace npu::kernels {
namespace {

// Copies the bits with memcpy, since reading a uint32_t through a float pointer would break the
// aliasing rules. It lets a table name a float exactly, such as 0x3F808000, which lies halfway
// between two bfloat16 values.
float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

// Comparing bit patterns tells -0 from +0 and lets two NaNs with the same payload compare equal;
// operator== on floats does neither.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

// binary16 value from its fields, computed in double.
double F16Reference(uint16_t h) {
  const int sign = (h & 0x8000) ? -1 : 1;
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  // The top exponent holds no finite values: mantissa 0 is infinity, and anything else is NaN. The
  // reference NaN carries no payload, so callers can only test it with isnan.
  if (exp == 0x1F) {
    return mant == 0 ? sign * std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::quiet_NaN();
  }
  // Subnormals have no implied leading one and count in units of 2^-24, so 0x0001 is 2^-24. For
  // 0x8000 the product -1 * 0.0 is -0.0, which keeps the sign of zero.
  if (exp == 0) return sign * std::ldexp(mant, -24);
  // The implied one is 1024 in units of the last mantissa bit, and 25 is the bias 15 plus the 10
  // mantissa bits. 0x3C00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
  return sign * std::ldexp(1024 + mant, exp - 25);
}

// Nearest finite binary16 (ties to the even pattern) by search over all
// positive finite values; values at or past 65520 round to infinity.
uint16_t F16NarrowReference(float f) {
  // Positive binary16 patterns increase with their values, so the table is sorted and an index
  // into it is itself the bit pattern. Being static, it is built on the first call and reused for
  // the many thousands of inputs.
  static const std::vector<double> positives = [] {
    std::vector<double> v;
    for (uint16_t h = 0; h < 0x7C00; ++h) v.push_back(F16Reference(h));
    return v;
  }();
  if (std::isnan(f)) return 0x7E00;
  const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  // In double the distances to the neighbours below are exact, so a tie shows up as true equality.
  const double a = std::fabs(static_cast<double>(f));
  // 65520 is the midpoint between 65504 (0x7BFF), the largest finite value, and 65536, where the
  // next step would be. The tie goes to the even pattern, which is 0x7C00, infinity.
  if (a >= 65520.0) return sign | 0x7C00;
  const auto it = std::lower_bound(positives.begin(), positives.end(), a);
  const size_t hi = static_cast<size_t>(it - positives.begin());
  if (positives[hi] == a || hi == 0) return static_cast<uint16_t>(sign | hi);
  const size_t lo = hi - 1;
  const double dl = a - positives[lo];
  const double dh = positives[hi] - a;
  // On equal distances the neighbour with a clear low bit wins. For 3 * 2^-25 the neighbours are
  // patterns 1 and 2; lo = 1 is odd, so hi = 2 is picked.
  size_t pick = dl < dh ? lo : (dh < dl ? hi : ((lo & 1) ? hi : lo));
  return static_cast<uint16_t>(sign | pick);
}

TEST(ConvertTest, F16WideningIsExactForEveryPattern) {
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> wide(all.size());
  ForEachSimdTarget([&] {
    F16ToF32(all.data(), wide.data(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      const uint16_t h = all[i];
      const double ref = F16Reference(h);
      // Scalar and array results must agree in every bit, including NaN payloads, so this comes
      // before the NaN branch.
      ASSERT_EQ(Bits(wide[i]), Bits(F16ToF32(h))) << std::hex << h;
      // A NaN never equals its reference, so only its class and sign are checked here, and it
      // skips the value and round-trip checks below.
      if (std::isnan(ref)) {
        ASSERT_TRUE(std::isnan(wide[i])) << std::hex << h;
        ASSERT_EQ(std::signbit(wide[i]), (h & 0x8000) != 0);
        continue;
      }
      ASSERT_EQ(static_cast<double>(wide[i]), ref) << std::hex << h;
      // The value comparison above treats -0 and +0 as equal, so the sign needs its own check.
      ASSERT_EQ(std::signbit(wide[i]), (h & 0x8000) != 0) << std::hex << h;
      ASSERT_EQ(F32ToF16(wide[i]), h) << std::hex << h;  // round trip
    }
  });
}

TEST(ConvertTest, F16NarrowingKnownValues) {
  struct Case {
    float in;
    uint16_t out;
  };
  // The small inputs are easiest to follow in units of 2^-24: 1e-6 is about 16.8 units and rounds
  // to 17 = 0x0011, while -1e-8 is about -0.17 units and rounds to zero with the sign kept. 2^-25
  // is exactly half a unit and ties to the even pattern 0.
  const Case cases[] = {
      {1.0f, 0x3C00},
      {0.7f, 0x399A},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},
      {1e-6f, 0x0011},
      {-1e-8f, 0x8000},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000},
      {std::ldexp(1.5f, -25), 0x0001},
      {std::ldexp(3.0f, -25), 0x0002},             // 1.5 ulp: tie to even 2
      {std::ldexp(1.0f, -14), 0x0400},             // smallest normal
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},      // tie to even (down)
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},  // tie to even (up)
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {1e30f, 0x7C00},
      {-0.0f, 0x8000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(F32ToF16(c.in), c.out) << c.in;
    // A length of one exercises the array form on the same inputs as the scalar form.
    uint16_t arr;
    F32ToF16(&c.in, &arr, 1);
    EXPECT_EQ(arr, c.out) << c.in;
  }
  // Only the NaN class is checked, by widening back, so the test does not depend on a particular
  // payload.
  const uint16_t nan = F32ToF16(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(F16ToF32(nan)));
}

// Midpoints between neighbouring binary16 values, their float neighbours and
// random floats over the whole range against the search-based reference.
TEST(ConvertTest, F16NarrowingMatchesReference) {
  std::vector<float> inputs;
  // The odd step makes h alternate between even and odd, so the midpoints include ties that round
  // down as well as ties that round up. The last h is 31738, so h + 1 is still finite.
  for (uint32_t h = 0; h < 0x7C00; h += 7) {
    const double a = F16Reference(static_cast<uint16_t>(h));
    const double b = F16Reference(static_cast<uint16_t>(h + 1));
    const float mid = static_cast<float>((a + b) / 2);  // exact in float
    inputs.push_back(mid);
    // One float step to either side of the midpoint must decide the rounding, which catches a
    // conversion that loses the low bits before it rounds.
    inputs.push_back(std::nextafter(mid, 0.0f));
    inputs.push_back(std::nextafter(mid, 1e9f));
    inputs.push_back(-mid);
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> bits(0, 0xFFFFFFFFu);
  for (int i = 0; i < 100000; ++i) {
    const uint32_t u = (bits(rng) & 0x87FFFFFFu) | 0x30000000u;  // exponents around f16's range
    inputs.push_back(FromBits(u));
  }
  std::vector<uint16_t> out(inputs.size());
  F32ToF16(inputs.data(), out.data(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_EQ(out[i], F16NarrowReference(inputs[i])) << inputs[i];
  }
}

TEST(ConvertTest, BF16WideningAndNarrowing) {
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> wide(all.size());
  ForEachSimdTarget([&] {
    BF16ToF32(all.data(), wide.data(), all.size());
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(Bits(wide[i]), Bits(BF16ToF32(all[i])));
  });
  for (uint32_t b = 0; b < 65536; ++b) {
    const float f = BF16ToF32(static_cast<uint16_t>(b));
    // A bfloat16 is the upper half of a float32, so the shift alone gives the expected value.
    const float ref = FromBits(b << 16);
    if (std::isnan(ref)) {
      ASSERT_TRUE(std::isnan(f));
      continue;
    }
    ASSERT_EQ(Bits(f), Bits(ref));
    // A widened value has 16 zero low bits, so narrowing has nothing to round and must return the
    // same pattern.
    ASSERT_EQ(F32ToBF16(f), b);
  }
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  // The low 16 bits decide the rounding, with 0x8000 as the exact half. In 0x7F7FFFFF the round-up
  // carries out of the mantissa into the exponent, 0x7F7F + 1 = 0x7F80, which is infinity.
  const Case cases[] = {
      {0x3F808000u, 0x3F80},  // tie, even stays
      {0x3F818000u, 0x3F82},  // tie, odd rounds up
      {0x3F808001u, 0x3F81},  // above the tie
      {0x3F807FFFu, 0x3F80},  // below the tie
      {0x7F7FFFFFu, 0x7F80},  // largest float rounds to infinity
      {0xFF800000u, 0xFF80},  // -infinity
  };
  std::vector<float> in;
  for (const Case& c : cases) {
    EXPECT_EQ(F32ToBF16(FromBits(c.in)), c.out) << std::hex << c.in;
    in.push_back(FromBits(c.in));
  }
  std::vector<uint16_t> out(in.size());
  F32ToBF16(in.data(), out.data(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], cases[i].out);
  EXPECT_TRUE(std::isnan(BF16ToF32(F32ToBF16(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(ConvertTest, QuantizeRoundsHalfAwayAndSaturates) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    float scale;
    int8_t q8;
    int16_t q16;
  };
  // The expected columns part where int8 saturates. -127.6 rounds to -128, which fits int16 but is
  // held at -127 in int8, whose range is symmetric. 32767.5 rounds away to 32768 and saturates to
  // 32767.
  const Case cases[] = {
      {0.5f, 1.0f, 1, 1},
      {-0.5f, 1.0f, -1, -1},
      {0.49999997f, 1.0f, 0, 0},  // x + 0.5 would round up to 1
      {1.49f, 1.0f, 1, 1},
      {2.5f, 1.0f, 3, 3},
      {-2.5f, 1.0f, -3, -3},
      {1.25f, 0.5f, 3, 3},
      {-1.25f, 0.5f, -3, -3},
      {0.24f, 0.5f, 0, 0},
      {200.0f, 1.0f, 127, 200},
      {-200.0f, 1.0f, -127, -200},
      {127.4f, 1.0f, 127, 127},
      {-127.6f, 1.0f, -127, -128},
      {32767.4f, 1.0f, 127, 32767},
      {32767.5f, 1.0f, 127, 32767},
      {-32768.4f, 1.0f, -127, -32768},
      {-40000.0f, 1.0f, -127, -32768},
      {kInf, 1.0f, 127, 32767},
      {-kInf, 1.0f, -127, -32768},
      {kNaN, 1.0f, 0, 0},
      {0.0f, 0.01f, 0, 0},
      {-0.0f, 1.0f, 0, 0},
      {1.0f, 0.01f, 100, 100},
      {30.0f, 0.0045502898f, 127, 6593},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuantizeI8(c.x, c.scale), c.q8) << c.x << " / " << c.scale;
    EXPECT_EQ(QuantizeI16(c.x, c.scale), c.q16) << c.x << " / " << c.scale;
  }
  // Array forms on every target: each case at every lane position of an
  // odd-length array, and random values against the scalar forms.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  ForEachSimdTarget([&] {
    for (const Case& c : cases) {
      // Odd lengths leave a remainder after whole vectors of any even lane count, so the tail code
      // is exercised too.
      for (size_t n : {1u, 5u, 19u}) {
        std::vector<float> x(n, c.x);
        std::vector<int8_t> q8(n);
        std::vector<int16_t> q16(n);
        QuantizeI8(x.data(), c.scale, q8.data(), n);
        QuantizeI16(x.data(), c.scale, q16.data(), n);
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(q8[i], c.q8) << c.x << " n " << n;
          ASSERT_EQ(q16[i], c.q16) << c.x << " n " << n;
        }
      }
    }
    for (size_t n : {15u, 33u, 257u}) {
      std::vector<float> x(n);
      for (float& v : x) v = dist(rng);
      std::vector<int8_t> q(n);
      std::vector<int16_t> q16(n);
      // Inputs up to 3 in magnitude give quotients up to 150 at scale 0.02, so some int8 results
      // saturate; at 0.0004 they reach about 7500 and stay within int16.
      QuantizeI8(x.data(), 0.02f, q.data(), n);
      QuantizeI16(x.data(), 0.0004f, q16.data(), n);
      std::vector<float> back(n);
      DequantizeI8(q.data(), 0.02f, back.data(), n);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(q[i], QuantizeI8(x[i], 0.02f));
        ASSERT_EQ(q16[i], QuantizeI16(x[i], 0.0004f));
        // An int8 converts to float exactly and is multiplied once, so the products can be
        // compared without a tolerance.
        ASSERT_EQ(back[i], static_cast<float>(q[i]) * 0.02f);
      }
    }
  });
}

}  // namespace
}  // namespace npu::kernels
