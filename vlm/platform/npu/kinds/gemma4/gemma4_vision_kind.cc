/*
 * Computes image features from a grid of flattened patches with a transformer encoder. The factory
 * checks the configuration, tensors and weights before it builds the kernel, whose constructor
 * sizes the scratch buffers and fills the rotary tables. A run widens the patches to float32,
 * embeds them into h_, lets each layer add its attention and MLP results to h_, then pools the
 * grid into tokens, projects them and writes them out. The steps hand data on through member
 * buffers, so their order is fixed and a kernel can serve only one run at a time.
 */
#include "platform/npu/kinds/gemma4/gemma4_vision_kind.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/npu/gemma4_graph_layout.h"
#include "platform/npu/kernels/convert.h"
#include "platform/npu/kernels/dense_attention.h"
#include "platform/npu/kernels/elementwise.h"
#include "platform/npu/kernels/matmul.h"
#include "platform/npu/kernels/rope.h"
#include "platform/npu/kinds/gemma4/gemma4_vision_weights.h"
#include "platform/npu/kinds/graph_kind.h"

namespace standin {
namespace {

namespace k = npu::kernels;

// Byte offset of row r (all dimensions but the last) of a strided tensor.
int64_t RowOffset(const TensorDesc& d, int64_t r) {
  // Peels indices off from the second-last dimension outwards. For dims [2, 3, 4], row 4 gives 4 %
  // 3 = 1 in the middle dimension and 4 / 3 = 1 in the first, so the offset is strides[1] +
  // strides[0]. A one-dimensional tensor has the single row 0 at offset 0.
  int64_t offset = 0;
  for (size_t i = d.dims.size() - 1; i-- > 0;) {
    offset += (r % d.dims[i]) * d.strides[i];
    r /= d.dims[i];
  }
  return offset;
}

// Rows of a task's work per parallel chunk for row-wise steps.
constexpr size_t kRowGrain = 16;

class Gemma4VisionKernel : public GraphKernel {
 public:
  Gemma4VisionKernel(const Gemma4VisionConfig& config, Gemma4VisionWeights weights,
                     std::shared_ptr<const WeightStore> store)
      : c_(config), w_(std::move(weights)), store_(std::move(store)) {
    const size_t n = c_.patches();
    const size_t d = c_.hidden_size;
    const size_t a = c_.attn_width();
    const size_t inter = c_.intermediate_size;
    h_.resize(n * d);
    normed_.resize(n * d);
    q_.resize(n * a);
    k_.resize(n * a);
    v_.resize(n * a);
    attn_.resize(n * a);
    // Holds the raw patches first and later the output of each layer's attention and MLP blocks,
    // hence the maximum over the widths.
    tmp_.resize(n * std::max({d, a, c_.patch_dim()}));
    gate_.resize(n * inter);
    up_.resize(n * inter);
    // Has to fit the input of whichever linear clips: hidden for q, k, v, gate and up, the
    // attention width for o, the intermediate width for down.
    clip_.resize(n * std::max({d, a, inter}));
    pooled_.resize(c_.tokens() * d);
    features_.resize(c_.tokens() * static_cast<size_t>(c_.text_hidden_size));
    // cos / sin of every grid column and row for the two rotary halves.
    const size_t pairs = c_.head_dim / 4;
    // Each head is split into two halves of head_dim / 2 values, and a half consists of head_dim /
    // 4 rotated pairs. With head_dim 64 that is two halves of 32 values, 16 pairs each.
    const std::vector<float> inv_freq =
        k::RopeInvFreq(c_.rope_theta, static_cast<size_t>(c_.head_dim / 2), pairs, pairs);
    // One table serves both axes, so it must reach the longer side of the grid.
    const int max_pos = std::max(c_.grid_w(), c_.grid_h());
    rope_cos_.resize(static_cast<size_t>(max_pos) * pairs);
    rope_sin_.resize(rope_cos_.size());
    for (int p = 0; p < max_pos; ++p) {
      k::RopeCosSin(inv_freq.data(), pairs, static_cast<float>(p), &rope_cos_[p * pairs],
                    &rope_sin_[p * pairs]);
    }
  }

