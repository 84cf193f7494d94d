// Tokenizer::FromBlobSentencePiece, backed by the sentencepiece library.
// Encode and Decode are the library's plain ones (no BOS/EOS added); control
// symbols decode to nothing, as the library decodes them.
#include <sentencepiece_processor.h>

#include <cstdio>
#include <exception>

#include "platform/tokenizers/sentencepiece_charsmap.h"
#include "platform/tokenizers/tokenizer.h"
#include "platform/tokenizers/unicode_text.h"

namespace tokenizers {
namespace {

class SentencePieceTokenizer : public Tokenizer {
 public:
  explicit SentencePieceTokenizer(std::unique_ptr<sentencepiece::SentencePieceProcessor> processor)
      : processor_(std::move(processor)) {}

  std::vector<int32_t> Encode(std::string_view text) const override {
    std::vector<int> ids;
    if (text.empty()) return {};
    const std::string repaired = RepairUtf8(text);
    if (!processor_->Encode(repaired, &ids).ok()) return {};
    return std::vector<int32_t>(ids.begin(), ids.end());
  }

  std::string Decode(const std::vector<int32_t>& ids) const override {
    std::vector<int> valid;
    valid.reserve(ids.size());
    const int size = processor_->GetPieceSize();
    for (int32_t id : ids) {
      if (id >= 0 && id < size) valid.push_back(id);
    }
    std::string text;
    if (!processor_->Decode(valid, &text).ok()) return std::string();
    return text;
  }

  std::string IdToToken(int32_t id) const override {
    if (id < 0 || id >= processor_->GetPieceSize()) return std::string();
    return processor_->IdToPiece(id);
  }

  int32_t TokenToId(std::string_view token) const override {
    // The library answers the unknown id for absent pieces.
    const int id = processor_->PieceToId(token);
    if (id < 0 || processor_->IdToPiece(id) != token) return -1;
    return id;
  }

  size_t GetVocabSize() const override { return static_cast<size_t>(processor_->GetPieceSize()); }

 private:
  std::unique_ptr<sentencepiece::SentencePieceProcessor> processor_;
};

}  // namespace

std::unique_ptr<Tokenizer> Tokenizer::FromBlobSentencePiece(const std::string& model_blob) {
  std::string why;
  if (!CheckSentencePieceCharsmaps(model_blob, &why)) {
    std::fprintf(stderr, "[E][tokenizers] cannot load SentencePiece model: %s\n", why.c_str());
    return nullptr;
  }
  auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
  sentencepiece::util::Status status;
  try {
    status = processor->LoadFromSerializedProto(model_blob);
  } catch (const std::exception& error) {
    // The library's trie builder throws for some malformed models (an empty
    // piece, for one) instead of returning a status.
    std::fprintf(stderr, "[E][tokenizers] cannot load SentencePiece model: %s\n", error.what());
    return nullptr;
  }
  if (!status.ok()) {
    std::fprintf(stderr, "[E][tokenizers] cannot load SentencePiece model: %s\n",
                 status.ToString().c_str());
    return nullptr;
  }
  return std::make_unique<SentencePieceTokenizer>(std::move(processor));
}

}  // namespace tokenizers
