/*
 * Decodes a base64 data URL into JPEG or PNG bytes in one pass. The prefix selects the extension,
 * a table built at compile time maps each character to six bits, and each group of four characters
 * yields one to three bytes. The signature is compared only after the whole payload has decoded,
 * so length, character, padding and size errors are reported ahead of it.
 */
#include "src/image/data_url_image.h"

#include <algorithm>
#include <array>

#include "src/base/protocol_error.h"

namespace tarn {
namespace {

constexpr std::string_view kJpegPrefix = "data:image/jpeg;base64,";
constexpr std::string_view kPngPrefix = "data:image/png;base64,";

constexpr std::array<std::uint8_t, 3> kJpegSignature = {0xFF, 0xD8, 0xFF};
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47,
                                                       0x0D, 0x0A, 0x1A, 0x0A};

// Marks bytes outside the base64 alphabet (padding included: "=" is handled
// by position before the table is consulted).
constexpr std::uint8_t kInvalid = 0xFF;

// Valid entries are 0 to 63, so the 0xFF marker cannot collide with one.
constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<std::uint8_t>(i);
    table['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::uint8_t>(52 + i);
  table['+'] = 62;
  table['/'] = 63;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = MakeDecodeTable();

// Value of one base64 character that is not in a padding position.
std::uint32_t Sextet(char c) {
  if (c == '=') throw ProtocolError("invalid base64 padding");
  // Without the cast, a byte of 0x80 or above would become a negative index where char is signed.
  const std::uint8_t value = kDecodeTable[static_cast<unsigned char>(c)];
  if (value == kInvalid) throw ProtocolError("invalid base64 character");
  return value;
}

template <std::size_t N>
bool StartsWith(const std::vector<std::uint8_t>& bytes, const std::array<std::uint8_t, N>& sig) {
  // The size test comes first so that std::equal does not read past the end of a short image.
  return bytes.size() >= N && std::equal(sig.begin(), sig.end(), bytes.begin());
}

}  // namespace

DecodedImage DecodeImageDataUrl(std::string_view text) {
  DecodedImage image;
  std::string_view payload;
  if (text.starts_with(kJpegPrefix)) {
    image.extension = ".jpg";
    payload = text.substr(kJpegPrefix.size());
  } else if (text.starts_with(kPngPrefix)) {
    image.extension = ".png";
    payload = text.substr(kPngPrefix.size());
  } else {
    throw ProtocolError("image must be a JPEG or PNG data URL");
  }
  // Guarantees at least one group and four readable characters in every group of the loop below.
  if (payload.empty() || payload.size() % 4 != 0) throw ProtocolError("invalid base64 length");

  // The size check below stops decoding just past the limit, so a larger
  // reservation than that would only waste memory on a hostile input.
  image.bytes.reserve(std::min(payload.size() / 4 * 3, kMaxImageBytes + 3));
  const std::size_t groups = payload.size() / 4;
  for (std::size_t g = 0; g < groups; ++g) {
    const char* c = payload.data() + 4 * g;
    const bool last = g + 1 == groups;
    // The first character lands in the top six of 24 bits. For "/9j/" the values 63, 61, 35 and 63
    // combine to 0xFFD8FF, which is then split into three bytes.
    std::uint32_t bits = Sextet(c[0]) << 18;
    bits |= Sextet(c[1]) << 12;
    if (c[2] == '=') {
      if (!last) throw ProtocolError("invalid base64 padding");
      if (c[3] != '=') throw ProtocolError("invalid base64 padding order");
      // Two characters carry 12 bits; the low four are dropped, so "4A==" and "4P==" both give
      // 0xE0.
      image.bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
    } else {
      bits |= Sextet(c[2]) << 6;
      if (c[3] == '=') {
        if (!last) throw ProtocolError("invalid base64 padding");
        image.bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
        image.bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      } else {
        bits |= Sextet(c[3]);
        image.bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
        image.bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
        image.bytes.push_back(static_cast<std::uint8_t>(bits));
      }
    }
    if (image.bytes.size() > kMaxImageBytes) throw ProtocolError("decoded image exceeds 12 MiB");
  }

  if (image.extension == ".jpg") {
    if (!StartsWith(image.bytes, kJpegSignature)) {
      throw ProtocolError("JPEG signature does not match declared media type");
    }
  } else if (!StartsWith(image.bytes, kPngSignature)) {
    throw ProtocolError("PNG signature does not match declared media type");
  }
  return image;
}

}  // namespace tarn
