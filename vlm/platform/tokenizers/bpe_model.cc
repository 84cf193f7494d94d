/*
 * Turns words into token ids by byte pair merging. Create validates the vocabulary and compiles
 * the merge list into a hash from a pair of ids to the merge's rank and resulting id. Tokenize
 * answers from a cache where it can and otherwise calls Merge, which splits the word into
 * characters and applies the lowest-ranked merge until none is left. Tokenizing changes only the
 * cache, which is guarded by cache_mutex_.
 */
#include "platform/tokenizers/bpe_model.h"

#include <algorithm>
#include <cstdio>
#include <queue>

#include "platform/tokenizers/json_config.h"
#include "platform/tokenizers/unicode_text.h"

namespace tokenizers {
namespace {

// The casts to uint32_t keep a negative right id from sign-extending over the left half. The pair
// (1, 2) becomes 0x100000002.
uint64_t PairKey(int32_t left, int32_t right) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
}

// A node of a doubly linked list stored in a vector. The links are indices, with -1 at either end,
// and a merged symbol stays in its slot with alive false, so positions already queued remain
// valid.
struct Symbol {
  int32_t id;
  int32_t prev;
  int32_t next;
  bool alive;
};

// A proposed merge of the symbol at pos with its successor. It does not store the pair, so its
// rank is what later shows whether the proposal still holds.
struct Candidate {
  uint32_t rank;
  int32_t pos;
  int32_t new_id;
  // Lowest rank first, then leftmost.
  bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

}  // namespace

std::unique_ptr<BpeModel> BpeModel::Create(
    TokenTable vocab, const std::vector<std::pair<std::string_view, std::string_view>>& merges,
    BpeOptions options) {
  std::unique_ptr<BpeModel> model(new BpeModel());
  model->vocab_ = std::move(vocab);
  int64_t max_id = -1;
  bool negative = false;
  // The first pass only collects the largest id and any negative one, since the tables filled by
  // the second pass are sized and indexed by id.
  model->vocab_.ForEach([&](std::string_view, int32_t id) {
    negative = negative || id < 0;
    max_id = std::max<int64_t>(max_id, id);
  });
  if (negative) throw LoadError("negative id in vocab");
  // Ids index a table: refuse absurdly sparse vocabularies rather than
  // allocate for them.
  if (max_id >= static_cast<int64_t>(model->vocab_.size()) * 4 + 65536) {
    throw LoadError("vocab ids are too sparse");
  }
  model->id_to_token_.assign(static_cast<size_t>(max_id + 1), std::string_view());
  // Marks the ids in use, so that a gap in the numbering is not taken for a token with empty text.
  model->has_id_.assign(static_cast<size_t>(max_id + 1), false);
  int32_t duplicate = -1;
  model->vocab_.ForEach([&](std::string_view token, int32_t id) {
    if (model->has_id_[id]) duplicate = id;
    model->has_id_[id] = true;
    model->id_to_token_[id] = token;
  });
  if (duplicate >= 0) {
    throw LoadError("vocab id " + std::to_string(duplicate) + " appears twice");
  }

  model->options_ = std::move(options);
  const BpeOptions& o = model->options_;
  model->unk_id_ = o.unk_token.empty() ? -1 : model->TokenToId(o.unk_token);
  // Byte 10 is looked up as "<0x0A>". A byte without such a token keeps a negative id, which Merge
  // checks before falling back to bytes.
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof(name), "<0x%02X>", b);
    model->byte_ids_[b] = model->TokenToId(name);
  }

  model->merges_ = FlatHash(merges.size());
  // Lookups dominate loading (three per merge, half a million merges), and
  // each is a cache miss: hash a batch first and prefetch its slots.
  const size_t prefix = o.continuing_subword_prefix.size();
  constexpr size_t kBatch = 32;
  std::string joined;
  // Offsets rather than views, because joined may reallocate while it grows; views are taken only
  // after the whole batch has been appended.
  size_t joined_at[kBatch];
  uint64_t hashes[kBatch][3];
  const TokenTable& table = model->vocab_;
  for (size_t first = 0; first < merges.size(); first += kBatch) {
    const size_t count = std::min(kBatch, merges.size() - first);
    joined.clear();
    for (size_t k = 0; k < count; ++k) {
      const auto& [left, right] = merges[first + k];
      joined_at[k] = joined.size();
      joined.append(left);
      // The prefix marks a piece inside a word and must not end up in the middle of the merged
      // token: with prefix "##", "un" and "##able" form "unable".
      if (prefix > 0 && right.substr(0, prefix) == o.continuing_subword_prefix) {
        joined.append(right.substr(prefix));
      } else {
        joined.append(right);
      }
    }
    for (size_t k = 0; k < count; ++k) {
      const auto& [left, right] = merges[first + k];
      const size_t end = k + 1 < count ? joined_at[k + 1] : joined.size();
      hashes[k][0] = TokenTable::Hash(left);
      hashes[k][1] = TokenTable::Hash(right);
      hashes[k][2] =
          TokenTable::Hash(std::string_view(joined).substr(joined_at[k], end - joined_at[k]));
      for (uint64_t h : hashes[k]) table.Prefetch(h);
    }
    int32_t ids[kBatch][3];
    // Every lookup of the batch is resolved before any merge is stored, which gives the prefetches
    // of the merge slots time to take effect.
    for (size_t k = 0; k < count; ++k) {
      const size_t rank = first + k;
      const auto& [left, right] = merges[rank];
      const size_t end = k + 1 < count ? joined_at[k + 1] : joined.size();
      const int32_t a = table.Find(left, hashes[k][0]);
      const int32_t b = table.Find(right, hashes[k][1]);
      if (a < 0 || b < 0) {
        throw LoadError("merge " + std::to_string(rank) + " names a token outside the vocab");
      }
      const int32_t id = table.Find(
          std::string_view(joined).substr(joined_at[k], end - joined_at[k]), hashes[k][2]);
      if (id < 0) {
        throw LoadError("merge " + std::to_string(rank) + " forms a token outside the vocab");
      }
      ids[k][0] = a;
      ids[k][1] = b;
      ids[k][2] = id;
      model->merges_.Prefetch(PairKey(a, b));
    }
    for (size_t k = 0; k < count; ++k) {
      // The rank goes in the high 32 bits and the new id in the low 32: merge 5 producing id 300
      // is stored as (5 << 32) | 300.
      model->merges_.Put(PairKey(ids[k][0], ids[k][1]), (static_cast<uint64_t>(first + k) << 32) |
                                                            static_cast<uint32_t>(ids[k][2]));
    }
  }
  return model;
}

