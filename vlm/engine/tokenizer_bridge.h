// What the model backend sees of tokenization: locates and loads the
// tokenizer, renders chat messages (JSON text) into the model's turn format
// with the image block, encodes them to prompt ids, and decodes ids.
//
// Thread-compatible: EncodeMessagesJson and DecodeIds are const and keep no
// per-request state; the backend calls them from one thread at a time.
#ifndef VLM_ENGINE_TOKENIZER_BRIDGE_H_
#define VLM_ENGINE_TOKENIZER_BRIDGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tokenizer.h"

namespace gemma4 {

class TokenizerBridge {
 public:
  // path: a tokenizer directory, a file inside one (tokenizer.json), or
  // empty. When it holds no tokenizer, these are searched in order:
  // model_home/tokenizer (unless model_home is empty), ./tokenizer,
  // ../tokenizer, ../../tokenizer. model_home is the model home the caller
  // was given (the server passes its GEMMA4_HOME value); the engine reads no
  // environment. Throws std::runtime_error "TokenizerBridge: cannot locate
  // tokenizer.json. Set GEMMA4_HOME or pass the tokenizer directory
  // explicitly." when nothing is found, and "TokenizerBridge: failed to
  // create tokenizer from " + the directory when it cannot be loaded.
  TokenizerBridge(const std::string& path, const std::string& model_home);

  // Renders messages and encodes them; with expand_images every image
  // placeholder becomes the 280-placeholder image block. Throws the JSON
  // library's errors for malformed messages.
  std::vector<int64_t> EncodeMessagesJson(const std::string& messages_json,
                                          bool expand_images) const;
  // The length of EncodeMessagesJson(messages_json, true), counted without
  // building the image blocks: the unexpanded ids, each placeholder among
  // them standing for a whole block. Exact because the block's pieces are
  // special tokens of their own, which the tokenizer never merges with their
  // neighbours (so it is in Gemma 4's tokenizer). Costs what encoding the
  // unexpanded text costs, however many placeholders the text holds. Throws
  // as EncodeMessagesJson.
  size_t CountMessageTokens(const std::string& messages_json) const;
  // Each id narrowed to its low 32 bits; the tokenizer's Decode of the list.
  std::string DecodeIds(const std::vector<int64_t>& ids) const;

 private:
  std::unique_ptr<Tokenizer> tokenizer_;  // never null
  size_t image_block_ids_ = 0;            // ids of one expanded image block
};

}  // namespace gemma4

#endif  // VLM_ENGINE_TOKENIZER_BRIDGE_H_
