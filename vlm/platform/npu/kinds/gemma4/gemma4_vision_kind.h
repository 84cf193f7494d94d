// "gemma4_vision": the Gemma 4 vision encoder and its projector into the text
// model's embedding space, as one graph (named "Gemma4VisionModel" in the
// vision model file). One run turns the patches of one fixed-size image into
// the soft-token features that replace the image placeholder rows of the
// prompt.
//
// Tensors:
//   input 0   float16, [..., patch_dim] with grid_h * grid_w rows in all:
//             the patches row-major over the grid; a patch holds its pixel
//             rows top to bottom, each pixel R, G, B, values in [0, 1]
//             (patch_dim = 3 * patch_size^2). Any strides.
//   output 0  float32 or float16, [..., text_hidden_size] with
//             (grid_h / k) * (grid_w / k) rows in all (k = pooling_kernel_size):
//             the pooled tokens row-major over the pooled grid. Any strides.
// No other tensors. A run whose input holds NaN or an infinity fails
// (kRunFailed) and leaves output 0 untouched.
//
// Configuration (JSON object; every member required, all integers >= 1):
//   "image_height", "image_width"   pixels, multiples of patch_size (672, 960)
//   "patch_size"                    16
//   "hidden_size"                   768
//   "num_hidden_layers"             16
//   "num_attention_heads"           12
//   "head_dim"                      64, a multiple of 4 (two rotary halves)
//   "intermediate_size"             3072
//   "pooling_kernel_size"           3; grid sides must be multiples of it
//   "position_embedding_size"       10240; at least grid_w and grid_h
//   "text_hidden_size"              1536
//   "rms_norm_eps"                  number > 0 (1e-6)
//   "rope_theta"                    number > 0 (100)
//
// Weights (blob names; "i" is the layer 0 .. num_hidden_layers - 1; a linear
// is [out, in] and may be f32, f16, bf16 or i8; everything else f32, f16 or
// bf16; the clip bounds are f32 [1] and may be infinite, never NaN, and
// min <= max):
//   vision_tower.patch_embedder.input_proj.weight          [hidden, patch_dim]
//   vision_tower.patch_embedder.position_embedding_table   [2, pos_size, hidden]
//   vision_tower.encoder.layers.i.input_layernorm.weight   [hidden]
//     ... post_attention_layernorm, pre_feedforward_layernorm,
//         post_feedforward_layernorm (same shape)
//   vision_tower.encoder.layers.i.self_attn.{q,k,v}_proj.linear.weight
//                                                           [heads * head_dim, hidden]
//   vision_tower.encoder.layers.i.self_attn.o_proj.linear.weight
//                                                           [hidden, heads * head_dim]
//   vision_tower.encoder.layers.i.self_attn.{q,k}_norm.weight   [head_dim]
//   vision_tower.encoder.layers.i.mlp.{gate,up}_proj.linear.weight
//                                                           [intermediate, hidden]
//   vision_tower.encoder.layers.i.mlp.down_proj.linear.weight   [hidden, intermediate]
//   <each of the seven linears above>.{input_min,input_max,output_min,output_max}
//                                                           f32 [1]
//   embed_vision.embedding_projection.weight               [text_hidden, hidden]
//
// The computation (h: [patches, hidden] float32):
//   h = (2 (p - 0.5)) . input_proj^T + table[0, x] + table[1, y]
//   16 x { h += post_attn_norm(attn(input_norm(h)));
//          h += post_ff_norm(down(gelu_tanh(gate(m)) * up(m))), m = pre_ff_norm(h) }
//   attn: q, k per head RMS-normed with their scales, v without; 2-D rope
//     (theta rope_theta): channels [0, head_dim/2) rotate by x, the rest by y,
//     each half in the half-split layout; softmax(q k^T) v, no 1/sqrt(d), no
//     mask; o_proj.
//   clipped linear: clamp(clamp(in, in_min, in_max) . W^T, out_min, out_max)
//   pooled = k x k mean over the patch grid, times sqrt(hidden)
//   out = rms_norm_without_scale(pooled) . embedding_projection^T
// All RMS norms use rms_norm_eps; norm weights multiply directly.
#ifndef VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_VISION_KIND_H_
#define VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_VISION_KIND_H_

#include <memory>

#include "platform/npu/kinds/graph_kind.h"

namespace standin {

inline constexpr const char kGemma4VisionKind[] = "gemma4_vision";

Status CreateGemma4VisionKernel(const GraphLoadContext& load, std::unique_ptr<GraphKernel>* kernel);

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_VISION_KIND_H_
