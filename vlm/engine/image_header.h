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
  // A JPEG whose frame is sequential DCT (baseline, extended or arithmetic
  // coded): libjpeg decodes it row by row, without holding the whole
  // picture's coefficients as it must for a progressive one.
  bool sequential_jpeg = false;
};

// Largest image the engine decodes: 16384 pixels on a side and 2^25 pixels
// in all (8K UHD, 7680 x 4320, fits). Decoding such an image in colour takes
// 96 MiB, its RGB copy as much again.
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 25;

// Largest sequential JPEG the engine decodes at a reduced scale: 2^28
// pixels (a 200-megapixel phone photo, 16320 x 12240, fits). Its entropy
// decoding takes time in proportion to its pixels, its memory follows the
// reduced picture.
inline constexpr std::uint64_t kMaxScaledJpegPixels = std::uint64_t{1} << 28;

// True when `size` has a side above kMaxImageSide or more than
// kMaxImagePixels pixels.
bool ExceedsDecodingLimit(const ImageDimensions& size);

// The factor by which the engine shrinks an image of `size` while decoding
// it: 1 within the decoding limit; for a sequential JPEG beyond it and of at
// most kMaxScaledJpegPixels, the least of 2, 4 and 8 that brings it within
// (libjpeg scales its inverse DCT, so the full picture never exists); 0 when
// it cannot be decoded within bounds.
int DecodingScale(const ImageDimensions& size);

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
