// Normalizers of tokenizer.json: text transformations applied before
// pre-tokenization (Replace, Prepend, NFC/NFD/NFKC/NFKD, Lowercase, Strip,
// Sequence). Immutable after construction, safe to share between threads.
#ifndef VLM_PLATFORM_TOKENIZERS_NORMALIZERS_H_
#define VLM_PLATFORM_TOKENIZERS_NORMALIZERS_H_

#include <memory>
#include <string>
#include <string_view>

#include "platform/tokenizers/json_config.h"

namespace tokenizers {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // REQUIRES: text is valid UTF-8; the result is valid UTF-8.
  virtual std::string Normalize(std::string_view text) const = 0;
};

// Builds the "normalizer" section; null JSON gives null (no normalizer).
// Throws LoadError for unknown types or bad members.
std::unique_ptr<Normalizer> BuildNormalizer(JsonValue config);

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_NORMALIZERS_H_
