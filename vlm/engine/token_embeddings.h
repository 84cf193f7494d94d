// The token embedding table of the text decoder (262144 ids x 1536 floats,
// held as float32 whatever the file holds) and the building of a prompt's
// input hidden states with vision features written over its image
// placeholder rows. The sizes and the placeholder id are the graph contract's
// (platform/npu/gemma4_graph_contract.h). Read-only after construction, so
// thread-safe for readers.
#ifndef VLM_ENGINE_TOKEN_EMBEDDINGS_H_
#define VLM_ENGINE_TOKEN_EMBEDDINGS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/npu/gemma4_graph_contract.h"

namespace gemma4 {

// The two file sizes the table comes in: float32 and float16.
inline constexpr int64_t kEmbeddingsFloat32Bytes = kVocabSize * kHiddenSize * 4;
inline constexpr int64_t kEmbeddingsFloat16Bytes = kVocabSize * kHiddenSize * 2;

class TokenEmbeddings {
 public:
  // Loads `path`, raw [262144][1536] float32 or float16, told apart by size.
  // Throws std::runtime_error "failed to open embeddings: <path>",
  // "unexpected tok_embeddings size <bytes>" or "failed to read embeddings: <path>".
  explicit TokenEmbeddings(const std::string& path);
  TokenEmbeddings(const TokenEmbeddings&) = delete;
  TokenEmbeddings& operator=(const TokenEmbeddings&) = delete;

  // The 1536 floats of row `id`, owned by the table.
  // Throws "token id out of range: <id>" unless 0 <= id <= 262143.
  const float* GetRow(int64_t id) const;
  // Writes ids.size() x 1536 floats, row i for ids[i], in order; an invalid
  // id throws after the rows before it were written.
  void Lookup(std::span<const int64_t> ids, float* destination) const;
  // ids.size() x 1536 floats: the embeddings of `ids` (placeholders 249560
  // looked up as id 0), with each run of 280 placeholders overwritten by the
  // 280 feature rows when `vision_features` is not empty. Throws
  // "vision feature size mismatch: got <n> expected 430080" or
  // "image placeholder run length <n> != 280" before returning anything.
  std::vector<float> BuildPromptHidden(std::span<const int64_t> ids,
                                       const std::vector<float>& vision_features) const;

 private:
  struct FreeTable {
    void operator()(float* table) const;
  };
  std::unique_ptr<float[], FreeTable> table_;  // [262144, 1536] float32
};

}  // namespace gemma4

#endif  // VLM_ENGINE_TOKEN_EMBEDDINGS_H_
