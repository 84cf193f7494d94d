// Bidirectional multi-head attention without a mask over float rows, for
// encoders whose every token sees every token (the vision encoder):
//   for each head h:  out_h = softmax(scale * Q_h K_h^T) V_h
// Q, K and V have the same number of heads (no GQA) and tokens. Unlike
// Attention (attention.h), which walks one query row at a time, this runs the
// two products as blocked matrix multiplications (MatMul) over blocks of
// query rows, so it reaches matrix-multiplication speed; the scores of a
// block stay in cache. Thread-safe for distinct outputs.
#ifndef VLM_PLATFORM_NPU_KERNELS_DENSE_ATTENTION_H_
#define VLM_PLATFORM_NPU_KERNELS_DENSE_ATTENTION_H_

#include <cstddef>

#include "platform/npu/kernels/parallel.h"

namespace npu::kernels {

// Row t, head h of Q is q + t * q_stride + h * head_dim (head_dim floats);
// K, V and the output likewise with their strides (in floats).
struct DenseAttentionArgs {
  size_t tokens = 0;
  size_t heads = 0;
  size_t head_dim = 0;
  float scale = 1.0f;  // multiplies the scores before the softmax
  const float* q = nullptr;
  size_t q_stride = 0;
  const float* k = nullptr;
  size_t k_stride = 0;
  const float* v = nullptr;
  size_t v_stride = 0;
  float* out = nullptr;
  size_t out_stride = 0;
};

// Work is spread through `parallel` over (head, block of query rows).
// REQUIRES: out overlaps none of q, k, v.
void DenseAttention(const DenseAttentionArgs& args, const ParallelFor& parallel);

}  // namespace npu::kernels

#endif  // VLM_PLATFORM_NPU_KERNELS_DENSE_ATTENTION_H_
