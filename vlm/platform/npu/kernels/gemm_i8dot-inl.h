// The packed GEMM of many activation rows by int8 weights on CPUs with
// 512-bit byte dot-product instructions (AVX-512 VNNI, Highway's AVX3_DL
// target): `vpdpbusd` multiplies 64 unsigned by signed byte pairs and adds
// them in fours to 16 int32 lanes, four times the multiply-adds of a float32
// FMA per instruction.
//
// The activations get the rounding the streaming path already gives them
// (QuantizeRows in matmul.cc): each row to int16 steps of max |x[r]| / 32767.
// A step count q is split into two bytes, q = 256 * (h - 128) + l with h and l
// in [0, 255], so a product is two byte dot-products:
//   sum q * w = 256 * (sum h * w - 128 * sum w) + sum l * w,
// exactly, in integers. The products are therefore those of the int16 path,
// computed at twice its rate and with no widening of the weights.
//
// Bounds: a panel spans kDotKc = 512 depth indexes, so |sum l * w| and
// |sum h * w| stay below 512 * 255 * 128 < 2^24 and convert to float32
// exactly; the panels' float sums are then added like those of the float
// path.
//
// Included once per Highway target from matmul.cc after RowMax; only
// the AVX3_DL pass defines anything.

#if defined(VLM_PLATFORM_NPU_KERNELS_GEMM_I8DOT_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef VLM_PLATFORM_NPU_KERNELS_GEMM_I8DOT_INL_H_
#undef VLM_PLATFORM_NPU_KERNELS_GEMM_I8DOT_INL_H_
#else
#define VLM_PLATFORM_NPU_KERNELS_GEMM_I8DOT_INL_H_
#endif

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "hwy/highway.h"
#include "platform/npu/kernels/parallel.h"
#include "platform/npu/kernels/scratch.h"

HWY_BEFORE_NAMESPACE();
namespace npu::kernels {
namespace HWY_NAMESPACE {

#if HWY_TARGET == HWY_AVX3_DL
// Highway 1.0.3's AVX3_DL target string names "avxvnni" but not the 512-bit
// form, although its run-time check requires AVX512_VNNI; the functions
// below are the only users and get it here (until HWY_AFTER_NAMESPACE pops
// the options).
#pragma GCC target("avx512vnni")

// Depth of one panel (a multiple of 4: the instruction's byte groups).
constexpr size_t kDotKc = 512;
// Output columns of one panel: two vectors of 16 int32 sums.
constexpr size_t kDotNr = 32;
// Rows of the micro-kernel: 4 accumulators per row (two column vectors, high
// and low bytes) leave room for the two panel vectors and two broadcasts.
constexpr size_t kDotMr = 6;

// Activation rows split into byte planes: h and l of row r at
// hi/lo + r * stride, depth padded to a multiple of 4 (the pad multiplies
// zero weights).
struct ByteRows {
  const uint8_t* hi = nullptr;
  const uint8_t* lo = nullptr;
  size_t stride = 0;
  const float* scale = nullptr;  // [rows]: max |x[r]| / 32767
};

HWY_INLINE __m512i Broadcast4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm512_set1_epi32(v);
}

// Rounds row x (in values) to int16 steps as QuantizeRows does and writes its
// byte planes (in rounded up to 4). False if the row holds an infinity or NaN.
inline bool SplitRow(const float* x, size_t in, uint8_t* hi, uint8_t* lo, float* scale) {
  float max;
  if (!RowMax(x, in, &max)) return false;
  *scale = max / 32767.0f;
  const float inv = max > 0.0f ? 32767.0f / max : 0.0f;
  const __m512 vinv = _mm512_set1_ps(inv);
  const __m512i bias = _mm512_set1_epi32(128);
  const __m512i low_byte = _mm512_set1_epi32(0xFF);
  size_t i = 0;
  for (; i + 16 <= in; i += 16) {
    // Rounds half to even, as QuantizeRows does.
    const __m512i q = _mm512_maskz_cvtps_epi32(0xFFFF, _mm512_mul_ps(_mm512_loadu_ps(x + i), vinv));
    const __m512i h = _mm512_add_epi32(_mm512_maskz_srai_epi32(0xFFFF, q, 8), bias);
    const __m512i l = _mm512_and_si512(q, low_byte);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hi + i), _mm512_maskz_cvtepi32_epi8(0xFFFF, h));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo + i), _mm512_maskz_cvtepi32_epi8(0xFFFF, l));
  }
  const size_t padded = (in + 3) & ~size_t{3};
  for (; i < padded; ++i) {
    const int32_t q = i < in ? static_cast<int32_t>(std::lrintf(x[i] * inv)) : 0;
    hi[i] = static_cast<uint8_t>((q >> 8) + 128);
    lo[i] = static_cast<uint8_t>(q & 0xFF);
  }
  return true;
}

