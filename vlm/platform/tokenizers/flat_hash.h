// An open-addressing hash map from 64-bit keys to 64-bit values, for the
// large, build-once tables of the BPE model (pair -> merge, trie edges).
// Not thread-safe for writes; concurrent Find calls are safe.
#ifndef VLM_PLATFORM_TOKENIZERS_FLAT_HASH_H_
#define VLM_PLATFORM_TOKENIZERS_FLAT_HASH_H_

#include <cstdint>
#include <vector>

namespace tokenizers {

class FlatHash {
 public:
  // Keys must never equal kEmpty.
  static constexpr uint64_t kEmpty = ~uint64_t{0};

  explicit FlatHash(size_t expected = 16) { Rehash(Capacity(expected)); }

  // Inserts or overwrites.
  void Put(uint64_t key, uint64_t value) {
    if ((size_ + 1) * 2 > slots_.size()) Rehash(slots_.size() * 2);
    Slot& s = slots_[Probe(key)];
    if (s.key == kEmpty) {
      s.key = key;
      ++size_;
    }
    s.value = value;
  }

  // Returns nullptr when absent.
  const uint64_t* Find(uint64_t key) const {
    const Slot& s = slots_[Probe(key)];
    return s.key == kEmpty ? nullptr : &s.value;
  }

  // Warms the cache line of key's first probe slot.
  void Prefetch(uint64_t key) const { __builtin_prefetch(&slots_[Mix(key) & (slots_.size() - 1)]); }

  size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t key;
    uint64_t value;
  };

  static size_t Capacity(size_t expected) {
    size_t c = 16;
    while (c < expected * 2) c *= 2;
    return c;
  }
  static uint64_t Mix(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
  }
  size_t Probe(uint64_t key) const {
    const size_t mask = slots_.size() - 1;
    size_t i = Mix(key) & mask;
    while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }
  void Rehash(size_t capacity) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(capacity, Slot{kEmpty, 0});
    size_ = 0;
    for (const Slot& s : old) {
      if (s.key != kEmpty) {
        Slot& d = slots_[Probe(s.key)];
        d = s;
        ++size_;
      }
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_FLAT_HASH_H_
