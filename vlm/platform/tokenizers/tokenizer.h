// Text <-> token id conversion for language models, loaded from the common
// tokenizer file formats: a Hugging Face tokenizer.json (BPE models), a
// SentencePiece model, or byte-level BPE vocabulary and merges files.
//
// Loaders return null, after writing the reason as one line on standard
// error, when a file cannot be read or uses a feature this kit does not
// implement: a file is refused rather than tokenized differently from its
// reference implementation.
//
// Thread-safety: a loaded Tokenizer is immutable apart from internal caches
// guarded by their own locks, so every method may be called concurrently.
#ifndef VLM_PLATFORM_TOKENIZERS_TOKENIZER_H_
#define VLM_PLATFORM_TOKENIZERS_TOKENIZER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // Hugging Face tokenizer.json text (BPE model).
  static std::unique_ptr<Tokenizer> FromBlobJSON(const std::string& json_blob);
  // A serialised SentencePiece ModelProto (tokenizer.model).
  static std::unique_ptr<Tokenizer> FromBlobSentencePiece(const std::string& model_blob);
  // GPT-2 style files: vocab.json ({"token": id}), merges.txt (one "a b"
  // merge per line, an optional "#version" first line) and added_tokens.json
  // ({"token": id}, may be empty text or "{}").
  static std::unique_ptr<Tokenizer> FromBlobByteLevelBPE(const std::string& vocab_blob,
                                                         const std::string& merges_blob,
                                                         const std::string& added_tokens_blob);

  // Text to ids. Adds no special tokens of its own (special tokens written
  // in the text are recognised). Bytes that are not valid UTF-8 are read as
  // U+FFFD, one per maximal invalid subsequence; empty text gives no ids.
  virtual std::vector<int32_t> Encode(std::string_view text) const = 0;
  std::vector<std::vector<int32_t>> EncodeBatch(const std::vector<std::string>& texts) const;
  // Ids to text, special tokens kept. Ids outside the vocabulary are
  // skipped. Byte sequences that do not form UTF-8 come out as U+FFFD.
  virtual std::string Decode(const std::vector<int32_t>& ids) const = 0;
  // The vocabulary entry of id, or "" when id is outside the vocabulary.
  virtual std::string IdToToken(int32_t id) const = 0;
  // The id of a vocabulary entry (or added token), or -1 when absent.
  virtual int32_t TokenToId(std::string_view token) const = 0;
  // Number of ids, including added tokens.
  virtual size_t GetVocabSize() const = 0;
};

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_TOKENIZER_H_
