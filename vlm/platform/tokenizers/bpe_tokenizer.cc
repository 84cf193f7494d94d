/*
 * Turns text into ids through added-token matching, normalization, pre-tokenization and the model,
 * and ids back into text through the decoder. The constructor checks the added tokens against the
 * model and fills two matchers and two lookup maps, which the const methods then just read. Encode
 * cuts out raw matches first, normalizes what lies between, cuts out normalized matches and hands
 * the rest to EncodeNormalized. Decode and IdToToken share TokenOf, which looks at added tokens
 * before the model.
 */
#include "platform/tokenizers/bpe_tokenizer.h"

#include <algorithm>

#include "platform/tokenizers/json_config.h"
#include "platform/tokenizers/unicode_text.h"

namespace tokenizers {

BpeTokenizer::BpeTokenizer(BpePipeline pipeline) : p_(std::move(pipeline)) {
  vocab_size_ = p_.model->IdLimit();
  for (const AddedToken& token : p_.added_tokens) {
    if (token.id < 0) throw LoadError("added token with a negative id");
    std::string_view existing;
    // The format lets an added token name an id of the model only with the
    // same text; anything else would make decoding ambiguous.
    if (p_.model->IdToToken(token.id, &existing) && existing != token.content) {
      throw LoadError("added token id " + std::to_string(token.id) + " is already the model's \"" +
                      std::string(existing) + "\"");
    }
    auto [it, inserted] = added_by_id_.emplace(token.id, token.content);
    if (!inserted && it->second != token.content) {
      throw LoadError("added token id " + std::to_string(token.id) + " appears twice");
    }
    added_by_content_[token.content] = token.id;
    // The size is the highest id plus one, not a count, since ids may leave gaps: a model limit of
    // 100 and an added id 104 give 105.
    vocab_size_ = std::max(vocab_size_, static_cast<size_t>(token.id) + 1);
    // Encode searches this matcher in normalized text, so the token is stored in the form the
    // normalizer gives it; otherwise it could be missed.
    if (token.normalized && p_.normalizer != nullptr) {
      normalized_matcher_.Add(p_.normalizer->Normalize(token.content), token);
    } else if (token.normalized) {
      normalized_matcher_.Add(token.content, token);
    } else {
      raw_matcher_.Add(token.content, token);
    }
  }
}

std::vector<int32_t> BpeTokenizer::Encode(std::string_view input) const {
  std::vector<int32_t> ids;
  std::string repaired;
  std::string_view text = input;
  if (!IsValidUtf8(input)) {
    repaired = RepairUtf8(input);
    text = repaired;
  }
  ids.reserve(text.size() / 2 + 8);
  for (const TextPiece& piece : raw_matcher_.Split(text)) {
    if (piece.id >= 0) {
      ids.push_back(piece.id);
      continue;
    }
    const std::string_view part = text.substr(piece.begin, piece.end - piece.begin);
    // With nothing to normalize or match, the piece goes on without a string copy.
    if (p_.normalizer == nullptr && normalized_matcher_.empty()) {
      EncodeNormalized(part, piece.begin == 0, &ids);
      continue;
    }
    const std::string normalized =
        p_.normalizer != nullptr ? p_.normalizer->Normalize(part) : std::string(part);
    for (const TextPiece& sub : normalized_matcher_.Split(normalized)) {
      if (sub.id >= 0) {
        ids.push_back(sub.id);
      } else {
        // Both offsets must be 0 for the text to count as first: if "<s>" is matched in "<s>hi",
        // then "hi" begins at 3 and gets false.
        EncodeNormalized(std::string_view(normalized).substr(sub.begin, sub.end - sub.begin),
                         piece.begin == 0 && sub.begin == 0, &ids);
      }
    }
  }
  return ids;
}

void BpeTokenizer::EncodeNormalized(std::string_view text, bool first,
                                    std::vector<int32_t>* ids) const {
  if (text.empty()) return;
  if (p_.pre_tokenizer == nullptr) {
    p_.model->Tokenize(text, ids);
    return;
  }
  std::vector<TextSplit> splits;
  splits.push_back({std::string(text), first});
  // Apply rewrites the list in place, and the order of the resulting splits is the order of the
  // ids.
  p_.pre_tokenizer->Apply(&splits);
  for (const TextSplit& s : splits) p_.model->Tokenize(s.text, ids);
}

bool BpeTokenizer::TokenOf(int32_t id, std::string_view* token) const {
  if (!added_by_id_.empty()) {
    auto it = added_by_id_.find(id);
    if (it != added_by_id_.end()) {
      *token = it->second;
      return true;
    }
  }
  return p_.model->IdToToken(id, token);
}

std::string BpeTokenizer::Decode(const std::vector<int32_t>& ids) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  std::string_view token;
  for (int32_t id : ids) {
    // Ids without an entry are skipped and leave no extra space in the join below.
    if (TokenOf(id, &token)) tokens.emplace_back(token);
  }
  if (p_.decoder == nullptr) {
    std::string joined;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) joined.push_back(' ');
      joined += tokens[i];
    }
    return joined;
  }
  p_.decoder->Apply(&tokens);
  std::string out;
  for (const auto& t : tokens) out += t;
  return out;
}

std::string BpeTokenizer::IdToToken(int32_t id) const {
  std::string_view token;
  return TokenOf(id, &token) ? std::string(token) : std::string();
}

int32_t BpeTokenizer::TokenToId(std::string_view token) const {
  auto it = added_by_content_.find(token);
  if (it != added_by_content_.end()) return it->second;
  return p_.model->TokenToId(token);
}

}  // namespace tokenizers
