/*
 * Turns a checkpoint directory into a complete model home. ConvertCheckpoint builds everything in
 * a ".partial" directory and renames it when all has succeeded. Convert parses the configuration,
 * copies and checks the tokenizer, and lists the expected tensors as Items, which Resolve ties to
 * the checkpoint before any model file is created. The writers then stream those items out. The
 * text model is first written with wide cache scales, run by MeasureCachePeaks on the partial
 * home, and rewritten with scales fitted to the measured peaks.
 */
#include "tools/checkpoint_converter.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

#include "engine/tokenizer.h"
#include "platform/npu/container/model_writer.h"
#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/gemma4_model_graphs.h"
#include "platform/npu/gemma4_model_home.h"
#include "platform/npu/runtime/half.h"
#include "tools/cache_calibration.h"
#include "tools/checkpoint_config.h"
#include "tools/safetensors_file.h"

namespace gemma4 {
namespace {

namespace fs = std::filesystem;
using standin::BlobType;
using standin::ErrorCode;
using standin::ModelWriter;
using standin::Status;

// Text blobs drop this whole prefix, while vision blobs drop just "model.".
constexpr char kTextPrefix[] = "model.language_model.";
constexpr char kModelPrefix[] = "model.";

// Keys and values fill [-kCacheRange, kCacheRange] standard deviations of
// the int8 range (see CacheScales).
constexpr double kCacheRange = 4.5;
// The measuring text model widens those scales this much (again for each
// layer that still saturates, at most kMeasuringRounds times in all).
constexpr float kMeasuringWidth = 4.0f;
// The first widening is done before any measurement. From 4.5 standard deviations the measured
// ranges are therefore 18, 72, 288 and 1152 in the four rounds, and saturation in the last one
// ends the conversion with an error.
constexpr int kMeasuringRounds = 4;

// How a checkpoint tensor is stored in a model file.
enum class Form {
  kMatrix,  // [out, in]: int8 with row scales, or as in the checkpoint
  kVector,  // widened to float32
  kTable,   // a lookup table of values: as in the checkpoint
  kBound,   // a 0-d (or [1]) clip bound: float32 [1]
};

struct Item {
  std::string source;  // checkpoint name
  std::string blob;    // model file name
  Form form;
  std::vector<int64_t> shape;  // as the configuration implies
  // Null until Resolve fills it; the writers dereference it without a check.
  const SafetensorsTensor* tensor = nullptr;
};

std::string ShapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

std::vector<Item> TextItems(const CheckpointConfig& c) {
  const int64_t h = kHiddenSize;
  // One row of the per-layer table holds the inputs of all layers side by side: 35 layers of 256
  // values make a row of 8960.
  const int64_t lp = c.layers * c.per_layer;
  // embed_tokens must stay first, because Convert takes text_items[0] as the source of the host's
  // embedding table.
  std::vector<Item> items = {
      {"embed_tokens.weight", "embed_tokens", Form::kMatrix, {kVocabSize, h}},
      {"embed_tokens_per_layer.weight",
       "embed_tokens_per_layer",
       Form::kMatrix,
       {c.per_layer_vocab, lp}},
      {"per_layer_model_projection.weight", "per_layer_model_projection", Form::kMatrix, {lp, h}},
      {"per_layer_projection_norm.weight",
       "per_layer_projection_norm",
       Form::kVector,
       {c.per_layer}},
      {"norm.weight", "norm", Form::kVector, {h}},
  };
  for (int64_t i = 0; i < c.layers; ++i) {
    const std::string n = "layers." + std::to_string(i) + ".";
    const int64_t hd = c.head_dims[i];
    // Queries have c.heads heads, while the configuration allows a single key/value head, so
    // q_proj is heads * hd wide and k_proj and v_proj below are just hd. With 8 heads of 256 that
    // is 2048 against 256.
    const int64_t qw = c.heads * hd;
    const int64_t mlp = c.mlp_widths[i];
    for (const char* norm :
         {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
          "post_feedforward_layernorm", "post_per_layer_input_norm"}) {
      items.push_back({n + norm + ".weight", n + norm, Form::kVector, {h}});
    }
    items.push_back(
        {n + "self_attn.q_proj.weight", n + "self_attn.q_proj", Form::kMatrix, {qw, h}});
    items.push_back({n + "self_attn.q_norm.weight", n + "self_attn.q_norm", Form::kVector, {hd}});
    items.push_back(
        {n + "self_attn.o_proj.weight", n + "self_attn.o_proj", Form::kMatrix, {h, qw}});
    // Shared layers attend over an earlier layer's keys and values: their
    // own key/value weights, which the published files hold, are unused.
    if (i < c.kv_layers) {
      items.push_back(
          {n + "self_attn.k_proj.weight", n + "self_attn.k_proj", Form::kMatrix, {hd, h}});
      items.push_back(
          {n + "self_attn.v_proj.weight", n + "self_attn.v_proj", Form::kMatrix, {hd, h}});
      items.push_back({n + "self_attn.k_norm.weight", n + "self_attn.k_norm", Form::kVector, {hd}});
    }
    items.push_back({n + "mlp.gate_proj.weight", n + "mlp.gate_proj", Form::kMatrix, {mlp, h}});
    items.push_back({n + "mlp.up_proj.weight", n + "mlp.up_proj", Form::kMatrix, {mlp, h}});
    items.push_back({n + "mlp.down_proj.weight", n + "mlp.down_proj", Form::kMatrix, {h, mlp}});
    items.push_back({n + "per_layer_input_gate.weight",
                     n + "per_layer_input_gate",
                     Form::kMatrix,
                     {c.per_layer, h}});
    items.push_back({n + "per_layer_projection.weight",
                     n + "per_layer_projection",
                     Form::kMatrix,
                     {h, c.per_layer}});
    items.push_back({n + "layer_scalar", n + "layer_scalar", Form::kVector, {1}});
  }
  // The prefix is added after the list is complete, so `blob` keeps the short name built alongside
  // it.
  for (Item& item : items) item.source = kTextPrefix + item.source;
  return items;
}

std::vector<Item> VisionItems(const CheckpointConfig& c) {
  const int64_t vh = c.vision_hidden;
  const int64_t vq = c.vision_heads * c.vision_head_dim;
  const int64_t vi = c.vision_intermediate;
  std::vector<Item> items = {
      {"vision_tower.patch_embedder.input_proj.weight", "", Form::kMatrix, {vh, kPatchValues}},
      {"vision_tower.patch_embedder.position_embedding_table",
       "",
       Form::kTable,
       {2, c.vision_positions, vh}},
  };
  for (int64_t i = 0; i < c.vision_layers; ++i) {
    const std::string n = "vision_tower.encoder.layers." + std::to_string(i) + ".";
    // Shapes are [out, in], the order in which the weights are stored, so o_proj and down_proj
    // have theirs reversed.
    const std::pair<const char*, std::vector<int64_t>> linears[] = {
        {"self_attn.q_proj", {vq, vh}}, {"self_attn.k_proj", {vq, vh}},
        {"self_attn.v_proj", {vq, vh}}, {"self_attn.o_proj", {vh, vq}},
        {"mlp.gate_proj", {vi, vh}},    {"mlp.up_proj", {vi, vh}},
        {"mlp.down_proj", {vh, vi}}};
    for (const auto& [name, shape] : linears) {
      // The weight sits under ".linear" in the checkpoint, while the clip bounds belong to the
      // wrapper and are named without it.
      items.push_back({n + name + ".linear.weight", "", Form::kMatrix, shape});
      if (c.clipped_linears) {
        for (const char* bound : {".input_min", ".input_max", ".output_min", ".output_max"}) {
          // The empty shape stands for a scalar; Resolve goes by the form here and accepts 0-d or
          // [1].
          items.push_back({n + name + bound, "", Form::kBound, {}});
        }
      }
    }
    items.push_back({n + "self_attn.q_norm.weight", "", Form::kVector, {c.vision_head_dim}});
    items.push_back({n + "self_attn.k_norm.weight", "", Form::kVector, {c.vision_head_dim}});
    for (const char* norm : {"input_layernorm", "post_attention_layernorm",
                             "pre_feedforward_layernorm", "post_feedforward_layernorm"}) {
      items.push_back({n + norm + ".weight", "", Form::kVector, {vh}});
    }
  }
  // Projects vision tokens from the vision width to the text model's hidden size.
  items.push_back(
      {"embed_vision.embedding_projection.weight", "", Form::kMatrix, {kHiddenSize, vh}});
  // The vision kind's blob names are the checkpoint's without "model.".
  for (Item& item : items) {
    item.blob = item.source;
    item.source = kModelPrefix + item.source;
  }
  return items;
}

// Finds every item's tensor and checks its shape and type.
Status Resolve(const SafetensorsCheckpoint& ckpt, std::vector<Item>* items) {
  // Stops at the first tensor that is missing or does not fit. Tensors of the checkpoint that no
  // item names are ignored.
  for (Item& item : *items) {
    item.tensor = ckpt.Find(item.source);
    if (item.tensor == nullptr) {
      return Status(ErrorCode::kBadFormat, "checkpoint lacks tensor " + item.source);
    }
    const SafetensorsTensor& t = *item.tensor;
    if (t.type == SafetensorsType::kOther) {
      return Status(ErrorCode::kBadFormat, "tensor " + item.source + " has dtype " + t.dtype +
                                               "; expected BF16, F16 or F32");
    }
    // A one-element item may be stored as 0-d or as [1], as with layer_scalar, but [1, 1] is
    // refused. Other shapes must match exactly, since the writers take their row and column counts
    // from the tensor.
    const bool scalar = item.form == Form::kBound || item.shape == std::vector<int64_t>{1};
    const bool ok = scalar ? t.Elements() == 1 && t.shape.size() <= 1 : t.shape == item.shape;
    if (!ok) {
      return Status(ErrorCode::kBadFormat,
                    "tensor " + item.source + " has shape " + ShapeText(t.shape) +
                        "; the configuration implies " +
                        ShapeText(scalar ? std::vector<int64_t>{} : item.shape));
    }
  }
  return Status::Ok();
}

// Draws "[#####-----] 1.2 / 9.8 GB, 35 s left" over itself on a terminal.
class Progress {
 public:
  // A total of at least 1 keeps the fraction from dividing by zero.
  Progress(std::ostream* out, uint64_t total)
      : out_(out), total_(std::max<uint64_t>(total, 1)), start_(Clock::now()) {}
  ~Progress() {
    // Ends the bar's line so that later output starts on a new one.
    if (out_ != nullptr && drawn_) *out_ << "\n" << std::flush;
  }
  void Add(uint64_t bytes) {
    done_ += bytes;
    if (out_ == nullptr) return;
    const auto now = Clock::now();
    // Redraws at most every 200 ms, except that reaching the total is drawn at once so the bar
    // ends full.
    if (drawn_ && now - last_ < std::chrono::milliseconds(200) && done_ < total_) return;
    last_ = now;
    drawn_ = true;
    // Extra calibration rounds rewrite the text model and push done_ past the total, so the
    // fraction is capped at 1.
    const double fraction = std::min(1.0, static_cast<double>(done_) / total_);
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const int width = 30;
    const int filled = static_cast<int>(fraction * width);
    char line[160];
    // Time left assumes a steady rate: 10 s spent on 25 % gives 10 * 0.75 / 0.25 = 30 s. The
    // trailing blanks cover the end of a longer line drawn before.
    std::snprintf(line, sizeof(line), "\r[%s%s] %.2f / %.2f GB, %.0f s left   ",
                  std::string(filled, '#').c_str(), std::string(width - filled, '-').c_str(),
                  done_ / 1e9, total_ / 1e9,
                  fraction > 0.0 ? elapsed * (1.0 - fraction) / fraction : 0.0);
    *out_ << line << std::flush;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::ostream* out_;
  uint64_t total_;
  uint64_t done_ = 0;
  Clock::time_point start_;
  Clock::time_point last_;
  bool drawn_ = false;
};

BlobType SourceType(const SafetensorsTensor& t) {
  switch (t.type) {
    case SafetensorsType::kBFloat16:
      return BlobType::kBFloat16;
    case SafetensorsType::kFloat16:
      return BlobType::kFloat16;
    // Stands for float32 alone, since Resolve has already refused kOther.
    default:
      return BlobType::kFloat32;
  }
}

Status NonFinite(const Item& item, int64_t row) {
  return Status(ErrorCode::kBadFormat, "tensor " + item.source + " holds a non-finite value (row " +
                                           std::to_string(row) + ")");
}

// Writes one item, streaming its rows; every value is checked to be finite.
// The source pages of each chunk are released once converted, so that even
// the largest table never stays resident.
Status WriteItem(ModelWriter& w, const SafetensorsCheckpoint& ckpt, const Item& item, bool int8,
                 Progress& progress) {
  const SafetensorsTensor& t = *item.tensor;
  const int64_t cols = t.Columns();
  const int64_t rows = t.Rows();
  std::vector<float> row(static_cast<size_t>(cols));
  // Vectors and bounds are small enough to be read whole and written in one call. They become
  // float32 whatever the checkpoint's type, also in int8 mode.
  if (item.form == Form::kVector || item.form == Form::kBound) {
    std::vector<float> values(static_cast<size_t>(t.Elements()));
    t.Read(0, t.Elements(), values.data());
    for (float v : values) {
      if (!std::isfinite(v)) return NonFinite(item, 0);
    }
    ckpt.Release(t);
    progress.Add(t.bytes);
    // A bound has an empty item shape, so its one-element blob shape is given here.
    const std::vector<int64_t> dims =
        item.form == Form::kBound ? std::vector<int64_t>{1} : item.shape;
    return w.AddBlob(item.blob, BlobType::kFloat32, dims, values.data(), values.size() * 4);
  }
  // Tables keep the checkpoint's type even in int8 mode; of the forms that reach this point,
  // matrices alone are quantised.
  const bool quantise = int8 && item.form == Form::kMatrix;
  const BlobType type = quantise ? BlobType::kInt8 : SourceType(t);
  // Without quantisation the blob has the source's type, so out_row equals in_row, which the plain
  // copy further down relies on.
  const int64_t out_row = cols * standin::BlobTypeSize(type);
  const int64_t in_row = static_cast<int64_t>(t.bytes / std::max<int64_t>(rows, 1));
  // Chunks of about 8 MiB, and no larger than the tensor: most tensors are
  // small, and a whole chunk is zeroed when it is made.
  const int64_t rows_per_chunk = std::clamp<int64_t>(
      (int64_t{8} << 20) / std::max<int64_t>(out_row, 1), 1, std::max<int64_t>(rows, 1));
  // An int8 row of 1536 bytes gives 8388608 / 1536 = 5461 rows per chunk, and a row wider than 8
  // MiB still gets a chunk of one.
  std::vector<unsigned char> chunk(static_cast<size_t>(rows_per_chunk * out_row));
  std::vector<float> scales;
  if (quantise) scales.resize(static_cast<size_t>(rows));
  std::vector<int64_t> dims = t.shape;
  // The blob is announced with its full shape, so the appended chunks together have to cover all
  // rows. An early return leaves it incomplete, and ConvertCheckpoint then deletes the whole
  // partial directory.
  STANDIN_RETURN_IF_ERROR(w.BeginBlob(item.blob, type, dims));
  for (int64_t r0 = 0; r0 < rows; r0 += rows_per_chunk) {
    const int64_t n = std::min(rows_per_chunk, rows - r0);
    for (int64_t r = r0; r < r0 + n; ++r) {
      // Read as floats even when the bytes are copied unchanged, because the finiteness check
      // needs the values.
      t.Read(r * cols, cols, row.data());
      float max = 0.0f;
      for (float v : row) {
        if (!std::isfinite(v)) return NonFinite(item, r);
        max = std::max(max, std::fabs(v));
      }
      unsigned char* dst = &chunk[static_cast<size_t>((r - r0) * out_row)];
      if (quantise) {
        // The largest magnitude of the row maps to 127. For a maximum of 0.5 the scale is about
        // 0.00394, and -0.2 becomes -50.8, then -51.3 after the half step, stored as -51. A row of
        // zeros gets scale 1 to avoid dividing by zero.
        const float scale = max > 0.0f ? max / 127.0f : 1.0f;
        const float inverse = 1.0f / scale;
        scales[static_cast<size_t>(r)] = scale;
        for (int64_t c = 0; c < cols; ++c) {
          // Halves away from zero; |row[c]| <= max keeps it within 127.
          const float v = row[c] * inverse;
          const auto q = static_cast<int>(v + (v >= 0.0f ? 0.5f : -0.5f));
          // The clamp guards against float error in the product and keeps the range symmetric, so
          // -128 does not occur.
          dst[c] = static_cast<unsigned char>(static_cast<int8_t>(std::clamp(q, -127, 127)));
        }
      } else {
        // Unquantised: the checkpoint's own bytes.
        std::memcpy(dst, t.data + r * in_row, static_cast<size_t>(out_row));
      }
    }
    // The last chunk may be shorter, so the size comes from n and not from the buffer.
    STANDIN_RETURN_IF_ERROR(w.AppendBlobData(chunk.data(), static_cast<size_t>(n * out_row)));
    ckpt.Release(t.data + r0 * in_row, static_cast<uint64_t>(n * in_row));
    progress.Add(static_cast<uint64_t>(n * in_row));
  }
  // Row scales are known only after all rows have been read, so they go in with the end of the
  // blob.
  return w.EndBlob(quantise ? scales.data() : nullptr);
}

// Cache scales from the weights that shape the cached values. A stored key
// is RMS-normalised over the head (elements of unit spread), multiplied by
// k_norm's weights and rotated, which mixes element j with j + hd/2: the
// spread of an element is at most that of its pair, sqrt((w_j^2 +
// w_{j+hd/2}^2) / 2). The scale lets the widest pair reach kCacheRange
// standard deviations before saturating. Values have no norm weight: unit
// spread.
void CacheScales(const CheckpointConfig& c, const SafetensorsCheckpoint& ckpt,
                 ConvertReport* report) {
  for (int64_t i = 0; i < c.kv_layers; ++i) {
    // Used without a null check, so this must run after Resolve: TextItems lists k_norm with hd
    // elements for these same layers.
    const SafetensorsTensor* norm = ckpt.Find(std::string(kTextPrefix) + "layers." +
                                              std::to_string(i) + ".self_attn.k_norm.weight");
    const int64_t hd = c.head_dims[i];
    std::vector<float> w(static_cast<size_t>(hd));
    norm->Read(0, hd, w.data());
    double widest = 0.0;
    // Weights of 3 and 4 in one pair give sqrt((9 + 16) / 2) = 3.54, and if that is the widest
    // pair the key scale is 4.5 * 3.54 / 127 = 0.125.
    for (int64_t j = 0; j < hd / 2; ++j) {
      const double a = w[j], b = w[j + hd / 2];
      widest = std::max(widest, std::sqrt((a * a + b * b) / 2.0));
    }
    // The floor of 1e-6 keeps the scale above zero when all the norm weights are zero. Both lists
    // are appended to, so the report has to start empty.
    report->key_scales.push_back(static_cast<float>(kCacheRange * std::max(widest, 1e-6) / 127.0));
    report->value_scales.push_back(static_cast<float>(kCacheRange / 127.0));
  }
}

// Stores the cache scales that the report holds at the time of the call. Convert calls it again on
// the same path whenever it has changed them, since the scales are blobs inside the model file.
Status WriteTextModel(const CheckpointConfig& c, const SafetensorsCheckpoint& ckpt,
                      const std::vector<Item>& items, bool int8, const ConvertReport& report,
                      const fs::path& path, Progress& progress) {
  std::unique_ptr<ModelWriter> w;
  STANDIN_RETURN_IF_ERROR(ModelWriter::Create(path.string(), &w));
  // The prefill and decode graphs differ in name and row count but share one configuration, and
  // each weight is written once for both.
  STANDIN_RETURN_IF_ERROR(w->AddGraph(Gemma4TextGraphSpec(kPrefillGraph, kPrefillChunk, c.text)));
  STANDIN_RETURN_IF_ERROR(w->AddGraph(Gemma4TextGraphSpec(kDecodeGraph, kDecodeRows, c.text)));
  for (const Item& item : items) {
    STANDIN_RETURN_IF_ERROR(WriteItem(*w, ckpt, item, int8, progress));
  }
  // One pair of single-value blobs per layer that owns a cache; sharing layers have none.
  for (int64_t i = 0; i < c.kv_layers; ++i) {
    const std::string n = "layers." + std::to_string(i) + ".self_attn.";
    STANDIN_RETURN_IF_ERROR(
        w->AddBlob(n + "k_cache_scale", BlobType::kFloat32, {1}, &report.key_scales[i], 4));
    STANDIN_RETURN_IF_ERROR(
        w->AddBlob(n + "v_cache_scale", BlobType::kFloat32, {1}, &report.value_scales[i], 4));
  }
  w->SetMetadata("writer", "gemma4_model_tool convert");
  w->SetMetadata("weights", int8 ? "int8" : "bfloat16");
  return w->Finish();
}

Status WriteVisionModel(const CheckpointConfig& c, const SafetensorsCheckpoint& ckpt,
                        const std::vector<Item>& items, bool int8, const fs::path& path,
                        Progress& progress) {
  std::unique_ptr<ModelWriter> w;
  STANDIN_RETURN_IF_ERROR(ModelWriter::Create(path.string(), &w));
  STANDIN_RETURN_IF_ERROR(w->AddGraph(Gemma4VisionGraphSpec(c.vision, NQ_DNN_TYPE_FLOAT32, false)));
  for (const Item& item : items) {
    STANDIN_RETURN_IF_ERROR(WriteItem(*w, ckpt, item, int8, progress));
  }
  // VisionItems lists no bounds in this case, so they are added here under the same names. The
  // file then holds the same set of blobs either way, and a linear added there must be added here
  // too.
  if (!c.clipped_linears) {
    // Linears without clipping data: bounds that never clip.
    for (int64_t i = 0; i < c.vision_layers; ++i) {
      const std::string n = "vision_tower.encoder.layers." + std::to_string(i) + ".";
      for (const char* linear :
           {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
            "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"}) {
        for (const auto& [bound, v] :
             {std::pair{".input_min", -INFINITY}, std::pair{".input_max", INFINITY},
              std::pair{".output_min", -INFINITY}, std::pair{".output_max", INFINITY}}) {
          STANDIN_RETURN_IF_ERROR(
              w->AddBlob(n + linear + bound, BlobType::kFloat32, {1}, &v, sizeof(v)));
        }
      }
    }
  }
  w->SetMetadata("writer", "gemma4_model_tool convert");
  w->SetMetadata("weights", int8 ? "int8" : "bfloat16");
  return w->Finish();
}

// The host's table: float16 rows of embed_tokens times the embedding scale,
// sqrt(hidden) rounded to the checkpoint's type as the model computes it.
Status WriteEmbeddings(const SafetensorsCheckpoint& ckpt, const Item& embed, const fs::path& path,
                       Progress& progress) {
  // Values are not checked for being finite here; Convert writes the text model from this same
  // tensor first, and that pass checks them.
  const SafetensorsTensor& t = *embed.tensor;
  float scale = std::sqrt(static_cast<float>(kHiddenSize));
  if (t.type == SafetensorsType::kBFloat16) {
    // The rounding is visible in the result: for a hidden size of 1536 the root is 39.19, which
    // becomes 39.25 in bfloat16 and 39.1875 in float16.
    scale = standin::BFloat16ToFloat(standin::FloatToBFloat16(scale));
  } else if (t.type == SafetensorsType::kFloat16) {
    scale = standin::Float16ToFloat(standin::FloatToFloat16(scale));
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Status(ErrorCode::kFileOpen, "cannot create " + path.string());
  constexpr int64_t kRows = 1024;
  std::vector<float> row(kHiddenSize);
  std::vector<uint16_t> chunk(static_cast<size_t>(kRows * kHiddenSize));
  bool ok = true;
  for (int64_t r0 = 0; r0 < kVocabSize && ok; r0 += kRows) {
    // Whole blocks only: kVocabSize has to be a multiple of kRows, or the last block would read
    // past the end of the tensor.
    for (int64_t r = r0; r < r0 + kRows; ++r) {
      t.Read(r * kHiddenSize, kHiddenSize, row.data());
      for (int64_t c = 0; c < kHiddenSize; ++c) {
        chunk[static_cast<size_t>((r - r0) * kHiddenSize + c)] =
            standin::FloatToFloat16(row[c] * scale);
      }
    }
    // A short write ends the loop through `ok`, and the error is reported once the file is closed.
    ok = std::fwrite(chunk.data(), 2, chunk.size(), f) == chunk.size();
    const uint64_t row_bytes = t.bytes / kVocabSize;
    ckpt.Release(t.data + r0 * row_bytes, kRows * row_bytes);
    progress.Add(kRows * row_bytes);
  }
  // The close comes first in the expression so that it happens even after a failed write. Buffered
  // data may fail to reach the disk only at this point, so its result counts too.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return Status(ErrorCode::kFileRead, "cannot write " + path.string());
  return Status::Ok();
}

// Loads the copied tokenizer with the service's own kit and checks the ids
// the service relies on.
Status CheckTokenizer(const fs::path& dir) {
  std::unique_ptr<Tokenizer> tok = Tokenizer::Create(dir.string());
  if (tok == nullptr) {
    return Status(ErrorCode::kBadFormat,
                  "tokenizer.json: not a tokenizer this service can load (see the message above)");
  }
  struct Expect {
    const char* text;
    int64_t id;  // -1: any single id
  };
  // Two placeholders in a row show that the tokenizer neither merges neighbouring ones nor puts
  // anything between them.
  const std::string placeholder = "\xF0\x9F\x96\xBC\xF0\x9F\x96\xBC";
  const Expect expects[] = {{"<|turn>", -1},
                            {"<turn|>", kEndOfTurnId},
                            {"<|image>", -1},
                            {"<image|>", -1},
                            {"<eos>", kEndOfSequenceId}};
  for (const Expect& e : expects) {
    const std::vector<int32_t> ids = tok->Encode(e.text);
    // Each marker has to encode to exactly one id. Where a fixed id is expected it must match as
    // well; with -1 any single id will do.
    if (ids.size() != 1 || (e.id >= 0 && ids[0] != e.id)) {
      return Status(ErrorCode::kBadFormat,
                    std::string("tokenizer.json: \"") + e.text + "\" is not the single id " +
                        (e.id >= 0 ? std::to_string(e.id) : std::string("the chat format needs")));
    }
  }
  const std::vector<int32_t> ids = tok->Encode(placeholder);
  if (ids != std::vector<int32_t>{static_cast<int32_t>(kImageTokenId),
                                  static_cast<int32_t>(kImageTokenId)}) {
    return Status(ErrorCode::kBadFormat,
                  "tokenizer.json: the image placeholder U+1F5BC is not id " +
                      std::to_string(kImageTokenId) + " on its own");
  }
  return Status::Ok();
}

Status ReadFile(const fs::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status(ErrorCode::kFileOpen, "cannot open " + path.string());
  std::stringstream s;
  s << in.rdbuf();
  *out = s.str();
  return Status::Ok();
}

Status Convert(const ConvertOptions& o, const fs::path& partial, ConvertReport* report) {
  const fs::path src(o.checkpoint);
  std::string text;
  STANDIN_RETURN_IF_ERROR(ReadFile(src / "config.json", &text));
  CheckpointConfig config;
  STANDIN_RETURN_IF_ERROR(ParseCheckpointConfig(text, &config));

  std::error_code ec;
  const fs::path model_dir = partial / kModelDirName;
  const fs::path tokenizer_dir = partial / kTokenizerDirName;
  fs::create_directories(model_dir, ec);
  fs::create_directories(tokenizer_dir, ec);
  if (ec) return Status(ErrorCode::kFileOpen, "cannot create " + partial.string());
  for (const char* name : kTokenizerFileNames) {
    fs::copy_file(src / name, tokenizer_dir / name, ec);
    if (ec) return Status(ErrorCode::kFileOpen, "cannot copy " + (src / name).string());
  }
  // Configuration and tokenizer are checked before the tensors are opened, so these cheap failures
  // come early.
  STANDIN_RETURN_IF_ERROR(CheckTokenizer(tokenizer_dir));

  std::unique_ptr<SafetensorsCheckpoint> ckpt;
  STANDIN_RETURN_IF_ERROR(SafetensorsCheckpoint::Open(src.string(), &ckpt));
  std::vector<Item> text_items = TextItems(config);
  std::vector<Item> vision_items = VisionItems(config);
  // Both lists are resolved before the first model file is written, so a missing or misshapen
  // tensor is found before gigabytes have been converted.
  STANDIN_RETURN_IF_ERROR(Resolve(*ckpt, &text_items));
  STANDIN_RETURN_IF_ERROR(Resolve(*ckpt, &vision_items));

  uint64_t text_bytes = 0;
  for (const Item& item : text_items) text_bytes += item.tensor->bytes;
  // Together with twice the text bytes below, this covers a run whose first measurement does not
  // saturate.
  uint64_t total = text_items[0].tensor->bytes;  // the host table reads it once more
  for (const Item& item : vision_items) total += item.tensor->bytes;
  // The text model is written twice: for calibration, then with its scales.
  Progress progress(o.progress, total + 2 * text_bytes);
  const bool int8 = o.weights == ConvertWeights::kInt8;
  // The first text model measures: scales from the weights, widened so that
  // nothing saturates while the calibration inputs run.
  CacheScales(config, *ckpt, report);
  // Unit-spread values go from 4.5 / 127 = 0.035 to 0.142 per step, so they reach 18 standard
  // deviations before saturating.
  for (float& s : report->key_scales) s *= kMeasuringWidth;
  for (float& s : report->value_scales) s *= kMeasuringWidth;
  const fs::path text_model = model_dir / kTextModelFileName;
  STANDIN_RETURN_IF_ERROR(
      WriteTextModel(config, *ckpt, text_items, int8, *report, text_model, progress));
  // Has to precede the calibration loop, as does the vision model: MeasureCachePeaks loads the
  // partial directory as a complete home.
  STANDIN_RETURN_IF_ERROR(
      WriteEmbeddings(*ckpt, text_items[0], model_dir / kTokenEmbeddingsFileName, progress));
  STANDIN_RETURN_IF_ERROR(WriteVisionModel(config, *ckpt, vision_items, int8,
                                           model_dir / kVisionModelFileName, progress));
  // Each round measures, adjusts the scales and rewrites the text model. The first round without
  // saturation computes the final scales, and its rewrite is the last.
  for (int round = 0;; ++round) {
    CachePeaks peaks;
    // The partial directory is also the scratch space, so an image left there by a failure goes
    // away with it.
    STANDIN_RETURN_IF_ERROR(MeasureCachePeaks(partial.string(), partial.string(), &peaks));
    bool saturated = false;
    for (size_t i = 0; i < peaks.key.size(); ++i) {
      // Each pair joins a measured peak with a pointer to its scale, so the body changes the
      // report itself.
      for (auto [peak, scale] : {std::pair{peaks.key[i], &report->key_scales[i]},
                                 std::pair{peaks.value[i], &report->value_scales[i]}}) {
        // At 127 the true peak is unknown, since larger values were cut off. The scale is widened
        // for another measurement, and layers that did not saturate keep theirs.
        if (peak >= 127) {
          *scale *= kMeasuringWidth;
          saturated = true;
        }
      }
    }
    if (saturated && round + 1 == kMeasuringRounds) {
      return Status(ErrorCode::kRunFailed,
                    "calibration: cached keys or values still saturate after widening their "
                    "scales " +
                        std::to_string(kMeasuringRounds) + " times");
    }
    if (!saturated) {
      for (size_t i = 0; i < peaks.key.size(); ++i) {
        // Places the measured peak at 127 / 1.25 = 101.6 steps. A peak of 40 at scale 0.142 gives
        // 0.142 * 40 * 1.25 / 127 = 0.056, while a peak of 120 widens the scale by 1.18. Taking at
        // least 1 keeps a layer that cached nothing but zeros from getting scale 0.
        report->key_scales[i] *= std::max(peaks.key[i], 1) * kCacheHeadroom / 127.0f;
        report->value_scales[i] *= std::max(peaks.value[i], 1) * kCacheHeadroom / 127.0f;
      }
    }
    STANDIN_RETURN_IF_ERROR(
        WriteTextModel(config, *ckpt, text_items, int8, *report, text_model, progress));
    if (!saturated) break;
  }
  // Counts the text tensors once, the embedding a second time for the host table, and the vision
  // tensors once; the rewrites of the text model are left out.
  report->bytes_read = total + text_bytes;
  return Status::Ok();
}

}  // namespace

Status ConvertCheckpoint(const ConvertOptions& o, ConvertReport* report) {
  const auto start = std::chrono::steady_clock::now();
  const fs::path home(o.home);
  if (home.empty()) return Status(ErrorCode::kInvalidArgument, "no model home given");
  std::error_code ec;
  // An existing home is refused and left as it is, so a conversion does not replace or mix with an
  // earlier one.
  if (fs::exists(home, ec)) {
    return Status(ErrorCode::kInvalidArgument,
                  home.string() + " exists; convert into a new directory");
  }
  const fs::path partial = home.string() + ".partial";
  // Removes what an interrupted run may have left, so that old files do not end up in the new
  // home.
  fs::remove_all(partial, ec);
  *report = ConvertReport();
  Status status = Convert(o, partial, report);
  if (status.ok()) {
    // The home gets its final name only here, after every file is written and the calibration has
    // run.
    fs::rename(partial, home, ec);
    if (ec) status = Status(ErrorCode::kFileOpen, "cannot rename into " + home.string());
  }
  // Covers a failed conversion and a failed rename alike. The report may already hold scales by
  // then, so it is meaningful only with an Ok status.
  if (!status.ok()) {
    fs::remove_all(partial, ec);
    return status;
  }
  report->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return Status::Ok();
}

}  // namespace gemma4
