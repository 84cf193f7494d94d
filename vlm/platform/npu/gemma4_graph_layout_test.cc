// The layout checker: a graph laid out as the table says passes; a renamed,
// reordered, re-typed or re-shaped tensor, or a missing one, is reported as
// the first mismatch with its position and both layouts.
#include "platform/npu/gemma4_graph_layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/npu/gemma4_model_graphs.h"

namespace gemma4 {
namespace {

using What = LayoutMismatch::What;

// The reference table of the tests below. Each call builds a new one, so a test can edit its copy
// and still compare it with an unedited layout.
GraphLayout Prefill() {
  TextGraphShape shape;
  shape.rows = kPrefillChunk;
  return TextGraphLayout(shape);
}

// Ties the push order in TextGraphLayout to the contract's index constants. Inserting or moving a
// tensor in the builder without changing the constants makes one of these lookups find another
// tensor.
TEST(Gemma4GraphLayout, TextTableFollowsTheContract) {
  const GraphLayout g = Prefill();
  ASSERT_EQ(g.inputs.size(), size_t{kTextGraphInputs});
  ASSERT_EQ(g.outputs.size(), size_t{kTextGraphOutputs});
  EXPECT_EQ(g.inputs[kHiddenInput],
            (TensorLayout{"hidden_states", NQ_DNN_TYPE_FLOAT32, {kPrefillChunk, kHiddenSize}}));
  EXPECT_EQ(g.inputs[kSlidingMaskInput],
            (TensorLayout{"sliding_mask", NQ_DNN_TYPE_INT16, {kPrefillChunk, kMaskColumns}}));
  // Layer 4 is a good probe because its head size differs from that of layer 3, so an index off by
  // one shows in the dimensions as well as in the name.
  EXPECT_EQ(g.inputs[kFirstValueCacheInput + 4],
            (TensorLayout{"v_cache_4", NQ_DNN_TYPE_INT8, {kKvWindow, kFullHeadDim}}));
  EXPECT_EQ(g.outputs[kLogitsOutput],
            (TensorLayout{"logits", NQ_DNN_TYPE_INT16, {kPrefillChunk, kVocabSize}}));
  EXPECT_EQ(g.outputs[kFirstNewKeyOutput + 14],
            (TensorLayout{"k_new_14", NQ_DNN_TYPE_INT8, {kPrefillChunk, kFullHeadDim}}));
}

// Each case makes one edit to a correct layout and states the whole expected result, message
// included. The two count cases expect index 0, because no single tensor is at fault.
TEST(Gemma4GraphLayout, ReportsTheFirstMismatch) {
  struct Case {
    const char* what_changed;
    std::function<void(GraphLayout&)> edit;
    LayoutCheck check;
    What what;
    bool output;
    size_t index;
    std::string message;
  };
  // The two swaps show what the name check adds. The masks share type and dimensions, so only
  // names reveal their swap, first at input 3. The swapped caches are found without names, since
  // input 8 expects head size 256 and gets the 512 of input 9.
  const Case cases[] = {
      {"renamed",
       [](GraphLayout& g) { g.inputs[kIdsInput].name = "token_ids"; },
       {.names = true},
       What::kName,
       false,
       1,
       "input 1 (input_ids): expected the name input_ids, got token_ids"},
      {"reordered: the masks swapped, both int16 [256, 4096]",
       [](GraphLayout& g) { std::swap(g.inputs[kFullMaskInput], g.inputs[kSlidingMaskInput]); },
       {.names = true},
       What::kName,
       false,
       3,
       "input 3 (full_mask): expected the name full_mask, got sliding_mask"},
      {"reordered: caches of different head sizes swapped",
       [](GraphLayout& g) { std::swap(g.inputs[8], g.inputs[9]); },
       {},
       What::kDims,
       false,
       8,
       "input 8 (k_cache_3): expected type 2 [4096, 256], got type 2 [4096, 512]"},
      {"re-typed",
       [](GraphLayout& g) { g.outputs[kLogitsOutput].type = NQ_DNN_TYPE_FLOAT32; },
       {},
       What::kType,
       true,
       0,
       "output 0 (logits): expected type 6 [256, 262144], got type 7 [256, 262144]"},
      {"re-shaped",
       [](GraphLayout& g) {
         // The value outputs start at 16, after the logits and 15 key outputs. Only the head size
         // changes here, so the type still matches and the result is kDims.
         g.outputs[kFirstNewValueOutput].dims = {256, 128};
       },
       {},
       What::kDims,
       true,
       16,
       "output 16 (v_new_0): expected type 2 [256, 256], got type 2 [256, 128]"},
      {"a dimension more",
       [](GraphLayout& g) { g.inputs[kPositionsInput].dims.push_back(1); },
       {},
       What::kDims,
       false,
       2,
       "input 2 (position_ids): expected type 8 [256], got type 8 [256, 1]"},
      {"an input missing",
       [](GraphLayout& g) { g.inputs.pop_back(); },
       {},
       What::kInputCount,
       false,
       0,
       "expected 35 inputs, got 34"},
      {"an output more",
       [](GraphLayout& g) { g.outputs.push_back(g.outputs.back()); },
       {},
       What::kOutputCount,
       true,
       0,
       "expected 31 outputs, got 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what_changed);
    // A fresh layout for each case keeps the edits from adding up.
    GraphLayout actual = Prefill();
    c.edit(actual);
    const std::optional<LayoutMismatch> m = CheckGraphLayout(Prefill(), actual, c.check);
    // This has to be a fatal assertion, since the lines after it dereference the optional.
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->what, c.what);
    EXPECT_EQ(m->output, c.output);
    EXPECT_EQ(m->index, c.index);
    EXPECT_EQ(m->message, c.message);
  }
}

// The same renamed input passes with the default check and fails once names are compared. The last
// line shows that the name check accepts an unchanged layout.
TEST(Gemma4GraphLayout, NamesAreComparedOnlyWhenAsked) {
  GraphLayout renamed = Prefill();
  renamed.inputs[kHiddenInput].name = "hidden";
  EXPECT_FALSE(CheckGraphLayout(Prefill(), renamed).has_value());
  EXPECT_TRUE(CheckGraphLayout(Prefill(), renamed, {.names = true}).has_value());
  EXPECT_FALSE(CheckGraphLayout(Prefill(), Prefill(), {.names = true}).has_value());
}

TEST(Gemma4GraphLayout, RuntimePropertiesReadAsLayouts) {
  nqDNNTensorProperties p{};
  p.num_dims = 2;
  // These two sizes must equal the default token count and hidden size of VisionGraphShape,
  // because only the output type of the shape is set below.
  p.dims[0] = 280;
  p.dims[1] = 1536;
  p.type = NQ_DNN_TYPE_FLOAT16;
  std::snprintf(p.name, sizeof(p.name), "vision_features");
  VisionGraphShape shape;
  shape.output_type = NQ_DNN_TYPE_FLOAT16;
  EXPECT_FALSE(
      CheckTensor(VisionGraphLayout(shape).outputs[0], LayoutOf(p), true, 0, {.names = true})
          .has_value());
}

// The model writers' graphs are the layout with strides of their own.
TEST(Gemma4ModelGraphs, WritersFollowTheLayout) {
  // 20 layers less 5 shared ones leave 15 key/value layers, as many as the default shape has. That
  // is why the expected shape below changes only the rows and the vocabulary.
  nlohmann::json config = {{"num_hidden_layers", 20}, {"num_kv_shared_layers", 5},
                           {"vocab_size", 4096},      {"head_dim", 256},
                           {"global_head_dim", 512},  {"layer_types", nlohmann::json::array()}};
  // Layers 4, 9, 14 and 19 become full attention. Layer 19 is among the shared ones, so its entry
  // does not reach the head sizes.
  for (int i = 0; i < 20; ++i) {
    config["layer_types"].push_back(i % 5 == 4 ? "full_attention" : "sliding_attention");
  }
  const standin::GraphSpec text = Gemma4TextGraphSpec(kDecodeGraph, kDecodeRows, config);
  TextGraphShape shape;
  shape.rows = kDecodeRows;
  shape.vocab = 4096;
  const auto text_mismatch = CheckGraphLayout(TextGraphLayout(shape),
                                              LayoutOf(text.inputs, text.outputs), {.names = true});
  // The streamed message is evaluated only when the expectation fails, so the empty optional is
  // not dereferenced on success.
  EXPECT_FALSE(text_mismatch.has_value()) << text_mismatch->message;
  // 4096 int16 logits take 8192 bytes, already a multiple of 64, so the row gets no padding.
  EXPECT_EQ(text.outputs[kLogitsOutput].strides[0], 4096 * 2);
  // One int8 value is one byte, so a row is the head size plus the 32 bytes of padding.
  EXPECT_EQ(text.outputs[kFirstNewKeyOutput + 4].strides[0], kFullHeadDim + 32);

  // An empty configuration is enough here: the writer only stores it in the spec and takes the
  // sizes from the default VisionGraphShape.
  const standin::GraphSpec vision = Gemma4VisionGraphSpec({}, NQ_DNN_TYPE_FLOAT16, true);
  VisionGraphShape vision_shape;
  vision_shape.output_type = NQ_DNN_TYPE_FLOAT16;
  const auto vision_mismatch = CheckGraphLayout(
      VisionGraphLayout(vision_shape), LayoutOf(vision.inputs, vision.outputs), {.names = true});
  EXPECT_FALSE(vision_mismatch.has_value()) << vision_mismatch->message;
  // The pixel patches are float16, two bytes a value, followed by 64 bytes of padding.
  EXPECT_EQ(vision.inputs[0].strides[0], kPatchValues * 2 + 64);
}

}  // namespace
}  // namespace gemma4
