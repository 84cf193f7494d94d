#include "platform/npu/kinds/gemma4/gemma4_text_kind.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/gemma4_graph_layout.h"
#include "platform/npu/kernels/attention.h"
#include "platform/npu/kernels/convert.h"
#include "platform/npu/kernels/elementwise.h"
#include "platform/npu/kernels/gemv_tuning.h"
#include "platform/npu/kernels/matmul.h"
#include "platform/npu/kernels/rope.h"
#include "platform/npu/kinds/gemma4/gemma4_text_config.h"
#include "platform/npu/kinds/gemma4/gemma4_text_weights.h"
#include "platform/npu/kinds/graph_kind.h"

namespace standin {
namespace {

namespace k = npu::kernels;

// The LM head is computed a block of vocabulary columns at a time, so that the
// float logits of a prefill stay small; a block holds up to kLogitFloats
// values but at least kMinVocabBlock columns. A decode run thus takes the
// whole vocabulary in one MatMul (one parallel loop instead of dozens).
constexpr size_t kLogitFloats = size_t{1} << 20;
constexpr size_t kMinVocabBlock = 4096;

std::string Where(const char* side, size_t index) {
  return std::string(side) + " " + std::to_string(index) + ": ";
}

// Checks the type and dims of input or output `index` against the graph's
// layout; outer strides must be whole elements so that rows can be addressed
// as arrays of the element type. Names are not checked: the graph's writer
// chooses them.
Status Expect(const GraphSpec& graph, const gemma4::GraphLayout& layout, bool output,
              size_t index) {
  const TensorDesc& d = output ? graph.outputs[index] : graph.inputs[index];
  const gemma4::TensorLayout& want = output ? layout.outputs[index] : layout.inputs[index];
  const std::string where = Where(output ? "output" : "input", index);
  if (gemma4::CheckTensor(want, {d.name, d.type, d.dims}, output, index)) {
    return RejectGraph(where + "expected " + TensorTypeName(want.type) + " " + DimsText(want.dims) +
                       ", got " + TensorTypeName(d.type) + " " + DimsText(d.dims));
  }
  for (int64_t s : d.strides) {
    if (s % d.ElementSize() != 0) return RejectGraph(where + "strides must be whole elements");
  }
  return Status::Ok();
}

class Gemma4TextKernel : public GraphKernel {
 public:
  Gemma4TextKernel(Gemma4TextConfig config, Gemma4TextWeights weights,
                   std::shared_ptr<const WeightStore> store, size_t rows, size_t window)
      : c_(std::move(config)),
        w_(std::move(weights)),
        store_(std::move(store)),
        rows_(rows),
        window_(window) {
    const size_t h = c_.hidden_size;
    size_t q_width = 0, mlp = 0, head = 0;
    for (int64_t i = 0; i < c_.num_hidden_layers; ++i) {
      q_width = std::max<size_t>(q_width, c_.num_attention_heads * c_.HeadDim(i));
      mlp = std::max<size_t>(mlp, c_.MlpWidth(i));
      head = std::max<size_t>(head, c_.HeadDim(i));
    }
    const size_t lp = c_.num_hidden_layers * c_.hidden_size_per_layer_input;
    x_.resize(rows * h);
    h_.resize(rows * h);
    q_.resize(rows * q_width);
    attn_.resize(rows * q_width);
    k_.resize(rows * head);
    v_.resize(rows * head);
    gate_.resize(rows * mlp);
    up_.resize(rows * mlp);
    ple_.resize(rows * lp);
    ple_row_.resize(lp);
    ple_gate_.resize(rows * c_.hidden_size_per_layer_input);
    vocab_block_ = std::min<size_t>(
        c_.vocab_size, std::max(kMinVocabBlock, kLogitFloats / std::max<size_t>(rows, 1)));
    logits_.resize(rows * vocab_block_);
    ids_.resize(rows);
    positions_.resize(rows);
    inv_freq_sliding_ =
        k::RopeInvFreq(c_.rope_theta_sliding, c_.head_dim, c_.head_dim / 2, c_.head_dim / 2);
    inv_freq_full_ = k::RopeInvFreq(c_.rope_theta_full, c_.global_head_dim, c_.global_head_dim / 2,
                                    c_.FullRopeAngles());
    if (rows_ <= k::kRoundedActivationRows) streamed_ = StreamedWeights(w_);
  }