// Packs weight rows [o0, o0 + valid) x depth [k0, k0 + kc) of a row-major int8
// matrix into panel[g][j][4] (g = depth group of 4, j < kDotNr; zeros past
// valid and past the matrix's depth `in`), and the panel's column sums
// (int32, kDotNr of them) into sums.
inline void PackDotPanel(const int8_t* w, size_t stride, size_t in, size_t o0, size_t valid,
                         size_t k0, size_t kc, int8_t* HWY_RESTRICT panel,
                         int32_t* HWY_RESTRICT sums) {
  const size_t groups = (kc + 3) / 4;
  const size_t whole = std::min(kc, in - k0) / 4;  // groups read as 4 bytes at once
  auto* out = reinterpret_cast<int32_t*>(panel);
  for (size_t j = 0; j < kDotNr; ++j) {
    if (j >= valid) {
      for (size_t g = 0; g < groups; ++g) out[g * kDotNr + j] = 0;
      continue;
    }
    const int8_t* row = w + (o0 + j) * stride + k0;
    size_t g = 0;
    for (; g < whole; ++g) std::memcpy(&out[g * kDotNr + j], row + 4 * g, 4);
    for (; g < groups; ++g) {
      int8_t bytes[4] = {0, 0, 0, 0};
      for (size_t t = 0; t < 4 && k0 + 4 * g + t < in; ++t) bytes[t] = row[4 * g + t];
      std::memcpy(&out[g * kDotNr + j], bytes, 4);
    }
  }
  // Column sums with the same instruction, against bytes of one.
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i s0 = _mm512_setzero_si512(), s1 = _mm512_setzero_si512();
  for (size_t g = 0; g < groups; ++g) {
    s0 = _mm512_dpbusd_epi32(s0, ones, _mm512_load_si512(panel + g * 4 * kDotNr));
    s1 = _mm512_dpbusd_epi32(s1, ones, _mm512_load_si512(panel + g * 4 * kDotNr + 64));
  }
  _mm512_store_si512(sums, s0);
  _mm512_store_si512(sums + 16, s1);
}

// acc += the byte dot-products of u (unsigned) and s (signed), in place: GCC 12
// copies the accumulators of the intrinsic's functional form between
// registers and spills them, at a third of the instruction's rate.
HWY_INLINE void DotAdd(__m512i& acc, __m512i u, __m512i s) {
  asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u), "v"(s));
}

// Row i's four sums (two column vectors, high and low bytes) to
// C[i, 0..valid), scaled by the row's and the columns' scales.
HWY_INLINE void StoreDotRow(__m512i h0, __m512i h1, __m512i l0, __m512i l1, __m512i bias0,
                            __m512i bias1, __m512 cs0, __m512 cs1, float row_scale, float* c,
                            size_t valid, bool accumulate) {
  // sum h * w - 128 * sum w, then * 256 + sum l * w, all exact in float32.
  // (The zero-masked forms of the conversions: GCC 12 reports the unmasked
  // ones' undefined pass-through operand as maybe-uninitialized.)
  const __mmask16 all = 0xFFFF;
  const __m512 k256 = _mm512_set1_ps(256.0f);
  const __m512 rs = _mm512_set1_ps(row_scale);
  const __m512 v0 = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(all, _mm512_sub_epi32(h0, bias0)),
                                    k256, _mm512_maskz_cvtepi32_ps(all, l0));
  const __m512 v1 = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(all, _mm512_sub_epi32(h1, bias1)),
                                    k256, _mm512_maskz_cvtepi32_ps(all, l1));
  __m512 r0 = _mm512_mul_ps(v0, _mm512_mul_ps(cs0, rs));
  __m512 r1 = _mm512_mul_ps(v1, _mm512_mul_ps(cs1, rs));
  const __mmask16 m0 = static_cast<__mmask16>(valid >= 16 ? 0xFFFF : (1u << valid) - 1);
  const __mmask16 m1 = static_cast<__mmask16>(valid <= 16 ? 0 : (1u << (valid - 16)) - 1);
  if (accumulate) {
    r0 = _mm512_add_ps(r0, _mm512_maskz_loadu_ps(m0, c));
    r1 = _mm512_add_ps(r1, _mm512_maskz_loadu_ps(m1, c + 16));
  }
  _mm512_mask_storeu_ps(c, m0, r0);
  _mm512_mask_storeu_ps(c + 16, m1, r1);
}

