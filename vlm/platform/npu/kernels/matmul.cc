// MatMul has two SIMD paths, chosen by the number of activation rows:
// - few rows (decode): each weight row is streamed once from memory, widened
//   in registers and dotted with every activation row; bound by memory
//   bandwidth, so the code only has to keep enough loads in flight and spend
//   few instructions per weight byte. For int8 weights the activation rows
//   are first rounded to int16 with one scale per row, and the products are
//   integer multiply-adds of pairs: half the instructions of widening every
//   weight to float32, and half the activation bytes read per weight. The
//   rounding error (at most max|x| / 65534 per element) is far below that of
//   the int8 weights themselves.
//   How the loop prefetches its weights is a variant (GemvVariant) measured
//   on the machine when a model is loaded (gemv_tuning.h).
// - many rows (prefill, vision): blocks of weight rows are widened once into
//   a float32 panel [kc][NR] that stays in L1, and a register-blocked
//   outer-product micro-kernel (MR rows x NR outputs) reuses it for every
//   activation row; the widening cost is shared by all rows. On the AVX3_DL
//   target int8 weights instead go to byte dot-products over activations
//   rounded to 24-bit steps (gemm_i8dot-inl.h).

#include "platform/npu/kernels/matmul.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/npu/kernels/convert.h"

#ifndef VLM_PLATFORM_NPU_KERNELS_MATMUL_CC_ONCE_
#define VLM_PLATFORM_NPU_KERNELS_MATMUL_CC_ONCE_
namespace npu::kernels {
// NQ_STANDIN_INT8_DOT=off keeps products of many rows over int8 weights on
// the float32 path even where the CPU has byte dot-products (read at every
// such product: they take milliseconds). The CPU check backs Highway's
// AVX3_DL detection for the one instruction this path adds to its target.
inline bool Int8DotAllowed() {
#if defined(__x86_64__) || defined(__i386__)
  if (!__builtin_cpu_supports("avx512vnni")) return false;
#endif
  const char* v = std::getenv("NQ_STANDIN_INT8_DOT");
  return v == nullptr || std::strcmp(v, "off") != 0;
}
}  // namespace npu::kernels
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/npu/kernels/matmul.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// Must come after foreach_target.h.
#include "hwy/highway.h"
#include "platform/npu/kernels/gemm-inl.h"
#include "platform/npu/kernels/scratch.h"

HWY_BEFORE_NAMESPACE();
namespace npu::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Activation rows up to which the streaming path is used.
constexpr size_t kMaxGemvRows = kRoundedActivationRows;
// Depth of one packed panel, and activation rows per block of the packed path.
constexpr size_t kKc = 256;
// A multiple of kMr that holds a 256-row prefill chunk in one block, so the
// weights are widened into panels once per chunk rather than twice.
constexpr size_t kMc = 258;

// Software prefetch of the weight line(s) ahead of p, as variant V asks
// (GemvVariant in matmul.h). A core's share of the memory bandwidth is
// bounded by the cache misses it keeps in flight, and the multiply-adds
// between the loads keep fewer in flight than a bare read loop; whether a
// prefetch a page ahead lifts that or only competes with the hardware
// prefetchers depends on the core, hence the measured choice: a prefetch into
// L1 holds one of the core's few line-fill buffers until its line arrives,
// and one that hits L1 hides the stream from the L2 prefetcher; one into L2
// does neither. Prefetches never fault, so reading past the matrix's end is
// harmless.
template <GemvVariant V>
HWY_INLINE void PrefetchWeights(const void* p) {
  const char* c = static_cast<const char*>(p);
  if constexpr (V == GemvVariant::kPrefetchFarNta) {
    __builtin_prefetch(c + 4096, 0, /*locality=*/0);
  } else if constexpr (V == GemvVariant::kPrefetchFarT0) {
    __builtin_prefetch(c + 4096, 0, /*locality=*/3);
  } else if constexpr (V == GemvVariant::kPrefetchFarL2) {
    __builtin_prefetch(c + 4096, 0, /*locality=*/2);
  }
}