  Status Run(const RunContext& ctx) override {
    const k::ParallelFor parallel = AsKernelParallelFor(ctx.pool);
    // The first decode-sized run of the process picks the streaming
    // MatMul's variant on this model's weights (once; later runs return at
    // once). A prefill chunk does not wait for it.
    if (rows_ <= k::kRoundedActivationRows) k::TuneGemvOnce(streamed_, parallel);
    ReadInputs(ctx);
    ZeroPaddingOutputs(ctx);
    PerLayerInputs(parallel);
    for (int64_t i = 0; i < c_.num_hidden_layers; ++i) Layer(ctx, i, parallel);
    Logits(ctx, parallel);
    return Status::Ok();
  }

 private:
  // The layers' matrices in order, then the LM head: what decode streams.
  static std::vector<k::WeightMatrix> StreamedWeights(const Gemma4TextWeights& w) {
    std::vector<k::WeightMatrix> all;
    for (const Gemma4TextLayerWeights& l : w.layers) {
      for (const k::WeightMatrix* m :
           {&l.q_proj, &l.k_proj, &l.v_proj, &l.o_proj, &l.gate_proj, &l.up_proj, &l.down_proj}) {
        if (m->data != nullptr) all.push_back(*m);
      }
    }
    all.push_back(w.embed_tokens);
    return all;
  }

  template <typename T>
  static const T* Row(const ConstTensorBuffer& b, size_t r) {
    return reinterpret_cast<const T*>(static_cast<const unsigned char*>(b.data) +
                                      r * b.desc->strides[0]);
  }
  template <typename T>
  static T* Row(const TensorBuffer& b, size_t r) {
    return reinterpret_cast<T*>(static_cast<unsigned char*>(b.data) + r * b.desc->strides[0]);
  }

  // Reads the rows to compute. The rows of a run hold tokens at increasing
  // positions, and the host fills a short chunk up with rows that repeat the
  // last position: from the first row whose position does not advance, the
  // rows are padding. Nothing reads their outputs, so they are not computed
  // (the board's compiled graph computes them all), and the outputs of the
  // rows left out are zeros. At least kRoundedActivationRows + 1 rows of a
  // prefill graph are computed, so that its products keep the prefill's
  // arithmetic (MatMulPathFor) for every token.
  void ReadInputs(const RunContext& ctx) {
    const size_t h = c_.hidden_size;
    for (size_t r = 0; r < rows_; ++r) {
      std::memcpy(&positions_[r], Row<int32_t>(ctx.inputs[gemma4::kPositionsInput], r),
                  sizeof(int32_t));
    }
    size_t tokens = 1;
    while (tokens < rows_ && positions_[tokens] > positions_[tokens - 1]) ++tokens;
    active_ = rows_ > k::kRoundedActivationRows
                  ? std::min(rows_, std::max(tokens, k::kRoundedActivationRows + 1))
                  : rows_;
    for (size_t r = 0; r < active_; ++r) {
      std::memcpy(&x_[r * h], Row<float>(ctx.inputs[gemma4::kHiddenInput], r), h * sizeof(float));
      std::memcpy(&ids_[r], Row<int64_t>(ctx.inputs[gemma4::kIdsInput], r), sizeof(int64_t));
    }
  }

  // Zeros in the outputs of the rows left out (every output is [rows, n]).
  void ZeroPaddingOutputs(const RunContext& ctx) {
    for (const TensorBuffer& out : ctx.outputs) {
      const auto bytes = static_cast<size_t>(out.desc->dims[1] * out.desc->ElementSize());
      for (size_t r = active_; r < rows_; ++r) std::memset(Row<unsigned char>(out, r), 0, bytes);
    }
  }

