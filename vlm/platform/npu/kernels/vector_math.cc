/*
 * Computes row softmax, gated GELU and RMS normalisation with SIMD code chosen at run time.
 * foreach_target.h includes this source again for each target, which builds the Impl functions in
 * a namespace per target, while the HWY_ONCE part is built once and holds the entry points. These
 * return early on empty input and dispatch to the Impl for the running CPU. Each Impl handles
 * whole vectors first, then the remaining elements.
 */
#include "platform/npu/kernels/vector_math.h"

#include <cmath>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/npu/kernels/vector_math.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// Must come after foreach_target.h.
#include "hwy/contrib/math/math-inl.h"
#include "hwy/highway.h"

// Turns on the target's instruction set up to HWY_AFTER_NAMESPACE, so the vector code has to stay
// between the two.
HWY_BEFORE_NAMESPACE();
namespace npu::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// Works in place in three passes per row: find the maximum, replace x by exp(x - max) while
// summing, then scale by 1 / sum. Exponents are at most 0, so exp cannot overflow: {1000, 1000}
// becomes {1, 1}, then {0.5, 0.5}.
void SoftmaxRowsImpl(float* x, size_t rows, size_t n, size_t stride) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  for (size_t r = 0; r < rows; ++r) {
    float* row = x + r * stride;
    // Maximum; NaN is carried explicitly because Max may drop it.
    VF vmax = hn::Set(df, -INFINITY);
    bool nan = false;
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
      const VF v = hn::LoadU(df, row + i);
      nan |= !hn::AllFalse(df, hn::IsNaN(v));
      vmax = hn::Max(vmax, v);
    }
    float max = hn::GetLane(hn::MaxOfLanes(df, vmax));
    // A NaN compares false and leaves max as it was, hence the separate flag.
    for (; i < n; ++i) {
      nan |= std::isnan(row[i]);
      max = row[i] > max ? row[i] : max;
    }
    if (nan || std::isinf(max)) {
      // A NaN, or +inf, or a row of -inf: no finite distribution exists.
      for (size_t j = 0; j < n; ++j) row[j] = NAN;
      continue;
    }
    const VF vm = hn::Set(df, max);
    VF vsum = hn::Zero(df);
    for (i = 0; i + lanes <= n; i += lanes) {
      const VF e = hn::Exp(df, hn::Sub(hn::LoadU(df, row + i), vm));
      hn::StoreU(e, df, row + i);
      vsum = hn::Add(vsum, e);
    }
    float sum = hn::GetLane(hn::SumOfLanes(df, vsum));
    for (; i < n; ++i) {
      row[i] = std::exp(row[i] - max);
      sum += row[i];
    }
    // The maximum itself contributed exp(0) = 1, so the sum is not zero.
    const VF inv = hn::Set(df, 1.0f / sum);
    for (i = 0; i + lanes <= n; i += lanes) {
      hn::StoreU(hn::Mul(hn::LoadU(df, row + i), inv), df, row + i);
    }
    for (; i < n; ++i) row[i] *= 1.0f / sum;
  }
}

// 0.5 z (1 + tanh(u)) written as z / (1 + exp(-2u)): the same function,
// without the cancellation of 1 + tanh(u) for negative z.
HWY_INLINE VF GeluVec(DF df, VF z) {
  const VF c = hn::Set(df, -2.0f * 0.7978845608028654f);  // -2 sqrt(2 / pi)
  const VF a = hn::Set(df, 0.044715f);
  const VF one = hn::Set(df, 1.0f);
  const VF z3 = hn::Mul(hn::Mul(z, z), z);
  // Exp is defined up to +104; beyond 88 the quotient is 0 to float anyway.
  const VF arg = hn::Min(hn::Mul(c, hn::MulAdd(a, z3, z)), hn::Set(df, 88.0f));
  // For z = 1, arg is -1.5958 * 1.0447 = -1.667 and e is 0.189, giving 1 / 1.189 = 0.841.
  const VF e = hn::Exp(df, arg);
  return hn::Div(z, hn::Add(one, e));
}