// Prefetches every cache line of [p, p + bytes) ahead, as PrefetchWeights.
template <GemvVariant V>
HWY_INLINE void PrefetchWeightLines(const void* p, size_t bytes) {
  if constexpr (V != GemvVariant::kNoPrefetch) {
    for (size_t b = 0; b < bytes; b += 64) PrefetchWeights<V>(static_cast<const char*>(p) + b);
  }
}

// Streaming path: R activation rows against output rows [o_begin, o_end).
template <GemvVariant V, size_t R, typename TW>
void GemvRows(const float* x, size_t x_stride, const TW* w, size_t w_stride, size_t in,
              const float* scales, size_t o_begin, size_t o_end, float* y, size_t y_stride) {
  const DF df;
  const size_t n = hn::Lanes(df);
  constexpr size_t kU = R <= 2 ? 4 : 2;  // independent accumulators per row
  for (size_t o = o_begin; o < o_end; ++o) {
    const TW* wr = w + o * w_stride;
    VF acc[R][kU];
    for (size_t r = 0; r < R; ++r) {
      for (size_t u = 0; u < kU; ++u) acc[r][u] = hn::Zero(df);
    }
    size_t i = 0;
    for (; i + kU * n <= in; i += kU * n) {
      PrefetchWeightLines<V>(wr + i, kU * n * sizeof(TW));
      VF wv[kU];
      for (size_t u = 0; u < kU; ++u) wv[u] = LoadW(df, wr + i + u * n);
      for (size_t r = 0; r < R; ++r) {
        const float* xr = x + r * x_stride + i;
        for (size_t u = 0; u < kU; ++u) {
          acc[r][u] = hn::MulAdd(wv[u], hn::LoadU(df, xr + u * n), acc[r][u]);
        }
      }
    }
    for (; i + n <= in; i += n) {
      const VF wv = LoadW(df, wr + i);
      for (size_t r = 0; r < R; ++r) {
        acc[r][0] = hn::MulAdd(wv, hn::LoadU(df, x + r * x_stride + i), acc[r][0]);
      }
    }
    float sum[R];
    for (size_t r = 0; r < R; ++r) {
      for (size_t u = 1; u < kU; ++u) acc[r][0] = hn::Add(acc[r][0], acc[r][u]);
      sum[r] = hn::GetLane(hn::SumOfLanes(df, acc[r][0]));
    }
    for (; i < in; ++i) {
      const float wv = WidenOne(wr + i);
      for (size_t r = 0; r < R; ++r) sum[r] += wv * x[r * x_stride + i];
    }
    const float s = scales != nullptr ? scales[o] : 1.0f;
    for (size_t r = 0; r < R; ++r) y[r * y_stride + o] = sum[r] * s;
  }
}

// Vector steps after which the int32 sums of the int8 path are moved to
// float32: a step adds at most one product pair, 2 * 32767 * 128, to a lane,
// and 256 of them stay below 2^31.
constexpr size_t kI16Steps = 256;

// Sets *max to max |x[i]| over a row of `in` values. False if the row holds
// an infinity or NaN, which only the float path carries through.
bool RowMax(const float* xr, size_t in, float* max) {
  const DF df;
  const size_t n = hn::Lanes(df);
  // Max may drop NaN, so a second sum of x * 0 (NaN for an infinity or a
  // NaN, else 0) finds the values the float path must carry.
  VF vmax = hn::Zero(df), probe = hn::Zero(df);
  size_t i = 0;
  for (; i + n <= in; i += n) {
    const VF v = hn::LoadU(df, xr + i);
    vmax = hn::Max(vmax, hn::Abs(v));
    probe = hn::MulAdd(v, hn::Zero(df), probe);
  }
  float m = hn::GetLane(hn::MaxOfLanes(df, vmax));
  float probe_sum = hn::GetLane(hn::SumOfLanes(df, probe));
  for (; i < in; ++i) {
    m = std::max(m, std::fabs(xr[i]));
    probe_sum += xr[i] * 0.0f;
  }
  *max = m;
  return probe_sum == 0.0f;
}