  // PLE = (RMSNorm(x . Wp^T / sqrt(H)) + table[id] * sqrt(P)) / sqrt(2), per
  // layer slice of P values. Ids outside the per-layer table use row 0 (the
  // pad row), as image positions do.
  void PerLayerInputs(const k::ParallelFor& parallel) {
    const size_t p = c_.hidden_size_per_layer_input;
    const size_t lp = c_.num_hidden_layers * p;
    k::MatMul(x_.data(), active_, w_.per_layer_model_projection, ple_.data(), parallel);
    k::Scale(ple_.data(), active_ * lp, 1.0f / std::sqrt(static_cast<float>(c_.hidden_size)));
    k::RmsNorm(ple_.data(), ple_.data(), active_ * c_.num_hidden_layers, p,
               w_.per_layer_projection_norm.data(), c_.rms_norm_eps);
    const float table_scale = std::sqrt(static_cast<float>(p));
    const float mix = 1.0f / std::sqrt(2.0f);
    for (size_t r = 0; r < active_; ++r) {
      const int64_t id = ids_[r];
      const size_t row = id >= 0 && id < c_.vocab_size_per_layer_input ? id : 0;
      ReadWeightRow(w_.embed_tokens_per_layer, row, ple_row_.data());
      float* out = &ple_[r * lp];
      for (size_t j = 0; j < lp; ++j) out[j] = (out[j] + ple_row_[j] * table_scale) * mix;
    }
  }

  // One decoder layer: three blocks, each adding its branch to the residual
  // stream x_, then the layer's learned scale.
  void Layer(const RunContext& ctx, int64_t i, const k::ParallelFor& parallel) {
    AttentionBlock(ctx, i, parallel);
    MlpBlock(i, parallel);
    PerLayerInputBlock(i, parallel);
    k::Scale(x_.data(), active_ * c_.hidden_size, w_.layers[i].layer_scalar);
  }

