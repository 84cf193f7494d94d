// The packed GEMM of many activation rows by int8 weights on CPUs with
// 512-bit byte dot-products (AVX-512 VNNI, Highway's AVX3_DL target):
// `vpdpbusd` multiplies 64 unsigned by signed byte pairs and adds them in
// fours to 16 int32 lanes, four times the multiply-adds of a float32 FMA per
// instruction.
//
// Each activation row is rounded, block by block of a panel's depth, to
// 24-bit steps of the block's max |x| / (2^23 - 1): as fine as float32's own
// 24-bit significand at the block's largest value. A step count q
// is split into three bytes, q = 65536 * (h - 128) + 256 * m + l with h, m
// and l in [0, 255], and a product is three byte dot-products:
//   sum q * w = 65536 * (sum h * w - 128 * sum w) + 256 * sum m * w + sum l * w,
// exactly, in integers: three instructions per four products of a column
// block, about 1.3 times the float32 FMA's rate and no widening of weights.
//
// Bounds: a panel spans kDotKc = 512 depth indexes, so each byte plane's sum
// stays below 512 * 255 * 128 < 2^24 and converts to float32 exactly; the
// panels' float sums are then added like those of the float path.
//
// Included once per Highway target from matmul.cc after RowMax; only the
// AVX3_DL pass defines anything.

#if defined(VLM_PLATFORM_NPU_KERNELS_GEMM_I8DOT_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef VLM_PLATFORM_NPU_KERNELS_GEMM_I8DOT_INL_H_
#undef VLM_PLATFORM_NPU_KERNELS_GEMM_I8DOT_INL_H_
#else
#define VLM_PLATFORM_NPU_KERNELS_GEMM_I8DOT_INL_H_
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "hwy/highway.h"
#include "platform/npu/kernels/parallel.h"
#include "platform/npu/kernels/scratch.h"
#if HWY_ARCH_X86
#include <immintrin.h>
#endif

HWY_BEFORE_NAMESPACE();
namespace npu::kernels {
namespace HWY_NAMESPACE {

#if HWY_TARGET == HWY_AVX3_DL
// Highway 1.0.3's AVX3_DL target does not enable the 512-bit VNNI
// instructions in the compiler (its target string names "avxvnni"), although
// its run-time check requires them (and Int8DotAllowed in matmul.cc checks
// as well), so `vpdpbusd` is written as inline assembly (DotAdd), which the
// assembler takes whatever the function's target.

// Depth of one panel (a multiple of 4: the instruction's byte groups).
constexpr size_t kDotKc = 512;
// Output columns of one panel: two vectors of 16 int32 sums.
constexpr size_t kDotNr = 32;
// Rows of the micro-kernel: 6 accumulators per row (two column vectors,
// three byte planes) leave room for the two panel vectors and a broadcast.
constexpr size_t kDotMr = 4;
// Steps of a block's largest magnitude: 2^23 - 1.
constexpr float kDotSteps = 8388607.0f;

// Activation rows split into byte planes: h, m and l of row r at
// plane[0..2] + r * stride, depth padded to a multiple of 4 (the pad
// multiplies zero weights).
struct ByteRows {
  const uint8_t* plane[3] = {nullptr, nullptr, nullptr};  // h, m, l
  size_t stride = 0;
  // [rows][blocks]: max |x| / kDotSteps over each kDotKc-deep block of a row,
  // the depth of one panel. Scales per block rather than per row keep a
  // large value from coarsening the steps of the whole row.
  const float* scale = nullptr;
  size_t blocks = 0;
};

HWY_INLINE __m512i Broadcast4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm512_set1_epi32(v);
}

// Rounds row x (in values) to steps of max |x| / kDotSteps of each kDotKc
// block and writes its byte planes (in rounded up to 4) and the blocks'
// scales. False if the row holds an infinity or NaN.
inline bool SplitRow(const float* x, size_t in, uint8_t* h, uint8_t* m, uint8_t* l,
                     float* scale) {
  const __m512i bias = _mm512_set1_epi32(128);
  const __m512i low_byte = _mm512_set1_epi32(0xFF);
  // x * inv may round to 2^23 at a block's largest value, one step past the
  // top byte's range, so the step counts are clamped.
  const __m512i top = _mm512_set1_epi32(8388607), bottom = _mm512_set1_epi32(-8388607);
  const __mmask16 all = 0xFFFF;  // zero-masked forms: see StoreDotRow
  for (size_t b0 = 0, block = 0; b0 < in; b0 += kDotKc, ++block) {
    const size_t b1 = std::min(in, b0 + kDotKc);
    float max;
    if (!RowMax(x + b0, b1 - b0, &max)) return false;
    scale[block] = max / kDotSteps;
    const float inv = max > 0.0f ? kDotSteps / max : 0.0f;
    const __m512 vinv = _mm512_set1_ps(inv);
    size_t i = b0;
    for (; i + 16 <= b1; i += 16) {
      // Rounds half to even, as QuantizeRows does.
      const __m512i q = _mm512_maskz_min_epi32(
          all, top,
          _mm512_maskz_max_epi32(all, bottom,
                                 _mm512_maskz_cvtps_epi32(
                                     all, _mm512_mul_ps(_mm512_loadu_ps(x + i), vinv))));
      const __m512i hv = _mm512_add_epi32(_mm512_maskz_srai_epi32(all, q, 16), bias);
      const __m512i mv = _mm512_and_si512(_mm512_maskz_srai_epi32(all, q, 8), low_byte);
      const __m512i lv = _mm512_and_si512(q, low_byte);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(h + i), _mm512_maskz_cvtepi32_epi8(all, hv));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(m + i), _mm512_maskz_cvtepi32_epi8(all, mv));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(l + i), _mm512_maskz_cvtepi32_epi8(all, lv));
    }
    // The block's tail, and after the last block the pad to a multiple of 4.
    const size_t end = b1 == in ? (in + 3) & ~size_t{3} : b1;
    for (; i < end; ++i) {
      const int32_t q =
          i < in ? std::clamp(static_cast<int32_t>(std::lrintf(x[i] * inv)), -8388607, 8388607)
                 : 0;
      h[i] = static_cast<uint8_t>((q >> 16) + 128);
      m[i] = static_cast<uint8_t>((q >> 8) & 0xFF);
      l[i] = static_cast<uint8_t>(q & 0xFF);
    }
  }
  return true;
}