// Rounds rows [0, rows) of x to int16 in q (rows q_stride apart) with
// scale[r] = max |x[r]| / 32767. False if a row holds an infinity or NaN.
bool QuantizeRows(const float* x, size_t rows, size_t x_stride, size_t in, int16_t* q,
                  size_t q_stride, float* scale) {
  const DF df;
  const hn::Rebind<int16_t, DF> d16;
  const size_t n = hn::Lanes(df);
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * x_stride;
    float max;
    if (!RowMax(xr, in, &max)) return false;
    scale[r] = max / 32767.0f;
    const float inv = max > 0.0f ? 32767.0f / max : 0.0f;
    int16_t* qr = q + r * q_stride;
    const VF vinv = hn::Set(df, inv);
    size_t i = 0;
    for (; i + n <= in; i += n) {
      const auto v = hn::NearestInt(hn::Mul(hn::LoadU(df, xr + i), vinv));
      hn::StoreU(hn::DemoteTo(d16, v), d16, qr + i);
    }
    for (; i < in; ++i) qr[i] = static_cast<int16_t>(std::lrintf(xr[i] * inv));
  }
  return true;
}

}  // namespace HWY_NAMESPACE
}  // namespace npu::kernels
HWY_AFTER_NAMESPACE();

#include "platform/npu/kernels/gemm_i8dot-inl.h"

HWY_BEFORE_NAMESPACE();
namespace npu::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// R int16 activation rows against one int8 weight row w.
template <GemvVariant V, size_t R>
HWY_INLINE void GemvI8Row(const int16_t* q, size_t q_stride, const float* x_scale, const int8_t* w,
                          size_t in, float w_scale, float* y, size_t y_stride) {
  const hn::ScalableTag<int16_t> d16;
  const hn::Rebind<int8_t, decltype(d16)> d8;
  const hn::RepartitionToWide<decltype(d16)> d32;
  const hn::Rebind<float, decltype(d32)> df;
  using V32 = hn::Vec<decltype(d32)>;
  using VF32 = hn::Vec<decltype(df)>;
  constexpr size_t kU = 2;  // independent sums per activation row
  const size_t n = hn::Lanes(d16);
  VF32 total[R];
  for (size_t r = 0; r < R; ++r) total[r] = hn::Zero(df);
  size_t i = 0;
  for (;;) {
    const size_t block_end = std::min(in, i + kI16Steps * n);
    V32 sum0[R][kU], sum1[R][kU];
    for (size_t r = 0; r < R; ++r) {
      for (size_t u = 0; u < kU; ++u) sum0[r][u] = sum1[r][u] = hn::Zero(d32);
    }
    for (; i + kU * n <= block_end; i += kU * n) {
      PrefetchWeightLines<V>(w + i, kU * n);
      hn::Vec<decltype(d16)> wv[kU];
      for (size_t u = 0; u < kU; ++u) wv[u] = hn::PromoteTo(d16, hn::LoadU(d8, w + i + u * n));
      for (size_t r = 0; r < R; ++r) {
        for (size_t u = 0; u < kU; ++u) {
          const auto xv = hn::LoadU(d16, q + r * q_stride + i + u * n);
          sum0[r][u] = hn::ReorderWidenMulAccumulate(d32, xv, wv[u], sum0[r][u], sum1[r][u]);
        }
      }
    }
    for (; i + n <= block_end; i += n) {
      const auto wv = hn::PromoteTo(d16, hn::LoadU(d8, w + i));
      for (size_t r = 0; r < R; ++r) {
        const auto xv = hn::LoadU(d16, q + r * q_stride + i);
        sum0[r][0] = hn::ReorderWidenMulAccumulate(d32, xv, wv, sum0[r][0], sum1[r][0]);
      }
    }
    for (size_t r = 0; r < R; ++r) {
      for (size_t u = 0; u < kU; ++u) {
        total[r] = hn::Add(total[r], hn::ConvertTo(df, hn::Add(sum0[r][u], sum1[r][u])));
      }
    }
    if (i + n > in) break;
  }
  for (size_t r = 0; r < R; ++r) {
    int32_t tail = 0;  // fewer than n products
    for (size_t k = i; k < in; ++k) tail += static_cast<int32_t>(q[r * q_stride + k]) * w[k];
    const float sum = hn::GetLane(hn::SumOfLanes(df, total[r])) + static_cast<float>(tail);
    y[r * y_stride] = sum * x_scale[r] * w_scale;
  }
}