  Status Run(const RunContext& ctx) override {
    const k::ParallelFor parallel = AsKernelParallelFor(ctx.pool);
    // Comes first because it fills tmp_, which Embed consumes and the layers then overwrite. If it
    // fails, the output tensor has not been touched.
    STANDIN_RETURN_IF_ERROR(ReadPatches(ctx.inputs[0]));
    Embed(parallel);
    for (const Gemma4VisionLayer& layer : w_.layers) EncoderLayer(layer, parallel);
    PoolAndProject(parallel);
    WriteFeatures(ctx.outputs[0]);
    return Status::Ok();
  }

 private:
  // Row-wise work over `rows` rows in parallel chunks.
  template <typename Fn>
  void ForRows(const k::ParallelFor& parallel, size_t rows, Fn fn) {
    // Rounds up so that a partial chunk is still run: 20 rows make 2 chunks, and the min below
    // ends the second at row 20 instead of 32. `fn` may get several chunks as one range and must
    // touch only its own rows, since ranges can run at the same time.
    const size_t chunks = (rows + kRowGrain - 1) / kRowGrain;
    parallel(chunks, [&](size_t b, size_t e) { fn(b * kRowGrain, std::min(rows, e * kRowGrain)); });
  }

  // Input 0 -> tmp_ as float32 [patches, patch_dim], refusing NaN and
  // infinities (the host never sends them; computing on them would hand
  // meaningless features to the text model).
  Status ReadPatches(const ConstTensorBuffer& in) {
    const TensorDesc& desc = *in.desc;
    const int64_t cols = desc.dims.back();
    const int64_t rows = desc.ElementCount() / cols;
    const auto* base = static_cast<const unsigned char*>(in.data);
    for (int64_t r = 0; r < rows; ++r) {
      uint16_t row[1024];
      // Rows are packed by the tensor's own last dimension. CheckTensors has matched the total
      // element count, so tmp_ ends up as dense [patches, patch_dim] however the tensor splits its
      // dimensions.
      float* dst = tmp_.data() + r * cols;
      for (int64_t c0 = 0; c0 < cols; c0 += 1024) {
        const int64_t count = std::min<int64_t>(1024, cols - c0);
        // Copied through a small aligned buffer, so the tensor's rows need no particular
        // alignment. The values within a row must be contiguous, as only the outer strides are
        // applied.
        std::memcpy(row, base + RowOffset(desc, r) + c0 * 2, static_cast<size_t>(count) * 2);
        k::F16ToF32(row, dst + c0, static_cast<size_t>(count));
      }
    }
    const size_t total = c_.patches() * c_.patch_dim();
    for (size_t i = 0; i < total; ++i) {
      if (!std::isfinite(tmp_[i])) {
        // The flat index is turned back into a patch number: with patch_dim 768, value 1540
        // belongs to patch 2.
        return Status(ErrorCode::kRunFailed,
                      "input 0: non-finite value in patch " + std::to_string(i / c_.patch_dim()));
      }
    }
    return Status::Ok();
  }

  // h = (2 (p - 0.5)) . input_proj^T + position rows.
  void Embed(const k::ParallelFor& parallel) {
    const size_t n = c_.patches();
    const size_t pd = c_.patch_dim();
    const size_t d = c_.hidden_size;
    float* p = tmp_.data();
    ForRows(parallel, n, [&](size_t b, size_t e) {
      // Maps [0, 1] to [-1, 1], so 0.25 becomes -0.5. It works in place, as nothing reads the raw
      // patches afterwards.
      for (size_t i = b * pd; i < e * pd; ++i) p[i] = 2.0f * (p[i] - 0.5f);
    });
    k::MatMul(p, n, w_.input_proj, h_.data(), parallel);
    // Patch i gets row i of the position table, which therefore needs n * d values in grid order.
    k::AddTo(w_.position.data(), h_.data(), n * d);
  }

  // out[rows, lin.w.out] = clipped linear of in[rows, lin.w.in].
  void Linear(const ClippedLinear& lin, const float* in, float* out,
              const k::ParallelFor& parallel) {
    const size_t n = c_.patches();
    const size_t width = lin.w.in;
    // Clamps a copy rather than the input itself: q, k and v all read the same normed_, and each
    // may have its own limits.
    if (lin.ClipsInput()) {
      float* clipped = clip_.data();
      ForRows(parallel, n, [&](size_t b, size_t e) {
        std::memcpy(clipped + b * width, in + b * width, (e - b) * width * sizeof(float));
        k::Clamp(clipped + b * width, (e - b) * width, lin.in_min, lin.in_max);
      });
      in = clipped;
    }
    k::MatMul(in, n, lin.w, out, parallel);
    if (lin.ClipsOutput()) {
      const size_t ow = lin.w.out;
      ForRows(parallel, n, [&](size_t b, size_t e) {
        k::Clamp(out + b * ow, (e - b) * ow, lin.out_min, lin.out_max);
      });
    }
  }

