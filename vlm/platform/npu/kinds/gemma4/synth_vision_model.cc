#include "platform/npu/kinds/gemma4/synth_vision_model.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/npu/api/dnn.h"
#include "platform/npu/container/model_writer.h"
#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/gemma4_model_graphs.h"
#include "platform/npu/runtime/half.h"

namespace gemma4 {
namespace {

using standin::BlobType;
using standin::ErrorCode;
using standin::ModelWriter;
using standin::Status;

struct VisionShape {
  int layers, hidden, heads, head_dim, intermediate, position_size;
};

constexpr VisionShape kTiny = {2, 64, 2, 32, 128, 64};
constexpr VisionShape kE2b = {16, 768, 12, 64, 3072, 10240};
// The image size, patch size and feature rows are the host's (the graph
// contract); the pooling kernel is the encoder's own, and it turns the host's
// patches into exactly the host's number of soft tokens.
constexpr int kPool = 3;
static_assert(kImagePatches / (kPool * kPool) == kImageTokens && kPatchesAcross % kPool == 0 &&
                  kPatchesDown % kPool == 0,
              "the pooled patch grid holds the host's number of soft tokens");
// Feature standard deviation the text side expects of real features.
constexpr double kFeatureStd = 0.78;

// splitmix64: a small, well-mixed generator whose sequence is fixed by its
// seed on every platform (the standard distributions are not).
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  // Standard normal (Box-Muller).
  double Normal() {
    const double u1 = 1.0 - Uniform();
    const double u2 = Uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }

 private:
  uint64_t state_;
};

// Each tensor draws from its own stream, keyed by its name, so tensors do not
// depend on the order they are written in.
Random StreamFor(uint64_t seed, const std::string& name) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char ch : name) h = (h ^ ch) * 1099511628211ull;
  return Random(h ^ (seed * 0x9E3779B97F4A7C15ull));
}

class Synth {
 public:
  Synth(const SynthVisionOptions& o, ModelWriter& w) : o_(o), w_(w) {}

  // A [rows, cols] matrix of N(0, std^2) values in the linear type.
  Status Matrix(const std::string& name, int rows, int cols, double std) {
    Random rng = StreamFor(o_.seed, name);
    std::vector<float> row(cols);
    STANDIN_RETURN_IF_ERROR(w_.BeginBlob(name, o_.linear_type, {rows, cols}));
    std::vector<float> scales;
    std::vector<unsigned char> bytes(static_cast<size_t>(cols) * 4);
    for (int r = 0; r < rows; ++r) {
      for (float& v : row) v = static_cast<float>(rng.Normal() * std);
      size_t size = 0;
      switch (o_.linear_type) {
        case BlobType::kInt8: {
          float max = 0.0f;
          for (float v : row) max = std::max(max, std::fabs(v));
          const float scale = max > 0.0f ? max / 127.0f : 1.0f;
          scales.push_back(scale);
          for (int c = 0; c < cols; ++c) {
            const auto q = static_cast<int8_t>(std::lround(row[c] / scale));
            std::memcpy(&bytes[c], &q, 1);
          }
          size = static_cast<size_t>(cols);
          break;
        }
        case BlobType::kFloat32:
          size = FloatBytes(row, BlobType::kFloat32, bytes.data());
          break;
        default:
          size = FloatBytes(row, o_.linear_type, bytes.data());
          break;
      }
      STANDIN_RETURN_IF_ERROR(w_.AppendBlobData(bytes.data(), size));
    }
    return w_.EndBlob(o_.linear_type == BlobType::kInt8 ? scales.data() : nullptr);
  }

