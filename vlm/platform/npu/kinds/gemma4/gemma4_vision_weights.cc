#include "platform/npu/kinds/gemma4/gemma4_vision_weights.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/npu/kernels/convert.h"
#include "platform/npu/kinds/graph_kind.h"

namespace standin {
namespace {

using npu::kernels::WeightMatrix;
using npu::kernels::WeightType;

// Upper limits keep every derived size and scratch buffer far from overflow;
// they are generous multiples of the published model's sizes.
struct IntMember {
  const char* name;
  int Gemma4VisionConfig::*field;
  int max;
};

constexpr IntMember kIntMembers[] = {
    {"image_height", &Gemma4VisionConfig::image_height, 16384},
    {"image_width", &Gemma4VisionConfig::image_width, 16384},
    {"patch_size", &Gemma4VisionConfig::patch_size, 64},
    {"hidden_size", &Gemma4VisionConfig::hidden_size, 16384},
    {"num_hidden_layers", &Gemma4VisionConfig::num_hidden_layers, 256},
    {"num_attention_heads", &Gemma4VisionConfig::num_attention_heads, 256},
    {"head_dim", &Gemma4VisionConfig::head_dim, 1024},
    {"intermediate_size", &Gemma4VisionConfig::intermediate_size, 65536},
    {"pooling_kernel_size", &Gemma4VisionConfig::pooling_kernel_size, 64},
    {"position_embedding_size", &Gemma4VisionConfig::position_embedding_size, 1 << 20},
    {"text_hidden_size", &Gemma4VisionConfig::text_hidden_size, 65536},
};

constexpr size_t kMaxPatches = size_t{1} << 16;

Status FindShaped(const WeightStore& store, const std::string& name,
                  const std::vector<int64_t>& dims, BlobView* view) {
  if (!store.Find(name, view)) return RejectGraph("missing weight blob '" + name + "'");
  if (view->info->dims != dims) {
    return RejectGraph("weight blob '" + name + "' has dims " + DimsText(view->info->dims) +
                       ", expected " + DimsText(dims));
  }
  return Status::Ok();
}

// Elements [first, first + count) of a float blob, widened to float32.
Status ReadFloats(const BlobView& view, size_t first, size_t count, float* out) {
  switch (view.info->type) {
    case BlobType::kFloat32:
      std::memcpy(out, view.As<float>() + first, count * sizeof(float));
      return Status::Ok();
    case BlobType::kFloat16:
      npu::kernels::F16ToF32(view.As<uint16_t>() + first, out, count);
      return Status::Ok();
    case BlobType::kBFloat16:
      npu::kernels::BF16ToF32(view.As<uint16_t>() + first, out, count);
      return Status::Ok();
    default:
      return RejectGraph("weight blob '" + view.info->name + "' is " +
                         BlobTypeName(view.info->type) + ", expected f32, f16 or bf16");
  }
}

Status LoadVector(const WeightStore& store, const std::string& name, int64_t n,
                  std::vector<float>* out) {
  BlobView view;
  STANDIN_RETURN_IF_ERROR(FindShaped(store, name, {n}, &view));
  out->resize(static_cast<size_t>(n));
  return ReadFloats(view, 0, out->size(), out->data());
}

Status LoadMatrix(const WeightStore& store, const std::string& name, int64_t rows, int64_t cols,
                  WeightMatrix* out) {
  BlobView view;
  STANDIN_RETURN_IF_ERROR(FindShaped(store, name, {rows, cols}, &view));
  WeightMatrix w;
  switch (view.info->type) {
    case BlobType::kFloat32:
      w.type = WeightType::kF32;
      break;
    case BlobType::kFloat16:
      w.type = WeightType::kF16;
      break;
    case BlobType::kBFloat16:
      w.type = WeightType::kBF16;
      break;
    case BlobType::kInt8:
      w.type = WeightType::kI8;
      w.scales = view.scales;
      break;
    default:
      return RejectGraph("weight blob '" + name + "' is " + BlobTypeName(view.info->type) +
                         ", expected f32, f16, bf16 or i8");
  }
  w.data = view.data;
  w.out = static_cast<size_t>(rows);
  w.in = static_cast<size_t>(cols);
  *out = w;
  return Status::Ok();
}

Status LoadBound(const WeightStore& store, const std::string& name, float* out) {
  BlobView view;
  STANDIN_RETURN_IF_ERROR(FindShaped(store, name, {1}, &view));
  if (view.info->type != BlobType::kFloat32) {
    return RejectGraph("weight blob '" + name + "' is " + BlobTypeName(view.info->type) +
                       ", expected f32");
  }
  std::memcpy(out, view.data, sizeof(float));
  if (std::isnan(*out)) return RejectGraph("clip bound '" + name + "' is NaN");
  return Status::Ok();
}

Status LoadClipped(const WeightStore& store, const std::string& prefix, int64_t rows, int64_t cols,
                   ClippedLinear* out) {
  STANDIN_RETURN_IF_ERROR(LoadMatrix(store, prefix + ".linear.weight", rows, cols, &out->w));
  STANDIN_RETURN_IF_ERROR(LoadBound(store, prefix + ".input_min", &out->in_min));
  STANDIN_RETURN_IF_ERROR(LoadBound(store, prefix + ".input_max", &out->in_max));
  STANDIN_RETURN_IF_ERROR(LoadBound(store, prefix + ".output_min", &out->out_min));
  STANDIN_RETURN_IF_ERROR(LoadBound(store, prefix + ".output_max", &out->out_max));
  if (out->in_min > out->in_max || out->out_min > out->out_max) {
    return RejectGraph("clip bounds of '" + prefix + "' have min > max");
  }
  return Status::Ok();
}

}  // namespace

Status Gemma4VisionConfig::Parse(const nlohmann::json& config, Gemma4VisionConfig* out) {
  if (!config.is_object()) return RejectGraph("config is not an object");
  Gemma4VisionConfig c;
  for (const IntMember& m : kIntMembers) {
    auto it = config.find(m.name);
    if (it == config.end()) return RejectGraph(std::string("config needs \"") + m.name + "\"");
    if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > m.max) {
      return RejectGraph(std::string("config \"") + m.name + "\" must be an integer in 1.." +
                         std::to_string(m.max));
    }
    c.*m.field = static_cast<int>(it->get<int64_t>());
  }
  for (auto [name, field] :
       {std::pair{"rms_norm_eps", &c.rms_norm_eps}, std::pair{"rope_theta", &c.rope_theta}}) {
    auto it = config.find(name);
    if (it == config.end()) return RejectGraph(std::string("config needs \"") + name + "\"");
    const double v = it->is_number() ? it->get<double>() : -1.0;
    if (!(v > 0.0) || !std::isfinite(static_cast<float>(v))) {
      return RejectGraph(std::string("config \"") + name + "\" must be a finite number > 0");
    }
    *field = static_cast<float>(v);
  }
  if (c.image_height % c.patch_size != 0 || c.image_width % c.patch_size != 0) {
    return RejectGraph("image sides must be multiples of \"patch_size\"");
  }
  if (c.patches() > kMaxPatches) return RejectGraph("more than 65536 patches");
  if (c.grid_h() % c.pooling_kernel_size != 0 || c.grid_w() % c.pooling_kernel_size != 0) {
    return RejectGraph("patch grid sides must be multiples of \"pooling_kernel_size\"");
  }
  if (c.head_dim % 4 != 0) return RejectGraph("\"head_dim\" must be a multiple of 4 (2-D rope)");
  if (c.position_embedding_size < c.grid_w() || c.position_embedding_size < c.grid_h()) {
    return RejectGraph("\"position_embedding_size\" is smaller than the patch grid");
  }
  *out = c;
  return Status::Ok();
}