  // Normalizes each row separately and leaves `in` unchanged when `out` is another buffer. The
  // layers rely on this to keep the residual stream in h_ while they work on normed_.
  void Norm(const float* in, float* out, size_t width, const float* scale,
            const k::ParallelFor& parallel, size_t rows) {
    ForRows(parallel, rows, [&](size_t b, size_t e) {
      k::RmsNorm(in + b * width, out + b * width, e - b, width, scale, c_.rms_norm_eps);
    });
  }

  // Both blocks follow one pattern: normalize h_ into normed_, transform, normalize the result in
  // tmp_, then add it to h_. The MLP block must come second because it reads the h_ that attention
  // has updated.
  void EncoderLayer(const Gemma4VisionLayer& l, const k::ParallelFor& parallel) {
    const size_t n = c_.patches();
    const size_t d = c_.hidden_size;
    const size_t a = c_.attn_width();
    const size_t hd = c_.head_dim;
    const size_t heads = c_.num_attention_heads;
    // Attention block.
    Norm(h_.data(), normed_.data(), d, l.input_norm.data(), parallel, n);
    Linear(l.q, normed_.data(), q_.data(), parallel);
    Linear(l.k, normed_.data(), k_.data(), parallel);
    Linear(l.v, normed_.data(), v_.data(), parallel);
    const size_t pairs = hd / 4;
    const int gw = c_.grid_w();
    ForRows(parallel, n, [&](size_t b, size_t e) {
      // The row count is multiplied by the heads and the width is hd, so each head of each patch
      // is normalized on its own, not the whole attention row.
      k::RmsNorm(q_.data() + b * a, q_.data() + b * a, (e - b) * heads, hd, l.q_norm.data(),
                 c_.rms_norm_eps);
      k::RmsNorm(k_.data() + b * a, k_.data() + b * a, (e - b) * heads, hd, l.k_norm.data(),
                 c_.rms_norm_eps);
      // Values get the same normalization without a learned scale, and the rotation below leaves
      // them out.
      k::RmsNorm(v_.data() + b * a, v_.data() + b * a, (e - b) * heads, hd, nullptr,
                 c_.rms_norm_eps);
      for (size_t t = b; t < e; ++t) {
        // Patches lie row by row in the grid: with gw = 60, patch 125 is at column 5 of row 2.
        const size_t x = t % gw, y = t / gw;
        for (float* m : {q_.data(), k_.data()}) {
          float* row = m + t * a;
          // The first half of each head is rotated by the column, and the second half, reached by
          // starting hd / 2 further on, by the row. Attention scores thus depend on both grid
          // axes.
          k::RopeApply(row, heads, hd, pairs, &rope_cos_[x * pairs], &rope_sin_[x * pairs]);
          k::RopeApply(row + hd / 2, heads, hd, pairs, &rope_cos_[y * pairs],
                       &rope_sin_[y * pairs]);
        }
      }
    });
    k::DenseAttentionArgs args;
    args.tokens = n;
    args.heads = heads;
    args.head_dim = hd;
    args.q = q_.data();
    args.k = k_.data();
    args.v = v_.data();
    args.out = attn_.data();
    // Strides count floats: the rows of consecutive patches lie `a` values apart in all four
    // buffers. Queries and keys must be normalized and rotated by now.
    args.q_stride = args.k_stride = args.v_stride = args.out_stride = a;
    k::DenseAttention(args, parallel);
    Linear(l.o, attn_.data(), tmp_.data(), parallel);
    ForRows(parallel, n, [&](size_t b, size_t e) {
      k::RmsNorm(tmp_.data() + b * d, tmp_.data() + b * d, e - b, d, l.post_attention_norm.data(),
                 c_.rms_norm_eps);
      // The sum goes into h_, its second argument; tmp_ is free again after this.
      k::AddTo(tmp_.data() + b * d, h_.data() + b * d, (e - b) * d);
    });
    // MLP block.
    Norm(h_.data(), normed_.data(), d, l.pre_feedforward_norm.data(), parallel, n);
    Linear(l.gate, normed_.data(), gate_.data(), parallel);
    Linear(l.up, normed_.data(), up_.data(), parallel);
    const size_t inter = c_.intermediate_size;
    ForRows(parallel, n, [&](size_t b, size_t e) {
      // The result replaces the gate values, so gate_ is what the down projection reads.
      k::GatedGelu(gate_.data() + b * inter, up_.data() + b * inter, gate_.data() + b * inter,
                   (e - b) * inter);
    });
    Linear(l.down, gate_.data(), tmp_.data(), parallel);
    ForRows(parallel, n, [&](size_t b, size_t e) {
      k::RmsNorm(tmp_.data() + b * d, tmp_.data() + b * d, e - b, d, l.post_feedforward_norm.data(),
                 c_.rms_norm_eps);
      k::AddTo(tmp_.data() + b * d, h_.data() + b * d, (e - b) * d);
    });
  }

