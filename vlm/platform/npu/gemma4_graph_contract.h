// The contract between the host (the engine) and the Gemma 4 graphs of the
// model files: the graph names, sizes, token ids, values and tensor positions
// that both sides must agree on. The engine fills and reads the graphs'
// tensors by these numbers and refuses graphs that do not fit them; the
// runtime's graph kinds and the synthetic model writers build graphs that do.
// Numbers that belong to one side only stay with that side: the kinds read
// their model's configuration (layer count, widths, scales) from the model
// file, and the host keeps its own file formats.
//
// Header-only, compile-time constants, no dependency beyond the standard
// library, so that a build against the board's own runtime can use it too.
// Nothing to own; safe to use from any thread.
//
// The text graphs ("prefill" with kPrefillChunk rows, "decode" with one row)
// have these tensors, rows being the graph's row count:
//
//   input  0            float32 [rows, 1536]  hidden states: the token
//                       embeddings (already multiplied by the embedding
//                       scale), image placeholder rows holding the vision
//                       features instead
//   input  1            int64 [rows]          token ids, image placeholders as 0
//   input  2            int32 [rows]          positions
//   input  3            int16 [rows, 4096]    full-attention mask
//   input  4            int16 [rows, 4096]    sliding-window mask
//   inputs 5 .. 19      int8 [4096, head dim] key cache of K/V layers 0 .. 14
//   inputs 20 .. 34     int8 [4096, head dim] value cache of K/V layers 0 .. 14
//   output 0            int16 [rows, ids]     logits of ids 0 .. ids - 1 (at most
//                       kVocabSize), in steps of kLogitScale
//   outputs 1 .. 15     int8 [rows, head dim] new key rows of K/V layers 0 .. 14
//   outputs 16 .. 30    int8 [rows, head dim] new value rows of K/V layers 0 .. 14
//
// The rows of a run hold tokens at increasing positions. A prefill chunk of
// fewer tokens is filled up with padding rows that repeat the last token's
// position and mask (any hidden states and ids): from the first row whose
// position does not exceed the one before it, the rows are padding, and the
// host reads none of their outputs. The board's compiled graphs compute
// every row; the stand-in computes only the token rows (and no fewer than
// five) and writes zeros as the outputs of the others.
//
// Outer strides may exceed the dense size (padded rows). The cache inputs are
// the host's cache buffers, read in place: the graphs never write them, and
// the host appends each run's new rows after the run.
//
// The vision graph ("Gemma4VisionModel") turns one image into the features of
// its placeholders:
//
//   input  0            float16, 2520 x 768 values   the image's patches
//   output 0            float32 or float16, 280 x 1536 values   the features
//
// gemma4_graph_layout.h writes these tensors out as a table (names, types,
// dimensions) and checks a graph against it.
#ifndef VLM_PLATFORM_NPU_GEMMA4_GRAPH_CONTRACT_H_
#define VLM_PLATFORM_NPU_GEMMA4_GRAPH_CONTRACT_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace gemma4 {

// ---- Graph names ------------------------------------------------------------

// The text model file holds two graphs over the same weights: one for a chunk
// of prompt rows and one for a single generated token.
inline constexpr char kPrefillGraph[] = "prefill";
inline constexpr char kDecodeGraph[] = "decode";
// The one graph of the vision model file.
inline constexpr char kVisionGraph[] = "Gemma4VisionModel";

// ---- Text graphs: sizes -----------------------------------------------------

// Width of a hidden-state row: input 0, the host's token embedding table and
// the vision features all have rows of this many values.
inline constexpr int kHiddenSize = 1536;
// Token ids 0 .. 262143: the rows of the host's embedding table and the widest
// logits a graph may return.
inline constexpr int64_t kVocabSize = 262144;
// Rows of one prefill run. The host prefills a prompt in chunks of up to this
// many tokens, each starting at a multiple of it (padding the last one).
inline constexpr int32_t kPrefillChunk = 256;
// Rows of one decode run: the token generated last.
inline constexpr int32_t kDecodeRows = 1;
// Rows of each key/value cache input: the tokens the graphs can attend to.
// The window is right-aligned: the newest token is the last row.
inline constexpr int32_t kKvWindow = 4096;
// Columns of both masks, one per cache row as the graph sees the cache during
// a run: rolled left by the run's rows, the run's own new rows appended (so a
// run attends to its own rows too).
inline constexpr int32_t kMaskColumns = kKvWindow;
// The longest prompt: while it is prefilled every one of its tokens needs a
// mask column. Also what the service reports as the model's context.
inline constexpr int32_t kContextLength = kMaskColumns;
// A sliding-attention layer's query sees itself and the 511 tokens before it;
// the host writes that window into the sliding mask.
inline constexpr int32_t kSlidingWindow = 512;

// ---- Text graphs: key/value layers ------------------------------------------

