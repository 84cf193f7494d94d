// Fuzz target: DecodeImageDataUrl on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/base/protocol_error.h"
#include "src/image/data_url_image.h"
#include "src/image/testing/base64_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarn::DecodedImage image;
  try {
    image = tarn::DecodeImageDataUrl(text);
  } catch (const tarn::ProtocolError&) {
    return 0;
  }
  // What is accepted is a non-empty image within the limit, whose canonical
  // encoding decodes to the same bytes.
  if (image.bytes.empty() || image.bytes.size() > tarn::kMaxImageBytes) std::abort();
  const bool jpeg = text.starts_with("data:image/jpeg;base64,");
  if (image.extension != (jpeg ? ".jpg" : ".png")) std::abort();
  const std::string again =
      jpeg ? tarn::testing::JpegDataUrl(image.bytes) : tarn::testing::PngDataUrl(image.bytes);
  if (tarn::DecodeImageDataUrl(again).bytes != image.bytes) std::abort();
  return 0;
}
