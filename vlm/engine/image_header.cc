#include "engine/image_header.h"

#include <algorithm>
#include <array>

namespace gemma4 {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint32_t BigEndian16(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 8) | std::uint32_t{p[1]};
}

std::optional<ImageDimensions> Checked(std::uint32_t width, std::uint32_t height,
                                       bool sequential_jpeg = false) {
  if (width == 0 || height == 0) return std::nullopt;
  return ImageDimensions{width, height, sequential_jpeg};
}

// Sequential DCT frames: baseline (C0), extended (C1), arithmetic (C9).
bool IsSequentialDct(std::uint8_t marker) {
  return marker == 0xC0 || marker == 0xC1 || marker == 0xC9;
}

// Signature, then the IHDR chunk: length 13, type "IHDR", width, height.
std::optional<ImageDimensions> PngDimensions(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 24) return std::nullopt;
  const std::uint8_t* chunk = bytes.data() + 8;
  if (BigEndian32(chunk) != 13 || !std::equal(chunk + 4, chunk + 8, "IHDR")) return std::nullopt;
  return Checked(BigEndian32(chunk + 8), BigEndian32(chunk + 12));
}

// Start-of-frame markers: C0..CF without C4 (DHT), C8 (JPG) and CC (DAC).
bool IsStartOfFrame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Markers without a length field: TEM and RST0..RST7 (SOI, EOI handled apart).
bool IsStandalone(std::uint8_t marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

std::optional<ImageDimensions> JpegDimensions(std::span<const std::uint8_t> bytes) {
  size_t at = 2;  // after SOI
  const size_t size = bytes.size();
  while (true) {
    // Like libjpeg, skip anything up to the next 0xFF, then the fill bytes.
    while (at < size && bytes[at] != 0xFF) ++at;
    while (at < size && bytes[at] == 0xFF) ++at;
    if (at >= size) return std::nullopt;
    const std::uint8_t marker = bytes[at++];
    if (marker == 0x00) continue;  // a stuffed zero: not a marker
    if (IsStandalone(marker)) continue;
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;  // SOI, EOI, SOS
    if (at + 2 > size) return std::nullopt;
    const std::uint32_t length = BigEndian16(bytes.data() + at);
    if (length < 2) return std::nullopt;
    if (IsStartOfFrame(marker)) {
      // Length, precision (1 byte), height, width.
      if (length < 7 || at + 7 > size) return std::nullopt;
      return Checked(BigEndian16(bytes.data() + at + 5), BigEndian16(bytes.data() + at + 3),
                     IsSequentialDct(marker));
    }
    at += length;
  }
}

}  // namespace

bool ExceedsDecodingLimit(const ImageDimensions& size) {
  return size.width > kMaxImageSide || size.height > kMaxImageSide ||
         std::uint64_t{size.width} * size.height > kMaxImagePixels;
}

int DecodingScale(const ImageDimensions& size) {
  if (!ExceedsDecodingLimit(size)) return 1;
  if (!size.sequential_jpeg || std::uint64_t{size.width} * size.height > kMaxScaledJpegPixels) {
    return 0;
  }
  for (const std::uint32_t scale : {2u, 4u, 8u}) {
    // libjpeg rounds the scaled sides up.
    const ImageDimensions reduced{(size.width + scale - 1) / scale,
                                  (size.height + scale - 1) / scale};
    if (!ExceedsDecodingLimit(reduced)) return static_cast<int>(scale);
  }
  return 0;
}

ImageFormat DetectImageFormat(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= kPngSignature.size() &&
      std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
    return ImageFormat::kPng;
  }
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return ImageFormat::kJpeg;
  }
  return ImageFormat::kOther;
}

std::optional<ImageDimensions> ReadImageDimensions(std::span<const std::uint8_t> bytes) {
  switch (DetectImageFormat(bytes)) {
    case ImageFormat::kPng:
      return PngDimensions(bytes);
    case ImageFormat::kJpeg:
      return JpegDimensions(bytes);
    case ImageFormat::kOther:
      break;
  }
  return std::nullopt;
}

}  // namespace gemma4