  // A float tensor (table type) of uniform values in [lo, hi) or normal ones.
  Status Table(const std::string& name, std::vector<int64_t> dims, double a, double b,
               bool normal) {
    Random rng = StreamFor(o_.seed, name);
    int64_t count = 1;
    for (int64_t d : dims) count *= d;
    std::vector<float> values(static_cast<size_t>(count));
    for (float& v : values)
      v = static_cast<float>(normal ? a + b * rng.Normal() : rng.Uniform(a, b));
    std::vector<unsigned char> bytes(values.size() * 4);
    const size_t size = FloatBytes(values, o_.table_type, bytes.data());
    return w_.AddBlob(name, o_.table_type, std::move(dims), bytes.data(), size);
  }

  Status Scalar(const std::string& name, float value) {
    return w_.AddBlob(name, BlobType::kFloat32, {1}, &value, sizeof(value));
  }

  // A clipped linear with bounds drawn around the typical magnitude of its
  // input and output; `unbounded_output` leaves the output unclipped (an
  // infinite bound, as checkpoints without clipping data have).
  Status Clipped(const std::string& prefix, int rows, int cols, double in_bound,
                 bool unbounded_output) {
    STANDIN_RETURN_IF_ERROR(Matrix(prefix + ".linear.weight", rows, cols, 1.0 / std::sqrt(cols)));
    Random rng = StreamFor(o_.seed, prefix + ".bounds");
    const float out_bound = unbounded_output ? INFINITY : static_cast<float>(rng.Uniform(3.0, 5.0));
    STANDIN_RETURN_IF_ERROR(
        Scalar(prefix + ".input_min", static_cast<float>(-in_bound * rng.Uniform(0.9, 1.1))));
    STANDIN_RETURN_IF_ERROR(
        Scalar(prefix + ".input_max", static_cast<float>(in_bound * rng.Uniform(0.9, 1.1))));
    STANDIN_RETURN_IF_ERROR(Scalar(prefix + ".output_min", -out_bound));
    return Scalar(prefix + ".output_max", out_bound * static_cast<float>(rng.Uniform(0.9, 1.1)));
  }

 private:
  static size_t FloatBytes(const std::vector<float>& values, BlobType type, unsigned char* out) {
    if (type == BlobType::kFloat32) {
      std::memcpy(out, values.data(), values.size() * 4);
      return values.size() * 4;
    }
    for (size_t i = 0; i < values.size(); ++i) {
      const uint16_t h = type == BlobType::kFloat16 ? standin::FloatToFloat16(values[i])
                                                    : standin::FloatToBFloat16(values[i]);
      std::memcpy(out + 2 * i, &h, 2);
    }
    return values.size() * 2;
  }

  const SynthVisionOptions& o_;
  ModelWriter& w_;
};

}  // namespace