  // x += post_norm(o_proj(attention(input_norm(x)))). A layer that keeps K/V
  // also writes its new key and value rows to its outputs; a shared layer
  // attends over the cache and new rows of its source layer.
  void AttentionBlock(const RunContext& ctx, int64_t i, const k::ParallelFor& parallel) {
    const Gemma4TextLayerWeights& w = w_.layers[i];
    const size_t h = c_.hidden_size;
    const size_t hd = c_.HeadDim(i);
    const size_t heads = c_.num_attention_heads;
    const size_t qw = heads * hd;
    const size_t kv_layers = c_.KvLayers();
    const float eps = c_.rms_norm_eps;
    const std::vector<float>& inv_freq = c_.full_attention[i] ? inv_freq_full_ : inv_freq_sliding_;

    k::RmsNorm(x_.data(), h_.data(), active_, h, w.input_layernorm.data(), eps);
    if (c_.IsShared(i)) {
      k::MatMul(h_.data(), active_, w.q_proj, q_.data(), parallel);
    } else {
      const k::MatMulOutput qkv[] = {
          {&w.q_proj, q_.data()}, {&w.k_proj, k_.data()}, {&w.v_proj, v_.data()}};
      k::MatMulShared(h_.data(), active_, qkv, parallel);
    }
    k::RmsNorm(q_.data(), q_.data(), active_ * heads, hd, w.q_norm.data(), eps);
    for (size_t r = 0; r < active_; ++r) {
      k::Rope(&q_[r * qw], heads, hd, hd / 2, inv_freq.data(), static_cast<float>(positions_[r]));
    }
    if (!c_.IsShared(i)) {
      // New keys and values, quantised with the layer's cache scales; the
      // attention below reads them back from the outputs, so this run sees
      // exactly what later runs will read from the cache.
      const TensorBuffer& k_out = ctx.outputs[gemma4::kFirstNewKeyOutput + i];
      const TensorBuffer& v_out = ctx.outputs[gemma4::kFirstNewKeyOutput + kv_layers + i];
      k::RmsNorm(k_.data(), k_.data(), active_, hd, w.k_norm.data(), eps);
      k::RmsNorm(v_.data(), v_.data(), active_, hd, nullptr, eps);
      for (size_t r = 0; r < active_; ++r) {
        k::Rope(&k_[r * hd], 1, hd, hd / 2, inv_freq.data(), static_cast<float>(positions_[r]));
        k::QuantizeI8(&k_[r * hd], w.k_cache_scale, Row<int8_t>(k_out, r), hd);
        k::QuantizeI8(&v_[r * hd], w.v_cache_scale, Row<int8_t>(v_out, r), hd);
      }
    }
    const size_t src = c_.KvSource(i);
    const Gemma4TextLayerWeights& sw = w_.layers[src];
    // Column c of the rolled window: cache row c + rows for c < window - rows,
    // else the run's own row c - (window - rows). The value caches and new
    // value rows follow the keys of as many K/V layers as the model has.
    const ConstTensorBuffer& k_cache = ctx.inputs[gemma4::kFirstKeyCacheInput + src];
    const ConstTensorBuffer& v_cache = ctx.inputs[gemma4::kFirstKeyCacheInput + kv_layers + src];
    const TensorBuffer& k_new = ctx.outputs[gemma4::kFirstNewKeyOutput + src];
    const TensorBuffer& v_new = ctx.outputs[gemma4::kFirstNewKeyOutput + kv_layers + src];
    const size_t kept = window_ - rows_;
    const k::SplitInt8Rows keys{
        k::Int8Rows{Row<int8_t>(k_cache, rows_), static_cast<size_t>(k_cache.desc->strides[0]),
                    sw.k_cache_scale},
        kept,
        k::Int8Rows{Row<int8_t>(k_new, 0), static_cast<size_t>(k_new.desc->strides[0]),
                    sw.k_cache_scale}};
    const k::SplitInt8Rows values{
        k::Int8Rows{Row<int8_t>(v_cache, rows_), static_cast<size_t>(v_cache.desc->strides[0]),
                    sw.v_cache_scale},
        kept,
        k::Int8Rows{Row<int8_t>(v_new, 0), static_cast<size_t>(v_new.desc->strides[0]),
                    sw.v_cache_scale}};
    const ConstTensorBuffer& mask =
        ctx.inputs[c_.full_attention[i] ? gemma4::kFullMaskInput : gemma4::kSlidingMaskInput];
    k::AttentionArgs args;
    args.rows = active_;
    args.heads = heads;
    args.head_dim = hd;
    args.cols = window_;
    args.q = q_.data();
    args.out = attn_.data();
    args.mask_i16 = Row<int16_t>(mask, 0);
    args.mask_stride = mask.desc->strides[0] / sizeof(int16_t);
    k::Attention(args, keys, values, parallel);
    k::MatMul(attn_.data(), active_, w.o_proj, h_.data(), parallel);
    k::RmsNorm(h_.data(), h_.data(), active_, h, w.post_attention_layernorm.data(), eps);
    k::AddTo(h_.data(), x_.data(), active_ * h);
  }

  // The gated MLP: x += post_norm(down(gelu_tanh(gate(n)) * up(n))), with
  // n = pre_norm(x).
  void MlpBlock(int64_t i, const k::ParallelFor& parallel) {
    const Gemma4TextLayerWeights& w = w_.layers[i];
    const size_t h = c_.hidden_size;
    const size_t mlp = c_.MlpWidth(i);
    const float eps = c_.rms_norm_eps;
    k::RmsNorm(x_.data(), h_.data(), active_, h, w.pre_feedforward_layernorm.data(), eps);
    const k::MatMulOutput gate_up[] = {{&w.gate_proj, gate_.data()}, {&w.up_proj, up_.data()}};
    k::MatMulShared(h_.data(), active_, gate_up, parallel);
    k::GatedGelu(gate_.data(), up_.data(), gate_.data(), active_ * mlp);
    k::MatMul(gate_.data(), active_, w.down_proj, h_.data(), parallel);
    k::RmsNorm(h_.data(), h_.data(), active_, h, w.post_feedforward_layernorm.data(), eps);
    k::AddTo(h_.data(), x_.data(), active_ * h);
  }

