/*
 * Checks the three Attention overloads against independently computed results. Int8 and float rows
 * are compared with a double-precision softmax written as plain loops, while split int8 rows are
 * compared with the same kernel run over one joined array. The int8 test crosses a table of shapes
 * with a table of mask functions, then repeats each pair with different mask types, thread counts
 * and SIMD targets. Random inputs use fixed seeds, so a failing case can be reproduced.
 */
#include "platform/npu/kernels/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/npu/kernels/simd_targets_for_test.h"

namespace npu::kernels {
namespace {

// Mask patterns: value of column c for query row r of `rows`, over `cols`.
using MaskFn = std::function<float(size_t r, size_t c, size_t rows, size_t cols)>;

struct MaskCase {
  const char* name;
  MaskFn fn;
};

// Causal and window compute cols - rows in size_t, so a shape with fewer columns than rows would
// wrap around; kShapes keeps cols >= rows.
const MaskCase kMasks[] = {
    {"all", [](size_t, size_t, size_t, size_t) { return 0.0f; }},
    // Causal over the last `rows` columns, earlier columns all visible.
    {"causal", [](size_t r, size_t c, size_t rows,
                  size_t cols) { return c <= cols - rows + r ? 0.0f : -32768.0f; }},
    // Causal with a window of 4 columns ending at the row's own column.
    {"window",
     [](size_t r, size_t c, size_t rows, size_t cols) {
       // Written as c + 4 > self because self - 4 would wrap for early columns. With 3 rows and 19
       // columns, row 0 has self = 16 and sees columns 13 to 16; with 4 rows and 4 columns, it
       // sees column 0 alone.
       const size_t self = cols - rows + r;
       return (c <= self && c + 4 > self) ? 0.0f : -32768.0f;
     }},
    {"single", [](size_t r, size_t c, size_t, size_t) { return c == r ? 0.0f : -32768.0f; }},
    {"none", [](size_t, size_t, size_t, size_t) { return -32768.0f; }},
    // Both ends only, so that whole middle tiles and splits see nothing.
    {"ends", [](size_t, size_t c, size_t,
                size_t cols) { return (c < 3 || c + 3 >= cols) ? 0.0f : -32768.0f; }},
    // Non-trivial additive biases mixed with forbidden columns.
    {"bias",
     [](size_t r, size_t c, size_t, size_t) {
       // Allowed columns get 0, -0.25, -0.5, -0.75 or -1, so adding the mask changes the weights
       // instead of merely selecting columns.
       return (c + r) % 3 == 0 ? -32768.0f : -0.25f * static_cast<float>((c * 7 + r) % 5);
     }},
};

// out = softmax(q . k + mask over allowed columns) . v, in double; all masked: 0.
std::vector<double> Reference(const std::vector<float>& q, const std::vector<double>& k,
                              const std::vector<double>& v, const std::vector<float>& mask,
                              size_t rows, size_t heads, size_t d, size_t cols) {
  std::vector<double> out(rows * heads * d, 0.0);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t h = 0; h < heads; ++h) {
      std::vector<double> s(cols);
      double max = -1e300;
      // Separates a row with no visible column, whose output stays at the initial zeros, from one
      // with scores; without it the division by sum would be 0 / 0.
      bool any = false;
      for (size_t c = 0; c < cols; ++c) {
        if (mask[r * cols + c] <= -32768.0f) continue;
        double dot = 0.0;
        for (size_t i = 0; i < d; ++i) dot += double{q[(r * heads + h) * d + i]} * k[c * d + i];
        s[c] = dot + mask[r * cols + c];
        max = std::max(max, s[c]);
        any = true;
      }
      if (!any) continue;
      double sum = 0.0;
      for (size_t c = 0; c < cols; ++c) {
        // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and sum
        // is at least 1.
        if (mask[r * cols + c] > -32768.0f) sum += std::exp(s[c] - max);
      }
      for (size_t c = 0; c < cols; ++c) {
        if (mask[r * cols + c] <= -32768.0f) continue;
        const double p = std::exp(s[c] - max) / sum;
        for (size_t i = 0; i < d; ++i) out[(r * heads + h) * d + i] += p * v[c * d + i];
      }
    }
  }
  return out;
}

struct Shape {
  size_t rows, heads, d, cols;
};

// The shapes reach different kernel paths. Rows times heads is 8, 24, 5, 2 and 12: up to 8 query
// vectors are scored by dot products, more go through packed panels. Only the 300-column shape
// exceeds the 256-column tile, so a mask spanning all its columns gives two column splits that
// must be merged. Odd sizes such as 33, 17 and 7 leave remainders after the vector loops.
const Shape kShapes[] = {
    {1, 8, 33, 37}, {3, 8, 64, 19}, {5, 1, 17, 70}, {1, 2, 256, 300}, {4, 3, 7, 4}};

