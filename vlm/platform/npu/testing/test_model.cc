/*
 * Builds a model file from small elementwise graphs, two graphs shaped like the text decoder's,
 * and one blob of bias values. Two local helpers fill in the graph descriptions, and
 * WriteTestModel hands them to a ModelWriter one after another. The first step that fails returns
 * its status, so Finish is reached only when every graph and the blob were accepted.
 */
#include "platform/npu/testing/test_model.h"

#include <memory>
#include <vector>

#include "platform/npu/container/model_writer.h"
#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/gemma4_model_graphs.h"

namespace standin {
namespace {

// The tensors of the text graphs (gemma4_graph_layout.h) with logits of
// kTestVocab columns: inputs and logits dense, key/value rows padded by 32
// bytes.
GraphSpec TextShapedGraph(const std::string& name, int rows) {
  gemma4::TextGraphShape shape;
  shape.rows = rows;
  shape.vocab = kTestVocab;
  const gemma4::GraphLayout layout = gemma4::TextGraphLayout(shape);
  GraphSpec g;
  g.name = name;
  g.kind = "test_elementwise";
  // With no ops nothing is computed from the inputs; these graphs exist for their tensor layouts.
  g.config = {{"ops", nlohmann::json::array()}};
  for (const gemma4::TensorLayout& t : layout.inputs) g.inputs.push_back(gemma4::DenseTensor(t));
  g.outputs.push_back(gemma4::DenseTensor(layout.outputs[gemma4::kLogitsOutput]));
  // The logits were added above as a dense tensor, so this loop starts at the first key output and
  // gives the remaining tensors padded rows.
  for (size_t o = gemma4::kFirstNewKeyOutput; o < layout.outputs.size(); ++o) {
    const gemma4::TensorLayout& t = layout.outputs[o];
    // A head dim of 256 puts rows 288 bytes apart, and 512 puts them 544 apart. Code that steps by
    // the head dim alone lands in the padding from the second row on.
    g.outputs.push_back(gemma4::PaddedRowsTensor(t, t.dims[1] + 32));  // int8: bytes = head dim
  }
  return g;
}

GraphSpec ElementwiseGraph(const std::string& name, std::vector<TensorDesc> inputs,
                           std::vector<TensorDesc> outputs, nlohmann::json config) {
  GraphSpec g;
  g.name = name;
  g.kind = "test_elementwise";
  g.config = std::move(config);
  g.inputs = std::move(inputs);
  g.outputs = std::move(outputs);
  return g;
}

}  // namespace

Status WriteTestModel(const std::string& path) {
  std::unique_ptr<ModelWriter> writer;
  STANDIN_RETURN_IF_ERROR(ModelWriter::Create(path, &writer));
  using nlohmann::json;
  // Five floats take 20 bytes, so each input row ends in 12 bytes of padding while the output has
  // none. For x = 1 in column 2 the result is 2 * 1 + 1 + 1.5 = 4.5. The bias is linked by name
  // only, so the string must match the blob added below.
  STANDIN_RETURN_IF_ERROR(writer->AddGraph(
      ElementwiseGraph("scale", {TensorDesc::PaddedRows("x", NQ_DNN_TYPE_FLOAT32, {3, 5}, 32)},
                       {TensorDesc::Dense("y", NQ_DNN_TYPE_FLOAT32, {3, 5})},
                       {{"ops", json::array({{{"input", 0},
                                              {"output", 0},
                                              {"scale", 2.0},
                                              {"offset", 1.0},
                                              {"bias", "scale.bias"}}})}})));
  // Five int16 values fill 10 of the 16 bytes in a row, on both sides.
  STANDIN_RETURN_IF_ERROR(writer->AddGraph(
      ElementwiseGraph("copy16", {TensorDesc::PaddedRows("x", NQ_DNN_TYPE_INT16, {3, 5}, 16)},
                       {TensorDesc::PaddedRows("y", NQ_DNN_TYPE_INT16, {3, 5}, 16)},
                       {{"ops", json::array({{{"input", 0}, {"output", 0}}})}})));
  // No op names output 1, which is why it stays zero. The ops map input 1 to output 2, so code
  // that assumes equal input and output indices gives wrong results.
  STANDIN_RETURN_IF_ERROR(writer->AddGraph(
      ElementwiseGraph("multi",
                       {TensorDesc::Dense("a", NQ_DNN_TYPE_FLOAT32, {4}),
                        TensorDesc::Dense("b", NQ_DNN_TYPE_FLOAT32, {4})},
                       {TensorDesc::Dense("a_plus_1", NQ_DNN_TYPE_FLOAT32, {4}),
                        TensorDesc::Dense("zeros", NQ_DNN_TYPE_FLOAT32, {2}),
                        TensorDesc::Dense("minus_b", NQ_DNN_TYPE_FLOAT32, {4})},
                       {{"ops", json::array({{{"input", 0}, {"output", 0}, {"offset", 1.0}},
                                             {{"input", 1}, {"output", 2}, {"scale", -1.0}}})}})));
  // The op is a plain copy; the marker in the config is what makes a run fail when the input
  // starts with that value.
  STANDIN_RETURN_IF_ERROR(writer->AddGraph(ElementwiseGraph(
      "fail", {TensorDesc::Dense("x", NQ_DNN_TYPE_FLOAT32, {2})},
      {TensorDesc::Dense("y", NQ_DNN_TYPE_FLOAT32, {2})},
      {{"ops", json::array({{{"input", 0}, {"output", 0}}})}, {"fail_marker", -1.0}})));
  // Both text graphs come from the same layout function and differ only in name and row count.
  STANDIN_RETURN_IF_ERROR(
      writer->AddGraph(TextShapedGraph(gemma4::kPrefillGraph, gemma4::kPrefillChunk)));
  STANDIN_RETURN_IF_ERROR(
      writer->AddGraph(TextShapedGraph(gemma4::kDecodeGraph, gemma4::kDecodeRows)));
  const float bias[5] = {0.5f, 1.0f, 1.5f, 2.0f, 2.5f};
  // One value for each of the five columns of "scale".
  STANDIN_RETURN_IF_ERROR(
      writer->AddBlob("scale.bias", BlobType::kFloat32, {5}, bias, sizeof(bias)));
  writer->SetMetadata("writer", "gemma4_model_tool test-model");
  return writer->Finish();
}

}  // namespace standin