// C[rows, valid] (+)= rows [a0, a0 + rows) of a . panel, rows <= kDotMr. The
// kernel always computes kDotMr rows (SplitRows pads the planes to a
// multiple of it) and stores `rows` of them. Its 24 accumulators are named
// variables: GCC keeps arrays of them in memory.
HWY_INLINE void DotMicroKernel(const ByteRows& a, size_t a0, size_t rows, size_t k0,
                               const int8_t* panel, size_t groups, const int32_t* sums,
                               const float* col_scale, float* c, size_t ldc, size_t valid,
                               bool accumulate) {
  static_assert(kDotMr == 6, "the kernel below is written out for six rows");
  const size_t st = a.stride;
  const uint8_t* hi = a.hi + a0 * st + k0;
  const uint8_t* lo = a.lo + a0 * st + k0;
#define VLM_DOT_ROW_SUMS(i)                                                   \
  __m512i h0_##i = _mm512_setzero_si512(), h1_##i = _mm512_setzero_si512(); \
  __m512i l0_##i = _mm512_setzero_si512(), l1_##i = _mm512_setzero_si512();
  VLM_DOT_ROW_SUMS(0)
  VLM_DOT_ROW_SUMS(1)
  VLM_DOT_ROW_SUMS(2)
  VLM_DOT_ROW_SUMS(3)
  VLM_DOT_ROW_SUMS(4)
  VLM_DOT_ROW_SUMS(5)
#undef VLM_DOT_ROW_SUMS
  for (size_t g = 0; g < groups; ++g) {
    const __m512i b0 = _mm512_load_si512(panel + g * 4 * kDotNr);
    const __m512i b1 = _mm512_load_si512(panel + g * 4 * kDotNr + 64);
#define VLM_DOT_ROW(i)                                      \
  {                                                         \
    const __m512i ah = Broadcast4(hi + (i) * st + 4 * g);  \
    DotAdd(h0_##i, ah, b0);                                 \
    DotAdd(h1_##i, ah, b1);                                 \
    const __m512i al = Broadcast4(lo + (i) * st + 4 * g);  \
    DotAdd(l0_##i, al, b0);                                 \
    DotAdd(l1_##i, al, b1);                                 \
  }
    VLM_DOT_ROW(0)
    VLM_DOT_ROW(1)
    VLM_DOT_ROW(2)
    VLM_DOT_ROW(3)
    VLM_DOT_ROW(4)
    VLM_DOT_ROW(5)
#undef VLM_DOT_ROW
  }
  const __m512i k128 = _mm512_set1_epi32(128);
  const __m512i bias0 = _mm512_mullo_epi32(_mm512_load_si512(sums), k128);
  const __m512i bias1 = _mm512_mullo_epi32(_mm512_load_si512(sums + 16), k128);
  const __m512 cs0 = _mm512_loadu_ps(col_scale);
  const __m512 cs1 = _mm512_loadu_ps(col_scale + 16);
#define VLM_DOT_STORE(i)                                                                \
  if (rows > (i)) {                                                                     \
    StoreDotRow(h0_##i, h1_##i, l0_##i, l1_##i, bias0, bias1, cs0, cs1, a.scale[a0 + (i)], \
                c + (i) * ldc, valid, accumulate);                                      \
  }
  VLM_DOT_STORE(0)
  VLM_DOT_STORE(1)
  VLM_DOT_STORE(2)
  VLM_DOT_STORE(3)
  VLM_DOT_STORE(4)
  VLM_DOT_STORE(5)
#undef VLM_DOT_STORE
}

// Rows [m0, m1) of a against one packed panel, in strips of kDotMr.
inline void DotPanelGemm(const ByteRows& a, size_t m0, size_t m1, size_t k0, const int8_t* panel,
                         size_t groups, const int32_t* sums, const float* col_scale, float* c,
                         size_t ldc, size_t valid, bool accumulate) {
  for (size_t i = m0; i < m1; i += kDotMr) {
    DotMicroKernel(a, i, std::min(kDotMr, m1 - i), k0, panel, groups, sums, col_scale,
                   c + i * ldc, ldc, valid, accumulate);
  }
}

// Splits rows [0, rows) of x into byte planes in the calling thread's scratch
// (the workers only read them). False, with nothing to use, if a row holds an
// infinity or NaN: such products take the float path.
inline bool SplitRows(const float* x, size_t rows, size_t x_stride, size_t in,
                      const ParallelFor& parallel, ByteRows* a) {
  // Planes of whole kernel strips: the kernel reads up to kDotMr - 1 rows
  // past the last (zeros here; their sums are never stored).
  const size_t stride = (in + 63) & ~size_t{63};
  const size_t padded_rows = (rows + kDotMr - 1) / kDotMr * kDotMr;
  const size_t plane = padded_rows * stride;
  const size_t bytes = 2 * plane + rows * sizeof(float);
  auto* base = reinterpret_cast<uint8_t*>(ThreadScratch(ScratchSlot::kGemvInput, (bytes + 3) / 4));
  auto* scale = reinterpret_cast<float*>(base + 2 * plane);
  std::memset(base + rows * stride, 0, plane - rows * stride);
  std::memset(base + plane + rows * stride, 0, plane - rows * stride);
  a->hi = base;
  a->lo = base + plane;
  a->stride = stride;
  a->scale = scale;
  std::atomic<bool> finite{true};
  parallel(rows, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      if (!SplitRow(x + r * x_stride, in, base + r * stride, base + plane + r * stride,
                    scale + r)) {
        finite.store(false, std::memory_order_relaxed);
      }
    }
  });
  return finite.load(std::memory_order_relaxed);
}

// y[rows, out] = a . w^T * scales for one int8 product, a split by SplitRows.
inline void GemmI8Dot(const ByteRows& a, size_t rows, size_t in, const int8_t* w,
                      size_t w_stride, size_t out, const float* scales, float* y,
                      size_t y_stride, size_t mc, const ParallelFor& parallel) {
  const size_t panels = (out + kDotNr - 1) / kDotNr;
  const size_t mblocks = (rows + mc - 1) / mc;
  parallel(mblocks * panels, [&](size_t begin, size_t end) {
    // Panel bytes, then the column sums and scales (64-byte aligned).
    float* scratch = ThreadScratch(ScratchSlot::kPanel, kDotKc * kDotNr / 4 + 2 * kDotNr);
    auto* panel = reinterpret_cast<int8_t*>(scratch);
    auto* sums = reinterpret_cast<int32_t*>(scratch + kDotKc * kDotNr / 4);
    float* col_scale = scratch + kDotKc * kDotNr / 4 + kDotNr;
    for (size_t t = begin; t < end; ++t) {
      const size_t m0 = (t / panels) * mc;
      const size_t m1 = std::min(rows, m0 + mc);
      const size_t o0 = (t % panels) * kDotNr;
      const size_t valid = std::min(kDotNr, out - o0);
      for (size_t j = 0; j < kDotNr; ++j) col_scale[j] = j < valid ? scales[o0 + j] : 0.0f;
      for (size_t k0 = 0; k0 < in; k0 += kDotKc) {
        const size_t kc = std::min(kDotKc, in - k0);
        PackDotPanel(w, w_stride, in, o0, valid, k0, kc, panel, sums);
        DotPanelGemm(a, m0, m1, k0, panel, (kc + 3) / 4, sums, col_scale, y + o0, y_stride, valid,
                     k0 > 0);
      }
    }
  });
}

#endif  // HWY_TARGET == HWY_AVX3_DL

}  // namespace HWY_NAMESPACE
}  // namespace npu::kernels
HWY_AFTER_NAMESPACE();

#endif  // VLM_PLATFORM_NPU_KERNELS_GEMM_I8DOT_INL_H_