TEST(AttentionTest, Int8KeysAndValuesWithMasks) {
  ThreadPoolFor pool(2);
  for (const Shape& s : kShapes) {
    std::mt19937 rng(static_cast<uint32_t>(s.d * 31 + s.cols));
    std::uniform_int_distribution<int> qd(-127, 127);
    std::uniform_real_distribution<float> fd(-1.0f, 1.0f);
    const size_t stride = s.d + 9;  // padded cache rows
    const float k_scale = 0.013f, v_scale = 0.021f;
    // The 9 padding bytes of each row keep 99 or -99, so a kernel that ignores the stride or reads
    // past head_dim produces visibly wrong results.
    std::vector<int8_t> k(s.cols * stride, 99), v(s.cols * stride, -99);
    std::vector<double> kd(s.cols * s.d), vd(s.cols * s.d);
    for (size_t c = 0; c < s.cols; ++c) {
      for (size_t i = 0; i < s.d; ++i) {
        k[c * stride + i] = static_cast<int8_t>(qd(rng));
        v[c * stride + i] = static_cast<int8_t>(qd(rng));
        // The float scale is widened, not retyped as a double literal, so the reference uses
        // exactly the scale the kernel receives.
        kd[c * s.d + i] = k[c * stride + i] * double{k_scale};
        vd[c * s.d + i] = v[c * stride + i] * double{v_scale};
      }
    }
    std::vector<float> q(s.rows * s.heads * s.d);
    for (float& x : q) x = 3.0f * fd(rng);
    for (const MaskCase& m : kMasks) {
      std::vector<float> mask(s.rows * s.cols);
      std::vector<int16_t> mask16(s.rows * s.cols);
      for (size_t r = 0; r < s.rows; ++r) {
        for (size_t c = 0; c < s.cols; ++c) {
          mask[r * s.cols + c] = m.fn(r, c, s.rows, s.cols);
          mask16[r * s.cols + c] = static_cast<int16_t>(std::lround(mask[r * s.cols + c]));
        }
      }
      const std::vector<double> ref = Reference(q, kd, vd, mask, s.rows, s.heads, s.d, s.cols);
      const bool integral_mask = std::string(m.name) != "bias";
      // Even variants pass the float mask and odd ones the int16 mask; variants 0 and 1 run
      // serially, 2 and 3 on the pool.
      for (int variant = 0; variant < (integral_mask ? 4 : 2); ++variant) {
        std::vector<float> out(s.rows * s.heads * s.d, 777.0f);
        AttentionArgs a;
        a.rows = s.rows;
        a.heads = s.heads;
        a.head_dim = s.d;
        a.cols = s.cols;
        a.q = q.data();
        a.out = out.data();
        if (variant % 2 == 0) {
          a.mask_f32 = mask.data();
        } else {
          a.mask_i16 = mask16.data();
        }
        const ParallelFor parallel = variant < 2 ? SerialFor() : pool.AsParallelFor();
        // Rounding to int16 would lose the fractional biases, so this case keeps the float mask.
        // The int16 pointer must be cleared, since the kernel prefers it when both are set.
        if (!integral_mask) a.mask_i16 = nullptr, a.mask_f32 = mask.data();
        ForEachSimdTarget([&] {
          // Refilled for every target so that results left by the previous one cannot satisfy the
          // check; fully masked rows must also be overwritten with zeros.
          std::fill(out.begin(), out.end(), 777.0f);
          Attention(a, Int8Rows{k.data(), stride, k_scale}, Int8Rows{v.data(), stride, v_scale},
                    parallel);
          for (size_t i = 0; i < out.size(); ++i) {
            // Float rounding of the scores grows with their magnitude (up to
            // d * max|q| * max|k|) and moves the weights of values up to max|v|.
            const double score_error = 2e-8 * s.d * 3.0 * 127 * k_scale * 127 * v_scale;
            // For d = 256 score_error is about 6.8e-5, and it shrinks in proportion to d.
            ASSERT_NEAR(out[i], ref[i], 2e-5 * (1.0 + std::fabs(ref[i])) + score_error)
                << m.name << " rows " << s.rows << " d " << s.d << " index " << i;
          }
        });
      }
    }
  }
}

