#include "platform/npu/kernels/matmul.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/npu/kernels/convert.h"
#include "platform/npu/kernels/simd_targets_for_test.h"

namespace npu::kernels {
namespace {

// A random weight matrix of the given type with its storage.
struct TestWeights {
  std::vector<uint8_t> bytes;
  std::vector<float> scales;
  WeightMatrix view;
};

TestWeights MakeWeights(WeightType type, size_t out, size_t in, size_t stride, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::uniform_int_distribution<int> qdist(-127, 127);
  TestWeights t;
  const size_t n = out * stride;
  t.bytes.resize(n * WeightTypeSize(type));
  for (size_t i = 0; i < n; ++i) {
    switch (type) {
      case WeightType::kF32: {
        const float v = dist(rng);
        std::memcpy(t.bytes.data() + 4 * i, &v, 4);
        break;
      }
      case WeightType::kF16:
      case WeightType::kBF16: {
        const float v = dist(rng);
        const uint16_t h = type == WeightType::kF16 ? F32ToF16(v) : F32ToBF16(v);
        std::memcpy(t.bytes.data() + 2 * i, &h, 2);
        break;
      }
      case WeightType::kI8:
        t.bytes[i] = static_cast<uint8_t>(static_cast<int8_t>(qdist(rng)));
        break;
    }
  }
  for (size_t o = 0; o < out; ++o) t.scales.push_back(0.001f + 0.01f * dist(rng) * dist(rng));
  t.view.type = type;
  t.view.data = t.bytes.data();
  t.view.scales = type == WeightType::kI8 ? t.scales.data() : nullptr;
  t.view.out = out;
  t.view.in = in;
  t.view.row_stride = stride == in ? 0 : stride;
  return t;
}

// y = x . W^T in double, straight from the definition of each element type.
std::vector<double> Reference(const std::vector<float>& x, size_t rows, size_t x_stride,
                              const TestWeights& t) {
  const WeightMatrix& w = t.view;
  std::vector<double> y(rows * w.out);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t o = 0; o < w.out; ++o) {
      double sum = 0.0;
      for (size_t i = 0; i < w.in; ++i) {
        const size_t k = o * w.Stride() + i;
        double wv = 0.0;
        switch (w.type) {
          case WeightType::kF32:
            wv = reinterpret_cast<const float*>(t.bytes.data())[k];
            break;
          case WeightType::kF16:
            wv = F16ToF32(reinterpret_cast<const uint16_t*>(t.bytes.data())[k]);
            break;
          case WeightType::kBF16: {
            const uint32_t u =
                static_cast<uint32_t>(reinterpret_cast<const uint16_t*>(t.bytes.data())[k]) << 16;
            float f;
            std::memcpy(&f, &u, 4);
            wv = f;
            break;
          }
          case WeightType::kI8:
            wv = static_cast<double>(static_cast<int8_t>(t.bytes[k])) * t.scales[o];
            break;
        }
        sum += static_cast<double>(x[r * x_stride + i]) * wv;
      }
      y[r * w.out + o] = sum;
    }
  }
  return y;
}

struct MatMulCase {
  WeightType type;
  size_t rows;
  size_t out;
  size_t in;
};

std::string Name(WeightType t) {
  switch (t) {
    case WeightType::kF32:
      return "f32";
    case WeightType::kF16:
      return "f16";
    case WeightType::kBF16:
      return "bf16";
    case WeightType::kI8:
      return "i8";
  }
  return "?";
}

class MatMulTest : public ::testing::TestWithParam<MatMulCase> {};

