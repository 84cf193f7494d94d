#include "engine/image_preprocess.h"

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace gemma4 {

std::vector<float> PreprocessImage(const std::string& image_path) {
  cv::Mat bgr = cv::imread(image_path, cv::IMREAD_COLOR);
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