Status Gemma4VisionWeights::Load(const Gemma4VisionConfig& c, const WeightStore& store,
                                 Gemma4VisionWeights* out) {
  const int64_t hidden = c.hidden_size;
  const int64_t attn = static_cast<int64_t>(c.attn_width());
  const int64_t inter = c.intermediate_size;
  Gemma4VisionWeights w;
  const std::string embedder = "vision_tower.patch_embedder.";
  STANDIN_RETURN_IF_ERROR(LoadMatrix(store, embedder + "input_proj.weight", hidden,
                                     static_cast<int64_t>(c.patch_dim()), &w.input_proj));
  BlobView table;
  STANDIN_RETURN_IF_ERROR(FindShaped(store, embedder + "position_embedding_table",
                                     {2, c.position_embedding_size, hidden}, &table));
  // Only the rows of the grid's columns and rows are ever used.
  const size_t d = static_cast<size_t>(hidden);
  std::vector<float> x_rows(static_cast<size_t>(c.grid_w()) * d);
  std::vector<float> y_rows(static_cast<size_t>(c.grid_h()) * d);
  STANDIN_RETURN_IF_ERROR(ReadFloats(table, 0, x_rows.size(), x_rows.data()));
  STANDIN_RETURN_IF_ERROR(ReadFloats(table, static_cast<size_t>(c.position_embedding_size) * d,
                                     y_rows.size(), y_rows.data()));
  w.position.resize(c.patches() * d);
  for (int y = 0; y < c.grid_h(); ++y) {
    for (int x = 0; x < c.grid_w(); ++x) {
      float* dst = w.position.data() + (static_cast<size_t>(y) * c.grid_w() + x) * d;
      for (size_t i = 0; i < d; ++i) dst[i] = x_rows[x * d + i] + y_rows[y * d + i];
    }
  }
  w.layers.resize(static_cast<size_t>(c.num_hidden_layers));
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = "vision_tower.encoder.layers." + std::to_string(i) + ".";
    Gemma4VisionLayer& l = w.layers[i];
    STANDIN_RETURN_IF_ERROR(LoadVector(store, p + "input_layernorm.weight", hidden, &l.input_norm));
    STANDIN_RETURN_IF_ERROR(
        LoadVector(store, p + "post_attention_layernorm.weight", hidden, &l.post_attention_norm));
    STANDIN_RETURN_IF_ERROR(
        LoadVector(store, p + "pre_feedforward_layernorm.weight", hidden, &l.pre_feedforward_norm));
    STANDIN_RETURN_IF_ERROR(LoadVector(store, p + "post_feedforward_layernorm.weight", hidden,
                                       &l.post_feedforward_norm));
    STANDIN_RETURN_IF_ERROR(
        LoadVector(store, p + "self_attn.q_norm.weight", c.head_dim, &l.q_norm));
    STANDIN_RETURN_IF_ERROR(
        LoadVector(store, p + "self_attn.k_norm.weight", c.head_dim, &l.k_norm));
    STANDIN_RETURN_IF_ERROR(LoadClipped(store, p + "self_attn.q_proj", attn, hidden, &l.q));
    STANDIN_RETURN_IF_ERROR(LoadClipped(store, p + "self_attn.k_proj", attn, hidden, &l.k));
    STANDIN_RETURN_IF_ERROR(LoadClipped(store, p + "self_attn.v_proj", attn, hidden, &l.v));
    STANDIN_RETURN_IF_ERROR(LoadClipped(store, p + "self_attn.o_proj", hidden, attn, &l.o));
    STANDIN_RETURN_IF_ERROR(LoadClipped(store, p + "mlp.gate_proj", inter, hidden, &l.gate));
    STANDIN_RETURN_IF_ERROR(LoadClipped(store, p + "mlp.up_proj", inter, hidden, &l.up));
    STANDIN_RETURN_IF_ERROR(LoadClipped(store, p + "mlp.down_proj", hidden, inter, &l.down));
  }
  STANDIN_RETURN_IF_ERROR(LoadMatrix(store, "embed_vision.embedding_projection.weight",
                                     c.text_hidden_size, hidden, &w.projection));
  *out = std::move(w);
  return Status::Ok();
}

}  // namespace standin
