// The weights of a "gemma4_text" graph, found by name in the model file and
// checked against the configuration (names and shapes in
// gemma4_text_kind.md). Matrices stay in the file's mapping in their stored
// type (float32, float16, bfloat16 or int8 with row scales); the small norm
// vectors and scalars are widened to float32 once. Immutable after Load;
// thread-safe to read.
#ifndef VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_TEXT_WEIGHTS_H_
#define VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_TEXT_WEIGHTS_H_

#include <vector>

#include "platform/npu/kernels/matmul.h"
#include "platform/npu/kinds/gemma4/gemma4_text_config.h"
#include "platform/npu/kinds/weight_store.h"

namespace standin {

struct Gemma4TextLayerWeights {
  std::vector<float> input_layernorm;            // [H]
  std::vector<float> post_attention_layernorm;   // [H]
  std::vector<float> pre_feedforward_layernorm;  // [H]
  std::vector<float> post_feedforward_layernorm;
  std::vector<float> post_per_layer_input_norm;     // [H]
  std::vector<float> q_norm;                        // [head dim]
  std::vector<float> k_norm;                        // [head dim]; layers that keep K/V
  npu::kernels::WeightMatrix q_proj;                // [heads * head dim, H]
  npu::kernels::WeightMatrix k_proj, v_proj;        // [head dim, H]; layers that keep K/V
  npu::kernels::WeightMatrix o_proj;                // [H, heads * head dim]
  npu::kernels::WeightMatrix gate_proj, up_proj;    // [MLP width, H]
  npu::kernels::WeightMatrix down_proj;             // [H, MLP width]
  npu::kernels::WeightMatrix per_layer_input_gate;  // [P, H]
  npu::kernels::WeightMatrix per_layer_projection;  // [H, P]
  float layer_scalar = 1.0f;
  float k_cache_scale = 0.0f;  // layers that keep K/V: value = int8 x scale
  float v_cache_scale = 0.0f;
};

struct Gemma4TextWeights {
  npu::kernels::WeightMatrix embed_tokens;                // [V, H], the tied LM head
  npu::kernels::WeightMatrix embed_tokens_per_layer;      // [Vp, L * P]
  npu::kernels::WeightMatrix per_layer_model_projection;  // [L * P, H]
  std::vector<float> per_layer_projection_norm;           // [P]
  std::vector<float> norm;                                // [H]
  std::vector<Gemma4TextLayerWeights> layers;

  // Finds and checks every weight of `config` in `store`; kGraphRejected
  // naming the blob otherwise. The store must outlive this object.
  Status Load(const WeightStore& store, const Gemma4TextConfig& config);
};

// Row `row` of `w` widened to float32 (int8 rows scaled) into out[0 .. w.in).
// REQUIRES: row < w.out.
void ReadWeightRow(const npu::kernels::WeightMatrix& w, size_t row, float* out);

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_TEXT_WEIGHTS_H_
