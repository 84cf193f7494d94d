// The Gemma 4 graphs as this system's model writers declare them: the tensor
// lists of gemma4_graph_layout.h with the strides and buffer sizes a model
// file needs, and the kind's configuration. Used by the synthetic models and
// the checkpoint converter (graphs of the Gemma 4 kinds) and by the test
// models (the same tensors under the test kind).
//
// Pure functions; safe to use from any thread.
#ifndef VLM_PLATFORM_NPU_GEMMA4_MODEL_GRAPHS_H_
#define VLM_PLATFORM_NPU_GEMMA4_MODEL_GRAPHS_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/npu/container/model_format.h"
#include "platform/npu/container/tensor_desc.h"
#include "platform/npu/gemma4_graph_layout.h"

namespace gemma4 {

// A dense row-major tensor of `layout`.
standin::TensorDesc DenseTensor(const TensorLayout& layout);
// A tensor of `layout` whose dimension-0 rows are `row_stride` bytes apart.
standin::TensorDesc PaddedRowsTensor(const TensorLayout& layout, int64_t row_stride);
// The name, type and dimensions of `desc`.
TensorLayout LayoutOf(const standin::TensorDesc& desc);
GraphLayout LayoutOf(const std::vector<standin::TensorDesc>& inputs,
                     const std::vector<standin::TensorDesc>& outputs);

// The shape of the text graphs for a model of configuration `config` (the
// text kind's config object, gemma4_text_kind.md, which the caller has
// checked): its key/value layers, their head sizes and its vocabulary, with
// `rows` rows and the contract's window and hidden size.
TextGraphShape TextGraphShapeOf(int64_t rows, const nlohmann::json& config);

// The text graph `name` ("prefill" or "decode") of `rows` rows for a model
// of configuration `config`, of kind "gemma4_text": TextGraphLayout of
// TextGraphShapeOf, the inputs dense, the logit rows padded to a multiple of
// 64 bytes and the key/value rows by 32 bytes, as compiled graphs lay them
// out.
standin::GraphSpec Gemma4TextGraphSpec(const std::string& name, int64_t rows,
                                       const nlohmann::json& config);

// The vision graph for an encoder of configuration `config` (the vision
// kind's config object, gemma4_vision_kind.h), of kind "gemma4_vision":
// VisionGraphLayout with the contract's sizes, the features as `output_type`
// (float32 or float16), both tensors' rows padded by 64 bytes when
// `padded_layout`.
standin::GraphSpec Gemma4VisionGraphSpec(const nlohmann::json& config, int32_t output_type,
                                         bool padded_layout);

}  // namespace gemma4

#endif  // VLM_PLATFORM_NPU_GEMMA4_MODEL_GRAPHS_H_
