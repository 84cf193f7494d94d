// Per-target building blocks of the packed float32 GEMM shared by MatMul and
// Attention: widening loads of every weight element type, panel packing and
// the register-blocked micro-kernel. Included once per Highway target (inside
// foreach_target), hence the toggle guard instead of an include guard.
//
// A panel holds kc x NR floats, NR = 2 vectors, laid out [k][NR]: for each
// depth index k the NR output columns, so the micro-kernel reads it with two
// aligned vector loads per k and broadcasts one A value per row.

#if defined(VLM_PLATFORM_NPU_KERNELS_GEMM_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef VLM_PLATFORM_NPU_KERNELS_GEMM_INL_H_
#undef VLM_PLATFORM_NPU_KERNELS_GEMM_INL_H_
#else
#define VLM_PLATFORM_NPU_KERNELS_GEMM_INL_H_
#endif

#include <cstring>

#include "hwy/highway.h"
#include "platform/npu/kernels/convert.h"

HWY_BEFORE_NAMESPACE();
namespace npu::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// Rows of the micro-kernel (12 accumulators of 2 x MR vectors fit every
// target's register file).
constexpr size_t kMr = 6;

// Output columns of one panel.
HWY_INLINE size_t PanelWidth() { return 2 * hn::Lanes(DF()); }

// Lanes(df) weights from p widened to float32 (int8 without its scale).
HWY_INLINE VF LoadW(DF df, const float* p) { return hn::LoadU(df, p); }
HWY_INLINE VF LoadW(DF df, const int8_t* p) {
  const hn::Rebind<int8_t, DF> d8;
  const hn::Rebind<int32_t, DF> d32;
  return hn::ConvertTo(df, hn::PromoteTo(d32, hn::LoadU(d8, p)));
}
HWY_INLINE VF LoadW(DF df, const hwy::bfloat16_t* p) {
  const hn::Rebind<hwy::bfloat16_t, DF> d16;
  return hn::PromoteTo(df, hn::LoadU(d16, p));
}
HWY_INLINE VF LoadW(DF df, const hwy::float16_t* p) {
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  const hn::Rebind<hwy::float16_t, DF> d16;
  return hn::PromoteTo(df, hn::LoadU(d16, p));  // F16C: exact for every pattern
#else
  // Without F16C Highway's emulation turns infinities and NaNs into finite
  // values, so widen with integer operations: shifting exponent and mantissa
  // into place and multiplying by 2^112 rebiases normals and normalises
  // subnormals exactly; exponent 31 maps to infinity / quiet NaN.
  const hn::RebindToUnsigned<DF> du;
  const hn::Rebind<uint16_t, DF> du16;
  const auto h = hn::PromoteTo(du, hn::LoadU(du16, reinterpret_cast<const uint16_t*>(p)));
  const auto em = hn::And(h, hn::Set(du, 0x7FFFu));
  const VF magnitude =
      hn::Mul(hn::BitCast(df, hn::ShiftLeft<13>(em)), hn::Set(df, 5.192296858534828e33f));
  const auto mant = hn::And(h, hn::Set(du, 0x3FFu));
  const auto quiet = hn::IfThenElseZero(hn::Ne(mant, hn::Zero(du)), hn::Set(du, 0x400000u));
  const auto special = hn::Or(hn::Set(du, 0x7F800000u), hn::Or(hn::ShiftLeft<13>(mant), quiet));
  const auto is_special = hn::RebindMask(df, hn::Gt(em, hn::Set(du, 0x7BFFu)));
  const VF v = hn::IfThenElse(is_special, hn::BitCast(df, special), magnitude);
  return hn::Or(v, hn::BitCast(df, hn::ShiftLeft<16>(hn::And(h, hn::Set(du, 0x8000u)))));
#endif
}

HWY_INLINE float WidenOne(const float* p) { return *p; }
HWY_INLINE float WidenOne(const int8_t* p) { return static_cast<float>(*p); }
HWY_INLINE float WidenOne(const hwy::bfloat16_t* p) {
  uint16_t bits;
  std::memcpy(&bits, p, 2);
  return BF16ToF32(bits);
}
HWY_INLINE float WidenOne(const hwy::float16_t* p) {
  uint16_t bits;
  std::memcpy(&bits, p, 2);
  return F16ToF32(bits);
}

// Packs the transposed block of rows [r0, r0 + valid) x columns [k0, k0 + kc)
// of a row-major matrix (rows `stride` elements apart), widened, into
// panel[k * nr + j]; panel columns j >= valid are zero.
template <typename T>
HWY_NOINLINE void PackRowsTransposed(const T* src, size_t stride, size_t r0, size_t valid,
                                     size_t k0, size_t kc, float* HWY_RESTRICT panel) {
  const DF df;
  const size_t n = hn::Lanes(df);
  const size_t nr = 2 * n;
  HWY_ALIGN float tmp[hn::MaxLanes(df)];
  for (size_t j = 0; j < nr; ++j) {
    if (j >= valid) {
      for (size_t k = 0; k < kc; ++k) panel[k * nr + j] = 0.0f;
      continue;
    }
    const T* row = src + (r0 + j) * stride + k0;
    size_t k = 0;
    for (; k + n <= kc; k += n) {
      hn::Store(LoadW(df, row + k), df, tmp);
      for (size_t l = 0; l < n; ++l) panel[(k + l) * nr + j] = tmp[l];
    }
    for (; k < kc; ++k) panel[k * nr + j] = WidenOne(row + k);
  }
}

