// Fuzzes the tokenizer.model loader: any blob either loads (and then
// encodes and decodes a few texts with ids inside the vocabulary) or is
// refused with null.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tokenizers/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string blob(reinterpret_cast<const char*>(data), size);
  auto tok = tokenizers::Tokenizer::FromBlobSentencePiece(blob);
  if (tok == nullptr) return 0;
  for (const char* text : {"", "ab a b", "\xF0\x9F\x96\xBC x\xFF", "<bos>1a2 \t\n"}) {
    const auto ids = tok->Encode(text);
    for (int32_t id : ids) {
      if (id < 0 || static_cast<size_t>(id) >= tok->GetVocabSize()) std::abort();
    }
    (void)tok->Decode(ids);
  }
  (void)tok->Decode({-1, 0, 1, 2, 3, 1 << 30});
  return 0;
}
