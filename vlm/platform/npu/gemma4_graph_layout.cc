/*
 * Builds the expected tensor tables of the text and vision graphs from a shape, and compares such
 * a table with the one a graph really has. The builders push tensors in a fixed order, and that
 * position alone pairs an expected tensor with an actual one. CheckGraphLayout settles both counts
 * first, then hands each pair to CheckTensor and stops at the first difference. LayoutOf brings
 * the runtime's properties struct into the same TensorLayout form, so that both sides can be
 * compared.
 */
#include "platform/npu/gemma4_graph_layout.h"

#include <cstring>
#include <utility>

namespace gemma4 {
namespace {

std::string LayoutDimsText(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

// "type 6 [256, 4096]": a tensor as the mismatch messages print it. Types are
// the C API's codes (dnn.h): the names live with the model container, which
// this table does not depend on.
std::string LayoutText(const TensorLayout& t) {
  return "type " + std::to_string(t.type) + " " + LayoutDimsText(t.dims);
}

// The index keeps its default 0, since a wrong count belongs to no single tensor.
LayoutMismatch CountMismatch(bool output, size_t expected, size_t actual) {
  LayoutMismatch m;
  m.what = output ? LayoutMismatch::What::kOutputCount : LayoutMismatch::What::kInputCount;
  m.output = output;
  m.message = "expected " + std::to_string(expected) + (output ? " outputs" : " inputs") +
              ", got " + std::to_string(actual);
  return m;
}

}  // namespace

int64_t TensorLayout::ElementCount() const {
  // Starting from 1, a tensor without dimensions counts as one element; a zero dimension makes the
  // count 0.
  int64_t n = 1;
  for (int64_t d : dims) n *= d;
  return n;
}

GraphLayout TextGraphLayout(const TextGraphShape& s) {
  GraphLayout g;
  g.inputs.push_back({"hidden_states", NQ_DNN_TYPE_FLOAT32, {s.rows, s.hidden}});
  g.inputs.push_back({"input_ids", NQ_DNN_TYPE_INT64, {s.rows}});
  g.inputs.push_back({"position_ids", NQ_DNN_TYPE_INT32, {s.rows}});
  g.inputs.push_back({"full_mask", NQ_DNN_TYPE_INT16, {s.rows, s.window}});
  g.inputs.push_back({"sliding_mask", NQ_DNN_TYPE_INT16, {s.rows, s.window}});
  // The key caches all come before the value caches: with 15 head sizes, k_cache_4 is input 5 + 4
  // = 9 and v_cache_4 is input 5 + 15 + 4 = 24.
  for (const char* prefix : {"k_cache_", "v_cache_"}) {
    for (size_t i = 0; i < s.head_dims.size(); ++i) {
      g.inputs.push_back(
          {prefix + std::to_string(i), NQ_DNN_TYPE_INT8, {s.window, s.head_dims[i]}});
    }
  }
  g.outputs.push_back({"logits", NQ_DNN_TYPE_INT16, {s.rows, s.vocab}});
  for (const char* prefix : {"k_new_", "v_new_"}) {
    for (size_t i = 0; i < s.head_dims.size(); ++i) {
      g.outputs.push_back({prefix + std::to_string(i), NQ_DNN_TYPE_INT8, {s.rows, s.head_dims[i]}});
    }
  }
  return g;
}

GraphLayout VisionGraphLayout(const VisionGraphShape& s) {
  GraphLayout g;
  g.inputs.push_back({"pixel_patches", NQ_DNN_TYPE_FLOAT16, {s.patches, s.patch_values}});
  g.outputs.push_back({"vision_features", s.output_type, {s.tokens, s.hidden}});
  return g;
}

std::optional<LayoutMismatch> CheckTensor(const TensorLayout& expected, const TensorLayout& actual,
                                          bool output, size_t index, LayoutCheck check) {
  LayoutMismatch m;
  m.output = output;
  m.index = index;
  const std::string where = std::string(output ? "output " : "input ") + std::to_string(index) +
                            " (" + expected.name + "): ";
  if (check.names && actual.name != expected.name) {
    m.what = LayoutMismatch::What::kName;
    m.message = where + "expected the name " + expected.name + ", got " + actual.name;
    return m;
  }
  // When type and dimensions both differ, the mismatch is reported as kType; the message still
  // prints both in full.
  if (actual.type != expected.type || actual.dims != expected.dims) {
    m.what =
        actual.type != expected.type ? LayoutMismatch::What::kType : LayoutMismatch::What::kDims;
    m.message = where + "expected " + LayoutText(expected) + ", got " + LayoutText(actual);
    return m;
  }
  return std::nullopt;
}

std::optional<LayoutMismatch> CheckGraphLayout(const GraphLayout& expected,
                                               const GraphLayout& actual, LayoutCheck check) {
  // Equal counts are what lets the loop below index the actual tensors by the expected size.
  if (actual.inputs.size() != expected.inputs.size()) {
    return CountMismatch(false, expected.inputs.size(), actual.inputs.size());
  }
  if (actual.outputs.size() != expected.outputs.size()) {
    return CountMismatch(true, expected.outputs.size(), actual.outputs.size());
  }
  for (bool output : {false, true}) {
    const auto& want = output ? expected.outputs : expected.inputs;
    const auto& got = output ? actual.outputs : actual.inputs;
    for (size_t i = 0; i < want.size(); ++i) {
      if (auto m = CheckTensor(want[i], got[i], output, i, check)) return m;
    }
  }
  return std::nullopt;
}

TensorLayout LayoutOf(const nqDNNTensorProperties& p) {
  TensorLayout t;
  // A name that fills the whole array may have no terminating zero, so the length is bounded by
  // the array size.
  t.name.assign(p.name, strnlen(p.name, sizeof(p.name)));
  t.type = p.type;
  // A dimension count above the array's capacity is cut to it, and a negative one gives no
  // dimensions.
  for (int32_t d = 0; d < p.num_dims && d < NQ_DNN_MAX_DIMS; ++d) t.dims.push_back(p.dims[d]);
  return t;
}

}  // namespace gemma4