template <GemvVariant V, size_t R>
void GemvI8(const int16_t* q, size_t q_stride, const float* x_scale, const int8_t* w,
            size_t w_stride, size_t in, const float* scales, size_t o_begin, size_t o_end, float* y,
            size_t y_stride) {
  for (size_t o = o_begin; o < o_end; ++o) {
    GemvI8Row<V, R>(q, q_stride, x_scale, w + o * w_stride, in, scales[o], y + o, y_stride);
  }
}

template <GemvVariant V, typename TW>
void Gemv(const float* x, size_t rows, size_t x_stride, const TW* w, size_t w_stride, size_t in,
          const float* scales, size_t o_begin, size_t o_end, float* y, size_t y_stride) {
  switch (rows) {
    case 1:
      return GemvRows<V, 1>(x, x_stride, w, w_stride, in, scales, o_begin, o_end, y, y_stride);
    case 2:
      return GemvRows<V, 2>(x, x_stride, w, w_stride, in, scales, o_begin, o_end, y, y_stride);
    case 3:
      return GemvRows<V, 3>(x, x_stride, w, w_stride, in, scales, o_begin, o_end, y, y_stride);
    default:
      return GemvRows<V, 4>(x, x_stride, w, w_stride, in, scales, o_begin, o_end, y, y_stride);
  }
}

template <typename TW>
void Gemm(const float* x, size_t rows, size_t x_stride, const TW* w, size_t w_stride, size_t out,
          size_t in, const float* scales, float* y, size_t y_stride, const ParallelFor& parallel) {
  const size_t nr = PanelWidth();
  const size_t panels = (out + nr - 1) / nr;
  const size_t mblocks = (rows + kMc - 1) / kMc;
  parallel(mblocks * panels, [&](size_t begin, size_t end) {
    float* panel = ThreadScratch(ScratchSlot::kPanel, kKc * nr + nr);
    float* col_scale = panel + kKc * nr;
    for (size_t t = begin; t < end; ++t) {
      const size_t m0 = (t / panels) * kMc;
      const size_t m1 = std::min(rows, m0 + kMc);
      const size_t o0 = (t % panels) * nr;
      const size_t valid = std::min(nr, out - o0);
      for (size_t j = 0; j < nr; ++j) {
        col_scale[j] = j < valid ? (scales != nullptr ? scales[o0 + j] : 1.0f) : 0.0f;
      }
      for (size_t k0 = 0; k0 < in; k0 += kKc) {
        const size_t kc = std::min(kKc, in - k0);
        PackRowsTransposed(w, w_stride, o0, valid, k0, kc, panel);
        PanelGemm(m1 - m0, x + m0 * x_stride + k0, x_stride, panel, kc, col_scale,
                  y + m0 * y_stride + o0, y_stride, valid, k0 > 0);
      }
    }
  });
}

// Output rows per work item of the streaming path.
constexpr size_t kBlock = 16;

template <typename TW>
void GemmT(const float* x, size_t rows, size_t x_stride, const MatMulOutput& out,
           const ParallelFor& parallel) {
  const WeightMatrix& w = *out.w;
  Gemm(x, rows, x_stride, static_cast<const TW*>(w.data), w.Stride(), w.out, w.in,
       w.type == WeightType::kI8 ? w.scales : nullptr, out.y, out.y_stride, parallel);
}

