#include "engine/image_preprocess.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/image_header.h"

namespace gemma4 {
namespace {

// The whole file, or empty when it cannot be read (a directory, a missing
// file).
std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return {};
  return bytes;
}

// The imdecode flag that decodes in colour shrunk by `scale` (1, 2, 4, 8).
int ColourFlag(int scale) {
  switch (scale) {
    case 2:
      return cv::IMREAD_REDUCED_COLOR_2;
    case 4:
      return cv::IMREAD_REDUCED_COLOR_4;
    case 8:
      return cv::IMREAD_REDUCED_COLOR_8;
    default:
      return cv::IMREAD_COLOR;
  }
}

// Decodes `bytes` in colour. The decoder allocates the whole picture from
// the header before it reads any pixel data, so a few hundred bytes could
// ask for gigabytes: PNG and JPEG files are sized from their header first,
// a large sequential JPEG (a phone photo) is decoded at a reduced scale, and
// what cannot be decoded within bounds is refused. Other formats (never sent
// by the service, which takes only PNG and JPEG) rely on OpenCV's own limits.
cv::Mat DecodeBounded(const std::vector<std::uint8_t>& bytes, const std::string& path) {
  const std::string unreadable = "failed to read image: " + path;
  if (bytes.empty()) throw std::runtime_error(unreadable);
  int scale = 1;
  if (DetectImageFormat(bytes) != ImageFormat::kOther) {
    const std::optional<ImageDimensions> size = ReadImageDimensions(bytes);
    if (!size) throw std::runtime_error(unreadable);
    scale = DecodingScale(*size);
    if (scale == 0) {
      throw std::runtime_error("image dimensions exceed the decoding limit: " +
                               std::to_string(size->width) + "x" + std::to_string(size->height));
    }
  }
  try {
    return cv::imdecode(bytes, ColourFlag(scale));
  } catch (const cv::Exception&) {
    throw std::runtime_error(unreadable);
  }
}

}  // namespace

std::vector<float> PreprocessImage(const std::string& image_path) {
  // The file is read once and decoded from memory, so the bytes whose header
  // was checked are the bytes decoded.
  cv::Mat bgr = DecodeBounded(ReadFileBytes(image_path), image_path);
  if (bgr.empty()) throw std::runtime_error("failed to read image: " + image_path);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::Mat resized;
  cv::resize(rgb, resized, cv::Size(kImageWidth, kImageHeight), 0, 0, cv::INTER_CUBIC);
  cv::Mat pixels;
  resized.convertTo(pixels, CV_32FC3, 1.0 / 255.0, 0.0);
  std::vector<float> patches(kPatchInputValues);
  float* out = patches.data();
  constexpr size_t kPatchRowBytes = size_t{kPatchSize} * 3 * sizeof(float);
  for (int py = 0; py < kPatchesDown; ++py) {
    for (int px = 0; px < kPatchesAcross; ++px) {
      for (int y = 0; y < kPatchSize; ++y) {
        const float* row = pixels.ptr<float>(py * kPatchSize + y) + px * kPatchSize * 3;
        std::memcpy(out, row, kPatchRowBytes);
        out += kPatchSize * 3;
      }
    }
  }
  return patches;
}

}  // namespace gemma4
