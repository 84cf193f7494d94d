/*
 * Runs the row-wise and element-wise kernels on the SIMD target picked at run time. The part
 * inside HWY_NAMESPACE is compiled once per Highway target, and the public functions at the end,
 * compiled once, handle special arguments and dispatch to it. Most vector kernels pass a small
 * lambda to Map, which owns the loop and the tail; sums and maxima have their own loops because
 * they reduce across lanes. Clamp, AddTo and Scale are plain loops without dispatch.
 */
#include "platform/npu/kernels/elementwise.h"

#include <algorithm>
#include <cmath>

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each further target, so it must name this very
// file and change with it if the file moves.
#define HWY_TARGET_INCLUDE "platform/npu/kernels/elementwise.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// Must come after foreach_target.h.
#include "hwy/contrib/math/math-inl.h"
#include "hwy/highway.h"

// Turns on the current target's instruction set for the functions up to HWY_AFTER_NAMESPACE;
// intrinsics outside that span may fail to compile.
HWY_BEFORE_NAMESPACE();
namespace npu::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// Applies f to whole vectors of x (and y, when given) into out; the tail is
// copied through a padded buffer so that it gets exactly the vector code.
template <class F>
HWY_INLINE void Map(const float* x, const float* y, float* out, size_t n, const F& f) {
  // Each step loads its inputs before it stores, so out may be exactly x or y; an out shifted by a
  // few elements would overwrite input not yet read. With 4 lanes and n = 10, two whole vectors
  // are done in place and the last 2 values go through the buffers.
  const DF df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const VF vy = y != nullptr ? hn::LoadU(df, y + i) : hn::Zero(df);
    hn::StoreU(f(hn::LoadU(df, x + i), vy), df, out + i);
  }
  if (i == n) return;
  // MaxLanes is a compile-time bound, as an array size requires. The zero fill gives the unused
  // lanes defined values, and their results are never copied out.
  HWY_ALIGN float bx[hn::MaxLanes(df)] = {};
  HWY_ALIGN float by[hn::MaxLanes(df)] = {};
  const size_t rest = n - i;
  std::copy_n(x + i, rest, bx);
  if (y != nullptr) std::copy_n(y + i, rest, by);
  hn::Store(f(hn::Load(df, bx), hn::Load(df, by)), df, bx);
  std::copy_n(bx, rest, out + i);
}

HWY_INLINE VF Gelu(DF df, VF z) {
  const VF c = hn::Set(df, -2.0f * 0.7978845608028654f);  // -2 sqrt(2 / pi)
  const VF k = hn::Set(df, 0.044715f);
  const VF z3 = hn::Mul(hn::Mul(z, z), z);
  // Exp is defined up to +104; beyond 88 the quotient is 0 in float anyway.
  const VF arg = hn::Min(hn::Mul(c, hn::MulAdd(k, z3, z)), hn::Set(df, 88.0f));
  // For large positive z the exponential vanishes and the result is z. For z = -80 the argument
  // would be about 36,000 and is capped at 88, so the quotient is a negligible negative number.
  return hn::Div(z, hn::Add(hn::Set(df, 1.0f), hn::Exp(df, arg)));
}

// Two accumulators let the two multiply-adds of an iteration run independently. The grouping of
// terms follows the lane count, so the last bits of the sum may differ between targets.
HWY_INLINE float SumOfSquares(const float* x, size_t n) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  VF a0 = hn::Zero(df), a1 = hn::Zero(df);
  size_t i = 0;
  for (; i + 2 * lanes <= n; i += 2 * lanes) {
    const VF v0 = hn::LoadU(df, x + i);
    const VF v1 = hn::LoadU(df, x + i + lanes);
    a0 = hn::MulAdd(v0, v0, a0);
    a1 = hn::MulAdd(v1, v1, a1);
  }
  for (; i + lanes <= n; i += lanes) {
    const VF v = hn::LoadU(df, x + i);
    a0 = hn::MulAdd(v, v, a0);
  }
  float sum = hn::GetLane(hn::SumOfLanes(df, hn::Add(a0, a1)));
  for (; i < n; ++i) sum += x[i] * x[i];
  return sum;
}

void RmsNormImpl(const float* x, float* y, size_t rows, size_t n, const float* scale, float eps) {
  const DF df;
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * n;
    float* yr = y + r * n;
    // The row is summed in full before Map writes any of it, which is what allows y == x. n must
    // not be 0 here; RmsNorm returns early for that.
    const double mean = static_cast<double>(SumOfSquares(xr, n)) / static_cast<double>(n);
    const VF inv = hn::Set(df, static_cast<float>(1.0 / std::sqrt(mean + eps)));
    if (scale != nullptr) {
      Map(xr, scale, yr, n, [&](VF v, VF s) { return hn::Mul(hn::Mul(v, inv), s); });
    } else {
      Map(xr, nullptr, yr, n, [&](VF v, VF) { return hn::Mul(v, inv); });
    }
  }
}

