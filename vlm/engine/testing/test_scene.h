// A small camera-like scene for tests that run an image through the model: a
// colour gradient with a filled circle and rectangle, so that the patches
// differ across the image and the vision tokens are not all alike.
#ifndef VLM_ENGINE_TESTING_TEST_SCENE_H_
#define VLM_ENGINE_TESTING_TEST_SCENE_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

namespace gemma4 {

// Writes the 640 x 480 scene to `path` (the format follows its extension);
// false if it cannot be written.
inline bool WriteTestScene(const std::string& path) {
  cv::Mat bgr(480, 640, CV_8UC3);
  for (int y = 0; y < bgr.rows; ++y) {
    for (int x = 0; x < bgr.cols; ++x) {
      bgr.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uint8_t>(x * 255 / 639), static_cast<uint8_t>(y * 255 / 479),
                    static_cast<uint8_t>((x + y) % 256));
    }
  }
  cv::circle(bgr, {400, 200}, 90, cv::Scalar(30, 200, 240), cv::FILLED);
  cv::rectangle(bgr, {40, 300}, {260, 420}, cv::Scalar(200, 40, 40), cv::FILLED);
  return cv::imwrite(path, bgr);
}

}  // namespace gemma4

#endif  // VLM_ENGINE_TESTING_TEST_SCENE_H_
