// The tensor layout of the Gemma 4 graphs, written out once: for each input
// and output of the text graphs and of the vision graph its name, element
// type and dimensions, in the order of gemma4_graph_contract.h. The model
// writers (the synthetic models, the checkpoint converter, the test models)
// build their graphs from these tables; the runtime's graph kinds and the
// engine check a loaded graph's tensors against them.
//
// Plain data over the C API's type codes: no model container, no runtime, so
// that the engine can use it with the board's own runtime too. Strides and
// buffer sizes do not belong to a layout: a writer chooses them, and each
// reader checks what it relies on.
//
// Value types and pure functions; safe to use from any thread.
#ifndef VLM_PLATFORM_NPU_GEMMA4_GRAPH_LAYOUT_H_
#define VLM_PLATFORM_NPU_GEMMA4_GRAPH_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/npu/api/dnn.h"
#include "platform/npu/gemma4_graph_contract.h"

namespace gemma4 {

// One input or output of a graph.
struct TensorLayout {
  std::string name;
  int32_t type = 0;           // NQ_DNN_TYPE_*
  std::vector<int64_t> dims;  // outermost first

  // The product of the dimensions.
  int64_t ElementCount() const;
  bool operator==(const TensorLayout&) const = default;
};

// The inputs and outputs of one graph, in the order the host addresses them.
struct GraphLayout {
  std::vector<TensorLayout> inputs;
  std::vector<TensorLayout> outputs;
};

// What may differ between text graphs: the contract fixes these for the host
// (the defaults); a model's configuration may give other sizes to the graph
// kind (a test model's vocabulary, a cut-down model's key/value layers).
struct TextGraphShape {
  int64_t rows = kPrefillChunk;  // rows of one run
  int64_t window = kKvWindow;    // cache rows, and columns of both masks
  int64_t hidden = kHiddenSize;  // width of a hidden-state row
  // Head size of each key/value layer: one key and one value cache input and
  // one key and one value new-rows output per entry.
  std::vector<int64_t> head_dims{kHeadDims.begin(), kHeadDims.end()};
  int64_t vocab = kVocabSize;  // logits columns
};

// The text graph of `shape`, in the contract's order:
//   inputs   hidden_states float32 [rows, hidden], input_ids int64 [rows],
//            position_ids int32 [rows], full_mask and sliding_mask
//            int16 [rows, window], k_cache_<i> then v_cache_<i>
//            int8 [window, head_dims[i]]
//   outputs  logits int16 [rows, vocab], k_new_<i> then v_new_<i>
//            int8 [rows, head_dims[i]]
GraphLayout TextGraphLayout(const TextGraphShape& shape);

// What may differ between vision graphs: the contract's image cut into
// patches and its soft tokens by default; the features' element type is the
// graph's choice (float32 or float16).
struct VisionGraphShape {
  int64_t patches = kImagePatches;
  int64_t patch_values = kPatchValues;
  int64_t tokens = kImageTokens;
  int64_t hidden = kHiddenSize;
  int32_t output_type = NQ_DNN_TYPE_FLOAT32;
};

// The vision graph of `shape`: input pixel_patches float16
// [patches, patch_values], output vision_features output_type
// [tokens, hidden].
GraphLayout VisionGraphLayout(const VisionGraphShape& shape);

// How one tensor of a graph differs from its layout.
struct LayoutMismatch {
  enum class What {
    kInputCount,   // the graph has another number of inputs
    kOutputCount,  // the graph has another number of outputs
    kName,
    kType,
    kDims,
  };
  What what = What::kInputCount;
  bool output = false;  // the tensor is an output (else an input)
  size_t index = 0;     // the tensor's position (kName, kType, kDims)
  // The whole message, for example
  //   "input 3 (full_mask): expected type 6 [256, 4096], got type 6 [256, 4095]"
  //   "expected 35 inputs, got 34"
  std::string message;
};

// Which attributes CheckTensor and CheckGraphLayout compare. Type and
// dimensions always; names only where the writer is this system's (the
// board's compiled graphs may name their tensors otherwise).
struct LayoutCheck {
  bool names = false;
};

// How `actual` differs from `expected` (name, then type, then dimensions),
// or nothing if it fits. `output` and `index` say which tensor it is, for
// the message.
std::optional<LayoutMismatch> CheckTensor(const TensorLayout& expected, const TensorLayout& actual,
                                          bool output, size_t index, LayoutCheck check = {});

// The first way in which `actual` differs from `expected`: the input count,
// the output count, then each input and each output in order; nothing if it
// fits.
std::optional<LayoutMismatch> CheckGraphLayout(const GraphLayout& expected,
                                               const GraphLayout& actual, LayoutCheck check = {});

// The layout of a tensor the runtime describes (name, type and dimensions).
TensorLayout LayoutOf(const nqDNNTensorProperties& properties);

}  // namespace gemma4

#endif  // VLM_PLATFORM_NPU_GEMMA4_GRAPH_LAYOUT_H_