void GeluTanhImpl(const float* x, float* y, size_t n) {
  const DF df;
  Map(x, nullptr, y, n, [&](VF v, VF) { return Gelu(df, v); });
}

void GatedGeluImpl(const float* gate, const float* up, float* out, size_t n) {
  const DF df;
  Map(gate, up, out, n, [&](VF g, VF u) { return hn::Mul(Gelu(df, g), u); });
}

void SoftmaxRowsImpl(float* x, size_t rows, size_t n, size_t stride) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  for (size_t r = 0; r < rows; ++r) {
    float* row = x + r * stride;
    // Max may drop NaN, so NaN is tracked on the side.
    VF vmax = hn::Set(df, -INFINITY);
    bool nan = false;
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
      const VF v = hn::LoadU(df, row + i);
      nan |= !hn::AllFalse(df, hn::IsNaN(v));
      vmax = hn::Max(vmax, v);
    }
    float max = hn::GetLane(hn::MaxOfLanes(df, vmax));
    for (; i < n; ++i) {
      nan |= std::isnan(row[i]);
      // A comparison with NaN is false and leaves max unchanged, so the flag above has to record
      // it.
      max = row[i] > max ? row[i] : max;
    }
    // max is -inf only when the row holds nothing larger, and then, as with +inf, subtracting it
    // would give inf - inf.
    if (nan || std::isinf(max)) {
      std::fill_n(row, n, NAN);
      continue;
    }
    const VF vm = hn::Set(df, max);
    VF vsum = hn::Zero(df);
    for (i = 0; i + lanes <= n; i += lanes) {
      const VF e = hn::Exp(df, hn::Sub(hn::LoadU(df, row + i), vm));
      hn::StoreU(e, df, row + i);
      vsum = hn::Add(vsum, e);
    }
    double sum = hn::GetLane(hn::SumOfLanes(df, vsum));
    if (i < n) {
      // Fewer than a full vector remain, so Map takes its buffered path and writes only the n - i
      // values. The sum is taken from the row afterwards, which keeps the padded lanes out of it.
      Map(row + i, nullptr, row + i, n - i, [&](VF v, VF) { return hn::Exp(df, hn::Sub(v, vm)); });
      for (; i < n; ++i) sum += row[i];
    }
    const VF inv = hn::Set(df, static_cast<float>(1.0 / sum));
    Map(row, nullptr, row, n, [&](VF v, VF) { return hn::Mul(v, inv); });
  }
}

void SoftCapImpl(float* x, size_t n, float cap) {
  const DF df;
  const VF vcap = hn::Set(df, cap);
  const VF inv = hn::Set(df, 1.0f / cap);
  // For inputs far beyond cap, tanh saturates at 1 or -1, so the result settles at cap with the
  // input's sign.
  Map(x, nullptr, x, n, [&](VF v, VF) { return hn::Mul(vcap, hn::Tanh(df, hn::Mul(v, inv))); });
}

}  // namespace HWY_NAMESPACE
}  // namespace npu::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace npu::kernels {

// Each export builds a table of the per-target versions, from which HWY_DYNAMIC_DISPATCH picks at
// the call. The tables sit under HWY_ONCE because they may be defined only once.
HWY_EXPORT(RmsNormImpl);
HWY_EXPORT(GeluTanhImpl);
HWY_EXPORT(GatedGeluImpl);
HWY_EXPORT(SoftmaxRowsImpl);
HWY_EXPORT(SoftCapImpl);

void RmsNorm(const float* x, float* y, size_t rows, size_t n, const float* scale, float eps) {
  if (n == 0) return;
  HWY_DYNAMIC_DISPATCH(RmsNormImpl)(x, y, rows, n, scale, eps);
}

void GeluTanh(const float* x, float* y, size_t n) { HWY_DYNAMIC_DISPATCH(GeluTanhImpl)(x, y, n); }

void GatedGelu(const float* gate, const float* up, float* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(GatedGeluImpl)(gate, up, out, n);
}

void SoftmaxRows(float* x, size_t rows, size_t n, size_t stride) {
  if (n == 0 || rows == 0) return;
  // Rows are contiguous when stride is 0, so the kernel itself never sees a zero stride.
  HWY_DYNAMIC_DISPATCH(SoftmaxRowsImpl)(x, rows, n, stride == 0 ? n : stride);
}

void SoftCap(float* x, size_t n, float cap) { HWY_DYNAMIC_DISPATCH(SoftCapImpl)(x, n, cap); }

// The compiler vectorises these simple loops at the baseline width already.
void Clamp(float* x, size_t n, float lo, float hi) {
  for (size_t i = 0; i < n; ++i) {
    // Both comparisons are false for NaN, which therefore passes through unchanged.
    if (x[i] < lo) x[i] = lo;
    if (x[i] > hi) x[i] = hi;
  }
}

void AddTo(const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] += x[i];
}

void Scale(float* x, size_t n, float s) {
  for (size_t i = 0; i < n; ++i) x[i] *= s;
}

}  // namespace npu::kernels
#endif  // HWY_ONCE
