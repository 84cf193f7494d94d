// Fuzzes the text path: arbitrary bytes (often invalid UTF-8) through Encode
// and Decode, and arbitrary id lists through Decode and IdToToken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tokenizers/fuzz/fuzz_tokenizers.h"
#include "platform/tokenizers/tokenizer.h"

namespace {

const tokenizers::Tokenizer& Pick(uint8_t selector) {
  static const auto byte_fallback =
      tokenizers::Tokenizer::FromBlobJSON(tokenizers::kFuzzByteFallbackJson);
  static const auto byte_level =
      tokenizers::Tokenizer::FromBlobJSON(tokenizers::kFuzzByteLevelJson);
  if (byte_fallback == nullptr || byte_level == nullptr) std::abort();
  return (selector & 1) ? *byte_level : *byte_fallback;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const tokenizers::Tokenizer& tok = Pick(data[0]);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<int32_t> ids = tok.Encode(text);
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= tok.GetVocabSize()) std::abort();
  }
  const std::string decoded = tok.Decode(ids);
  // The same bytes read as ids, most of them out of range.
  std::vector<int32_t> raw((size - 1) / 4);
  if (!raw.empty()) std::memcpy(raw.data(), data + 1, raw.size() * 4);
  const std::string raw_text = tok.Decode(raw);
  for (int32_t id : raw) (void)tok.IdToToken(id);
  (void)tok.TokenToId(text);
  return static_cast<int>(decoded.size() + raw_text.size()) & 0;
}
