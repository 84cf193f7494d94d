// The BPE model: a vocabulary and ranked merges. A word is cut into
// characters (or byte tokens "<0xAB>" with byte fallback) and adjacent pairs
// are merged, lowest rank first and leftmost first among equal ranks, until
// no ranked pair remains. Merging keeps a heap of candidate pairs over a
// linked list of symbols, so a word of n characters costs O(n log n).
//
// Thread-safety: immutable after Create apart from the word cache, which has
// its own mutex; Tokenize may be called concurrently.
#ifndef VLM_PLATFORM_TOKENIZERS_BPE_MODEL_H_
#define VLM_PLATFORM_TOKENIZERS_BPE_MODEL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/tokenizers/flat_hash.h"
#include "platform/tokenizers/token_table.h"

namespace tokenizers {

struct BpeOptions {
  std::string unk_token;  // empty: characters without a token are dropped
  std::string continuing_subword_prefix;
  std::string end_of_word_suffix;
  bool byte_fallback = false;
  bool fuse_unk = false;
  bool ignore_merges = false;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

using Vocabulary = std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>>;

class BpeModel {
 public:
  // vocab maps each token to its id (ids 0..2^31-1, unique); merges are
  // token pairs in rank order. Throws LoadError when a merge names a token
  // (or forms one) that is not in the vocabulary.
  static std::unique_ptr<BpeModel> Create(
      TokenTable vocab, const std::vector<std::pair<std::string_view, std::string_view>>& merges,
      BpeOptions options);

  // Appends the ids of one pre-tokenized word. REQUIRES: valid UTF-8.
  void Tokenize(std::string_view word, std::vector<int32_t>* out) const;

  // -1 when absent.
  int32_t TokenToId(std::string_view token) const;
  // False when id has no entry.
  bool IdToToken(int32_t id, std::string_view* token) const;
  size_t IdLimit() const { return id_to_token_.size(); }

 private:
  BpeModel() = default;
  void Merge(std::string_view word, std::vector<int32_t>* out) const;

  TokenTable vocab_;
  std::vector<std::string_view> id_to_token_;  // into vocab_'s arena
  std::vector<bool> has_id_;
  FlatHash merges_{16};  // (left id << 32 | right id) -> (rank << 32 | id)
  BpeOptions options_;
  int32_t unk_id_ = -1;
  int32_t byte_ids_[256];  // "<0xAB>" ids, -1 when absent

  static constexpr size_t kMaxCachedWordBytes = 256;
  static constexpr size_t kMaxCacheEntries = 65536;
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::vector<int32_t>, StringHash,
                             std::equal_to<>>
      cache_;  // guarded by cache_mutex_
};

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_BPE_MODEL_H_
