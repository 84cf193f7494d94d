// Decoding of the data-URL images that clients send inside JSON requests.
#ifndef VLM_SRC_IMAGE_DATA_URL_IMAGE_H_
#define VLM_SRC_IMAGE_DATA_URL_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// Largest image a request may carry, in decoded bytes (12 MiB).
inline constexpr std::size_t kMaxImageBytes = 12582912;

// Raw bytes of a JPEG or PNG file and the extension they must be stored
// under. Plain value type.
struct DecodedImage {
  std::vector<std::uint8_t> bytes;  // 1 to kMaxImageBytes, starts with the signature
  std::string extension;            // ".jpg" or ".png"
};

// Turns "data:image/jpeg;base64,..." or "data:image/png;base64,..." into the
// decoded bytes. Checks only the prefix, the base64 form, the size and the
// file signature; the image itself is not decoded. Throws ProtocolError with
// the message of the first failing check. Stateless and thread-safe.
DecodedImage DecodeImageDataUrl(std::string_view text);

}  // namespace tarn

#endif  // VLM_SRC_IMAGE_DATA_URL_IMAGE_H_