TEST_P(MatMulTest, MatchesReference) {
  const MatMulCase c = GetParam();
  ThreadPoolFor pool(3);
  const ParallelFor parallels[] = {SerialFor(), pool.AsParallelFor()};
  // Dense, and with padded weight rows, input rows and output rows.
  for (const bool strided : {false, true}) {
    const size_t w_stride = strided ? c.in + 5 : c.in;
    const size_t x_stride = strided ? c.in + 3 : c.in;
    const size_t y_stride = strided ? c.out + 2 : c.out;
    const TestWeights t = MakeWeights(c.type, c.out, c.in, w_stride, 11 + c.rows);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> x(c.rows * x_stride);
    for (float& v : x) v = dist(rng);
    const std::vector<double> ref = Reference(x, c.rows, x_stride, t);
    // Float accumulation error bound: proportional to sum |x| |w|. Where the
    // path rounds the activations first (to int16 with int8 weights and few
    // rows, to 24 bits on the byte dot-product target), add at most half a
    // step, max |x[r]| / (2^bits - 2), per element.
    std::vector<double> tolerance(c.rows * c.out), rounding(c.rows * c.out);
    for (size_t r = 0; r < c.rows; ++r) {
      double x_max = 0.0;
      for (size_t i = 0; i < c.in; ++i)
        x_max = std::max<double>(x_max, std::fabs(x[r * x_stride + i]));
      for (size_t o = 0; o < c.out; ++o) {
        double mag = 0.0, w_sum = 0.0;
        for (size_t i = 0; i < c.in; ++i) {
          mag += std::fabs(x[r * x_stride + i]) * std::fabs(t.view.At(o, i));
          w_sum += std::fabs(t.view.At(o, i));
        }
        tolerance[r * c.out + o] = 1e-5 * mag + 1e-30;
        rounding[r * c.out + o] = x_max * w_sum;  // times half a step below
      }
    }
    // Few rows take the streaming path: every variant of it, as the tuning
    // may pick any.
    const size_t variants = c.rows <= kRoundedActivationRows ? kGemvVariantCount : 1;
    ForEachSimdTarget([&] {
      const MatMulPath path = MatMulPathFor(c.type, c.rows);
      SCOPED_TRACE(path.name);
      const double half_step =
          path.activation_bits == 0 ? 0.0 : 1.0 / (std::ldexp(1.0, path.activation_bits) - 2.0);
      for (const ParallelFor& parallel : parallels) {
        for (size_t v = 0; v < variants; ++v) {
          const auto variant = static_cast<GemvVariant>(v);
          SCOPED_TRACE(GemvVariantName(variant));
          std::vector<float> y(c.rows * y_stride, 12345.0f);
          const MatMulOutput out{&t.view, y.data(), strided ? y_stride : 0};
          MatMulSharedWith(variant, x.data(), c.rows, std::span<const MatMulOutput>(&out, 1),
                           parallel, strided ? x_stride : 0);
          for (size_t r = 0; r < c.rows; ++r) {
            for (size_t o = 0; o < c.out; ++o) {
              const size_t e = r * c.out + o;
              ASSERT_NEAR(y[r * y_stride + o], ref[e],
                          tolerance[e] + rounding[e] * half_step)
                  << "row " << r << " out " << o << " strided " << strided;
            }
            for (size_t o = c.out; o < y_stride; ++o) {
              ASSERT_EQ(y[r * y_stride + o], 12345.0f) << "padding written";
            }
          }
        }
      }
    });
    std::vector<float> slow(c.rows * y_stride, 0.0f);
    MatMulSlow(x.data(), c.rows, t.view, slow.data(), x_stride, y_stride);
    for (size_t r = 0; r < c.rows; ++r) {
      for (size_t o = 0; o < c.out; ++o) {
        // Float sums over `in` products: the bound grows with their
        // magnitude, as above (AArch64's fused multiply-adds round
        // differently from x86-64's separate ones).
        ASSERT_NEAR(slow[r * y_stride + o], ref[r * c.out + o], tolerance[r * c.out + o]);
      }
    }
  }
}

std::vector<MatMulCase> Cases() {
  std::vector<MatMulCase> cases;
  const WeightType types[] = {WeightType::kF32, WeightType::kF16, WeightType::kBF16,
                              WeightType::kI8};
  struct Shape {
    size_t out, in;
  };
  const Shape shapes[] = {{1, 1}, {5, 3}, {17, 33}, {67, 129}, {131, 263}};
  for (WeightType type : types) {
    for (size_t rows : {1u, 2u, 3u, 7u, 256u}) {
      for (const Shape& s : shapes) {
        if (rows == 256 && s.out * s.in > 20000) continue;  // keep the reference cheap
        cases.push_back({type, rows, s.out, s.in});
      }
    }
    cases.push_back({type, 256, 40, 300});
    cases.push_back({type, 33, 40, 1000});
    cases.push_back({type, 9, 70, 1025});  // depth past two packed int8 panels, odd tail
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllTypes, MatMulTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<MatMulCase>& info) {
                           const MatMulCase& c = info.param;
                           return Name(c.type) + "_r" + std::to_string(c.rows) + "_o" +
                                  std::to_string(c.out) + "_i" + std::to_string(c.in);
                         });

