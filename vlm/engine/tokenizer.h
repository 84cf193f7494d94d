// The model's tokenizer: finds the tokenizer files of a directory, loads
// them through the tokenizer kit and keeps loaded kits in a process-wide
// cache keyed by path; adds the end-of-sequence id from
// tokenizer_config.json, single-id decoding and an incremental detokenizer.
//
// Thread-safety: Create and the destructor lock the cache; Encode, Decode
// of a list, IdToToken and TokenToId are const and may run concurrently. The
// incremental detokenizer state (DecodeIncremental, Finish) belongs to one
// thread at a time.
#ifndef VLM_ENGINE_TOKENIZER_H_
#define VLM_ENGINE_TOKENIZER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/tokenizers/tokenizer.h"

namespace gemma4 {

// One cache entry.
struct TokenizerInfo {
  std::string path;  // as given to Create; the cache key
  std::shared_ptr<tokenizers::Tokenizer> tokenizer;
  std::string eos_token;              // may be empty
  std::string token_postproc_method;  // "byte_fallback", "byte_level" or ""
  uint64_t ref_count = 0;             // live Tokenizer objects made from this entry
};

class Tokenizer {
 public:
  // Loads (or reuses from the cache) the tokenizer of path, a directory or a
  // file inside one. Returns null, with the reason on standard error, when
  // the files are missing or unusable; throws for JSON syntax errors in the
  // config files, file-system errors other than absence and unreadable
  // files.
  static std::unique_ptr<Tokenizer> Create(const std::string& path);

  explicit Tokenizer(const TokenizerInfo& info);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  std::vector<int32_t> Encode(const std::string& text) const;
  std::vector<std::vector<int32_t>> EncodeBatch(const std::vector<std::string>& texts) const;
  std::string Decode(const std::vector<int32_t>& ids) const;
  // One id on its own: with byte fallback the vocabulary entry with U+2581
  // turned into spaces, otherwise Decode of a one-element list.
  std::string Decode(int32_t id);
  std::string IdToToken(int32_t id) const;
  // -1 for empty text or an unknown token.
  int32_t TokenToId(const std::string& token) const;
  bool IsEos(int32_t id);

  // Feeds ids to the incremental detokenizer; returns the text that became
  // final. Text whose last character is still incomplete is held back.
  std::string DecodeIncremental(const std::vector<int32_t>& ids);
  // The text still held back; the state is unchanged.
  std::string Finish();

 private:
  std::string DecodeOrEmpty(const std::vector<int32_t>& ids) const;

  int32_t eos_id_;
  std::string token_postproc_method_;
  std::shared_ptr<tokenizers::Tokenizer> impl_;
  std::string cache_key_;  // empty: not registered in the cache
  std::vector<int32_t> pending_ids_;
  std::vector<int32_t> prefix_ids_;

  static std::unordered_map<std::string, TokenizerInfo> global_tokenizer_;
  static std::mutex global_tokenizer_mutex_;  // guards global_tokenizer_
};

// Reads "eos_token" of tokenizer_config.json into *eos; false when the file
// cannot be read or the value is unusable.
bool GetEosToken(const std::string& config_path, std::string& eos);
// Decides the single-id decoding type from tokenizer.json.
bool GetPostprocType(const std::string& tokenizer_json_path, std::string& type);
// The whole file; throws std::runtime_error when it cannot be read.
std::string LoadBytesFromFile(const std::string& path);
// U+2581 (E2 96 81) -> ' '; every other byte unchanged.
std::string SpaceReplacerDecoder(std::string_view text);

}  // namespace gemma4

#endif  // VLM_ENGINE_TOKENIZER_H_
