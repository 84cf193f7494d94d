// Pre-tokenizers of tokenizer.json: split normalized text into the pieces
// that the model tokenizes one by one (Split, ByteLevel, Metaspace,
// Whitespace, WhitespaceSplit, Digits, Punctuation, CharDelimiterSplit,
// Sequence). Immutable after construction, safe to share between threads.
#ifndef VLM_PLATFORM_TOKENIZERS_PRE_TOKENIZERS_H_
#define VLM_PLATFORM_TOKENIZERS_PRE_TOKENIZERS_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/tokenizers/json_config.h"

namespace tokenizers {

struct TextSplit {
  std::string text;
  // True for the piece that begins the whole input text; Metaspace with
  // prepend_scheme "first" marks only that one.
  bool first = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces *splits by their refinement; empty pieces are dropped.
  virtual void Apply(std::vector<TextSplit>* splits) const = 0;
};

// Builds the "pre_tokenizer" section; JSON null gives null.
std::unique_ptr<PreTokenizer> BuildPreTokenizer(JsonValue config);

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_PRE_TOKENIZERS_H_