// Writes GELU(gate[i]) * up[i]. Inputs are loaded before the store at the same positions, so out
// may equal gate or up.
void GatedGeluVecImpl(const float* gate, const float* up, float* out, size_t n) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const VF g = GeluVec(df, hn::LoadU(df, gate + i));
    hn::StoreU(hn::Mul(g, hn::LoadU(df, up + i)), df, out + i);
  }
  if (i < n) {
    // The tail goes through a padded vector so that it gets the same maths.
    HWY_ALIGN float g[hn::MaxLanes(df)] = {};
    // Unused lanes stay zero and are not copied out. With 8 lanes and n = 19, the last 3 elements
    // take this path.
    HWY_ALIGN float u[hn::MaxLanes(df)] = {};
    for (size_t j = i; j < n; ++j) {
      g[j - i] = gate[j];
      u[j - i] = up[j];
    }
    hn::Store(hn::Mul(GeluVec(df, hn::Load(df, g)), hn::Load(df, u)), df, g);
    for (size_t j = i; j < n; ++j) out[j] = g[j - i];
  }
}

// Rows are packed n apart, and one scale array of n values serves each row; null skips scaling.
// For {3, 4} with eps 0 the mean square is 12.5, the factor 0.283 and the result about {0.85,
// 1.13}.
void RmsNormVecImpl(const float* x, float* y, size_t rows, size_t n, const float* scale,
                    float eps) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * n;
    float* yr = y + r * n;
    VF acc0 = hn::Zero(df), acc1 = hn::Zero(df);
    size_t i = 0;
    // Two independent sums let one multiply-add start before the previous one has finished.
    for (; i + 2 * lanes <= n; i += 2 * lanes) {
      const VF a = hn::LoadU(df, xr + i);
      const VF b = hn::LoadU(df, xr + i + lanes);
      acc0 = hn::MulAdd(a, a, acc0);
      acc1 = hn::MulAdd(b, b, acc1);
    }
    for (; i + lanes <= n; i += lanes) {
      const VF a = hn::LoadU(df, xr + i);
      acc0 = hn::MulAdd(a, a, acc0);
    }
    double sum = hn::GetLane(hn::SumOfLanes(df, hn::Add(acc0, acc1)));
    for (; i < n; ++i) sum += static_cast<double>(xr[i]) * xr[i];
    // Inside the root, a positive eps keeps the factor finite for an all-zero row.
    const float inv = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(n) + eps));
    const VF vinv = hn::Set(df, inv);
    for (i = 0; i + lanes <= n; i += lanes) {
      VF v = hn::Mul(hn::LoadU(df, xr + i), vinv);
      if (scale != nullptr) v = hn::Mul(v, hn::LoadU(df, scale + i));
      hn::StoreU(v, df, yr + i);
    }
    for (; i < n; ++i) yr[i] = xr[i] * inv * (scale != nullptr ? scale[i] : 1.0f);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace npu::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace npu::kernels {

// Creates the table of per-target pointers that HWY_DYNAMIC_DISPATCH reads below.
HWY_EXPORT(SoftmaxRowsImpl);
HWY_EXPORT(GatedGeluVecImpl);
HWY_EXPORT(RmsNormVecImpl);

void SoftmaxRows(float* x, size_t rows, size_t n, size_t stride) {
  if (n == 0 || rows == 0) return;
  // A stride of 0 means packed rows, n floats apart.
  HWY_DYNAMIC_DISPATCH(SoftmaxRowsImpl)(x, rows, n, stride == 0 ? n : stride);
}

void GatedGeluVec(const float* gate, const float* up, float* out, size_t n) {
  if (n == 0) return;
  HWY_DYNAMIC_DISPATCH(GatedGeluVecImpl)(gate, up, out, n);
}

void RmsNormVec(const float* x, float* y, size_t rows, size_t n, const float* scale, float eps) {
  if (rows == 0 || n == 0) return;
  HWY_DYNAMIC_DISPATCH(RmsNormVecImpl)(x, y, rows, n, scale, eps);
}

}  // namespace npu::kernels
#endif  // HWY_ONCE