  // The per-layer input branch: x += norm(projection(gelu_tanh(gate(x)) * PLE
  // slice of layer i)).
  void PerLayerInputBlock(int64_t i, const k::ParallelFor& parallel) {
    const Gemma4TextLayerWeights& w = w_.layers[i];
    const size_t h = c_.hidden_size;
    const size_t p = c_.hidden_size_per_layer_input;
    const size_t lp = c_.num_hidden_layers * p;
    k::MatMul(x_.data(), active_, w.per_layer_input_gate, ple_gate_.data(), parallel);
    k::GeluTanh(ple_gate_.data(), ple_gate_.data(), active_ * p);
    for (size_t r = 0; r < active_; ++r) {
      const float* e = &ple_[r * lp + i * p];
      float* g = &ple_gate_[r * p];
      for (size_t j = 0; j < p; ++j) g[j] *= e[j];
    }
    k::MatMul(ple_gate_.data(), active_, w.per_layer_projection, h_.data(), parallel);
    k::RmsNorm(h_.data(), h_.data(), active_, h, w.post_per_layer_input_norm.data(),
               c_.rms_norm_eps);
    k::AddTo(h_.data(), x_.data(), active_ * h);
  }

  // Final norm, tied LM head, soft-cap and int16 quantisation, a block of
  // vocabulary columns at a time.
  void Logits(const RunContext& ctx, const k::ParallelFor& parallel) {
    const size_t h = c_.hidden_size;
    const size_t vocab = c_.vocab_size;
    k::RmsNorm(x_.data(), h_.data(), active_, h, w_.norm.data(), c_.rms_norm_eps);
    const TensorBuffer& out = ctx.outputs[gemma4::kLogitsOutput];
    const k::WeightMatrix& e = w_.embed_tokens;
    const size_t elem = k::WeightTypeSize(e.type);
    for (size_t v0 = 0; v0 < vocab; v0 += vocab_block_) {
      const size_t n = std::min(vocab_block_, vocab - v0);
      k::WeightMatrix block = e;
      block.data = static_cast<const unsigned char*>(e.data) + v0 * e.Stride() * elem;
      block.scales = e.scales != nullptr ? e.scales + v0 : nullptr;
      block.out = n;
      k::MatMul(h_.data(), active_, block, logits_.data(), parallel, 0, n);
      if (c_.final_logit_softcapping > 0.0f) {
        k::SoftCap(logits_.data(), active_ * n, c_.final_logit_softcapping);
      }
      for (size_t r = 0; r < active_; ++r) {
        k::QuantizeI16(&logits_[r * n], c_.logits_scale, Row<int16_t>(out, r) + v0, n);
      }
    }
  }

