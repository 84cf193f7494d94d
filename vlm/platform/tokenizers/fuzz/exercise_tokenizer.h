// What the tokenizer-file fuzz targets do with a tokenizer that loaded:
// encode a few texts, abort on an id outside the vocabulary, decode them
// back, and decode ids that are out of range.
#ifndef VLM_PLATFORM_TOKENIZERS_FUZZ_EXERCISE_TOKENIZER_H_
#define VLM_PLATFORM_TOKENIZERS_FUZZ_EXERCISE_TOKENIZER_H_

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "platform/tokenizers/tokenizer.h"

namespace tokenizers {

// `special_text` holds a special token of the file format among other text.
inline void ExerciseTokenizer(const Tokenizer& tok, const char* special_text) {
  for (const char* text : {"", "ab a b", "\xF0\x9F\x96\xBC x\xFF", special_text}) {
    const auto ids = tok.Encode(text);
    for (int32_t id : ids) {
      if (id < 0 || static_cast<size_t>(id) >= tok.GetVocabSize()) std::abort();
    }
    (void)tok.Decode(ids);
  }
  (void)tok.Decode({-1, 0, 1, 2, 3, 1 << 30});
}

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_FUZZ_EXERCISE_TOKENIZER_H_
