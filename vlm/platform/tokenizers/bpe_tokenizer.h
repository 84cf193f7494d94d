// The tokenizer.json pipeline around a BPE model: added tokens, normalizer,
// pre-tokenizer, model and decoder. Built by the tokenizer.json and
// byte-level BPE loaders. Immutable after construction; thread-safe.
#ifndef VLM_PLATFORM_TOKENIZERS_BPE_TOKENIZER_H_
#define VLM_PLATFORM_TOKENIZERS_BPE_TOKENIZER_H_

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/tokenizers/added_vocabulary.h"
#include "platform/tokenizers/bpe_model.h"
#include "platform/tokenizers/decoders.h"
#include "platform/tokenizers/normalizers.h"
#include "platform/tokenizers/pre_tokenizers.h"
#include "platform/tokenizers/tokenizer.h"

namespace tokenizers {

struct BpePipeline {
  std::unique_ptr<Normalizer> normalizer;       // may be null
  std::unique_ptr<PreTokenizer> pre_tokenizer;  // may be null
  std::unique_ptr<BpeModel> model;              // required
  std::unique_ptr<Decoder> decoder;             // may be null
  std::vector<AddedToken> added_tokens;
};

class BpeTokenizer : public Tokenizer {
 public:
  // Throws LoadError when an added token's id clashes with another token.
  explicit BpeTokenizer(BpePipeline pipeline);

  std::vector<int32_t> Encode(std::string_view text) const override;
  std::string Decode(const std::vector<int32_t>& ids) const override;
  std::string IdToToken(int32_t id) const override;
  int32_t TokenToId(std::string_view token) const override;
  size_t GetVocabSize() const override { return vocab_size_; }

 private:
  void EncodeNormalized(std::string_view text, bool first, std::vector<int32_t>* ids) const;
  bool TokenOf(int32_t id, std::string_view* token) const;

  BpePipeline p_;
  AddedTokenMatcher raw_matcher_;         // tokens with normalized = false
  AddedTokenMatcher normalized_matcher_;  // tokens with normalized = true
  std::unordered_map<int32_t, std::string> added_by_id_;
  Vocabulary added_by_content_;
  size_t vocab_size_ = 0;
};

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_BPE_TOKENIZER_H_