  const Gemma4TextConfig c_;
  const Gemma4TextWeights w_;
  const std::shared_ptr<const WeightStore> store_;  // keeps the weights mapped
  const size_t rows_;                               // rows of one run
  size_t active_ = 0;                               // rows this run computes
  std::vector<k::WeightMatrix> streamed_;           // decode graphs: what TuneGemvOnce times
  const size_t window_;                             // mask columns = cache rows
  size_t vocab_block_ = 0;                          // LM head columns per MatMul
  std::vector<float> inv_freq_sliding_, inv_freq_full_;
  // Scratch of one run (runs never overlap).
  std::vector<float> x_;         // [rows, H] residual stream
  std::vector<float> h_;         // [rows, H] normed input / branch output
  std::vector<float> q_;         // [rows, heads * head dim]
  std::vector<float> attn_;      // [rows, heads * head dim]
  std::vector<float> k_;         // [rows, head dim]
  std::vector<float> v_;         // [rows, head dim]
  std::vector<float> gate_;      // [rows, MLP width]
  std::vector<float> up_;        // [rows, MLP width]
  std::vector<float> ple_;       // [rows, L * P]
  std::vector<float> ple_row_;   // [L * P]
  std::vector<float> ple_gate_;  // [rows, P]
  std::vector<float> logits_;    // [rows, vocabulary block]
  std::vector<int64_t> ids_;
  std::vector<int32_t> positions_;
};

Status CheckTensors(const GraphSpec& spec, const Gemma4TextConfig& c, int64_t* rows,
                    int64_t* window) {
  const size_t kv_layers = c.KvLayers();
  if (spec.inputs.size() != gemma4::kFirstKeyCacheInput + 2 * kv_layers) {
    return RejectGraph("expected " + std::to_string(gemma4::kFirstKeyCacheInput + 2 * kv_layers) +
                       " inputs (" + std::to_string(gemma4::kFirstKeyCacheInput) +
                       " + keys and values of " + std::to_string(kv_layers) + " layers), got " +
                       std::to_string(spec.inputs.size()));
  }
  if (spec.outputs.size() != gemma4::kFirstNewKeyOutput + 2 * kv_layers) {
    return RejectGraph("expected " + std::to_string(gemma4::kFirstNewKeyOutput + 2 * kv_layers) +
                       " outputs, got " + std::to_string(spec.outputs.size()));
  }
  const TensorDesc& hidden = spec.inputs[gemma4::kHiddenInput];
  if (hidden.dims.size() != 2) {
    return RejectGraph(Where("input", gemma4::kHiddenInput) + "expected [rows, hidden]");
  }
  const int64_t r = hidden.dims[0];
  const TensorDesc& full = spec.inputs[gemma4::kFullMaskInput];
  if (full.dims.size() != 2) {
    return RejectGraph(Where("input", gemma4::kFullMaskInput) + "expected [rows, columns]");
  }
  const int64_t w = full.dims[1];
  if (w < r) return RejectGraph("the mask has fewer columns than the run has rows");
  // The layout of a graph of this model's sizes with the graph's own rows
  // and window (the contract fixes those for the host, not for the kind).
  gemma4::TextGraphShape shape;
  shape.rows = r;
  shape.window = w;
  shape.hidden = c.hidden_size;
  shape.head_dims.clear();
  for (size_t i = 0; i < kv_layers; ++i) shape.head_dims.push_back(c.HeadDim(i));
  shape.vocab = c.vocab_size;
  const gemma4::GraphLayout layout = gemma4::TextGraphLayout(shape);
  for (size_t in = gemma4::kHiddenInput; in <= gemma4::kSlidingMaskInput; ++in) {
    STANDIN_RETURN_IF_ERROR(Expect(spec, layout, false, in));
  }
  // Each cache input with its new-rows output, then the logits.
  for (size_t i = 0; i < 2 * kv_layers; ++i) {
    STANDIN_RETURN_IF_ERROR(Expect(spec, layout, false, gemma4::kFirstKeyCacheInput + i));
    STANDIN_RETURN_IF_ERROR(Expect(spec, layout, true, gemma4::kFirstNewKeyOutput + i));
  }
  STANDIN_RETURN_IF_ERROR(Expect(spec, layout, true, gemma4::kLogitsOutput));
  *rows = r;
  *window = w;
  return Status::Ok();
}

}  // namespace

Status CreateGemma4TextKernel(const GraphLoadContext& load, std::unique_ptr<GraphKernel>* kernel) {
  Gemma4TextConfig config;
  STANDIN_RETURN_IF_ERROR(ParseGemma4TextConfig(load.spec.config, &config));
  int64_t rows = 0, window = 0;
  STANDIN_RETURN_IF_ERROR(CheckTensors(load.spec, config, &rows, &window));
  Gemma4TextWeights weights;
  STANDIN_RETURN_IF_ERROR(weights.Load(*load.weights, config));
  *kernel =
      std::make_unique<Gemma4TextKernel>(std::move(config), std::move(weights), load.weights,
                                         static_cast<size_t>(rows), static_cast<size_t>(window));
  return Status::Ok();
}

}  // namespace standin
