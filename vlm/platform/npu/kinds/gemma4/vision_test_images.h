// Test helper for the vision graph: test images drawn with OpenCV, their
// preprocessing into the graph's patch layout (read as colour, BGR -> RGB,
// bicubic resize to 960 x 672, scale 1/255, 16 x 16 patches row-major, each
// patch its pixel rows top to bottom, each pixel R, G, B), and copies between
// plain arrays and a graph tensor's strided buffer. Tests only.
#ifndef VLM_PLATFORM_NPU_KINDS_GEMMA4_VISION_TEST_IMAGES_H_
#define VLM_PLATFORM_NPU_KINDS_GEMMA4_VISION_TEST_IMAGES_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/npu/api/dnn.h"
#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/runtime/half.h"

namespace gemma4::testing {

// "gradient": a photo-like scene (smooth colour gradients, a soft disc, a
// darker band); "flat": one grey; "contrast": black and white checkers with
// red and blue stripes. Drawn at a size other than 960 x 672 so that the
// resize does real work. BGR, 8 bits.
inline cv::Mat MakeTestImage(const std::string& kind) {
  const int w = 1280, h = 853;
  cv::Mat img(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      cv::Vec3b& px = img.at<cv::Vec3b>(y, x);
      if (kind == "gradient") {
        const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
        const double disc = std::exp(-((fx - 0.6) * (fx - 0.6) + (fy - 0.4) * (fy - 0.4)) * 20.0);
        const double band = (fy > 0.7 && fy < 0.8) ? 0.5 : 1.0;
        px[2] = cv::saturate_cast<uchar>((40 + 180 * fx + 60 * disc) * band);        // R
        px[1] = cv::saturate_cast<uchar>((60 + 120 * fy + 90 * disc) * band);        // G
        px[0] = cv::saturate_cast<uchar>((200 - 150 * fx * fy + 30 * disc) * band);  // B
      } else if (kind == "flat") {
        px = cv::Vec3b(128, 128, 128);
      } else if (kind == "contrast") {
        const bool white = ((x / 23) + (y / 23)) % 2 == 0;
        px = white ? cv::Vec3b(255, 255, 255) : cv::Vec3b(0, 0, 0);
        if (y % 97 < 6) px = cv::Vec3b(0, 0, 255);
        if (x % 131 < 5) px = cv::Vec3b(255, 0, 0);
      } else {
        throw std::invalid_argument("unknown test image " + kind);
      }
    }
  }
  return img;
}

// The image file at `path` as 2520 x 768 floats in the patch layout.
inline std::vector<float> PatchesFromImageFile(const std::string& path) {
  cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error("failed to read image: " + path);
  cv::Mat rgb, resized, scaled;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::resize(rgb, resized, cv::Size(kImageWidth, kImageHeight), 0, 0, cv::INTER_CUBIC);
  resized.convertTo(scaled, CV_32FC3, 1.0 / 255.0, 0.0);
  std::vector<float> patches(kPatchInputValues);
  const int grid_w = kImageWidth / kPatchSize;
  for (size_t p = 0; p < size_t{kImagePatches}; ++p) {
    const int py0 = static_cast<int>(p / grid_w) * kPatchSize;
    const int px0 = static_cast<int>(p % grid_w) * kPatchSize;
    float* dst = patches.data() + p * kPatchValues;
    for (int y = 0; y < kPatchSize; ++y) {
      const float* row = scaled.ptr<float>(py0 + y) + px0 * 3;
      std::memcpy(dst + y * kPatchSize * 3, row, kPatchSize * 3 * sizeof(float));
    }
  }
  return patches;
}

inline std::vector<uint16_t> ToFloat16(const std::vector<float>& values) {
  std::vector<uint16_t> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = standin::FloatToFloat16(values[i]);
  return out;
}

// Byte offset of dense row r (all dimensions but the last) in a tensor.
inline int64_t RowOffset(const nqDNNTensorProperties& p, int64_t r) {
  int64_t offset = 0;
  for (int i = p.num_dims - 1; i-- > 0;) {
    offset += (r % p.dims[i]) * p.strides[i];
    r /= p.dims[i];
  }
  return offset;
}

// Copies float16 values in dense order into a tensor buffer laid out as `p`.
inline void WriteHalfTensor(const nqDNNTensorProperties& p, const std::vector<uint16_t>& values,
                            unsigned char* buffer) {
  const int64_t cols = p.dims[p.num_dims - 1];
  for (int64_t r = 0; r * cols < static_cast<int64_t>(values.size()); ++r) {
    std::memcpy(buffer + RowOffset(p, r), values.data() + r * cols, static_cast<size_t>(cols) * 2);
  }
}

// The elements of a float32 or float16 tensor in dense order, as floats.
inline std::vector<float> ReadFloatTensor(const nqDNNTensorProperties& p,
                                          const unsigned char* buffer) {
  int64_t count = 1;
  for (int i = 0; i < p.num_dims; ++i) count *= p.dims[i];
  const int64_t cols = p.dims[p.num_dims - 1];
  std::vector<float> out(static_cast<size_t>(count));
  for (int64_t r = 0; r * cols < count; ++r) {
    const unsigned char* row = buffer + RowOffset(p, r);
    for (int64_t c = 0; c < cols; ++c) {
      if (p.type == NQ_DNN_TYPE_FLOAT32) {
        std::memcpy(&out[r * cols + c], row + c * 4, 4);
      } else {
        uint16_t h;
        std::memcpy(&h, row + c * 2, 2);
        out[r * cols + c] = standin::Float16ToFloat(h);
      }
    }
  }
  return out;
}

}  // namespace gemma4::testing

#endif  // VLM_PLATFORM_NPU_KINDS_GEMMA4_VISION_TEST_IMAGES_H_