// acc += the byte dot-products of u (unsigned) and s (signed), in place. Also
// in assembly because GCC 12 copies the accumulators of the intrinsic's
// functional form between registers and spills them, at a third of the
// instruction's rate.
HWY_INLINE void DotAdd(__m512i& acc, __m512i u, __m512i s) {
  asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u), "v"(s));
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
    DotAdd(s0, ones, _mm512_load_si512(panel + g * 4 * kDotNr));
    DotAdd(s1, ones, _mm512_load_si512(panel + g * 4 * kDotNr + 64));
  }
  _mm512_store_si512(sums, s0);
  _mm512_store_si512(sums + 16, s1);
}

// Row i's six sums (two column vectors, three byte planes) to
// C[i, 0..valid), scaled by the row's and the columns' scales.
HWY_INLINE void StoreDotRow(__m512i h0, __m512i h1, __m512i m0, __m512i m1, __m512i l0,
                            __m512i l1, __m512i bias0, __m512i bias1, __m512 cs0, __m512 cs1,
                            float row_scale, float* c, size_t valid, bool accumulate) {
  // (sum h * w - 128 * sum w) * 65536 + sum m * w * 256 + sum l * w; each
  // sum is exact in float32. (The zero-masked forms of the conversions:
  // GCC 12 reports the unmasked ones' undefined pass-through operand as
  // maybe-uninitialized.)
  const __mmask16 all = 0xFFFF;
  const __m512 k65536 = _mm512_set1_ps(65536.0f);
  const __m512 k256 = _mm512_set1_ps(256.0f);
  auto combine = [&](__m512i h, __m512i bias, __m512i m, __m512i l) {
    const __m512 top = _mm512_maskz_cvtepi32_ps(all, _mm512_sub_epi32(h, bias));
    const __m512 mid = _mm512_maskz_cvtepi32_ps(all, m);
    return _mm512_fmadd_ps(top, k65536,
                           _mm512_fmadd_ps(mid, k256, _mm512_maskz_cvtepi32_ps(all, l)));
  };
  const __m512 rs = _mm512_set1_ps(row_scale);
  __m512 r0 = _mm512_mul_ps(combine(h0, bias0, m0, l0), _mm512_mul_ps(cs0, rs));
  __m512 r1 = _mm512_mul_ps(combine(h1, bias1, m1, l1), _mm512_mul_ps(cs1, rs));
  const __mmask16 k0 = static_cast<__mmask16>(valid >= 16 ? 0xFFFF : (1u << valid) - 1);
  const __mmask16 k1 = static_cast<__mmask16>(valid <= 16 ? 0 : (1u << (valid - 16)) - 1);
  if (accumulate) {
    r0 = _mm512_add_ps(r0, _mm512_maskz_loadu_ps(k0, c));
    r1 = _mm512_add_ps(r1, _mm512_maskz_loadu_ps(k1, c + 16));
  }
  _mm512_mask_storeu_ps(c, k0, r0);
  _mm512_mask_storeu_ps(c + 16, k1, r1);
}

