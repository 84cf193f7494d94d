// Decoders of tokenizer.json: turn the vocabulary entries of ids back into
// text (Replace, ByteFallback, Fuse, Strip, ByteLevel, Metaspace, Sequence).
// Each works on the list of token strings, as the format defines them.
// Immutable after construction, safe to share between threads.
#ifndef VLM_PLATFORM_TOKENIZERS_DECODERS_H_
#define VLM_PLATFORM_TOKENIZERS_DECODERS_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/tokenizers/json_config.h"

namespace tokenizers {

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void Apply(std::vector<std::string>* tokens) const = 0;
};

// Builds the "decoder" section; JSON null gives null.
std::unique_ptr<Decoder> BuildDecoder(JsonValue config);
// The byte-level decoder that GPT-2 style vocabularies need.
std::unique_ptr<Decoder> MakeByteLevelDecoder();

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_DECODERS_H_
