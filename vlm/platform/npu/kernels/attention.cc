#include "platform/npu/kernels/attention.h"

#include <cmath>
#include <vector>

namespace npu::kernels {

namespace {

// Row access for int8 rows: dequantised into a float buffer.
struct Int8Source {
  const Int8Rows& rows;
  const float* Row(size_t c, size_t n, float* buf) const {
    const int8_t* p = rows.data + c * rows.stride_bytes;
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<float>(p[i]) * rows.scale;
    return buf;
  }
};

struct SplitInt8Source {
  const SplitInt8Rows& rows;
  const float* Row(size_t c, size_t n, float* buf) const {
    const int8_t* p = c < rows.split ? rows.head.data + c * rows.head.stride_bytes
                                     : rows.tail.data + (c - rows.split) * rows.tail.stride_bytes;
    const float scale = rows.head.scale;
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<float>(p[i]) * scale;
    return buf;
  }
};

struct FloatSource {
  const FloatRows& rows;
  const float* Row(size_t c, size_t, float*) const { return rows.data + c * rows.stride; }
};

float MaskAt(const AttentionArgs& a, size_t r, size_t c) {
  const size_t stride = a.mask_stride == 0 ? a.cols : a.mask_stride;
  if (a.mask_i16 != nullptr) return static_cast<float>(a.mask_i16[r * stride + c]);
  if (a.mask_f32 != nullptr) return a.mask_f32[r * stride + c];
  return 0.0f;
}

template <class Source>
void AttendRows(const AttentionArgs& a, const Source& k, const Source& v, size_t begin,
                size_t end) {
  const size_t d = a.head_dim;
  const size_t q_stride = a.q_stride == 0 ? a.heads * d : a.q_stride;
  const size_t out_stride = a.out_stride == 0 ? a.heads * d : a.out_stride;
  std::vector<size_t> allowed;
  std::vector<float> bias;
  std::vector<float> scores;
  std::vector<float> buf(d);
  for (size_t r = begin; r < end; ++r) {
    allowed.clear();
    bias.clear();
    for (size_t c = 0; c < a.cols; ++c) {
      const float m = MaskAt(a, r, c);
      if (m > kMaskedOut) {
        allowed.push_back(c);
        bias.push_back(m);
      }
    }
    const size_t n = allowed.size();
    const float* q = a.q + r * q_stride;
    float* out = a.out + r * out_stride;
    for (size_t i = 0; i < a.heads * d; ++i) out[i] = 0.0f;
    if (n == 0) continue;
    scores.assign(a.heads * n, 0.0f);
    for (size_t j = 0; j < n; ++j) {
      const float* kr = k.Row(allowed[j], d, buf.data());
      for (size_t h = 0; h < a.heads; ++h) {
        const float* qh = q + h * d;
        float dot = 0.0f;
        // Vectorised reduction (the order of the sum may differ from a
        // sequential one by rounding).
#pragma omp simd reduction(+ : dot)
        for (size_t i = 0; i < d; ++i) dot += qh[i] * kr[i];
        scores[h * n + j] = dot + bias[j];
      }
    }
    for (size_t h = 0; h < a.heads; ++h) {
      float* s = scores.data() + h * n;
      float max = s[0];
      for (size_t j = 1; j < n; ++j) max = s[j] > max ? s[j] : max;
      float sum = 0.0f;
      for (size_t j = 0; j < n; ++j) {
        s[j] = std::exp(s[j] - max);
        sum += s[j];
      }
      const float inv = 1.0f / sum;
      for (size_t j = 0; j < n; ++j) s[j] *= inv;
    }
    for (size_t j = 0; j < n; ++j) {
      const float* vr = v.Row(allowed[j], d, buf.data());
      for (size_t h = 0; h < a.heads; ++h) {
        const float p = scores[h * n + j];
        float* oh = out + h * d;
        for (size_t i = 0; i < d; ++i) oh[i] += p * vr[i];
      }
    }
  }
}

}  // namespace

void Attention(const AttentionArgs& args, const Int8Rows& k, const Int8Rows& v,
               const ParallelFor& parallel) {
  const Int8Source ks{k};
  const Int8Source vs{v};
  parallel(args.rows, [&](size_t begin, size_t end) { AttendRows(args, ks, vs, begin, end); });
}

void Attention(const AttentionArgs& args, const SplitInt8Rows& k, const SplitInt8Rows& v,
               const ParallelFor& parallel) {
  const SplitInt8Source ks{k};
  const SplitInt8Source vs{v};
  parallel(args.rows, [&](size_t begin, size_t end) { AttendRows(args, ks, vs, begin, end); });
}

void Attention(const AttentionArgs& args, const FloatRows& k, const FloatRows& v,
               const ParallelFor& parallel) {
  const FloatSource ks{k};
  const FloatSource vs{v};
  parallel(args.rows, [&](size_t begin, size_t end) { AttendRows(args, ks, vs, begin, end); });
}

}  // namespace npu::kernels