// Streaming path over output rows [o0, o1) of one product. q holds the rows
// of x rounded to int16, or is null if they could not be rounded.
template <GemvVariant V>
void GemvBlock(const float* x, size_t rows, size_t x_stride, const int16_t* q, size_t q_stride,
               const float* x_scale, const MatMulOutput& out, size_t o0, size_t o1) {
  const WeightMatrix& w = *out.w;
  const size_t ws = w.Stride();
  switch (w.type) {
    case WeightType::kF32:
      return Gemv<V>(x, rows, x_stride, static_cast<const float*>(w.data), ws, w.in, nullptr, o0,
                     o1, out.y, out.y_stride);
    case WeightType::kF16:
      return Gemv<V>(x, rows, x_stride, static_cast<const hwy::float16_t*>(w.data), ws, w.in,
                     nullptr, o0, o1, out.y, out.y_stride);
    case WeightType::kBF16:
      return Gemv<V>(x, rows, x_stride, static_cast<const hwy::bfloat16_t*>(w.data), ws, w.in,
                     nullptr, o0, o1, out.y, out.y_stride);
    case WeightType::kI8:
      break;
  }
  const auto* data = static_cast<const int8_t*>(w.data);
  if (q == nullptr) {
    return Gemv<V>(x, rows, x_stride, data, ws, w.in, w.scales, o0, o1, out.y, out.y_stride);
  }
  switch (rows) {
    case 1:
      return GemvI8<V, 1>(q, q_stride, x_scale, data, ws, w.in, w.scales, o0, o1, out.y,
                          out.y_stride);
    case 2:
      return GemvI8<V, 2>(q, q_stride, x_scale, data, ws, w.in, w.scales, o0, o1, out.y,
                          out.y_stride);
    case 3:
      return GemvI8<V, 3>(q, q_stride, x_scale, data, ws, w.in, w.scales, o0, o1, out.y,
                          out.y_stride);
    default:
      return GemvI8<V, 4>(q, q_stride, x_scale, data, ws, w.in, w.scales, o0, o1, out.y,
                          out.y_stride);
  }
}

size_t Blocks(const MatMulOutput& out) { return (out.w->out + kBlock - 1) / kBlock; }

// Streaming path for every product of the group in one parallel loop whose
// items are the blocks of all outputs in order.
template <GemvVariant V>
void GemvShared(const float* x, size_t rows, size_t x_stride, const MatMulOutput* outputs,
                size_t count, const ParallelFor& parallel) {
  const size_t in = outputs[0].w->in;
  const int16_t* q = nullptr;
  size_t q_stride = 0;
  float x_scale[kMaxGemvRows];
  if (std::any_of(outputs, outputs + count,
                  [](const MatMulOutput& o) { return o.w->type == WeightType::kI8; })) {
    // Rounded rows live in the caller's scratch; the workers only read them.
    q_stride = (in + 31) & ~size_t{31};
    auto* rounded = reinterpret_cast<int16_t*>(
        ThreadScratch(ScratchSlot::kGemvInput, (rows * q_stride + 1) / 2));
    if (QuantizeRows(x, rows, x_stride, in, rounded, q_stride, x_scale)) q = rounded;
  }
  size_t total = 0;
  for (size_t j = 0; j < count; ++j) total += Blocks(outputs[j]);
  parallel(total, [&](size_t begin, size_t end) {
    size_t j = 0, first = 0;  // output j's blocks are [first, first + Blocks(j))
    for (size_t b = begin; b < end;) {
      const size_t blocks = Blocks(outputs[j]);
      if (b >= first + blocks) {
        first += blocks;
        ++j;
        continue;
      }
      const size_t stop = std::min(end, first + blocks);
      GemvBlock<V>(x, rows, x_stride, q, q_stride, x_scale, outputs[j], (b - first) * kBlock,
                   std::min(outputs[j].w->out, (stop - first) * kBlock));
      b = stop;
    }
  });
}