// Packs rows [k0, k0 + kc) x columns [c0, c0 + valid) of a row-major matrix
// as is (no transpose), widened: panel[k * nr + j] = src[k0 + k][c0 + j].
template <typename T>
HWY_NOINLINE void PackRows(const T* src, size_t stride, size_t k0, size_t kc, size_t c0,
                           size_t valid, float* HWY_RESTRICT panel) {
  const DF df;
  const size_t n = hn::Lanes(df);
  const size_t nr = 2 * n;
  for (size_t k = 0; k < kc; ++k) {
    const T* row = src + (k0 + k) * stride + c0;
    float* out = panel + k * nr;
    if (valid == nr) {
      hn::Store(LoadW(df, row), df, out);
      hn::Store(LoadW(df, row + n), df, out + n);
      continue;
    }
    for (size_t j = 0; j < nr; ++j) out[j] = j < valid ? WidenOne(row + j) : 0.0f;
  }
}

// C[MR, valid] (+)= (A[MR, kc] . panel) * col_scale, A rows lda apart.
template <size_t MR>
HWY_INLINE void MicroKernel(const float* HWY_RESTRICT a, size_t lda,
                            const float* HWY_RESTRICT panel, size_t kc,
                            const float* HWY_RESTRICT col_scale, float* c, size_t ldc, size_t valid,
                            bool accumulate) {
  const DF df;
  const size_t n = hn::Lanes(df);
  VF c0[MR], c1[MR];
  for (size_t i = 0; i < MR; ++i) c0[i] = c1[i] = hn::Zero(df);
  for (size_t k = 0; k < kc; ++k) {
    const VF b0 = hn::Load(df, panel + k * 2 * n);
    const VF b1 = hn::Load(df, panel + k * 2 * n + n);
    for (size_t i = 0; i < MR; ++i) {
      const VF ai = hn::Set(df, a[i * lda + k]);
      c0[i] = hn::MulAdd(ai, b0, c0[i]);
      c1[i] = hn::MulAdd(ai, b1, c1[i]);
    }
  }
  const VF s0 = hn::Load(df, col_scale);
  const VF s1 = hn::Load(df, col_scale + n);
  if (valid == 2 * n) {
    for (size_t i = 0; i < MR; ++i) {
      float* ci = c + i * ldc;
      VF r0 = hn::Mul(c0[i], s0);
      VF r1 = hn::Mul(c1[i], s1);
      if (accumulate) {
        r0 = hn::Add(r0, hn::LoadU(df, ci));
        r1 = hn::Add(r1, hn::LoadU(df, ci + n));
      }
      hn::StoreU(r0, df, ci);
      hn::StoreU(r1, df, ci + n);
    }
    return;
  }
  HWY_ALIGN float tmp[2 * hn::MaxLanes(df)];
  for (size_t i = 0; i < MR; ++i) {
    hn::Store(hn::Mul(c0[i], s0), df, tmp);
    hn::Store(hn::Mul(c1[i], s1), df, tmp + n);
    float* ci = c + i * ldc;
    for (size_t j = 0; j < valid; ++j) ci[j] = accumulate ? ci[j] + tmp[j] : tmp[j];
  }
}

// C[m, valid] (+)= (A[m, kc] . panel) * col_scale for any m, in strips of kMr.
inline HWY_NOINLINE void PanelGemm(size_t m, const float* a, size_t lda, const float* panel,
                                   size_t kc, const float* col_scale, float* c, size_t ldc,
                                   size_t valid, bool accumulate) {
  size_t i = 0;
  for (; i + kMr <= m; i += kMr) {
    MicroKernel<kMr>(a + i * lda, lda, panel, kc, col_scale, c + i * ldc, ldc, valid, accumulate);
  }
  a += i * lda;
  c += i * ldc;
  switch (m - i) {
    case 5:
      return MicroKernel<5>(a, lda, panel, kc, col_scale, c, ldc, valid, accumulate);
    case 4:
      return MicroKernel<4>(a, lda, panel, kc, col_scale, c, ldc, valid, accumulate);
    case 3:
      return MicroKernel<3>(a, lda, panel, kc, col_scale, c, ldc, valid, accumulate);
    case 2:
      return MicroKernel<2>(a, lda, panel, kc, col_scale, c, ldc, valid, accumulate);
    case 1:
      return MicroKernel<1>(a, lda, panel, kc, col_scale, c, ldc, valid, accumulate);
    default:
      return;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace npu::kernels
HWY_AFTER_NAMESPACE();

#endif  // VLM_PLATFORM_NPU_KERNELS_GEMM_INL_H_
