// The configuration and weights of a "gemma4_vision" graph, validated and
// bound once at load (see gemma4_vision_kind.h for the names and shapes).
// Linear weights stay in the mapped model file; small tensors (norm scales,
// the position rows the patch grid uses) are widened to float32 copies.
// Immutable after Load; thread-safe to read.
#ifndef VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_VISION_WEIGHTS_H_
#define VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_VISION_WEIGHTS_H_

#include <cmath>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/npu/api/status.h"
#include "platform/npu/kernels/matmul.h"
#include "platform/npu/kinds/weight_store.h"

namespace standin {

struct Gemma4VisionConfig {
  int image_height = 0;
  int image_width = 0;
  int patch_size = 0;
  int hidden_size = 0;
  int num_hidden_layers = 0;
  int num_attention_heads = 0;
  int head_dim = 0;
  int intermediate_size = 0;
  int pooling_kernel_size = 0;
  int position_embedding_size = 0;
  int text_hidden_size = 0;
  float rms_norm_eps = 0.0f;
  float rope_theta = 0.0f;

  // Derived sizes.
  int grid_w() const { return image_width / patch_size; }
  int grid_h() const { return image_height / patch_size; }
  size_t patches() const { return static_cast<size_t>(grid_w()) * grid_h(); }
  size_t patch_dim() const { return 3 * static_cast<size_t>(patch_size) * patch_size; }
  size_t attn_width() const { return static_cast<size_t>(num_attention_heads) * head_dim; }
  int pooled_w() const { return grid_w() / pooling_kernel_size; }
  int pooled_h() const { return grid_h() / pooling_kernel_size; }
  size_t tokens() const { return static_cast<size_t>(pooled_w()) * pooled_h(); }

  // Reads and checks the graph's configuration object; kGraphRejected with
  // the offending member otherwise.
  static Status Parse(const nlohmann::json& config, Gemma4VisionConfig* out);
};

// y = clamp(clamp(x, in_min, in_max) . W^T, out_min, out_max).
struct ClippedLinear {
  npu::kernels::WeightMatrix w;
  float in_min = 0.0f, in_max = 0.0f, out_min = 0.0f, out_max = 0.0f;
  bool ClipsInput() const { return in_min > -INFINITY || in_max < INFINITY; }
  bool ClipsOutput() const { return out_min > -INFINITY || out_max < INFINITY; }
};

struct Gemma4VisionLayer {
  std::vector<float> input_norm, post_attention_norm, pre_feedforward_norm,
      post_feedforward_norm;          // [hidden]
  std::vector<float> q_norm, k_norm;  // [head_dim]
  ClippedLinear q, k, v, o, gate, up, down;
};

struct Gemma4VisionWeights {
  npu::kernels::WeightMatrix input_proj;  // [hidden, patch_dim]
  // table[0, x] + table[1, y] of every patch: [patches, hidden].
  std::vector<float> position;
  std::vector<Gemma4VisionLayer> layers;
  npu::kernels::WeightMatrix projection;  // [text_hidden, hidden]

  // Binds every weight of `config` from `store` (which must outlive the
  // result); kGraphRejected naming the blob for anything missing or misshapen.
  static Status Load(const Gemma4VisionConfig& config, const WeightStore& store,
                     Gemma4VisionWeights* out);
};

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_VISION_WEIGHTS_H_