// REQUIRES: rows > 0, count > 0, strides resolved, every w.in equal and > 0.
void MatMulImpl(GemvVariant variant, const float* x, size_t rows, size_t x_stride,
                const MatMulOutput* outputs, size_t count, const ParallelFor& parallel) {
  if (rows <= kMaxGemvRows) {
    switch (variant) {
      case GemvVariant::kPrefetchFarNta:
        return GemvShared<GemvVariant::kPrefetchFarNta>(x, rows, x_stride, outputs, count,
                                                        parallel);
      case GemvVariant::kPrefetchFarT0:
        return GemvShared<GemvVariant::kPrefetchFarT0>(x, rows, x_stride, outputs, count, parallel);
      case GemvVariant::kPrefetchFarL2:
        return GemvShared<GemvVariant::kPrefetchFarL2>(x, rows, x_stride, outputs, count, parallel);
      case GemvVariant::kNoPrefetch:
        return GemvShared<GemvVariant::kNoPrefetch>(x, rows, x_stride, outputs, count, parallel);
    }
  }
#if HWY_TARGET == HWY_AVX3_DL
  // int8 products on the byte dot-product instructions, if the rows round.
  ByteRows split;
  const bool any_i8 = std::any_of(outputs, outputs + count,
                                  [](const MatMulOutput& o) { return o.w->type == WeightType::kI8; });
  const bool dot = any_i8 && Int8DotAllowed() &&
                   SplitRows(x, rows, x_stride, outputs[0].w->in, parallel, &split);
#endif
  for (size_t j = 0; j < count; ++j) {
    switch (outputs[j].w->type) {
      case WeightType::kF32:
        GemmT<float>(x, rows, x_stride, outputs[j], parallel);
        break;
      case WeightType::kF16:
        GemmT<hwy::float16_t>(x, rows, x_stride, outputs[j], parallel);
        break;
      case WeightType::kBF16:
        GemmT<hwy::bfloat16_t>(x, rows, x_stride, outputs[j], parallel);
        break;
      case WeightType::kI8:
#if HWY_TARGET == HWY_AVX3_DL
        if (dot) {
          const WeightMatrix& w = *outputs[j].w;
          GemmI8Dot(split, rows, w.in, static_cast<const int8_t*>(w.data), w.Stride(), w.out,
                    w.scales, outputs[j].y, outputs[j].y_stride, kMc, parallel);
          break;
        }
#endif
        GemmT<int8_t>(x, rows, x_stride, outputs[j], parallel);
        break;
    }
  }
}

MatMulPath PathFor(WeightType type, size_t rows) {
  if (rows <= kMaxGemvRows) {
    return type == WeightType::kI8 ? MatMulPath{16, "stream-int16"} : MatMulPath{0, "stream-float"};
  }
#if HWY_TARGET == HWY_AVX3_DL
  if (type == WeightType::kI8 && Int8DotAllowed()) return {24, "packed-int8-dot"};
#endif
  return {0, "packed-float"};
}

}  // namespace HWY_NAMESPACE
}  // namespace npu::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace npu::kernels {

HWY_EXPORT(MatMulImpl);
HWY_EXPORT(PathFor);

MatMulPath MatMulPathFor(WeightType type, size_t rows) {
  return HWY_DYNAMIC_DISPATCH(PathFor)(type, rows);
}

size_t WeightTypeSize(WeightType type) {
  switch (type) {
    case WeightType::kF32:
      return 4;
    case WeightType::kF16:
    case WeightType::kBF16:
      return 2;
    case WeightType::kI8:
      return 1;
  }
  return 0;
}

