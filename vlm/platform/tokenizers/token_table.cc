/*
 * Stores token texts back to back in one arena and finds them through a slot array with linear
 * probing. Insert and Find start at the hash's low bits and compare its high half before the text.
 * The slot count stays a power of two, so a mask can wrap the index, and at least half the slots
 * stay free, which ends every probe.
 */
#include "platform/tokenizers/token_table.h"

#include <cstring>

namespace tokenizers {

uint64_t TokenTable::Hash(std::string_view s) {
  // FNV-1a over 8-byte words, then a final avalanche: tokens are short.
  uint64_t h = 0xcbf29ce484222325ULL ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  // The last 0 to 7 bytes are padded with zeros; the size in the seed keeps "a" and "a\0" apart.
  uint64_t tail = 0;
  if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * 0x100000001b3ULL;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return h;
}

void TokenTable::Reserve(size_t entries) {
  arena_.reserve(entries * 8);
  // For 100 entries this gives 256 slots, enough to insert them without another Rehash.
  size_t c = 64;
  while (c < entries * 2) c *= 2;
  if (c > slots_.size()) Rehash(c);
}

void TokenTable::Rehash(size_t capacity) {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(capacity, Slot{0, 0, 0, 0, 0});
  const size_t mask = capacity - 1;
  for (const Slot& e : old) {
    if (!e.used) continue;
    // Slots keep only the high half, so the hash is recomputed from the text.
    size_t s = Hash(View(e)) & mask;
    while (slots_[s].used) s = (s + 1) & mask;
    slots_[s] = e;
  }
}

bool TokenTable::Insert(std::string_view token, int32_t id) {
  if (token.size() >= (1u << 31) || arena_.size() + token.size() > UINT32_MAX) {
    return false;
  }
  // With 64 slots, the 33rd entry doubles the table.
  if ((size_ + 1) * 2 > slots_.size()) Rehash(slots_.size() * 2);
  const uint64_t h = Hash(token);
  const auto tag = static_cast<uint32_t>(h >> 32);
  const size_t mask = slots_.size() - 1;
  size_t s = h & mask;
  while (slots_[s].used) {
    if (slots_[s].tag == tag && View(slots_[s]) == token) return false;
    s = (s + 1) & mask;
  }
  slots_[s] =
      Slot{tag, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(token.size()), 1, id};
  arena_.append(token);
  ++size_;
  return true;
}

int32_t TokenTable::Find(std::string_view token, uint64_t h) const {
  const auto tag = static_cast<uint32_t>(h >> 32);
  const size_t mask = slots_.size() - 1;
  for (size_t s = h & mask; slots_[s].used; s = (s + 1) & mask) {
    const Slot& e = slots_[s];
    if (e.tag == tag && e.length == token.size() &&
        std::memcmp(arena_.data() + e.offset, token.data(), token.size()) == 0) {
      return e.id;
    }
  }
  return -1;
}

}  // namespace tokenizers
