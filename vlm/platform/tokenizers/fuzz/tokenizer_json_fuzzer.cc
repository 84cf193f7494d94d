// Fuzzes the tokenizer.json loader: any document either loads (and then
// encodes and decodes a few texts) or is refused with null.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tokenizers/fuzz/exercise_tokenizer.h"
#include "platform/tokenizers/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string blob(reinterpret_cast<const char*>(data), size);
  auto tok = tokenizers::Tokenizer::FromBlobJSON(blob);
  if (tok == nullptr) return 0;
  tokenizers::ExerciseTokenizer(*tok, "<bos>1a2 \t\n");
  return 0;
}
