// Scaled-dot-product attention of a group of query heads over one key/value
// head (GQA: all `heads` query heads share the same keys and values):
//   scores[c] = q . k[c] + mask[c]      (no 1/sqrt(d): q and k are RMS-normalised)
//   p = softmax(scores) in float32,     out = sum_c p[c] v[c].
// Columns whose mask value is <= kMaskedOut are skipped entirely (they would
// contribute exp(-32768 + ...) == 0 anyway); a query row whose columns are all
// masked gets a zero output. Keys / values come either as int8 rows with one
// scale per tensor (the text KV cache) or as float rows (vision).
// Thread-safe for distinct outputs; work is spread through a ParallelFor.
#ifndef VLM_PLATFORM_NPU_KERNELS_ATTENTION_H_
#define VLM_PLATFORM_NPU_KERNELS_ATTENTION_H_

#include <cstddef>
#include <cstdint>

#include "platform/npu/kernels/parallel.h"

namespace npu::kernels {

// Mask values at or below this forbid a column.
inline constexpr float kMaskedOut = -32768.0f;

// `cols` rows of head_dim int8 values, row c at data + c * stride_bytes;
// value = q * scale.
struct Int8Rows {
  const int8_t* data = nullptr;
  size_t stride_bytes = 0;
  float scale = 1.0f;
};

// Int8 rows split in two places: columns c < split are rows of `head`,
// columns c >= split are rows c - split of `tail`. Both parts share one
// scale (head.scale). This is the text decoder's view of a rolled cache: the
// kept cache rows followed by the run's own new rows, without copying either.
struct SplitInt8Rows {
  Int8Rows head;
  size_t split = 0;
  Int8Rows tail;
};

// `cols` rows of head_dim floats, row c at data + c * stride (in floats).
struct FloatRows {
  const float* data = nullptr;
  size_t stride = 0;
};

// Shapes and the query / output / mask side of one attention call.
// Query row r, head h is q + r * q_stride + h * head_dim (head_dim floats);
// the output has the same layout with out_stride. The mask of query row r is
// mask + r * mask_stride (cols values; 0 allow, -32768 forbid, or any additive
// bias), given as int16 (the graph inputs) or float; both null: all allowed.
struct AttentionArgs {
  size_t rows = 0;      // query rows (tokens)
  size_t heads = 0;     // query heads sharing the key/value head
  size_t head_dim = 0;  // values per head
  size_t cols = 0;      // key / value rows
  const float* q = nullptr;
  size_t q_stride = 0;  // floats between query rows; 0: heads * head_dim
  float* out = nullptr;
  size_t out_stride = 0;  // floats between output rows; 0: heads * head_dim
  const int16_t* mask_i16 = nullptr;
  const float* mask_f32 = nullptr;
  size_t mask_stride = 0;  // mask values between query rows; 0: cols
};

void Attention(const AttentionArgs& args, const Int8Rows& k, const Int8Rows& v,
               const ParallelFor& parallel);
void Attention(const AttentionArgs& args, const SplitInt8Rows& k, const SplitInt8Rows& v,
               const ParallelFor& parallel);
void Attention(const AttentionArgs& args, const FloatRows& k, const FloatRows& v,
               const ParallelFor& parallel);

}  // namespace npu::kernels

#endif  // VLM_PLATFORM_NPU_KERNELS_ATTENTION_H_
