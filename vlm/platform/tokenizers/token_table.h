// The string -> id table of a vocabulary, built once and then read-only.
// Token texts live in one arena and the index is open addressing over
// (hash, entry) words, so a lookup touches about two cache lines; loading
// a 262144-entry vocabulary and half a million merges stays fast.
// Concurrent Find calls are safe once building is done.
#ifndef VLM_PLATFORM_TOKENIZERS_TOKEN_TABLE_H_
#define VLM_PLATFORM_TOKENIZERS_TOKEN_TABLE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

class TokenTable {
 public:
  TokenTable() { Rehash(64); }
  void Reserve(size_t entries);
  // False (and no change) when token is already present.
  bool Insert(std::string_view token, int32_t id);
  // -1 when absent.
  int32_t Find(std::string_view token) const { return Find(token, Hash(token)); }
  // The two halves of Find, for callers that look up many tokens in a row:
  // hash them all, prefetch a few slots ahead, then find.
  static uint64_t Hash(std::string_view s);
  void Prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }
  int32_t Find(std::string_view token, uint64_t hash) const;
  size_t size() const { return size_; }

  template <typename F>
  void ForEach(F&& f) const {  // f(std::string_view token, int32_t id)
    for (const Slot& e : slots_) {
      if (e.used) f(View(e), e.id);
    }
  }

 private:
  // One slot holds everything but the text, so a lookup costs one miss in
  // the slot array and one in the arena.
  struct Slot {
    uint32_t tag;  // high half of the hash
    uint32_t offset;
    uint32_t length : 31;
    uint32_t used : 1;
    int32_t id;
  };
  std::string_view View(const Slot& e) const {
    return std::string_view(arena_.data() + e.offset, e.length);
  }
  void Rehash(size_t capacity);

  std::string arena_;
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_TOKEN_TABLE_H_