// Long rows at the extremes of int16 activations and int8 weights: integer
// sums that are not moved to float32 in time wrap around. Few rows take the
// streaming path, more the packed one (byte dot-products where the CPU has
// them).
TEST(MatMulEdgeTest, RoundedActivationSumsDoNotOverflow) {
  const size_t in = 40000;
  std::vector<int8_t> w(2 * in, -128);
  std::fill(w.begin() + in, w.end(), 127);
  const std::vector<float> scales = {0.5f, 0.25f};
  const WeightMatrix m{WeightType::kI8, w.data(), scales.data(), 2, in, 0};
  for (const size_t rows : {kRoundedActivationRows, size_t{7}}) {
    std::vector<float> x(rows * in, 3.0f);
    std::fill(x.begin() + in, x.begin() + 2 * in, -3.0f);
    std::vector<float> y(rows * 2);
    ForEachSimdTarget([&] {
      MatMul(x.data(), rows, m, y.data(), SerialFor());
      for (size_t r = 0; r < rows; ++r) {
        const double xv = r == 1 ? -3.0 : 3.0;
        EXPECT_NEAR(y[r * 2], xv * -128.0 * 0.5 * in, 1e-5 * 128.0 * 0.5 * 3.0 * in) << r;
        EXPECT_NEAR(y[r * 2 + 1], xv * 127.0 * 0.25 * in, 1e-5 * 127.0 * 0.25 * 3.0 * in) << r;
      }
    });
  }
}

// Rows that cannot be rounded to int16 keep float semantics: an infinity or
// NaN in one row reaches that row's outputs only.
TEST(MatMulEdgeTest, NonFiniteActivationsPropagateAsInFloat) {
  const TestWeights t = MakeWeights(WeightType::kI8, 3, 40, 40, 7);
  for (const size_t rows : {size_t{2}, size_t{7}}) {
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
      std::vector<float> x(rows * 40, 0.5f);
      x[40 + 17] = bad;
      std::vector<float> y(rows * 3);
      ForEachSimdTarget([&] {
        MatMul(x.data(), rows, t.view, y.data(), SerialFor());
        for (size_t r = 0; r < rows; ++r) {
          for (size_t o = 0; o < 3; ++o) {
            EXPECT_EQ(std::isfinite(y[r * 3 + o]), r != 1) << "row " << r << " out " << o;
          }
        }
      });
    }
  }
}

// A group must give exactly what one MatMul per output gives: each output
// element is still computed by the same code from the same rounded input.
// The group mixes weight types, an empty matrix and padded output rows, and
// has more outputs than are handled in one loop.
TEST(MatMulSharedTest, EqualsOneMatMulPerOutput) {
  const size_t in = 129;
  const WeightType types[] = {WeightType::kI8, WeightType::kF16, WeightType::kI8, WeightType::kBF16,
                              WeightType::kF32};
  std::vector<TestWeights> weights;
  for (size_t j = 0; j < 11; ++j) {
    const size_t out = j == 2 ? 0 : 5 + 13 * j;
    weights.push_back(MakeWeights(types[j % 5], out, in, in, static_cast<uint32_t>(j)));
  }
  ThreadPoolFor pool(3);
  const ParallelFor parallel = pool.AsParallelFor();
  for (const size_t rows : {1u, 3u, 7u}) {
    std::mt19937 rng(static_cast<uint32_t>(rows));
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> x(rows * in);
    for (float& v : x) v = dist(rng);
    ForEachSimdTarget([&] {
      std::vector<std::vector<float>> grouped, single;
      std::vector<MatMulOutput> outputs;
      for (const TestWeights& t : weights) {
        const size_t y_stride = t.view.out + 3;
        grouped.emplace_back(rows * y_stride, 12345.0f);
        single.emplace_back(rows * y_stride, 12345.0f);
        MatMul(x.data(), rows, t.view, single.back().data(), parallel, 0, y_stride);
      }
      for (size_t j = 0; j < weights.size(); ++j) {
        outputs.push_back({&weights[j].view, grouped[j].data(), weights[j].view.out + 3});
      }
      MatMulShared(x.data(), rows, outputs, parallel);
      for (size_t j = 0; j < weights.size(); ++j) {
        ASSERT_EQ(grouped[j], single[j]) << "output " << j << " rows " << rows;
      }
    });
  }
}