int32_t BpeModel::TokenToId(std::string_view token) const { return vocab_.Find(token); }

bool BpeModel::IdToToken(int32_t id, std::string_view* token) const {
  if (id < 0 || static_cast<size_t>(id) >= id_to_token_.size() || !has_id_[id]) {
    return false;
  }
  *token = id_to_token_[id];
  return true;
}

void BpeModel::Tokenize(std::string_view word, std::vector<int32_t>* out) const {
  if (word.empty()) return;
  // A word that is a token by itself skips merging; other words continue with the normal path.
  if (options_.ignore_merges) {
    const int32_t id = TokenToId(word);
    if (id >= 0) {
      out->push_back(id);
      return;
    }
  }
  const bool cacheable = word.size() <= kMaxCachedWordBytes;
  // The lock is not held during Merge, so two threads may compute the same word. Both get the same
  // ids, and emplace keeps the first entry.
  if (cacheable) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = cache_.find(word);
    if (it != cache_.end()) {
      out->insert(out->end(), it->second.begin(), it->second.end());
      return;
    }
  }
  // A separate vector, because out may already hold ids of earlier words and the cache entry must
  // contain only this word's.
  std::vector<int32_t> ids;
  Merge(word, &ids);
  out->insert(out->end(), ids.begin(), ids.end());
  if (cacheable) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    // A full cache stops taking new words; nothing is evicted. The ids were copied to out above,
    // before this move empties them.
    if (cache_.size() < kMaxCacheEntries) cache_.emplace(word, std::move(ids));
  }
}

