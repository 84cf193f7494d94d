/*
 * Writes two files from a preset and a seed: a text decoder model, and the host's float16 table of
 * scaled token embeddings. A TextShape fixes the sizes that feed both the graph configuration and
 * the weight dimensions. Values are drawn row by row from generators keyed by seed, blob name and
 * row number, then encoded into the blob's storage type. The two writers share no data at run
 * time: the table writer regenerates the embed_tokens rows, so the row name, value range and
 * storage type must be the same in both paths.
 */
#include "platform/npu/kinds/gemma4/synth_text_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/npu/container/model_writer.h"
#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/gemma4_model_graphs.h"
#include "platform/npu/runtime/half.h"

namespace gemma4 {
namespace {

using standin::BlobType;
using standin::ErrorCode;
using standin::GraphSpec;
using standin::ModelWriter;
using standin::Status;

// What the host fixes whatever the model (hidden size, cache window, prefill
// rows, the key/value layers and their head sizes, the logit scale and the
// embedding table's vocabulary) comes from the graph contract; the rest of a
// preset's shape is the model's own.
struct TextShape {
  int64_t layers;
  // Number of trailing layers without key/value weights of their own; the layers before them are
  // the key/value layers.
  int64_t shared;
  int64_t heads;
  int64_t intermediate;
  int64_t per_layer;
  // Rows of embed_tokens. May be smaller than the host's kVocabSize, in which case
  // WriteSynthEmbeddings fills the remaining ids from a separate stream.
  int64_t vocab;
  int64_t per_layer_vocab;
  // Also selects the blob types, not just the sizes: see MatrixType and the embedding type in
  // WriteSynthEmbeddings.
  bool tiny;