// Layers 0 .. 14 compute and cache their own keys and values (the later layers
// attend over those of layers 13 and 14); each has a key and a value cache
// input and a key and a value new-rows output.
inline constexpr int kKvLayers = 15;
// Size of the single key/value head of a sliding-attention layer and of a
// full-attention layer (every fifth layer: 4, 9, 14).
inline constexpr int32_t kSlidingHeadDim = 256;
inline constexpr int32_t kFullHeadDim = 512;
// Bytes of one key (and one value) row per layer: one int8 per element of the
// layer's single key/value head (256, 256, 256, 256, 512, 256, ...).
inline constexpr std::array<int32_t, kKvLayers> kHeadDims = [] {
  std::array<int32_t, kKvLayers> dims{};
  for (int layer = 0; layer < kKvLayers; ++layer) {
    dims[layer] = layer % 5 == 4 ? kFullHeadDim : kSlidingHeadDim;
  }
  return dims;
}();

// ---- Text graphs: values ----------------------------------------------------

// The masks are additive int16 biases: a column the row may attend to holds
// 0, a blocked one the int16 minimum (the graph gives it no weight at all).
inline constexpr float kMaskAllowed = 0.0f;
inline constexpr float kMaskBlocked = -32768.0f;
// Value of one step of the int16 logits: logit = int16 x scale. The graphs
// soft-cap the logits at +-30, which this scale maps to about +-6593 steps.
inline constexpr float kLogitScale = 0.0045502898f;

// ---- Token ids --------------------------------------------------------------

// Generation ends after either id: the end of the sequence, or <turn|>, which
// closes the model's turn in the chat format.
inline constexpr int64_t kEndOfSequenceId = 1;
inline constexpr int64_t kEndOfTurnId = 106;
constexpr bool IsEndId(int64_t id) { return id == kEndOfTurnId || id == kEndOfSequenceId; }
// The prompt's image placeholder (this system's own id, not the published
// processor's). The host writes the vision features over the hidden-state
// rows of each run of kImageTokens placeholders and passes 0 as their id in
// input 1, so nothing in the graphs depends on which id it is.
inline constexpr int64_t kImageTokenId = 249560;

// ---- Text graphs: tensor positions ------------------------------------------

// Inputs (the table at the top gives their types and shapes).
inline constexpr int kHiddenInput = 0;       // hidden states
inline constexpr int kIdsInput = 1;          // token ids
inline constexpr int kPositionsInput = 2;    // positions
inline constexpr int kFullMaskInput = 3;     // full-attention mask
inline constexpr int kSlidingMaskInput = 4;  // sliding-window mask
// Inputs kFirstKeyCacheInput + i and kFirstValueCacheInput + i: the key and
// value caches of K/V layer i.
inline constexpr int kFirstKeyCacheInput = 5;
inline constexpr int kFirstValueCacheInput = kFirstKeyCacheInput + kKvLayers;  // 20
inline constexpr int kTextGraphInputs = kFirstValueCacheInput + kKvLayers;     // 35 in all
// Outputs.
inline constexpr int kLogitsOutput = 0;  // int16 logits
// Outputs kFirstNewKeyOutput + i and kFirstNewValueOutput + i: the run's new
// key and value rows of K/V layer i, quantised with the layer's cache scales.
inline constexpr int kFirstNewKeyOutput = 1;
inline constexpr int kFirstNewValueOutput = kFirstNewKeyOutput + kKvLayers;  // 16
inline constexpr int kTextGraphOutputs = kFirstNewValueOutput + kKvLayers;   // 31 in all

// ---- Vision graph -----------------------------------------------------------

// The host resizes every image to 960 x 672 (aspect ratio not kept), scales
// its values to [0, 1] and cuts it into 16 x 16 patches: patches row-major over
// the 42 x 60 grid, a patch its pixel rows top to bottom, each pixel R, G, B.
inline constexpr int kImageWidth = 960;
inline constexpr int kImageHeight = 672;
inline constexpr int kPatchSize = 16;
inline constexpr int kPatchesAcross = kImageWidth / kPatchSize;      // 60
inline constexpr int kPatchesDown = kImageHeight / kPatchSize;       // 42
inline constexpr int kImagePatches = kPatchesAcross * kPatchesDown;  // 2520
inline constexpr int kPatchValues = kPatchSize * kPatchSize * 3;     // 768
// Values of the vision graph's input 0.
inline constexpr size_t kPatchInputValues =
    size_t{kPatchesAcross} * kPatchesDown * kPatchValues;  // 1,935,360
// Soft tokens of one image (the patches pooled 3 x 3): the rows of the vision
// graph's output, and the placeholders of the image block in a prompt.
inline constexpr int kImageTokens = 280;
// Values of the vision graph's output 0: one hidden-state row per soft token.
inline constexpr size_t kImageFeatureFloats = size_t{kImageTokens} * kHiddenSize;  // 430,080

}  // namespace gemma4

#endif  // VLM_PLATFORM_NPU_GEMMA4_GRAPH_CONTRACT_H_