void BpeModel::Merge(std::string_view word, std::vector<int32_t>* out) const {
  std::vector<Symbol> symbols;
  symbols.reserve(word.size());
  bool last_was_unk = false;
  std::string piece;
  // Links each symbol to its neighbours by position. The last one points past the end until its
  // next is set to -1 after the loop.
  auto push = [&symbols](int32_t id) {
    const auto n = static_cast<int32_t>(symbols.size());
    symbols.push_back({id, n - 1, n + 1, true});
  };
  for (size_t i = 0; i < word.size();) {
    size_t n = 0;
    DecodeAt(word, i, &n);
    const std::string_view ch = word.substr(i, n);
    const bool first = i == 0;
    i += n;
    const bool last = i == word.size();
    int32_t id;
    // True when neither affix applies, which avoids building a string. With prefix "##" and suffix
    // "</w>", the word "ab" is looked up as "a" and "##b</w>".
    if ((first || options_.continuing_subword_prefix.empty()) &&
        (!last || options_.end_of_word_suffix.empty())) {
      id = TokenToId(ch);
    } else {
      piece.clear();
      if (!first) piece += options_.continuing_subword_prefix;
      piece += ch;
      if (last) piece += options_.end_of_word_suffix;
      id = TokenToId(piece);
    }
    if (id >= 0) {
      push(id);
      last_was_unk = false;
      continue;
    }
    if (options_.byte_fallback) {
      // Fallback is all or nothing: if one byte of the character has no token, the whole character
      // is treated as unknown.
      bool all = true;
      for (unsigned char b : ch) all = all && byte_ids_[b] >= 0;
      if (all) {
        for (unsigned char b : ch) push(byte_ids_[b]);
        last_was_unk = false;
        continue;
      }
    }
    if (unk_id_ < 0) continue;  // no unknown token: the character is dropped
    // A run of unknown characters yields a single unknown token; a known character or a byte
    // fallback in between starts a new run.
    if (options_.fuse_unk && last_was_unk) continue;
    push(unk_id_);
    last_was_unk = true;
  }
  // Every character may have been dropped, and back() on an empty vector is undefined.
  if (symbols.empty()) return;
  symbols.back().next = -1;

  std::priority_queue<Candidate> queue;
  // Queues the pair starting at pos if a merge exists for it; the last symbol has no successor and
  // is skipped.
  auto consider = [&](int32_t pos) {
    const int32_t next = symbols[pos].next;
    if (next < 0) return;
    const uint64_t* m = merges_.Find(PairKey(symbols[pos].id, symbols[next].id));
    if (m == nullptr) return;
    queue.push({static_cast<uint32_t>(*m >> 32), pos, static_cast<int32_t>(*m & 0xFFFFFFFFu)});
  };
  for (int32_t pos = 0; pos + 1 < static_cast<int32_t>(symbols.size()); ++pos) {
    consider(pos);
  }
  while (!queue.empty()) {
    const Candidate top = queue.top();
    queue.pop();
    Symbol& left = symbols[top.pos];
    // Skip candidates made stale by an earlier merge of either symbol.
    if (!left.alive || left.next < 0) continue;
    const uint64_t* m = merges_.Find(PairKey(left.id, symbols[left.next].id));
    // The successor may have changed since this was queued. If "b c" has rank 0 and "a b" rank 1,
    // then in "abc" the second candidate finds "a" followed by "bc", whose rank cannot be 1, and
    // is skipped.
    if (m == nullptr || static_cast<uint32_t>(*m >> 32) != top.rank) continue;
    Symbol& right = symbols[left.next];
    left.id = top.new_id;
    right.alive = false;
    left.next = right.next;
    if (left.next >= 0) symbols[left.next].prev = top.pos;
    // Only the pairs on either side of the merged symbol are new, so only these two are queued
    // again.
    if (left.prev >= 0) consider(left.prev);
    consider(top.pos);
  }
  // A merge keeps the left slot, so vector order is still text order.
  for (const Symbol& s : symbols) {
    if (s.alive) out->push_back(s.id);
  }
}

}  // namespace tokenizers