  // Every fifth layer attends over the full context, as in the published
  // model; over the key/value layers this gives the host's kHeadDims.
  static constexpr bool Full(int64_t layer) { return layer % 5 == 4; }
  static constexpr int64_t HeadDim(int64_t layer) {
    return Full(layer) ? kFullHeadDim : kSlidingHeadDim;
  }
  constexpr int64_t KvLayers() const { return layers - shared; }
  // The shared layers get a double-width MLP, which must agree with use_double_wide_mlp in
  // GraphConfig. With the e2b shape, layers 0 to 14 use 6144 and layers 15 to 34 use 12288.
  int64_t Mlp(int64_t layer) const { return layer >= KvLayers() ? 2 * intermediate : intermediate; }
};

constexpr TextShape kTinyShape{20, 5, 2, 64, 16, 4096, 4096, true};
constexpr TextShape kE2bShape{35, 20, 8, 6144, 256, kVocabSize, kVocabSize, false};
// 20 - 5 and 35 - 20 both give 15, so changing a layer count means changing the shared count with
// it.
static_assert(kTinyShape.KvLayers() == kKvLayers && kE2bShape.KvLayers() == kKvLayers,
              "both presets keep keys and values in the host's number of layers");
// Checks each key/value layer at compile time, so a change to the every-fifth-layer rule or to the
// contract's kHeadDims stops the build instead of producing cache shapes the host does not expect.
static_assert(
    [] {
      for (int i = 0; i < kKvLayers; ++i) {
        if (TextShape::HeadDim(i) != kHeadDims[i]) return false;
      }
      return true;
    }(),
    "the key/value layers' head sizes are the host's");

TextShape PresetShape(SynthPreset preset) {
  return preset == SynthPreset::kTiny ? kTinyShape : kE2bShape;
}

// Deterministic values: every row of every blob has its own generator, seeded
// from the model seed, the blob's name and the row, so any row can be
// regenerated alone (the embedding table repeats embed_tokens rows).
uint64_t Mix(uint64_t x) {
  // The splitmix64 step; unsigned overflow wraps by definition, so results are the same on every
  // platform. Changing a constant changes every generated weight and embedding row.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// 64-bit FNV-1a. Reading the characters as unsigned keeps the hash independent of whether char is
// signed.
uint64_t NameHash(const std::string& name) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

class RowRng {
 public:
  // The name and row are mixed before the seed is folded in, so neighbouring rows start from
  // unrelated states rather than from states that differ by one.
  RowRng(uint64_t seed, const std::string& name, int64_t row)
      : state_(Mix(seed ^ Mix(NameHash(name) + static_cast<uint64_t>(row)))) {}
  // Uniform in [-1, 1).
  float Uniform() {
    state_ = Mix(state_);
    // The top 24 bits divided by 2^23 lie in [0, 2), and subtracting 1 gives [-1, 1). Each result
    // is a multiple of 2^-23 that a float holds exactly, so the conversion cannot round up to 1.
    return static_cast<float>(static_cast<double>(state_ >> 40) / double(1 << 23) - 1.0);
  }

 private:
  uint64_t state_;
};

// Values center + spread * u, u uniform in [-1, 1). A symmetric weight of
// standard deviation s has spread s * sqrt(3).
struct Values {
  float center;
  float spread;
};

// A uniform value on [-a, a) has standard deviation a / sqrt(3), hence the factor: a stddev of
// 0.06 gives a spread of about 0.104.
Values Symmetric(double stddev) { return {0.0f, static_cast<float>(stddev * std::sqrt(3.0))}; }
Values Around(double center, double spread) {
  return {static_cast<float>(center), static_cast<float>(spread)};
}

void GenerateRow(uint64_t seed, const std::string& name, int64_t row, Values values, float* out,
                 int64_t cols) {
  RowRng rng(seed, name, row);
  for (int64_t c = 0; c < cols; ++c) out[c] = values.center + values.spread * rng.Uniform();
}

// The row as stored in `type`, and its decoded float values in `decoded`.
void EncodeRow(BlobType type, const float* row, int64_t cols, unsigned char* bytes, float* scale,
               float* decoded) {
  // Only the int8 branch writes scale, so the caller initialises it. The decoded values carry the
  // rounding loss of the storage type, which is what lets the embedding table match the weights a
  // reader of the model sees.
  switch (type) {
    case BlobType::kFloat32:
      std::memcpy(bytes, row, cols * sizeof(float));
      for (int64_t c = 0; c < cols; ++c) decoded[c] = row[c];
      return;
    case BlobType::kFloat16:
    case BlobType::kBFloat16: {
      auto* out = reinterpret_cast<uint16_t*>(bytes);
      for (int64_t c = 0; c < cols; ++c) {
        out[c] = type == BlobType::kFloat16 ? standin::FloatToFloat16(row[c])
                                            : standin::FloatToBFloat16(row[c]);
        decoded[c] = type == BlobType::kFloat16 ? standin::Float16ToFloat(out[c])
                                                : standin::BFloat16ToFloat(out[c]);
      }
      return;
    }
    default: {
      float max = 0.0f;
      for (int64_t c = 0; c < cols; ++c) max = std::max(max, std::fabs(row[c]));
      // Symmetric per-row quantisation: the largest magnitude maps to 127 and -128 is not
      // produced. For a row whose maximum is 2.54 the scale is 0.02, so 0.325 is stored as 16 and
      // decodes to 0.32. An all-zero row takes scale 1 to avoid dividing by zero.
      const float s = max > 0.0f ? max / 127.0f : 1.0f;
      auto* out = reinterpret_cast<int8_t*>(bytes);
      for (int64_t c = 0; c < cols; ++c) {
        out[c] = static_cast<int8_t>(std::lround(row[c] / s));
        decoded[c] = static_cast<float>(out[c]) * s;
      }
      *scale = s;
      return;
    }
  }
}

// Streams generated blobs into a ModelWriter that it only references, so the writer must outlive
// it.
class SynthWriter {
 public:
  SynthWriter(ModelWriter& writer, uint64_t seed) : writer_(writer), seed_(seed) {}

  // The last dimension is the row length and the product of the others is the row count, so a
  // one-dimensional blob is a single row 0. The dimensions must be non-empty and the last one
  // non-zero, since it is used as a divisor below.
  Status Blob(const std::string& name, BlobType type, std::vector<int64_t> dims, Values values) {
    const int64_t cols = dims.back();
    int64_t rows = 1;
    for (size_t i = 0; i + 1 < dims.size(); ++i) rows *= dims[i];
    STANDIN_RETURN_IF_ERROR(writer_.BeginBlob(name, type, dims));
    const int64_t row_bytes = cols * standin::BlobTypeSize(type);
    // Buffers about 4 MiB of whole rows, so memory stays bounded for the large tables: int8 rows
    // of 1536 bytes go 2730 at a time. A row longer than that still gets a chunk of its own.
    const int64_t rows_per_chunk = std::max<int64_t>(1, (int64_t{4} << 20) / row_bytes);
    std::vector<unsigned char> chunk(rows_per_chunk * row_bytes);
    std::vector<float> row(cols), decoded(cols), scales;
    if (type == BlobType::kInt8) scales.resize(rows);
    for (int64_t r0 = 0; r0 < rows; r0 += rows_per_chunk) {
      const int64_t n = std::min(rows_per_chunk, rows - r0);
      for (int64_t r = r0; r < r0 + n; ++r) {
        GenerateRow(seed_, name, r, values, row.data(), cols);
        float scale = 0.0f;
        EncodeRow(type, row.data(), cols, &chunk[(r - r0) * row_bytes], &scale, decoded.data());
        if (!scales.empty()) scales[r] = scale;
      }
      STANDIN_RETURN_IF_ERROR(writer_.AppendBlobData(chunk.data(), n * row_bytes));
    }
    // Row scales are complete only after the last row, so they are handed over when the blob ends;
    // the float types pass null.
    return writer_.EndBlob(scales.empty() ? nullptr : scales.data());
  }

 private:
  ModelWriter& writer_;
  uint64_t seed_;
};

// Blob types of the large matrices: e2b uses int8 throughout; tiny cycles
// through every supported type so that each is exercised.
BlobType MatrixType(const TextShape& s, int64_t layer, int which) {
  if (!s.tiny) return BlobType::kInt8;
  static constexpr BlobType kCycle[] = {BlobType::kInt8, BlobType::kFloat32, BlobType::kFloat16,
                                        BlobType::kBFloat16};
  // Neighbouring matrices and layers get different types: in layer 0, q, o, k and v are int8,
  // float32, float16 and bfloat16, and layer 1 starts the cycle at float32.
  return kCycle[(layer + which) % 4];
}

// Used by both writers; the table rows equal the model's only while they draw from this same
// range.
constexpr Values kEmbedValues{0.0f, 0.052f};  // std 0.03: rows of RMS ~1.2 once scaled

// Describes the shapes that WriteWeights emits, so the two must change together. The single
// key/value head is why k_proj and v_proj have head_dim rows there, while q_proj has heads times
// head_dim.
nlohmann::json GraphConfig(const TextShape& s) {
  nlohmann::json types = nlohmann::json::array();
  for (int64_t i = 0; i < s.layers; ++i) {
    types.push_back(s.Full(i) ? "full_attention" : "sliding_attention");
  }
  return {{"hidden_size", kHiddenSize},
          {"num_hidden_layers", s.layers},
          {"num_attention_heads", s.heads},
          {"num_key_value_heads", 1},
          {"head_dim", kSlidingHeadDim},
          {"global_head_dim", kFullHeadDim},
          {"intermediate_size", s.intermediate},
          {"use_double_wide_mlp", true},
          {"num_kv_shared_layers", s.shared},
          {"layer_types", types},
          {"hidden_size_per_layer_input", s.per_layer},
          {"vocab_size", s.vocab},
          {"vocab_size_per_layer_input", s.per_layer_vocab},
          {"rms_norm_eps", 1e-6},
          {"rope_theta_sliding", 10000.0},
          {"rope_theta_full", 1000000.0},
          {"partial_rotary_factor_full", 0.25},
          {"final_logit_softcapping", 30.0},
          {"logits_scale", kLogitScale}};
}

GraphSpec TextGraph(const std::string& name, int64_t rows, const TextShape& s) {
  return Gemma4TextGraphSpec(name, rows, GraphConfig(s));
}

Status WriteWeights(SynthWriter& w, const TextShape& s) {
  const int64_t h = kHiddenSize;
  // The per-layer embeddings of all layers sit side by side in one row: 20 * 16 = 320 columns for
  // tiny, 35 * 256 = 8960 for e2b.
  const int64_t lp = s.layers * s.per_layer;
  // An output sums h products, so weights of this deviation turn inputs of unit RMS into outputs
  // of about unit RMS. The matrices with other input widths use their own column count in the same
  // way.
  const double inv_sqrt_h = 1.0 / std::sqrt(static_cast<double>(h));
  STANDIN_RETURN_IF_ERROR(w.Blob("embed_tokens", s.tiny ? BlobType::kFloat16 : BlobType::kInt8,
                                 {s.vocab, h}, kEmbedValues));
  STANDIN_RETURN_IF_ERROR(w.Blob("embed_tokens_per_layer",
                                 s.tiny ? BlobType::kBFloat16 : BlobType::kInt8,
                                 {s.per_layer_vocab, lp}, Symmetric(0.06)));
  STANDIN_RETURN_IF_ERROR(w.Blob("per_layer_model_projection",
                                 s.tiny ? BlobType::kFloat32 : BlobType::kInt8, {lp, h},
                                 Symmetric(inv_sqrt_h)));
  STANDIN_RETURN_IF_ERROR(
      w.Blob("per_layer_projection_norm", BlobType::kFloat32, {s.per_layer}, Around(1.0, 0.2)));
  STANDIN_RETURN_IF_ERROR(w.Blob("norm", BlobType::kFloat32, {h}, Around(3.0, 0.5)));
  for (int64_t i = 0; i < s.layers; ++i) {
    const std::string n = "layers." + std::to_string(i) + ".";
    const int64_t hd = s.HeadDim(i);
    const int64_t qw = s.heads * hd;
    const int64_t mlp = s.Mlp(i);
    // q_norm and k_norm weights of about sqrt(2) / hd^(1/4) give attention
    // scores of standard deviation about 2: neither uniform nor one-hot.
    const double qk = std::sqrt(2.0) / std::pow(static_cast<double>(hd), 0.25);
    for (const char* norm : {"input_layernorm", "pre_feedforward_layernorm"}) {
      STANDIN_RETURN_IF_ERROR(w.Blob(n + norm, BlobType::kFloat32, {h}, Around(1.0, 0.2)));
    }
    for (const char* norm :
         {"post_attention_layernorm", "post_feedforward_layernorm", "post_per_layer_input_norm"}) {
      STANDIN_RETURN_IF_ERROR(w.Blob(n + norm, BlobType::kFloat32, {h}, Around(1.0, 0.2)));
    }
    STANDIN_RETURN_IF_ERROR(
        w.Blob(n + "self_attn.q_norm", BlobType::kFloat32, {hd}, Around(qk, 0.2 * qk)));
    STANDIN_RETURN_IF_ERROR(
        w.Blob(n + "self_attn.q_proj", MatrixType(s, i, 0), {qw, h}, Symmetric(inv_sqrt_h)));
    STANDIN_RETURN_IF_ERROR(w.Blob(n + "self_attn.o_proj", MatrixType(s, i, 1), {h, qw},
                                   Symmetric(1.0 / std::sqrt(static_cast<double>(qw)))));
    // Shared layers get query weights but no key, value or cache scale blobs; in tiny these are
    // layers 15 to 19.
    if (i < s.KvLayers()) {
      STANDIN_RETURN_IF_ERROR(
          w.Blob(n + "self_attn.k_norm", BlobType::kFloat32, {hd}, Around(qk, 0.2 * qk)));
      STANDIN_RETURN_IF_ERROR(
          w.Blob(n + "self_attn.k_proj", MatrixType(s, i, 2), {hd, h}, Symmetric(inv_sqrt_h)));
      STANDIN_RETURN_IF_ERROR(
          w.Blob(n + "self_attn.v_proj", MatrixType(s, i, 3), {hd, h}, Symmetric(inv_sqrt_h)));
      // Cache scales cover about 4.5 standard deviations of the normed keys
      // (k_norm weight ~qk) and values (no weight: RMS 1).
      STANDIN_RETURN_IF_ERROR(w.Blob(n + "self_attn.k_cache_scale", BlobType::kFloat32, {1},
                                     Around(4.5 * 1.2 * qk / 127.0, 0.0)));
      STANDIN_RETURN_IF_ERROR(
          w.Blob(n + "self_attn.v_cache_scale", BlobType::kFloat32, {1}, Around(4.5 / 127.0, 0.0)));
    }
    STANDIN_RETURN_IF_ERROR(
        w.Blob(n + "mlp.gate_proj", MatrixType(s, i, 1), {mlp, h}, Symmetric(inv_sqrt_h)));
    STANDIN_RETURN_IF_ERROR(
        w.Blob(n + "mlp.up_proj", MatrixType(s, i, 2), {mlp, h}, Symmetric(inv_sqrt_h)));
    STANDIN_RETURN_IF_ERROR(w.Blob(n + "mlp.down_proj", MatrixType(s, i, 3), {h, mlp},
                                   Symmetric(1.0 / std::sqrt(static_cast<double>(mlp)))));
    STANDIN_RETURN_IF_ERROR(w.Blob(n + "per_layer_input_gate", MatrixType(s, i, 0),
                                   {s.per_layer, h}, Symmetric(inv_sqrt_h)));
    STANDIN_RETURN_IF_ERROR(w.Blob(n + "per_layer_projection", MatrixType(s, i, 1),
                                   {h, s.per_layer},
                                   Symmetric(1.0 / std::sqrt(static_cast<double>(s.per_layer)))));
    STANDIN_RETURN_IF_ERROR(
        w.Blob(n + "layer_scalar", BlobType::kFloat32, {1}, Around(0.92, 0.07)));
  }
  return Status::Ok();
}

}  // namespace

// Leaves the output untouched when the name is unknown.
bool ParseSynthPreset(std::string_view name, SynthPreset* preset) {
  if (name == "tiny") {
    *preset = SynthPreset::kTiny;
  } else if (name == "e2b") {
    *preset = SynthPreset::kE2b;
  } else {
    return false;
  }
  return true;
}

// Both graphs are built from the same shape and differ in name and row count, while the weights
// are written once for the two of them. An error returns before Finish is reached.
Status WriteSynthTextModel(SynthPreset preset, uint64_t seed, const std::string& path) {
  const TextShape s = PresetShape(preset);
  std::unique_ptr<ModelWriter> writer;
  STANDIN_RETURN_IF_ERROR(ModelWriter::Create(path, &writer));
  STANDIN_RETURN_IF_ERROR(writer->AddGraph(TextGraph(kPrefillGraph, kPrefillChunk, s)));
  STANDIN_RETURN_IF_ERROR(writer->AddGraph(TextGraph(kDecodeGraph, kDecodeRows, s)));
  SynthWriter w(*writer, seed);
  STANDIN_RETURN_IF_ERROR(WriteWeights(w, s));
  writer->SetMetadata("writer", "gemma4_model_tool synth");
  writer->SetMetadata("preset", s.tiny ? "tiny" : "e2b");
  writer->SetMetadata("seed", std::to_string(seed));
  return writer->Finish();
}

Status WriteSynthEmbeddings(SynthPreset preset, uint64_t seed, const std::string& path) {
  const TextShape s = PresetShape(preset);
  // Must equal the type WriteWeights gives embed_tokens, or the rounding reproduced here would
  // differ from the model's.
  const BlobType type = s.tiny ? BlobType::kFloat16 : BlobType::kInt8;
  // sqrt(1536) rounded to bfloat16, as a bfloat16 checkpoint scales it.
  const float scale = standin::BFloat16ToFloat(
      standin::FloatToBFloat16(std::sqrt(static_cast<float>(kHiddenSize))));
  const std::string temp = path + ".partial";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return Status(ErrorCode::kFileOpen, "cannot create " + temp);
  std::vector<float> row(kHiddenSize), decoded(kHiddenSize);
  std::vector<unsigned char> bytes(kHiddenSize * 4);
  constexpr int64_t kRowsPerChunk = 1024;
  std::vector<uint16_t> chunk(kRowsPerChunk * kHiddenSize);
  bool ok = true;
  // Chunks are always full, which relies on kVocabSize being a multiple of kRowsPerChunk: 262144 /
  // 1024 is 256 chunks. The loop stops at the first short write.
  for (int64_t r0 = 0; r0 < kVocabSize && ok; r0 += kRowsPerChunk) {
    for (int64_t r = r0; r < r0 + kRowsPerChunk; ++r) {
      float unused = 0.0f;
      if (r < s.vocab) {
        GenerateRow(seed, "embed_tokens", r, kEmbedValues, row.data(), kHiddenSize);
        // The row scale is not needed because decoded already has it applied.
        EncodeRow(type, row.data(), kHiddenSize, bytes.data(), &unused, decoded.data());
      } else {
        // These ids have no row in the model, so the values are used without a round trip through
        // the storage type.
        GenerateRow(seed, "tok_embeddings.extra", r, kEmbedValues, decoded.data(), kHiddenSize);
      }
      for (int64_t c = 0; c < kHiddenSize; ++c) {
        chunk[(r - r0) * kHiddenSize + c] = standin::FloatToFloat16(decoded[c] * scale);
      }
    }
    ok = std::fwrite(chunk.data(), 2, chunk.size(), f) == chunk.size();
  }
  // The close comes first in the expression so that it runs even after a failed write; it can also
  // report an error from flushing buffered data.
  ok = std::fclose(f) == 0 && ok;
  // The rename is attempted only after a complete write and close, so the final path does not
  // receive a partial table; on failure the temporary file is removed.
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return Status(ErrorCode::kFileRead, "cannot write " + path);
  }
  return Status::Ok();
}

}  // namespace gemma4
