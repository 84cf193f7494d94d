#include "platform/npu/kernels/convert.h"

#include <cmath>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/npu/kernels/convert.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// Must come after foreach_target.h.
#include "hwy/highway.h"
#include "platform/npu/kernels/gemm-inl.h"

// Widening of arrays runs with SIMD (both widenings are exact, so every target
// gives the same bits); narrowing and quantisation stay scalar: they run
// offline on weights or on a few rows per step, and the rounding rules are
// easiest to keep exact in one place.
HWY_BEFORE_NAMESPACE();
namespace npu::kernels {
namespace HWY_NAMESPACE {

template <typename T>
void WidenImpl(const uint16_t* in, float* out, size_t n) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::StoreU(LoadW(df, reinterpret_cast<const T*>(in + i)), df, out + i);
  }
  for (; i < n; ++i) {
    out[i] = hwy::IsSame<T, hwy::bfloat16_t>() ? BF16ToF32(in[i]) : F16ToF32(in[i]);
  }
}

// x / scale rounded half away from zero and clamped to [lo, hi], NaN to 0.
// Trunc plus a carry when the dropped fraction is at least one half is exact,
// unlike adding 0.5 before truncating (0.49999997 + 0.5 rounds up to 1).
template <typename T>
void QuantizeImpl(const float* in, float scale, float lo, float hi, T* out, size_t n) {
  const DF df;
  const hn::RebindToSigned<DF> di;
  const size_t lanes = hn::Lanes(df);
  const VF vscale = hn::Set(df, scale);
  const VF half = hn::Set(df, 0.5f);
  const VF one = hn::Set(df, 1.0f);
  const VF vlo = hn::Set(df, lo);
  const VF vhi = hn::Set(df, hi);
  HWY_ALIGN int32_t tmp[hn::MaxLanes(df)];
  for (size_t i = 0; i < n; i += lanes) {
    const size_t count = n - i < lanes ? n - i : lanes;
    HWY_ALIGN float buf[hn::MaxLanes(df)] = {};
    const float* src = in + i;
    if (count < lanes) {
      std::memcpy(buf, src, count * sizeof(float));
      src = buf;
    }
    const VF r = hn::Div(hn::LoadU(df, src), vscale);
    const VF c = hn::Min(hn::Max(r, vlo), vhi);  // NaN handled below
    const VF t = hn::Trunc(c);
    const VF carry = hn::IfThenElseZero(hn::Ge(hn::Abs(hn::Sub(c, t)), half), hn::CopySign(one, c));
    const VF q = hn::IfThenElseZero(hn::Eq(r, r), hn::Add(t, carry));
    hn::Store(hn::ConvertTo(di, q), di, tmp);
    for (size_t l = 0; l < count; ++l) out[i + l] = static_cast<T>(tmp[l]);
  }
}

void QuantizeI8Impl(const float* in, float scale, int8_t* out, size_t n) {
  QuantizeImpl(in, scale, -127.0f, 127.0f, out, n);
}
void QuantizeI16Impl(const float* in, float scale, int16_t* out, size_t n) {
  QuantizeImpl(in, scale, -32768.0f, 32767.0f, out, n);
}

void WidenF16(const uint16_t* in, float* out, size_t n) { WidenImpl<hwy::float16_t>(in, out, n); }
void WidenBF16(const uint16_t* in, float* out, size_t n) { WidenImpl<hwy::bfloat16_t>(in, out, n); }

}  // namespace HWY_NAMESPACE
}  // namespace npu::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace npu::kernels {

HWY_EXPORT(WidenF16);
HWY_EXPORT(WidenBF16);
HWY_EXPORT(QuantizeI8Impl);
HWY_EXPORT(QuantizeI16Impl);

namespace {

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

}  // namespace

float F16ToF32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  if (exp == 0x1F) {  // infinity or NaN (made quiet)
    return FromBits(sign | 0x7F800000u | (mant << 13) | (mant != 0 ? 0x00400000u : 0u));
  }
  if (exp != 0) return FromBits(sign | ((exp + 112) << 23) | (mant << 13));
  if (mant == 0) return FromBits(sign);
  // Subnormal: normalise the mantissa; every binary16 subnormal is a normal float.
  int e = 113;
  while ((mant & 0x400u) == 0) {
    mant <<= 1;
    --e;
  }
  return FromBits(sign | (static_cast<uint32_t>(e) << 23) | ((mant & 0x3FFu) << 13));
}

float BF16ToF32(uint16_t b) { return FromBits(static_cast<uint32_t>(b) << 16); }

uint16_t F32ToF16(float f) {
  const uint32_t u = Bits(f);
  const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
  const uint32_t abs = u & 0x7FFFFFFFu;
  if (abs >= 0x7F800000u) {  // infinity or NaN
    return static_cast<uint16_t>(sign | 0x7C00u | (abs > 0x7F800000u ? 0x200u : 0u));
  }
  if (abs >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds past 65504
  if (abs < 0x38800000u) {
    // Result is subnormal or zero: value / 2^-24 rounded to nearest even.
    // Below 2^-25 everything rounds to zero (2^-25 itself is a tie to even 0).
    if (abs < 0x33000000u) return sign;
    const uint32_t exp = abs >> 23;
    const uint32_t mant = (abs & 0x7FFFFFu) | 0x800000u;
    const uint32_t shift = 126 - exp;  // 14..24 for exponents 102..112
    const uint32_t q = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    const uint32_t rounded = q + ((rem > half || (rem == half && (q & 1u))) ? 1u : 0u);
    return static_cast<uint16_t>(sign | rounded);
  }
  // Normal: rebias and round the 13 dropped bits to nearest even; a carry
  // into the exponent is the correct result.
  const uint32_t rebased = abs - (112u << 23);
  const uint32_t rounded = rebased + 0xFFFu + ((rebased >> 13) & 1u);
  return static_cast<uint16_t>(sign | (rounded >> 13));
}

uint16_t F32ToBF16(float f) {
  const uint32_t u = Bits(f);
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((u >> 16) | 0x40u);
  return static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

void F16ToF32(const uint16_t* in, float* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(WidenF16)(in, out, n);
}

void BF16ToF32(const uint16_t* in, float* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(WidenBF16)(in, out, n);
}

void F32ToF16(const float* in, uint16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = F32ToF16(in[i]);
}

void F32ToBF16(const float* in, uint16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = F32ToBF16(in[i]);
}

int8_t QuantizeI8(float x, float scale) {
  const float r = x / scale;
  if (!(r == r)) return 0;
  // Clamping first keeps the conversion defined for huge values and infinities.
  const float c = r > 127.0f ? 127.0f : (r < -127.0f ? -127.0f : r);
  return static_cast<int8_t>(std::lround(c));
}

void QuantizeI8(const float* in, float scale, int8_t* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(QuantizeI8Impl)(in, scale, out, n);
}

int16_t QuantizeI16(float x, float scale) {
  const float r = x / scale;
  if (!(r == r)) return 0;
  const float c = r > 32767.0f ? 32767.0f : (r < -32768.0f ? -32768.0f : r);
  return static_cast<int16_t>(std::lround(c));
}

void QuantizeI16(const float* in, float scale, int16_t* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(QuantizeI16Impl)(in, scale, out, n);
}

void DequantizeI8(const int8_t* in, float scale, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * scale;
}

}  // namespace npu::kernels
#endif  // HWY_ONCE
