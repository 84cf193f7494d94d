// The configuration of a "gemma4_text" graph (the Gemma 4 text decoder), as
// its graph's "config" object in the model file states it, and the sizes
// derived from it. Documented with the weight names in gemma4_text_kind.md.
// Value type; thread-compatible.
#ifndef VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_TEXT_CONFIG_H_
#define VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_TEXT_CONFIG_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/npu/api/status.h"

namespace standin {

struct Gemma4TextConfig {
  int64_t hidden_size = 0;                  // H
  int64_t num_hidden_layers = 0;            // L
  int64_t num_attention_heads = 0;          // query heads per layer
  int64_t head_dim = 0;                     // sliding layers
  int64_t global_head_dim = 0;              // full layers
  int64_t intermediate_size = 0;            // MLP width of layers that keep K/V
  bool use_double_wide_mlp = false;         // shared layers use twice the width
  int64_t num_kv_shared_layers = 0;         // the last layers, reading earlier K/V
  std::vector<bool> full_attention;         // per layer: full (true) or sliding
  int64_t hidden_size_per_layer_input = 0;  // P
  int64_t vocab_size = 0;                   // rows of embed_tokens = logits columns
  int64_t vocab_size_per_layer_input = 0;   // rows of embed_tokens_per_layer
  float rms_norm_eps = 0.0f;
  double rope_theta_sliding = 0.0;
  double rope_theta_full = 0.0;
  double partial_rotary_factor_full = 0.0;
  float final_logit_softcapping = 0.0f;  // 0: none
  float logits_scale = 0.0f;             // value of one step of the int16 logits

  // Layers 0 .. KvLayers() - 1 compute and cache their own keys and values.
  int64_t KvLayers() const { return num_hidden_layers - num_kv_shared_layers; }
  bool IsShared(int64_t layer) const { return layer >= KvLayers(); }
  int64_t HeadDim(int64_t layer) const {
    return full_attention[layer] ? global_head_dim : head_dim;
  }
  int64_t MlpWidth(int64_t layer) const {
    return use_double_wide_mlp && IsShared(layer) ? 2 * intermediate_size : intermediate_size;
  }
  // The layer whose keys and values `layer` attends over: itself, or for a
  // shared layer the last non-shared layer of the same attention type.
  int64_t KvSource(int64_t layer) const;
  // Rotated pairs of the full layers' partial rope: int(factor * dim // 2).
  int64_t FullRopeAngles() const;
};

// Reads and checks `config`; kGraphRejected with a detail naming the member.
Status ParseGemma4TextConfig(const nlohmann::json& config, Gemma4TextConfig* out);

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_TEXT_CONFIG_H_
