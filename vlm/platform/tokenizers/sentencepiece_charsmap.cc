#include "platform/tokenizers/sentencepiece_charsmap.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace tokenizers {
namespace {

// Protobuf wire format, as much as finding length-delimited fields needs.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  bool Done() const { return pos_ >= data_.size(); }

  // The next field's number and, for length-delimited fields, its bytes.
  // False on malformed input.
  bool Next(uint64_t* field, int* wire_type, std::string_view* bytes) {
    uint64_t key = 0;
    if (!Varint(&key)) return false;
    *field = key >> 3;
    *wire_type = static_cast<int>(key & 7);
    uint64_t skip = 0;
    switch (*wire_type) {
      case 0:
        return Varint(&skip);
      case 1:
        skip = 8;
        break;
      case 5:
        skip = 4;
        break;
      case 2:
        if (!Varint(&skip)) return false;
        if (skip > data_.size() - pos_) return false;
        *bytes = data_.substr(pos_, skip);
        break;
      default:
        return false;  // groups are not used by the model format
    }
    if (skip > data_.size() - pos_) return false;
    pos_ += skip;
    return true;
  }

 private:
  bool Varint(uint64_t* value) {
    *value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return false;
      const auto byte = static_cast<uint8_t>(data_[pos_++]);
      *value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

// Double-array trie units (the darts-clone layout the library reads).
bool HasLeaf(uint32_t unit) { return ((unit >> 8) & 1) != 0; }
uint32_t Value(uint32_t unit) { return unit & 0x7FFFFFFFu; }
uint32_t Label(uint32_t unit) { return unit & 0x800000FFu; }
uint32_t Offset(uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

}  // namespace

bool CheckCharsmap(std::string_view charsmap, std::string* why) {
  if (charsmap.empty()) return true;  // no normalization
  if (charsmap.size() < 4) {
    *why = "precompiled charsmap shorter than its header";
    return false;
  }
  uint32_t trie_bytes = 0;
  for (int i = 3; i >= 0; --i) {
    trie_bytes = (trie_bytes << 8) | static_cast<uint8_t>(charsmap[static_cast<size_t>(i)]);
  }
  if (trie_bytes == 0 || trie_bytes % 4 != 0 || trie_bytes > charsmap.size() - 4) {
    *why = "precompiled charsmap trie size " + std::to_string(trie_bytes) + " does not fit";
    return false;
  }
  const size_t units = trie_bytes / 4;
  std::vector<uint32_t> trie(units);
  std::memcpy(trie.data(), charsmap.data() + 4, trie_bytes);  // little-endian hosts
  const std::string_view strings = charsmap.substr(4 + trie_bytes);

  // Walks every node a lookup can reach, as the library's prefix search
  // does: from a node, any input byte c reads unit base ^ c, and a unit
  // whose label matches continues from its own base, reading its value from
  // the unit at that base when it has a leaf.
  auto base_ok = [&](size_t base) { return (base | 0xFF) < units; };
  std::vector<bool> seen(units, false);
  std::vector<size_t> pending;
  const size_t root_base = 0 ^ Offset(trie[0]);
  if (!base_ok(root_base)) {
    *why = "precompiled charsmap trie leaves its bounds";
    return false;
  }
  pending.push_back(root_base);
  while (!pending.empty()) {
    const size_t base = pending.back();
    pending.pop_back();
    for (uint32_t c = 0; c < 256; ++c) {
      const size_t node = base ^ c;
      if (Label(trie[node]) != c || seen[node]) continue;
      seen[node] = true;
      const size_t child_base = node ^ Offset(trie[node]);
      if (!base_ok(child_base)) {
        *why = "precompiled charsmap trie leaves its bounds";
        return false;
      }
      if (HasLeaf(trie[node])) {
        const uint32_t value = Value(trie[child_base]);
        if (value >= strings.size() ||
            std::memchr(strings.data() + value, '\0', strings.size() - value) == nullptr) {
          *why = "precompiled charsmap points outside its strings";
          return false;
        }
      }
      pending.push_back(child_base);
    }
  }
  return true;
}

bool CheckSentencePieceCharsmaps(std::string_view model_proto, std::string* why) {
  constexpr uint64_t kNormalizerSpec = 3, kDenormalizerSpec = 5, kPrecompiledCharsmap = 2;
  WireReader model(model_proto);
  while (!model.Done()) {
    uint64_t field = 0;
    int wire_type = 0;
    std::string_view bytes;
    if (!model.Next(&field, &wire_type, &bytes)) {
      *why = "malformed model";
      return false;
    }
    if (wire_type != 2 || (field != kNormalizerSpec && field != kDenormalizerSpec)) continue;
    WireReader spec(bytes);
    while (!spec.Done()) {
      std::string_view map;
      if (!spec.Next(&field, &wire_type, &map)) {
        *why = "malformed normalizer spec";
        return false;
      }
      if (wire_type == 2 && field == kPrecompiledCharsmap && !CheckCharsmap(map, why)) return false;
    }
  }
  return true;
}

}  // namespace tokenizers
