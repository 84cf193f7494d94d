// Attention as two packed GEMMs per tile of key columns with an online
// softmax (flash-attention style), so that it runs at matrix-multiply speed:
//   S[M, tile] = Q[M, d] . K[tile]^T       (M = query rows x heads of a block)
//   P = exp(S + mask - running max), running sums rescaled as the max grows
//   O[M, d]   += P[M, tile] . V[tile]
// Keys and values are widened tile by tile into L1/L2-resident panels that
// all M query vectors share. Only the span of columns that some row of the
// block may see is visited, which for causal and sliding-window masks skips
// nearly all forbidden columns. With a single query block (decode) the span is
// split among work items whose partial results are merged at the end.

#include "platform/npu/kernels/attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/npu/kernels/attention.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// Must come after foreach_target.h.
#include "hwy/contrib/math/math-inl.h"
#include "hwy/highway.h"
#include "platform/npu/kernels/gemm-inl.h"
#include "platform/npu/kernels/scratch.h"

HWY_BEFORE_NAMESPACE();
namespace npu::kernels {
namespace HWY_NAMESPACE {

constexpr size_t kTile = 256;           // key columns per tile
constexpr size_t kQueryVectors = 64;    // target rows x heads per block
constexpr size_t kMaxSplits = 4;        // column splits of a single block
constexpr size_t kDotQueryVectors = 8;  // up to this many: scores by dot products

// The additive mask of one query row, int16 or float or none.
struct MaskRow {
  const int16_t* i16 = nullptr;
  const float* f32 = nullptr;
  float At(size_t c) const {
    if (i16 != nullptr) return static_cast<float>(i16[c]);
    if (f32 != nullptr) return f32[c];
    return 0.0f;
  }
  bool Allowed(size_t c) const { return At(c) > kMaskedOut; }
};

MaskRow MaskOf(const AttentionArgs& a, size_t r) {
  const size_t stride = a.mask_stride == 0 ? a.cols : a.mask_stride;
  MaskRow m;
  if (a.mask_i16 != nullptr) {
    m.i16 = a.mask_i16 + r * stride;
  } else if (a.mask_f32 != nullptr) {
    m.f32 = a.mask_f32 + r * stride;
  }
  return m;
}

// Union [lo, hi) of the columns rows [r0, r1) may see; lo == hi if none.
void AllowedSpan(const AttentionArgs& a, size_t r0, size_t r1, size_t* lo, size_t* hi) {
  if (a.mask_i16 == nullptr && a.mask_f32 == nullptr) {
    *lo = 0;
    *hi = a.cols;
    return;
  }
  size_t l = a.cols, h = 0;
  for (size_t r = r0; r < r1; ++r) {
    const MaskRow m = MaskOf(a, r);
    size_t c = 0;
    while (c < l && !m.Allowed(c)) ++c;
    l = std::min(l, c);
    size_t e = a.cols;
    while (e > h && !m.Allowed(e - 1)) --e;
    h = std::max(h, e);
  }
  *lo = l;
  *hi = std::max(l, h);
}

// Key / value rows of one head as the GEMM packers see them.
template <typename T>
struct Rows {
  const T* data;
  size_t stride;  // elements
  float scale;
};

// Running softmax state and output accumulator of one block's M query vectors.
struct Partial {
  float* max;  // [M]
  float* sum;  // [M]
  float* o;    // [M, d]
};

// Softmax step over one tile: turns s[m][0..tc) into probabilities relative
// to the updated running max and rescales the running sum and output.
void SoftmaxTile(const AttentionArgs& a, size_t r0, size_t m_count, size_t t0, size_t tc, float* s,
                 size_t lds, const Partial& st) {
  const DF df;
  const size_t n = hn::Lanes(df);
  const size_t d = a.head_dim;
  const VF neg_inf = hn::Set(df, -std::numeric_limits<float>::infinity());
  const VF masked_out = hn::Set(df, kMaskedOut);
  HWY_ALIGN float maskbuf[kTile];
  for (size_t m = 0; m < m_count; ++m) {
    const size_t r = r0 + m / a.heads;
    if (m % a.heads == 0) {
      const MaskRow mask = MaskOf(a, r);
      for (size_t j = 0; j < tc; ++j) maskbuf[j] = mask.At(t0 + j);
    }
    float* row = s + m * lds;
    // Scores with the mask added; forbidden columns become -inf.
    VF vmax = neg_inf;
    size_t j = 0;
    for (; j + n <= tc; j += n) {
      const VF mk = hn::Load(df, maskbuf + j);
      const VF v =
          hn::IfThenElse(hn::Gt(mk, masked_out), hn::Add(hn::LoadU(df, row + j), mk), neg_inf);
      hn::StoreU(v, df, row + j);
      vmax = hn::Max(vmax, v);
    }
    float tile_max = hn::GetLane(hn::MaxOfLanes(df, vmax));
    for (; j < tc; ++j) {
      row[j] =
          maskbuf[j] > kMaskedOut ? row[j] + maskbuf[j] : -std::numeric_limits<float>::infinity();
      tile_max = std::max(tile_max, row[j]);
    }
    const float old_max = st.max[m];
    const float new_max = std::max(old_max, tile_max);
    if (new_max == -std::numeric_limits<float>::infinity()) {
      std::fill_n(row, tc, 0.0f);  // nothing visible yet
      continue;
    }
    // exp of -inf is 0 (Highway's Exp flushes inputs below -104 to zero).
    const VF vnew = hn::Set(df, new_max);
    VF vsum = hn::Zero(df);
    for (j = 0; j + n <= tc; j += n) {
      const VF p = hn::Exp(df, hn::Sub(hn::LoadU(df, row + j), vnew));
      hn::StoreU(p, df, row + j);
      vsum = hn::Add(vsum, p);
    }
    float sum = hn::GetLane(hn::SumOfLanes(df, vsum));
    for (; j < tc; ++j) {
      row[j] =
          row[j] == -std::numeric_limits<float>::infinity() ? 0.0f : std::exp(row[j] - new_max);
      sum += row[j];
    }
    if (old_max != new_max && st.sum[m] != 0.0f) {
      const float alpha = std::exp(old_max - new_max);
      st.sum[m] *= alpha;
      float* o = st.o + m * d;
      for (size_t i = 0; i < d; ++i) o[i] *= alpha;
    }
    st.sum[m] += sum;
    st.max[m] = new_max;
  }
}

// Few query vectors (decode): scores as dot products straight from the key
// rows, each widened once for all M query vectors, which avoids transposing
// keys into a panel. s[m * lds + j] = scale * q_m . k[t0 + j].
template <size_t M, typename T>
void ScoresDot(const float* qbuf, size_t d, const Rows<T>& k, size_t t0, size_t tc, float* s,
               size_t lds) {
  const DF df;
  const size_t n = hn::Lanes(df);
  for (size_t j = 0; j < tc; ++j) {
    const T* kr = k.data + (t0 + j) * k.stride;
    VF acc[M];
    for (size_t m = 0; m < M; ++m) acc[m] = hn::Zero(df);
    size_t i = 0;
    for (; i + n <= d; i += n) {
      const VF kv = LoadW(df, kr + i);
      for (size_t m = 0; m < M; ++m) {
        acc[m] = hn::MulAdd(hn::LoadU(df, qbuf + m * d + i), kv, acc[m]);
      }
    }
    for (size_t m = 0; m < M; ++m) {
      float sum = hn::GetLane(hn::SumOfLanes(df, acc[m]));
      for (size_t t = i; t < d; ++t) sum += qbuf[m * d + t] * WidenOne(kr + t);
      s[m * lds + j] = sum * k.scale;
    }
  }
}

template <typename T>
void ScoresDotAny(size_t m_count, const float* qbuf, size_t d, const Rows<T>& k, size_t t0,
                  size_t tc, float* s, size_t lds) {
  for (size_t m0 = 0; m0 < m_count; m0 += 8) {
    const float* q = qbuf + m0 * d;
    float* out = s + m0 * lds;
    switch (std::min<size_t>(8, m_count - m0)) {
      case 8:
        ScoresDot<8>(q, d, k, t0, tc, out, lds);
        break;
      case 7:
        ScoresDot<7>(q, d, k, t0, tc, out, lds);
        break;
      case 6:
        ScoresDot<6>(q, d, k, t0, tc, out, lds);
        break;
      case 5:
        ScoresDot<5>(q, d, k, t0, tc, out, lds);
        break;
      case 4:
        ScoresDot<4>(q, d, k, t0, tc, out, lds);
        break;
      case 3:
        ScoresDot<3>(q, d, k, t0, tc, out, lds);
        break;
      case 2:
        ScoresDot<2>(q, d, k, t0, tc, out, lds);
        break;
      default:
        ScoresDot<1>(q, d, k, t0, tc, out, lds);
        break;
    }
  }
}

// Runs query rows [r0, r1) over key columns [c0, c1), leaving the result in st.
template <typename T>
void AttendBlock(const AttentionArgs& a, const Rows<T>& k, const Rows<T>& v, size_t r0, size_t r1,
                 size_t c0, size_t c1, const Partial& st, float* qbuf, float* sbuf, float* panel,
                 const float* kscale, const float* ones) {
  const size_t d = a.head_dim;
  const size_t nr = PanelWidth();
  const size_t m_count = (r1 - r0) * a.heads;
  const size_t q_stride = a.q_stride == 0 ? a.heads * d : a.q_stride;
  for (size_t r = r0; r < r1; ++r) {
    for (size_t h = 0; h < a.heads; ++h) {
      std::memcpy(qbuf + ((r - r0) * a.heads + h) * d, a.q + r * q_stride + h * d,
                  d * sizeof(float));
    }
  }
  std::fill_n(st.max, m_count, -std::numeric_limits<float>::infinity());
  std::fill_n(st.sum, m_count, 0.0f);
  std::fill_n(st.o, m_count * d, 0.0f);
  for (size_t t0 = c0; t0 < c1; t0 += kTile) {
    const size_t tc = std::min(kTile, c1 - t0);
    if (m_count <= kDotQueryVectors) {
      ScoresDotAny(m_count, qbuf, d, k, t0, tc, sbuf, kTile);
    } else {
      for (size_t p0 = 0; p0 < tc; p0 += nr) {
        const size_t valid = std::min(nr, tc - p0);
        PackRowsTransposed(k.data, k.stride, t0 + p0, valid, 0, d, panel);
        PanelGemm(m_count, qbuf, d, panel, d, kscale, sbuf + p0, kTile, valid, false);
      }
    }
    SoftmaxTile(a, r0, m_count, t0, tc, sbuf, kTile, st);
    for (size_t j0 = 0; j0 < d; j0 += nr) {
      const size_t valid = std::min(nr, d - j0);
      PackRows(v.data, v.stride, t0, tc, j0, valid, panel);
      PanelGemm(m_count, sbuf, kTile, panel, tc, ones, st.o + j0, d, valid, true);
    }
  }
}

template <typename T>
void AttendT(const AttentionArgs& a, const Rows<T>& k, const Rows<T>& v,
             const ParallelFor& parallel) {
  const size_t d = a.head_dim;
  const size_t nr = PanelWidth();
  const size_t block_rows = std::max<size_t>(1, kQueryVectors / std::max<size_t>(1, a.heads));
  const size_t blocks = (a.rows + block_rows - 1) / block_rows;
  const size_t out_stride = a.out_stride == 0 ? a.heads * d : a.out_stride;
  const size_t m_max = std::min(block_rows, a.rows) * a.heads;

  // Column splits only when there is a single block to spread.
  size_t span_lo = 0, span_hi = 0, splits = 1;
  if (blocks == 1) {
    AllowedSpan(a, 0, a.rows, &span_lo, &span_hi);
    splits = std::clamp<size_t>((span_hi - span_lo + kTile - 1) / kTile, 1, kMaxSplits);
  }
  float* partials = nullptr;
  if (splits > 1) partials = ThreadScratch(ScratchSlot::kPartials, splits * m_max * (d + 2));

  parallel(blocks * splits, [&](size_t begin, size_t end) {
    float* qbuf = ThreadScratch(ScratchSlot::kQuery, m_max * d);
    float* sbuf = ThreadScratch(ScratchSlot::kScores, m_max * kTile);
    float* panel = ThreadScratch(ScratchSlot::kPanel, std::max(d, kTile) * nr + 2 * nr);
    float* kscale = panel + std::max(d, kTile) * nr;
    float* ones = kscale + nr;
    float* own = ThreadScratch(ScratchSlot::kState, m_max * (d + 2));
    std::fill_n(kscale, nr, k.scale);
    std::fill_n(ones, nr, 1.0f);
    for (size_t item = begin; item < end; ++item) {
      const size_t b = item / splits, split = item % splits;
      const size_t r0 = b * block_rows, r1 = std::min(a.rows, r0 + block_rows);
      const size_t m_count = (r1 - r0) * a.heads;
      size_t lo, hi;
      if (splits > 1) {
        const size_t span = span_hi - span_lo;
        lo = span_lo + span * split / splits;
        hi = span_lo + span * (split + 1) / splits;
      } else {
        AllowedSpan(a, r0, r1, &lo, &hi);
      }
      float* base = splits > 1 ? partials + split * m_max * (d + 2) : own;
      const Partial st{base, base + m_max, base + 2 * m_max};
      AttendBlock(a, k, v, r0, r1, lo, hi, st, qbuf, sbuf, panel, kscale, ones);
      if (splits > 1) continue;
      for (size_t m = 0; m < m_count; ++m) {
        const size_t r = r0 + m / a.heads, h = m % a.heads;
        float* out = a.out + r * out_stride + h * d;
        const float f = st.sum[m] > 0.0f ? v.scale / st.sum[m] : 0.0f;
        for (size_t i = 0; i < d; ++i) out[i] = st.o[m * d + i] * f;
      }
    }
  });
  if (splits == 1) return;
  // Merge the splits: weights exp(max_s - max) of each split's sums and outputs.
  const size_t m_count = a.rows * a.heads;
  for (size_t m = 0; m < m_count; ++m) {
    float max = -std::numeric_limits<float>::infinity();
    for (size_t s = 0; s < splits; ++s) max = std::max(max, partials[s * m_max * (d + 2) + m]);
    const size_t r = m / a.heads, h = m % a.heads;
    float* out = a.out + r * out_stride + h * d;
    std::fill_n(out, d, 0.0f);
    if (max == -std::numeric_limits<float>::infinity()) continue;
    float sum = 0.0f;
    for (size_t s = 0; s < splits; ++s) {
      const float* base = partials + s * m_max * (d + 2);
      if (base[m] == -std::numeric_limits<float>::infinity()) continue;
      const float w = std::exp(base[m] - max);
      sum += base[m_max + m] * w;
      const float* o = base + 2 * m_max + m * d;
      for (size_t i = 0; i < d; ++i) out[i] += o[i] * w;
    }
    const float f = sum > 0.0f ? v.scale / sum : 0.0f;
    for (size_t i = 0; i < d; ++i) out[i] *= f;
  }
}

void AttendInt8(const AttentionArgs& a, const Int8Rows& k, const Int8Rows& v,
                const ParallelFor& parallel) {
  AttendT(a, Rows<int8_t>{k.data, k.stride_bytes, k.scale},
          Rows<int8_t>{v.data, v.stride_bytes, v.scale}, parallel);
}

void VisibleColumns(const AttentionArgs& a, size_t* lo, size_t* hi) {
  AllowedSpan(a, 0, a.rows, lo, hi);
}

void AttendFloat(const AttentionArgs& a, const FloatRows& k, const FloatRows& v,
                 const ParallelFor& parallel) {
  AttendT(a, Rows<float>{k.data, k.stride, 1.0f}, Rows<float>{v.data, v.stride, 1.0f}, parallel);
}

}  // namespace HWY_NAMESPACE
}  // namespace npu::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace npu::kernels {

