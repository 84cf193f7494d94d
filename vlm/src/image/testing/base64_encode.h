// Standard base64 (RFC 4648, with padding) for building data URLs in tests
// and fuzz targets.
#ifndef VLM_SRC_IMAGE_TESTING_BASE64_ENCODE_H_
#define VLM_SRC_IMAGE_TESTING_BASE64_ENCODE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::testing {

// Packs bytes into base64 text, three bytes to four characters, and puts a media type prefix
// before it to form JPEG or PNG data URLs. Empty input gives empty text, so the URL then ends at
// its comma.
inline std::string Base64Encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The division rounds up to whole groups, so this is the exact final length: 4 bytes give 6 / 3
  // * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Adding to i avoids size() - 3, which would wrap around for inputs under three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // FF D8 FF becomes 0xFFD8FF, read as indices 63, 61, 35, 63: "/9j/".
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    // Eight bits fill two characters, the second ending in four zero bits: FF gives "/w==".
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    // Sixteen bits fill three characters, the last ending in two zero bits: FF D8 gives "/9g=".
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

inline std::string JpegDataUrl(const std::vector<std::uint8_t>& bytes) {
  return "data:image/jpeg;base64," + Base64Encode(bytes);
}

inline std::string PngDataUrl(const std::vector<std::uint8_t>& bytes) {
  return "data:image/png;base64," + Base64Encode(bytes);
}

// A few bytes that pass the JPEG signature check.
inline std::vector<std::uint8_t> TinyJpeg() { return {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}; }

// The PNG signature followed by one byte.
inline std::vector<std::uint8_t> TinyPng() {
  // Nine bytes make three whole groups, so the encoded text has no padding.
  return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00};
}

}  // namespace tarn::testing

#endif  // VLM_SRC_IMAGE_TESTING_BASE64_ENCODE_H_
