/*
 * Builds the byte-to-character table once, on first use, and serves lookups in both directions
 * from it.
 */
#include "platform/tokenizers/byte_level.h"

#include <array>

#include "platform/tokenizers/unicode_text.h"

namespace tokenizers {
namespace {

struct Table {
  std::array<std::string, 256> chars;
  std::array<int, 512> bytes;  // code point (all below 0x144) -> byte
  Table() {
    bytes.fill(-1);
    int next = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable =
          (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // Byte 0 becomes 256 and the space, byte 32, becomes 288 (U+0120); 68 bytes are remapped, so
      // the last gets 323 (U+0143).
      const char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
      AppendUtf8(c, &chars[b]);
      bytes[c] = b;
    }
  }
};

const Table& GetTable() {
  static const Table table;
  return table;
}

}  // namespace

const std::string& ByteLevelChar(unsigned char byte) { return GetTable().chars[byte]; }

std::string BytesToByteLevel(std::string_view text) {
  const Table& t = GetTable();
  std::string out;
  // Characters below U+0800 take at most two UTF-8 bytes, so this is enough.
  out.reserve(text.size() * 2);
  for (unsigned char b : text) out.append(t.chars[b]);
  return out;
}

int ByteLevelByte(char32_t c) {
  // Guards the array index; unused slots below 512 hold -1.
  if (c >= 512) return -1;
  return GetTable().bytes[c];
}

}  // namespace tokenizers