  // k x k mean pooling over the grid, the sqrt(hidden) scale, the projector's
  // scale-free RMS norm and its linear.
  void PoolAndProject(const k::ParallelFor& parallel) {
    const size_t d = c_.hidden_size;
    const int kk = c_.pooling_kernel_size;
    const int gw = c_.grid_w(), pw = c_.pooled_w();
    const float scale = static_cast<float>(std::sqrt(static_cast<double>(d)));
    const float inv_area = 1.0f / static_cast<float>(kk * kk);
    // Parallel over output tokens. Each one only reads h_ and writes its own row of pooled_, and
    // `sum` is local to the call, so ranges do not interfere.
    ForRows(parallel, c_.tokens(), [&](size_t b, size_t e) {
      std::vector<double> sum(d);
      for (size_t t = b; t < e; ++t) {
        // With kk = 3, gw = 6 and pw = 2, token 3 has ty = 1 and tx = 1. It averages rows 3 to 5
        // and columns 3 to 5, starting at patch 3 * 6 + 3 = 21.
        const int ty = static_cast<int>(t) / pw, tx = static_cast<int>(t) % pw;
        std::fill(sum.begin(), sum.end(), 0.0);
        for (int y = ty * kk; y < ty * kk + kk; ++y) {
          for (int x = tx * kk; x < tx * kk + kk; ++x) {
            const float* row = h_.data() + (static_cast<size_t>(y) * gw + x) * d;
            for (size_t i = 0; i < d; ++i) sum[i] += row[i];
          }
        }
        float* out = pooled_.data() + t * d;
        // For 3 x 3 pooling and d = 1024, a sum of 18 becomes a mean of 2 and, times sqrt(1024) =
        // 32, the value 64.
        for (size_t i = 0; i < d; ++i) out[i] = static_cast<float>(sum[i]) * inv_area * scale;
        k::RmsNorm(out, out, 1, d, nullptr, c_.rms_norm_eps);
      }
    });
    // Runs after all tokens are pooled, since it takes the whole of pooled_ as its input.
    k::MatMul(pooled_.data(), c_.tokens(), w_.projection, features_.data(), parallel);
  }

  // Mirrors ReadPatches: features_ is dense, and RowOffset places each row in the strided output.
  // Bytes between the rows are left as they were.
  void WriteFeatures(const TensorBuffer& out) {
    const TensorDesc& desc = *out.desc;
    const int64_t cols = desc.dims.back();
    const int64_t rows = desc.ElementCount() / cols;
    auto* base = static_cast<unsigned char*>(out.data);
    for (int64_t r = 0; r < rows; ++r) {
      const float* src = features_.data() + r * cols;
      unsigned char* dst = base + RowOffset(desc, r);
      // CheckTensors admits only float32 and float16 outputs, so the other branch can assume
      // float16.
      if (desc.type == NQ_DNN_TYPE_FLOAT32) {
        std::memcpy(dst, src, static_cast<size_t>(cols) * sizeof(float));
      } else {
        // Converts in pieces that fit the stack buffer: 2560 columns are handled as 1024, 1024 and
        // 512.
        for (int64_t c0 = 0; c0 < cols; c0 += 1024) {
          uint16_t half[1024];
          const int64_t count = std::min<int64_t>(1024, cols - c0);
          k::F32ToF16(src + c0, half, static_cast<size_t>(count));
          std::memcpy(dst + c0 * 2, half, static_cast<size_t>(count) * 2);
        }
      }
    }
  }

