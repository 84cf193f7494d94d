/*
 * Finds added tokens in text with a byte trie and cuts the text around them. Add grows the trie
 * one pattern at a time; its nodes are numbers that index terminal_, and its edges live in a hash
 * table. Split scans from left to right, asks LongestAt for a match at each possible start,
 * applies the token's options, and emits token pieces and the text between them.
 */
#include "platform/tokenizers/added_vocabulary.h"

#include "platform/tokenizers/unicode_text.h"

namespace tokenizers {
namespace {

// The character ending just before pos (pos > 0). REQUIRES: valid UTF-8.
char32_t CharBefore(std::string_view text, size_t pos) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte: for C3 A9 it goes from A9 to
  // C3.
  size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  size_t n = 0;
  return DecodeAt(text, start, &n);
}

}  // namespace

void AddedTokenMatcher::Add(const std::string& pattern, const AddedToken& token) {
  // An empty pattern has no first byte to index by and would mark the root as the end of a token.
  if (pattern.empty()) return;
  const auto index = static_cast<int32_t>(tokens_.size());
  tokens_.push_back(token);
  uint64_t node = 0;
  for (unsigned char b : pattern) {
    // A byte is below 256, so each node and byte pair has its own key: node 3 with byte 97 gives
    // 865.
    const uint64_t key = node * 256 + b;
    const uint64_t* child = edges_.Find(key);
    if (child != nullptr) {
      node = *child;
    } else {
      const uint64_t fresh = terminal_.size();
      terminal_.push_back(-1);
      edges_.Put(key, fresh);
      node = fresh;
    }
  }
  first_byte_[static_cast<unsigned char>(pattern[0])] = true;
  // A later token with the same text replaces the earlier one.
  terminal_[node] = index;
}

int AddedTokenMatcher::LongestAt(std::string_view text, size_t pos, size_t* length) const {
  int found = -1;
  uint64_t node = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    const uint64_t* child = edges_.Find(node * 256 + static_cast<unsigned char>(text[i]));
    if (child == nullptr) break;
    node = *child;
    // The walk goes on after a match to look for a longer one. With patterns "<a" and "<a><b>",
    // the text "<a>x" gets past ">" but stops at "x", and the match of length 2 is returned.
    if (terminal_[node] >= 0) {
      found = terminal_[node];
      *length = i + 1 - pos;
    }
  }
  return found;
}

std::vector<TextPiece> AddedTokenMatcher::Split(std::string_view text) const {
  std::vector<TextPiece> pieces;
  size_t done = 0;  // end of the last token piece
  size_t pos = 0;
  while (pos < text.size()) {
    if (!first_byte_[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      continue;
    }
    size_t length = 0;
    const int index = LongestAt(text, pos, &length);
    if (index < 0) {
      ++pos;
      continue;
    }
    const AddedToken& token = tokens_[index];
    size_t begin = pos;
    size_t end = pos + length;
    pos = end;  // matching resumes after this match even when it is refused
    // A refused match leaves done unchanged, so its bytes become part of the next text piece. For
    // a token "cat", the text "cats" is refused because a word character follows.
    if (token.single_word) {
      const bool word_before = begin > 0 && IsWordCharacter(CharBefore(text, begin));
      size_t n = 0;
      const bool word_after = end < text.size() && IsWordCharacter(DecodeAt(text, end, &n));
      if (word_before || word_after) continue;
    }
    if (token.lstrip) {
      // Stops at done so that pieces never overlap, even if the previous token has already
      // absorbed the whitespace. In "a  <x>" the match starts at 3 and begin moves back to 1.
      while (begin > done && IsWhitespace(CharBefore(text, begin))) {
        size_t start = begin - 1;
        while ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        begin = start;
      }
    }
    if (token.rstrip) {
      while (end < text.size()) {
        size_t n = 0;
        if (!IsWhitespace(DecodeAt(text, end, &n))) break;
        end += n;
      }
      pos = end;
    }
    // Adjacent tokens leave no gap, and no empty text piece is emitted between them.
    if (begin > done) pieces.push_back({done, begin, -1});
    pieces.push_back({begin, end, token.id});
    done = end;
  }
  if (done < text.size()) pieces.push_back({done, text.size(), -1});
  return pieces;
}

}  // namespace tokenizers
