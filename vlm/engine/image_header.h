// The pixel dimensions a PNG or JPEG file declares in its header, read
// without decoding the image, so that a small file that declares enormous
// dimensions (a decompression bomb) can be refused before OpenCV allocates
// memory for it. Stateless and thread-safe.
#ifndef VLM_ENGINE_IMAGE_HEADER_H_
#define VLM_ENGINE_IMAGE_HEADER_H_

#include <cstdint>
#include <optional>
#include <span>

namespace gemma4 {

// The container an image file's first bytes announce.
enum class ImageFormat { kPng, kJpeg, kOther };

struct ImageDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Largest image the engine decodes: 16384 pixels on a side and 2^25 pixels
// in all (8K UHD, 7680 x 4320, fits). Decoding such an image in colour takes
// 96 MiB, its RGB copy as much again.
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 25;

// True when `size` has a side above kMaxImageSide or more than
// kMaxImagePixels pixels.
bool ExceedsDecodingLimit(const ImageDimensions& size);

// PNG by its 8-byte signature, JPEG by FF D8 FF, anything else kOther.
ImageFormat DetectImageFormat(std::span<const std::uint8_t> bytes);

// The dimensions declared by the IHDR chunk of a PNG (which must come first)
// or by the first start-of-frame segment of a JPEG (any of SOF0..SOF15 except
// DHT, JPG and DAC), found by walking the marker segments as libjpeg does:
// bytes between segments are skipped, fill bytes 0xFF are skipped. Empty for
// other formats, for a header cut short, for a scan that starts before any
// frame, and for a zero width or height.
std::optional<ImageDimensions> ReadImageDimensions(std::span<const std::uint8_t> bytes);

}  // namespace gemma4

#endif  // VLM_ENGINE_IMAGE_HEADER_H_