// C[rows, valid] (+)= rows [a0, a0 + rows) of a . panel, rows <= kDotMr. The
// kernel always computes kDotMr rows (SplitRows pads the planes to a
// multiple of it) and stores `rows` of them. Its 24 accumulators are named
// variables: GCC keeps arrays of them in memory.
HWY_INLINE void DotMicroKernel(const ByteRows& a, size_t a0, size_t rows, size_t k0,
                               const int8_t* panel, size_t groups, const int32_t* sums,
                               const float* col_scale, float* c, size_t ldc, size_t valid,
                               bool accumulate) {
  static_assert(kDotMr == 4, "the kernel below is written out for four rows");
  const size_t st = a.stride;
  const uint8_t* hp = a.plane[0] + a0 * st + k0;
  const uint8_t* mp = a.plane[1] + a0 * st + k0;
  const uint8_t* lp = a.plane[2] + a0 * st + k0;
#define VLM_DOT_ROW_SUMS(i)                                                   \
  __m512i h0_##i = _mm512_setzero_si512(), h1_##i = _mm512_setzero_si512(); \
  __m512i m0_##i = _mm512_setzero_si512(), m1_##i = _mm512_setzero_si512(); \
  __m512i l0_##i = _mm512_setzero_si512(), l1_##i = _mm512_setzero_si512();
  VLM_DOT_ROW_SUMS(0)
  VLM_DOT_ROW_SUMS(1)
  VLM_DOT_ROW_SUMS(2)
  VLM_DOT_ROW_SUMS(3)
#undef VLM_DOT_ROW_SUMS
  for (size_t g = 0; g < groups; ++g) {
    const __m512i b0 = _mm512_load_si512(panel + g * 4 * kDotNr);
    const __m512i b1 = _mm512_load_si512(panel + g * 4 * kDotNr + 64);
#define VLM_DOT_ROW(i)                                   \
  {                                                      \
    const size_t at = (i) * st + 4 * g;                  \
    const __m512i ah = Broadcast4(hp + at);              \
    DotAdd(h0_##i, ah, b0);                              \
    DotAdd(h1_##i, ah, b1);                              \
    const __m512i am = Broadcast4(mp + at);              \
    DotAdd(m0_##i, am, b0);                              \
    DotAdd(m1_##i, am, b1);                              \
    const __m512i al = Broadcast4(lp + at);              \
    DotAdd(l0_##i, al, b0);                              \
    DotAdd(l1_##i, al, b1);                              \
  }
    VLM_DOT_ROW(0)
    VLM_DOT_ROW(1)
    VLM_DOT_ROW(2)
    VLM_DOT_ROW(3)
#undef VLM_DOT_ROW
  }
  const __m512i k128 = _mm512_set1_epi32(128);
  const __m512i bias0 = _mm512_mullo_epi32(_mm512_load_si512(sums), k128);
  const __m512i bias1 = _mm512_mullo_epi32(_mm512_load_si512(sums + 16), k128);
  const __m512 cs0 = _mm512_loadu_ps(col_scale);
  const __m512 cs1 = _mm512_loadu_ps(col_scale + 16);
#define VLM_DOT_STORE(i)                                                                   \
  if (rows > (i)) {                                                                        \
    StoreDotRow(h0_##i, h1_##i, m0_##i, m1_##i, l0_##i, l1_##i, bias0, bias1, cs0, cs1,    \
                a.scale[(a0 + (i)) * a.blocks + k0 / kDotKc], c + (i) * ldc, valid,        \
                accumulate);                                                               \
  }
  VLM_DOT_STORE(0)
  VLM_DOT_STORE(1)
  VLM_DOT_STORE(2)
  VLM_DOT_STORE(3)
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
  const size_t blocks = (in + kDotKc - 1) / kDotKc;
  const size_t bytes = 3 * plane + rows * blocks * sizeof(float);
  auto* base = reinterpret_cast<uint8_t*>(ThreadScratch(ScratchSlot::kGemvInput, (bytes + 3) / 4));
  auto* scale = reinterpret_cast<float*>(base + 3 * plane);
  for (size_t p = 0; p < 3; ++p) {
    uint8_t* start = base + p * plane;
    std::memset(start + rows * stride, 0, plane - rows * stride);
    a->plane[p] = start;
  }
  a->stride = stride;
  a->scale = scale;
  a->blocks = blocks;
  std::atomic<bool> finite{true};
  parallel(rows, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      uint8_t* row = base + r * stride;
      if (!SplitRow(x + r * x_stride, in, row, row + plane, row + 2 * plane,
                    scale + r * blocks)) {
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