float WeightMatrix::At(size_t r, size_t c) const {
  const size_t i = r * Stride() + c;
  switch (type) {
    case WeightType::kF32:
      return static_cast<const float*>(data)[i];
    case WeightType::kF16:
      return F16ToF32(static_cast<const uint16_t*>(data)[i]);
    case WeightType::kBF16:
      return BF16ToF32(static_cast<const uint16_t*>(data)[i]);
    case WeightType::kI8:
      return static_cast<float>(static_cast<const int8_t*>(data)[i]) * scales[r];
  }
  return 0.0f;
}

void MatMulSlow(const float* x, size_t rows, const WeightMatrix& w, float* y, size_t x_stride,
                size_t y_stride) {
  if (x_stride == 0) x_stride = w.in;
  if (y_stride == 0) y_stride = w.out;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t o = 0; o < w.out; ++o) {
      double sum = 0.0;
      for (size_t i = 0; i < w.in; ++i) {
        sum += static_cast<double>(x[r * x_stride + i]) * w.At(o, i);
      }
      y[r * y_stride + o] = static_cast<float>(sum);
    }
  }
}

namespace {

std::atomic<GemvVariant> g_gemv_variant{kDefaultGemvVariant};

constexpr const char* kGemvVariantNames[kGemvVariantCount] = {"far-nta", "far-t0", "far-l2",
                                                              "none"};

}  // namespace

const char* GemvVariantName(GemvVariant variant) {
  const auto i = static_cast<size_t>(variant);
  return i < kGemvVariantCount ? kGemvVariantNames[i] : "?";
}

bool ParseGemvVariant(std::string_view name, GemvVariant* variant) {
  for (size_t i = 0; i < kGemvVariantCount; ++i) {
    if (name == kGemvVariantNames[i]) {
      *variant = static_cast<GemvVariant>(i);
      return true;
    }
  }
  return false;
}

GemvVariant CurrentGemvVariant() { return g_gemv_variant.load(std::memory_order_relaxed); }

void SetGemvVariant(GemvVariant variant) {
  g_gemv_variant.store(variant, std::memory_order_relaxed);
}

void MatMulShared(const float* x, size_t rows, std::span<const MatMulOutput> outputs,
                  const ParallelFor& parallel, size_t x_stride) {
  MatMulSharedWith(CurrentGemvVariant(), x, rows, outputs, parallel, x_stride);
}

void MatMulSharedWith(GemvVariant variant, const float* x, size_t rows,
                      std::span<const MatMulOutput> outputs, const ParallelFor& parallel,
                      size_t x_stride) {
  if (rows == 0 || outputs.empty()) return;
  const size_t in = outputs[0].w->in;
  if (x_stride == 0) x_stride = in;
  // Few outputs per call (q/k/v at most): resolved copies stay on the stack.
  constexpr size_t kMaxOutputs = 8;
  MatMulOutput resolved[kMaxOutputs];
  size_t count = 0;
  for (const MatMulOutput& o : outputs) {
    assert(o.w->in == in);
    MatMulOutput r = o;
    if (r.y_stride == 0) r.y_stride = r.w->out;
    if (in == 0) {
      for (size_t row = 0; row < rows; ++row) std::fill_n(r.y + row * r.y_stride, r.w->out, 0.0f);
    } else if (r.w->out > 0) {
      resolved[count++] = r;
    }
    if (count == kMaxOutputs) {
      HWY_DYNAMIC_DISPATCH(MatMulImpl)(variant, x, rows, x_stride, resolved, count, parallel);
      count = 0;
    }
  }
  if (count > 0)
    HWY_DYNAMIC_DISPATCH(MatMulImpl)(variant, x, rows, x_stride, resolved, count, parallel);
}

void MatMul(const float* x, size_t rows, const WeightMatrix& w, float* y,
            const ParallelFor& parallel, size_t x_stride, size_t y_stride) {
  const MatMulOutput output{&w, y, y_stride};
  MatMulShared(x, rows, std::span<const MatMulOutput>(&output, 1), parallel, x_stride);
}

}  // namespace npu::kernels
#endif  // HWY_ONCE
