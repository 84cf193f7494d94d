// Added tokens (special tokens and other whole-string tokens declared beside
// the model): found in the text before the model runs, leftmost first and
// longest first at one position, honouring their lstrip, rstrip and
// single_word options. Immutable after construction; thread-safe.
#ifndef VLM_PLATFORM_TOKENIZERS_ADDED_VOCABULARY_H_
#define VLM_PLATFORM_TOKENIZERS_ADDED_VOCABULARY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tokenizers/flat_hash.h"

namespace tokenizers {

struct AddedToken {
  std::string content;
  int32_t id = -1;
  bool special = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool single_word = false;
};

// A piece of text: either an added token (id >= 0) or text for the model.
struct TextPiece {
  size_t begin;
  size_t end;
  int32_t id;
};

// Finds one set of added tokens in text (a byte trie).
class AddedTokenMatcher {
 public:
  AddedTokenMatcher() = default;
  // patterns[i] is the text matched for tokens[i]; empty patterns are ignored.
  void Add(const std::string& pattern, const AddedToken& token);

  // Cuts text into pieces covering it in order; token pieces include the
  // whitespace that lstrip/rstrip tokens absorb. REQUIRES: valid UTF-8.
  std::vector<TextPiece> Split(std::string_view text) const;
  bool empty() const { return tokens_.empty(); }

 private:
  // Longest pattern starting at pos: its token index and length, or -1.
  int LongestAt(std::string_view text, size_t pos, size_t* length) const;

  std::vector<AddedToken> tokens_;
  std::vector<int32_t> terminal_{-1};  // node -> token index
  FlatHash edges_{64};                 // node * 256 + byte -> child node
  bool first_byte_[256] = {};
};

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_ADDED_VOCABULARY_H_