// The rolled-cache view: the first `split` columns come from one set of rows,
// the rest from another; the result must equal attention over the joined rows.
TEST(AttentionTest, SplitInt8RowsEqualJoinedRows) {
  const size_t rows = 3, heads = 4, d = 48, cols = 41;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> qd(-127, 127);
  std::uniform_real_distribution<float> fd(-1.0f, 1.0f);
  const float k_scale = 0.02f, v_scale = 0.03f;
  // Split 0 takes every column from the tail, and split == cols takes the shortcut that passes the
  // head straight to the int8 overload; 1 and 17 join rows from both parts.
  for (size_t split : {size_t{0}, size_t{1}, size_t{17}, cols}) {
    // The strides differ from each other and from d, so using one part's stride for the other
    // would read the wrong bytes.
    const size_t head_stride = d + 5, tail_stride = d + 11;
    std::vector<int8_t> kh(cols * head_stride), vh(cols * head_stride);
    std::vector<int8_t> kt(cols * tail_stride), vt(cols * tail_stride);
    std::vector<int8_t> kj(cols * d), vj(cols * d);
    for (size_t c = 0; c < cols; ++c) {
      for (size_t i = 0; i < d; ++i) {
        const auto kv = static_cast<int8_t>(qd(rng));
        const auto vv = static_cast<int8_t>(qd(rng));
        kj[c * d + i] = kv;
        vj[c * d + i] = vv;
        if (c < split) {
          kh[c * head_stride + i] = kv;
          vh[c * head_stride + i] = vv;
        } else {
          // Tail rows count from zero again: with split 17, column 20 is tail row 3.
          kt[(c - split) * tail_stride + i] = kv;
          vt[(c - split) * tail_stride + i] = vv;
        }
      }
    }
    std::vector<float> q(rows * heads * d);
    for (float& x : q) x = 2.0f * fd(rng);
    // Scattered forbidden columns; then a window of visible columns that
    // starts and ends inside the rows (a decode step early in the cache).
    for (const bool window : {false, true}) {
      std::vector<int16_t> mask(rows * cols);
      for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < cols; ++c) {
          // The window shifts by one column per row, so the three rows together see columns 9 to
          // 31, and only those are copied when the parts are joined. For splits 0, 1 and 17 that
          // range starts at a nonzero column of the joined array.
          const bool allowed = window ? c >= 9 + r && c < 30 + r : (c * 5 + r) % 4 != 0;
          mask[r * cols + c] = allowed ? 0 : -32768;
        }
      }
      AttentionArgs a;
      a.rows = rows;
      a.heads = heads;
      a.head_dim = d;
      a.cols = cols;
      a.q = q.data();
      a.mask_i16 = mask.data();
      std::vector<float> joined(rows * heads * d), split_out(rows * heads * d, 9.0f);
      a.out = joined.data();
      Attention(a, Int8Rows{kj.data(), d, k_scale}, Int8Rows{vj.data(), d, v_scale}, SerialFor());
      a.out = split_out.data();
      ThreadPoolFor pool(2);
      Attention(a,
                SplitInt8Rows{Int8Rows{kh.data(), head_stride, k_scale}, split,
                              Int8Rows{kt.data(), tail_stride, k_scale}},
                SplitInt8Rows{Int8Rows{vh.data(), head_stride, v_scale}, split,
                              Int8Rows{vt.data(), tail_stride, v_scale}},
                pool.AsParallelFor());
      for (size_t i = 0; i < joined.size(); ++i) {
        // Both runs feed the same int8 values to the same kernel, so a few units in the last place
        // suffice here instead of the wider tolerance used against the double reference.
        ASSERT_FLOAT_EQ(split_out[i], joined[i])
            << "split " << split << " window " << window << " index " << i;
      }
    }
  }
}

// Vision layout: float keys/values of one head inside [tokens, heads * d]
// rows, no mask, and query / output rows with their own strides.
TEST(AttentionTest, FloatRowsWithStrides) {
  const size_t tokens = 23, heads = 3, d = 20, width = heads * d;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> fd(-2.0f, 2.0f);
  std::vector<float> q(tokens * width), k(tokens * width), v(tokens * width);
  for (float& x : q) x = fd(rng);
  for (float& x : k) x = fd(rng);
  for (float& x : v) x = fd(rng);
  std::vector<float> out(tokens * width, 5.0f);
  ThreadPoolFor pool(2);
  ForEachSimdTarget([&] {
    for (size_t h = 0; h < heads; ++h) {
      AttentionArgs a;
      a.rows = tokens;
      // Each head has its own keys and values here, so it needs a separate call with one query
      // head.
      a.heads = 1;
      a.head_dim = d;
      a.cols = tokens;
      a.q = q.data() + h * d;
      a.q_stride = width;
      // Every call writes d floats per row and steps by the full width; head 2 of token 1 starts
      // at 1 * 60 + 40 = 100.
      a.out = out.data() + h * d;
      a.out_stride = width;
      Attention(a, FloatRows{k.data() + h * d, width}, FloatRows{v.data() + h * d, width},
                pool.AsParallelFor());
    }
    // Compared only after all heads have run, so a call that spilled into a neighbouring head's
    // columns can be caught.
    for (size_t h = 0; h < heads; ++h) {
      // Reference expects dense rows, so one head is gathered out of the interleaved layout.
      std::vector<float> qh(tokens * d);
      std::vector<double> kh(tokens * d), vh(tokens * d);
      for (size_t t = 0; t < tokens; ++t) {
        for (size_t i = 0; i < d; ++i) {
          qh[t * d + i] = q[t * width + h * d + i];
          kh[t * d + i] = k[t * width + h * d + i];
          vh[t * d + i] = v[t * width + h * d + i];
        }
      }
      // An all-zero mask allows every column, matching the null mask pointers given to the kernel.
      const std::vector<float> mask(tokens * tokens, 0.0f);
      const std::vector<double> ref = Reference(qh, kh, vh, mask, tokens, 1, d, tokens);
      for (size_t t = 0; t < tokens; ++t) {
        for (size_t i = 0; i < d; ++i) {
          ASSERT_NEAR(out[t * width + h * d + i], ref[t * d + i],
                      2e-5 * (1 + std::fabs(ref[t * d + i])))
              << "head " << h << " token " << t;
        }
      }
    }
  });
}

}  // namespace
}  // namespace npu::kernels
