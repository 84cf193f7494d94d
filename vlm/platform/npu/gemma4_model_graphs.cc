/*
 * Turns layout tables into graph specs for a model file, and tensor descriptions back into
 * layouts. For text, the JSON configuration becomes a shape, the shape a layout, and each layout
 * entry a tensor with its strides; vision takes its sizes from the default shape and only stores
 * the configuration. Tensors are added in layout order, which readers rely on to find them by
 * index.
 */
#include "platform/npu/gemma4_model_graphs.h"

#include <utility>

namespace gemma4 {

using standin::GraphSpec;
using standin::TensorDesc;

TensorDesc DenseTensor(const TensorLayout& layout) {
  return TensorDesc::Dense(layout.name, layout.type, layout.dims);
}

TensorDesc PaddedRowsTensor(const TensorLayout& layout, int64_t row_stride) {
  return TensorDesc::PaddedRows(layout.name, layout.type, layout.dims, row_stride);
}

TensorLayout LayoutOf(const TensorDesc& desc) { return {desc.name, desc.type, desc.dims}; }

GraphLayout LayoutOf(const std::vector<TensorDesc>& inputs,
                     const std::vector<TensorDesc>& outputs) {
  GraphLayout g;
  for (const TensorDesc& d : inputs) g.inputs.push_back(LayoutOf(d));
  for (const TensorDesc& d : outputs) g.outputs.push_back(LayoutOf(d));
  return g;
}

TextGraphShape TextGraphShapeOf(int64_t rows, const nlohmann::json& config) {
  const int64_t layers = config.at("num_hidden_layers").get<int64_t>();
  // Shared layers have no cache of their own, so only the first kv_layers entries of layer_types
  // are read.
  const int64_t kv_layers = layers - config.at("num_kv_shared_layers").get<int64_t>();
  TextGraphShape shape;
  shape.rows = rows;
  shape.vocab = config.at("vocab_size").get<int64_t>();
  // A new shape already holds the contract's head sizes; without this the configured ones would be
  // appended to them.
  shape.head_dims.clear();
  for (int64_t i = 0; i < kv_layers; ++i) {
    shape.head_dims.push_back(config.at("layer_types").at(i) == "full_attention"
                                  ? config.at("global_head_dim").get<int64_t>()
                                  : config.at("head_dim").get<int64_t>());
  }
  return shape;
}

GraphSpec Gemma4TextGraphSpec(const std::string& name, int64_t rows, const nlohmann::json& config) {
  const TextGraphShape shape = TextGraphShapeOf(rows, config);
  const GraphLayout layout = TextGraphLayout(shape);
  GraphSpec g;
  g.name = name;
  g.kind = "gemma4_text";
  g.config = config;
  for (const TensorLayout& t : layout.inputs) g.inputs.push_back(DenseTensor(t));
  // Two bytes per int16 logit, rounded up to a multiple of 64: a vocabulary of 100 needs 200 bytes
  // and gets 256.
  const int64_t logit_row = (shape.vocab * 2 + 63) / 64 * 64;
  g.outputs.push_back(PaddedRowsTensor(layout.outputs[kLogitsOutput], logit_row));
  for (size_t o = kFirstNewKeyOutput; o < layout.outputs.size(); ++o) {
    const TensorLayout& t = layout.outputs[o];
    g.outputs.push_back(PaddedRowsTensor(t, t.dims[1] + 32));  // int8: bytes = head dim
  }
  return g;
}

GraphSpec Gemma4VisionGraphSpec(const nlohmann::json& config, int32_t output_type,
                                bool padded_layout) {
  VisionGraphShape shape;
  shape.output_type = output_type;
  const GraphLayout layout = VisionGraphLayout(shape);
  const TensorLayout& in = layout.inputs[0];
  const TensorLayout& out = layout.outputs[0];
  GraphSpec g;
  g.name = kVisionGraph;
  g.kind = "gemma4_vision";
  g.config = config;
  if (padded_layout) {
    // Only the output's element size varies; the input is float16 in the layout, hence the fixed
    // factor 2 below.
    const int out_size = output_type == NQ_DNN_TYPE_FLOAT32 ? 4 : 2;
    g.inputs.push_back(PaddedRowsTensor(in, in.dims[1] * 2 + 64));
    g.outputs.push_back(PaddedRowsTensor(out, out.dims[1] * out_size + 64));
  } else {
    g.inputs.push_back(DenseTensor(in));
    g.outputs.push_back(DenseTensor(out));
  }
  return g;
}

}  // namespace gemma4