  const Gemma4VisionConfig c_;
  const Gemma4VisionWeights w_;
  std::shared_ptr<const WeightStore> store_;  // keeps the weights mapped
  std::vector<float> rope_cos_, rope_sin_;    // [max(grid_w, grid_h), head_dim / 4]
  // Scratch of one run (runs never overlap).
  std::vector<float> h_;                 // [patches, hidden] the residual stream
  std::vector<float> normed_;            // [patches, hidden]
  std::vector<float> q_, k_, v_, attn_;  // [patches, heads * head_dim]
  std::vector<float> tmp_;               // [patches, max(hidden, attn, patch_dim)]
  std::vector<float> gate_, up_;         // [patches, intermediate]
  std::vector<float> clip_;              // [patches, max(hidden, attn, intermediate)]
  std::vector<float> pooled_;            // [tokens, hidden]
  std::vector<float> features_;          // [tokens, text_hidden]
};

// The graph's tensors against the vision layout of this encoder's sizes.
// Only the element counts are checked, not how they are split into
// dimensions: the kind reads the patches and writes the features as flat
// rows of their last dimension.
Status CheckTensors(const GraphSpec& spec, const Gemma4VisionConfig& c) {
  if (spec.inputs.size() != 1) return RejectGraph("expects exactly 1 input (the patches)");
  if (spec.outputs.size() != 1) return RejectGraph("expects exactly 1 output (the features)");
  const TensorDesc& in = spec.inputs[0];
  const TensorDesc& out = spec.outputs[0];
  gemma4::VisionGraphShape shape;
  shape.patches = static_cast<int64_t>(c.patches());
  shape.patch_values = static_cast<int64_t>(c.patch_dim());
  shape.tokens = static_cast<int64_t>(c.tokens());
  shape.hidden = c.text_hidden_size;
  // The layout is requested with the graph's own output type, so it cannot tell whether that type
  // is acceptable; the explicit test further down decides this.
  shape.output_type = out.type;
  const gemma4::GraphLayout layout = gemma4::VisionGraphLayout(shape);
  const gemma4::TensorLayout& patches = layout.inputs[0];
  const gemma4::TensorLayout& features = layout.outputs[0];
  if (in.type != patches.type) return RejectGraph("input 0: expected float16 patches");
  // WriteFeatures and ReadPatches index their dense buffers by the tensor's size, so a different
  // count would run past the buffers or leave part of them unfilled.
  if (in.ElementCount() != patches.ElementCount()) {
    return RejectGraph("input 0: expected " + std::to_string(patches.dims[0]) + " patches of " +
                       std::to_string(patches.dims[1]) + " values");
  }
  if (out.type != NQ_DNN_TYPE_FLOAT32 && out.type != NQ_DNN_TYPE_FLOAT16) {
    return RejectGraph("output 0: expected float32 or float16 features");
  }
  // For 256 tokens of 2048 features, [256, 2048] and [1, 256, 2048] both pass with 524288
  // elements.
  if (out.ElementCount() != features.ElementCount()) {
    return RejectGraph("output 0: expected " + std::to_string(features.dims[0]) + " rows of " +
                       std::to_string(features.dims[1]) + " features");
  }
  return Status::Ok();
}

}  // namespace

// `kernel` is assigned only after every check has passed, so a refused graph leaves it as it was.
Status CreateGemma4VisionKernel(const GraphLoadContext& load,
                                std::unique_ptr<GraphKernel>* kernel) {
  Gemma4VisionConfig config;
  STANDIN_RETURN_IF_ERROR(Gemma4VisionConfig::Parse(load.spec.config, &config));
  // Needs the parsed sizes, and comes before the weights so that a graph with wrong tensors is
  // refused without loading them.
  STANDIN_RETURN_IF_ERROR(CheckTensors(load.spec, config));
  Gemma4VisionWeights weights;
  STANDIN_RETURN_IF_ERROR(Gemma4VisionWeights::Load(config, *load.weights, &weights));
  *kernel = std::make_unique<Gemma4VisionKernel>(config, std::move(weights), load.weights);
  return Status::Ok();
}

}  // namespace standin
