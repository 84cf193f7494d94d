/*
 * Encodes a batch one text at a time through the virtual Encode, giving one id list per text in
 * input order.
 */
#include "platform/tokenizers/tokenizer.h"

namespace tokenizers {

std::vector<std::vector<int32_t>> Tokenizer::EncodeBatch(
    const std::vector<std::string>& texts) const {
  std::vector<std::vector<int32_t>> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(Encode(text));
  return out;
}

}  // namespace tokenizers
