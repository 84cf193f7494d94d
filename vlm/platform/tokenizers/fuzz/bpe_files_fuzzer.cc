// Fuzzes the GPT-2 style file loader: the input holds vocab.json, merges.txt
// and added_tokens.json separated by NUL bytes. Either the files load (and
// then encode and decode a few texts with ids inside the vocabulary) or
// they are refused with null.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/tokenizers/fuzz/exercise_tokenizer.h"
#include "platform/tokenizers/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t nul = i < 2 ? input.find('\0') : std::string_view::npos;
    parts[i] = std::string(input.substr(0, nul));
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  }
  auto tok = tokenizers::Tokenizer::FromBlobByteLevelBPE(parts[0], parts[1], parts[2]);
  if (tok == nullptr) return 0;
  tokenizers::ExerciseTokenizer(*tok, "<|end|>1a2 \t\n");
  return 0;
}