Status WriteSynthVisionModel(const SynthVisionOptions& o, const std::string& path) {
  VisionShape s;
  if (o.preset == "tiny") {
    s = kTiny;
  } else if (o.preset == "e2b") {
    s = kE2b;
  } else {
    return Status(ErrorCode::kInvalidArgument, "unknown preset '" + o.preset + "' (tiny, e2b)");
  }
  if (o.output_type != NQ_DNN_TYPE_FLOAT32 && o.output_type != NQ_DNN_TYPE_FLOAT16) {
    return Status(ErrorCode::kInvalidArgument, "output type must be float32 or float16");
  }
  if (o.table_type != BlobType::kFloat32 && o.table_type != BlobType::kFloat16 &&
      o.table_type != BlobType::kBFloat16) {
    return Status(ErrorCode::kInvalidArgument, "table type must be f32, f16 or bf16");
  }
  if (o.linear_type == BlobType::kUInt8) {
    return Status(ErrorCode::kInvalidArgument, "linear type must be f32, f16, bf16 or i8");
  }
  std::unique_ptr<ModelWriter> writer;
  STANDIN_RETURN_IF_ERROR(ModelWriter::Create(path, &writer));
  const int patch_dim = kPatchValues;
  const nlohmann::json config = {{"image_height", kImageHeight},
                                 {"image_width", kImageWidth},
                                 {"patch_size", kPatchSize},
                                 {"hidden_size", s.hidden},
                                 {"num_hidden_layers", s.layers},
                                 {"num_attention_heads", s.heads},
                                 {"head_dim", s.head_dim},
                                 {"intermediate_size", s.intermediate},
                                 {"pooling_kernel_size", kPool},
                                 {"position_embedding_size", s.position_size},
                                 {"text_hidden_size", kHiddenSize},
                                 {"rms_norm_eps", 1e-6},
                                 {"rope_theta", 100.0}};
  standin::GraphSpec g = Gemma4VisionGraphSpec(config, o.output_type, o.padded_layout);
  STANDIN_RETURN_IF_ERROR(writer->AddGraph(std::move(g)));

  Synth synth(o, *writer);
  const int attn = s.heads * s.head_dim;
  const std::string embedder = "vision_tower.patch_embedder.";
  STANDIN_RETURN_IF_ERROR(synth.Matrix(embedder + "input_proj.weight", s.hidden, patch_dim,
                                       1.0 / std::sqrt(patch_dim)));
  STANDIN_RETURN_IF_ERROR(synth.Table(embedder + "position_embedding_table",
                                      {2, s.position_size, s.hidden}, 0.0, 0.5, true));
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "vision_tower.encoder.layers." + std::to_string(i) + ".";
    for (const char* norm : {"input_layernorm", "post_attention_layernorm",
                             "pre_feedforward_layernorm", "post_feedforward_layernorm"}) {
      STANDIN_RETURN_IF_ERROR(synth.Table(p + norm + ".weight", {s.hidden}, 0.8, 1.2, false));
    }
    // q and k scales keep the attention logits near unit spread.
    STANDIN_RETURN_IF_ERROR(
        synth.Table(p + "self_attn.q_norm.weight", {s.head_dim}, 0.3, 0.5, false));
    STANDIN_RETURN_IF_ERROR(
        synth.Table(p + "self_attn.k_norm.weight", {s.head_dim}, 0.3, 0.5, false));
    // Inputs that come from an RMS norm have unit spread: bounds near 3 clip
    // their tails; the last layer's up projection is left unbounded.
    const bool last = i == s.layers - 1;
    STANDIN_RETURN_IF_ERROR(synth.Clipped(p + "self_attn.q_proj", attn, s.hidden, 3.0, false));
    STANDIN_RETURN_IF_ERROR(synth.Clipped(p + "self_attn.k_proj", attn, s.hidden, 3.0, false));
    STANDIN_RETURN_IF_ERROR(synth.Clipped(p + "self_attn.v_proj", attn, s.hidden, 3.0, false));
    STANDIN_RETURN_IF_ERROR(synth.Clipped(p + "self_attn.o_proj", s.hidden, attn, 1.0, false));
    STANDIN_RETURN_IF_ERROR(
        synth.Clipped(p + "mlp.gate_proj", s.intermediate, s.hidden, 3.0, false));
    STANDIN_RETURN_IF_ERROR(synth.Clipped(p + "mlp.up_proj", s.intermediate, s.hidden, 3.0, last));
    STANDIN_RETURN_IF_ERROR(
        synth.Clipped(p + "mlp.down_proj", s.hidden, s.intermediate, 2.0, false));
  }
  // Rows of the projector's input have unit RMS (it is RMS-normalised), so
  // weights of std 0.78 / sqrt(hidden) give features of std 0.78.
  STANDIN_RETURN_IF_ERROR(synth.Matrix("embed_vision.embedding_projection.weight", kHiddenSize,
                                       s.hidden, kFeatureStd / std::sqrt(s.hidden)));
  writer->SetMetadata("writer", "gemma4_model_tool synth-vision");
  writer->SetMetadata("preset", o.preset);
  writer->SetMetadata("seed", std::to_string(o.seed));
  return writer->Finish();
}

Status WriteSynthVisionModel(const std::string& preset, uint64_t seed, const std::string& path) {
  SynthVisionOptions options;
  options.preset = preset;
  options.seed = seed;
  return WriteSynthVisionModel(options, path);
}

}  // namespace gemma4