// NQ_STANDIN_INT8_DOT=off moves int8 products of many rows to the float32
// path on every target (the kinds' float-path test runs rely on it), and
// leaves the streaming path and other weight types as they are.
TEST(MatMulPathTest, Int8DotSettingSelectsTheFloatPath) {
  ForEachSimdTarget([&] {
    const MatMulPath chosen = MatMulPathFor(WeightType::kI8, 256);
    ASSERT_EQ(setenv("NQ_STANDIN_INT8_DOT", "off", 1), 0);
    const MatMulPath off = MatMulPathFor(WeightType::kI8, 256);
    const MatMulPath stream = MatMulPathFor(WeightType::kI8, kRoundedActivationRows);
    ASSERT_EQ(unsetenv("NQ_STANDIN_INT8_DOT"), 0);
    EXPECT_STREQ(off.name, "packed-float");
    EXPECT_EQ(off.activation_bits, 0);
    EXPECT_STREQ(stream.name, "stream-int16");
    EXPECT_STREQ(MatMulPathFor(WeightType::kI8, 256).name, chosen.name);
    EXPECT_STREQ(MatMulPathFor(WeightType::kBF16, 256).name, "packed-float");
  });
}

// MatMul computes on the path MatMulPathFor names. A value far below one
// step of its row's rounding vanishes on the rounding paths and counts on the
// float32 ones; every path meets the same numeric bounds otherwise, so only
// this shows a dispatch that disagrees with the name the benchmarks print.
TEST(MatMulPathTest, MatMulTakesTheNamedPath) {
  constexpr size_t kIn = 64;
  const float tiny = std::ldexp(1.0f, -25);  // under half a 24-bit step of 1.0
  TestWeights t = MakeWeights(WeightType::kI8, 3, kIn, kIn, 5);
  std::fill(t.bytes.begin(), t.bytes.end(), 0);
  std::fill(t.scales.begin(), t.scales.end(), 1.0f);
  t.bytes[1] = 127;  // output 0 reads only the tiny value
  for (const char* setting : {"", "off"}) {
    ASSERT_EQ(setenv("NQ_STANDIN_INT8_DOT", setting, 1), 0);
    ForEachSimdTarget([&] {
      for (const size_t rows : {size_t{1}, kRoundedActivationRows, kRoundedActivationRows + 1,
                                size_t{64}}) {
        SCOPED_TRACE(std::string(setting) + " " + std::to_string(rows) + " rows");
        const MatMulPath path = MatMulPathFor(WeightType::kI8, rows);
        std::vector<float> x(rows * kIn, 0.0f);
        for (size_t r = 0; r < rows; ++r) {
          x[r * kIn] = 1.0f;
          x[r * kIn + 1] = tiny;
        }
        std::vector<float> y(rows * 3, 7.0f);
        MatMul(x.data(), rows, t.view, y.data(), SerialFor());
        const float expected = path.activation_bits == 0 ? 127.0f * tiny : 0.0f;
        for (size_t r = 0; r < rows; ++r) {
          ASSERT_EQ(y[r * 3], expected) << path.name << ", row " << r;
        }
      }
    });
  }
  ASSERT_EQ(unsetenv("NQ_STANDIN_INT8_DOT"), 0);
}

TEST(MatMulSharedTest, EmptyInputGivesZeros) {
  const TestWeights a = MakeWeights(WeightType::kI8, 3, 0, 0, 1);
  const TestWeights b = MakeWeights(WeightType::kF32, 2, 0, 0, 2);
  std::vector<float> ya(3, 7.0f), yb(2, 7.0f);
  const MatMulOutput outputs[] = {{&a.view, ya.data()}, {&b.view, yb.data()}};
  MatMulShared(nullptr, 1, outputs, SerialFor());
  EXPECT_EQ(ya, std::vector<float>(3, 0.0f));
  EXPECT_EQ(yb, std::vector<float>(2, 0.0f));
}

TEST(MatMulEdgeTest, ZeroRowsWritesNothing) {
  const TestWeights t = MakeWeights(WeightType::kI8, 4, 4, 4, 1);
  float y = 7.0f;
  MatMul(nullptr, 0, t.view, &y, SerialFor());
  EXPECT_EQ(y, 7.0f);
}

}  // namespace
}  // namespace npu::kernels
