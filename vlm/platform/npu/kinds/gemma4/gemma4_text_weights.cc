/*
 * Turns the named blobs of a weight store into the typed weight tables of a text graph, refusing
 * the graph at the first blob that is absent, has other dimensions or is u8. Load drives it, and
 * each lookup passes through Find. After that the paths split: matrices stay in their stored type
 * and borrow the blob's data, while norm vectors and scalars are copied out as float32 and checked
 * to be finite. ReadWeightRow is the common widening step, used here for the vectors and open to
 * other code for single matrix rows.
 */
#include "platform/npu/kinds/gemma4/gemma4_text_weights.h"

#include <cmath>
#include <string>

#include "platform/npu/kernels/convert.h"
#include "platform/npu/kinds/graph_kind.h"

namespace standin {
namespace {

using npu::kernels::WeightMatrix;
using npu::kernels::WeightType;

// Dimensions must agree in count and order: a [8, 4] blob is refused where {4, 8} is expected,
// although both hold 32 values. `view` may be used only after an ok status.
Status Find(const WeightStore& store, const std::string& name, std::vector<int64_t> dims,
            BlobView* view) {
  if (!store.Find(name, view)) return RejectGraph("missing weight blob '" + name + "'");
  if (view->info->dims != dims) {
    return RejectGraph("weight blob '" + name + "' has dims " + DimsText(view->info->dims) +
                       ", expected " + DimsText(dims));
  }
  // This has to be refused before FromView runs, whose default branch would label the bytes as
  // int8.
  if (view->info->type == BlobType::kUInt8) {
    return RejectGraph("weight blob '" + name + "' is u8, expected f32, f16, bf16 or i8");
  }
  return Status::Ok();
}

// Copies no values: `data` and `scales` are the view's own pointers. `out` counts the rows and
// `in` the values of a row.
WeightMatrix FromView(const BlobView& view, int64_t out, int64_t in) {
  WeightMatrix m;
  switch (view.info->type) {
    case BlobType::kFloat32:
      m.type = WeightType::kF32;
      break;
    case BlobType::kFloat16:
      m.type = WeightType::kF16;
      break;
    case BlobType::kBFloat16:
      m.type = WeightType::kBF16;
      break;
    default:
      m.type = WeightType::kI8;
      break;
  }
  m.data = view.data;
  m.scales = view.scales;
  m.out = static_cast<size_t>(out);
  m.in = static_cast<size_t>(in);
  return m;
}

// `m` is written only on success.
Status Matrix(const WeightStore& store, const std::string& name, int64_t out, int64_t in,
              WeightMatrix* m) {
  BlobView view;
  STANDIN_RETURN_IF_ERROR(Find(store, name, {out, in}, &view));
  *m = FromView(view, out, in);
  return Status::Ok();
}

// A one-dimensional blob of n values widened to float32; every value finite.
Status Vector(const WeightStore& store, const std::string& name, int64_t n,
              std::vector<float>* out) {
  BlobView view;
  STANDIN_RETURN_IF_ERROR(Find(store, name, {n}, &view));
  out->resize(static_cast<size_t>(n));
  // The vector is read as a matrix of one row (1 x n), so the stored types share a single
  // conversion path.
  ReadWeightRow(FromView(view, 1, n), 0, out->data());
  for (float v : *out) {
    if (!std::isfinite(v))
      return RejectGraph("weight blob '" + name + "' holds a non-finite value");
  }
  return Status::Ok();
}

Status Scalar(const WeightStore& store, const std::string& name, bool positive, float* out) {
  std::vector<float> v;
  STANDIN_RETURN_IF_ERROR(Vector(store, name, 1, &v));
  // Zero is refused along with negative values; NaN and infinity were already turned away by
  // Vector.
  if (positive && !(v[0] > 0.0f)) return RejectGraph("weight blob '" + name + "' must be positive");
  *out = v[0];
  return Status::Ok();
}

}  // namespace

void ReadWeightRow(const WeightMatrix& w, size_t row, float* out) {
  // Counted in elements, not bytes, because each case casts the pointer first: with a stride of 8,
  // row 2 starts at element 16.
  const size_t offset = row * w.Stride();
  switch (w.type) {
    case WeightType::kF32: {
      const float* p = static_cast<const float*>(w.data) + offset;
      for (size_t i = 0; i < w.in; ++i) out[i] = p[i];
      return;
    }
    case WeightType::kF16:
      npu::kernels::F16ToF32(static_cast<const uint16_t*>(w.data) + offset, out, w.in);
      return;
    case WeightType::kBF16:
      npu::kernels::BF16ToF32(static_cast<const uint16_t*>(w.data) + offset, out, w.in);
      return;
    case WeightType::kI8: {
      const int8_t* p = static_cast<const int8_t*>(w.data) + offset;
      // Each int8 row has its own scale: a stored -100 with a scale of 0.02 becomes -2.0.
      const float s = w.scales[row];
      for (size_t i = 0; i < w.in; ++i) out[i] = static_cast<float>(p[i]) * s;
      return;
    }
  }
}

// Returns at the first failure and leaves what was loaded so far in place, so the object is usable
// only after an ok status.
Status Gemma4TextWeights::Load(const WeightStore& store, const Gemma4TextConfig& c) {
  const int64_t h = c.hidden_size;
  const int64_t p = c.hidden_size_per_layer_input;
  // Width of all layers side by side: 4 layers with P = 8 give 32, the columns of
  // embed_tokens_per_layer and the rows of per_layer_model_projection.
  const int64_t lp = c.num_hidden_layers * p;
  STANDIN_RETURN_IF_ERROR(Matrix(store, "embed_tokens", c.vocab_size, h, &embed_tokens));
  STANDIN_RETURN_IF_ERROR(Matrix(store, "embed_tokens_per_layer", c.vocab_size_per_layer_input, lp,
                                 &embed_tokens_per_layer));
  STANDIN_RETURN_IF_ERROR(
      Matrix(store, "per_layer_model_projection", lp, h, &per_layer_model_projection));
  STANDIN_RETURN_IF_ERROR(
      Vector(store, "per_layer_projection_norm", p, &per_layer_projection_norm));
  STANDIN_RETURN_IF_ERROR(Vector(store, "norm", h, &norm));
  // Sized before the loop so that the reference `w` stays valid, and reset so that fields skipped
  // below hold their defaults.
  layers.assign(static_cast<size_t>(c.num_hidden_layers), {});
  for (int64_t i = 0; i < c.num_hidden_layers; ++i) {
    Gemma4TextLayerWeights& w = layers[i];
    const std::string n = "layers." + std::to_string(i) + ".";
    // Head dimension and MLP width are asked for per layer, so they may differ between layers.
    // q_proj covers all heads but k_proj and v_proj only one: 8 heads of 256 need 2048 query rows
    // and 256 key rows.
    const int64_t hd = c.HeadDim(i);
    const int64_t qw = c.num_attention_heads * hd;
    const int64_t mlp = c.MlpWidth(i);
    STANDIN_RETURN_IF_ERROR(Vector(store, n + "input_layernorm", h, &w.input_layernorm));
    STANDIN_RETURN_IF_ERROR(
        Vector(store, n + "post_attention_layernorm", h, &w.post_attention_layernorm));
    STANDIN_RETURN_IF_ERROR(
        Vector(store, n + "pre_feedforward_layernorm", h, &w.pre_feedforward_layernorm));
    STANDIN_RETURN_IF_ERROR(
        Vector(store, n + "post_feedforward_layernorm", h, &w.post_feedforward_layernorm));
    STANDIN_RETURN_IF_ERROR(
        Vector(store, n + "post_per_layer_input_norm", h, &w.post_per_layer_input_norm));
    STANDIN_RETURN_IF_ERROR(Vector(store, n + "self_attn.q_norm", hd, &w.q_norm));
    STANDIN_RETURN_IF_ERROR(Matrix(store, n + "self_attn.q_proj", qw, h, &w.q_proj));
    STANDIN_RETURN_IF_ERROR(Matrix(store, n + "self_attn.o_proj", h, qw, &w.o_proj));
    // For a shared layer these blobs are not looked up at all: k_norm stays empty and both cache
    // scales stay 0, so readers must test IsShared first.
    if (!c.IsShared(i)) {
      STANDIN_RETURN_IF_ERROR(Vector(store, n + "self_attn.k_norm", hd, &w.k_norm));
      STANDIN_RETURN_IF_ERROR(Matrix(store, n + "self_attn.k_proj", hd, h, &w.k_proj));
      STANDIN_RETURN_IF_ERROR(Matrix(store, n + "self_attn.v_proj", hd, h, &w.v_proj));
      STANDIN_RETURN_IF_ERROR(Scalar(store, n + "self_attn.k_cache_scale", true, &w.k_cache_scale));
      STANDIN_RETURN_IF_ERROR(Scalar(store, n + "self_attn.v_cache_scale", true, &w.v_cache_scale));
    }
    STANDIN_RETURN_IF_ERROR(Matrix(store, n + "mlp.gate_proj", mlp, h, &w.gate_proj));
    STANDIN_RETURN_IF_ERROR(Matrix(store, n + "mlp.up_proj", mlp, h, &w.up_proj));
    STANDIN_RETURN_IF_ERROR(Matrix(store, n + "mlp.down_proj", h, mlp, &w.down_proj));
    STANDIN_RETURN_IF_ERROR(
        Matrix(store, n + "per_layer_input_gate", p, h, &w.per_layer_input_gate));
    STANDIN_RETURN_IF_ERROR(
        Matrix(store, n + "per_layer_projection", h, p, &w.per_layer_projection));
    // Unlike the cache scales, this one may be zero or negative.
    STANDIN_RETURN_IF_ERROR(Scalar(store, n + "layer_scalar", false, &w.layer_scalar));
  }
  return Status::Ok();
}

}  // namespace standin