HWY_EXPORT(AttendInt8);
HWY_EXPORT(AttendFloat);
HWY_EXPORT(VisibleColumns);

void Attention(const AttentionArgs& args, const Int8Rows& k, const Int8Rows& v,
               const ParallelFor& parallel) {
  if (args.rows == 0 || args.heads == 0 || args.head_dim == 0) return;
  HWY_DYNAMIC_DISPATCH(AttendInt8)(args, k, v, parallel);
}

void Attention(const AttentionArgs& args, const FloatRows& k, const FloatRows& v,
               const ParallelFor& parallel) {
  if (args.rows == 0 || args.heads == 0 || args.head_dim == 0) return;
  HWY_DYNAMIC_DISPATCH(AttendFloat)(args, k, v, parallel);
}

namespace {

// Joins columns [lo, hi) of the two parts of split rows into a dense
// [cols, head_dim] array in `storage` (other columns left unset), so that the
// tiled kernel can walk a single strided array.
Int8Rows JoinRows(const SplitInt8Rows& rows, size_t cols, size_t lo, size_t hi, size_t head_dim,
                  std::vector<int8_t>& storage) {
  storage.resize(cols * head_dim);
  for (size_t c = lo; c < hi; ++c) {
    const int8_t* src = c < rows.split ? rows.head.data + c * rows.head.stride_bytes
                                       : rows.tail.data + (c - rows.split) * rows.tail.stride_bytes;
    std::memcpy(storage.data() + c * head_dim, src, head_dim);
  }
  return Int8Rows{storage.data(), head_dim, rows.head.scale};
}

}  // namespace

void Attention(const AttentionArgs& args, const SplitInt8Rows& k, const SplitInt8Rows& v,
               const ParallelFor& parallel) {
  if (args.rows == 0 || args.heads == 0 || args.head_dim == 0) return;
  if (k.split >= args.cols && v.split >= args.cols) {
    Attention(args, k.head, v.head, parallel);
    return;
  }
  // The kernel reads only the columns some query row may see, so only those
  // are copied: at most a few MiB per call (4096 rows of a 512-byte head),
  // small beside the weight traffic of the layer that calls it, and usually
  // far less (a decode step early in the window sees a few hundred columns).
  size_t lo = 0, hi = 0;
  HWY_DYNAMIC_DISPATCH(VisibleColumns)(args, &lo, &hi);
  thread_local std::vector<int8_t> keys, values;
  const Int8Rows joined_k = JoinRows(k, args.cols, lo, hi, args.head_dim, keys);
  const Int8Rows joined_v = JoinRows(v, args.cols, lo, hi, args.head_dim, values);
  Attention(args, joined_k, joined_v, parallel);
}

}  // namespace npu::kernels
#endif  // HWY_ONCE
