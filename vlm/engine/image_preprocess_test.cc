#include "engine/image_preprocess.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "platform/npu/testing/temp_dir.h"

namespace gemma4 {
namespace {

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// A 960 x 672 image is not resized, so every output value can be traced to
// one pixel: patch (py, px), pixel row y, column x, channel c (R, G, B).
TEST(PreprocessImage, PatchLayoutOfAnImageOfTheTargetSize) {
  standin::TempDir dir;
  cv::Mat bgr(kImageHeight, kImageWidth, CV_8UC3);
  for (int y = 0; y < kImageHeight; ++y) {
    for (int x = 0; x < kImageWidth; ++x) {
      bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>((x / 256) * 16 + y / 256),
                                          static_cast<uchar>(y % 256), static_cast<uchar>(x % 256));
    }
  }
  const std::string path = dir.File("grid.png");
  ASSERT_TRUE(cv::imwrite(path, bgr));
  const std::vector<float> patches = PreprocessImage(path);
  ASSERT_EQ(patches.size(), kPatchInputValues);
  for (int py : {0, 1, 41}) {
    for (int px : {0, 17, 59}) {
      for (int y : {0, 5, 15}) {
        for (int x : {0, 9, 15}) {
          const int iy = py * 16 + y;
          const int ix = px * 16 + x;
          const size_t at = ((static_cast<size_t>(py) * 60 + px) * 16 * 16 + y * 16 + x) * 3;
          EXPECT_FLOAT_EQ(patches[at + 0], static_cast<float>(ix % 256) / 255.0f);
          EXPECT_FLOAT_EQ(patches[at + 1], static_cast<float>(iy % 256) / 255.0f);
          EXPECT_FLOAT_EQ(patches[at + 2], static_cast<float>((ix / 256) * 16 + iy / 256) / 255.0f);
        }
      }
    }
  }
}

// Grayscale, 4-channel and odd-sized files are read as colour and resized
// without keeping the aspect ratio; a uniform image stays uniform.
TEST(PreprocessImage, GrayscaleFourChannelAndOddSizes) {
  standin::TempDir dir;
  struct Case {
    std::string name;
    cv::Mat image;
    float r, g, b;
  };
  const Case cases[] = {
      {"gray.png", cv::Mat(31, 17, CV_8UC1, cv::Scalar(128)), 128, 128, 128},
      {"bgra.png", cv::Mat(7, 1001, CV_8UC4, cv::Scalar(10, 20, 30, 40)), 30, 20, 10},
      {"odd.png", cv::Mat(673, 961, CV_8UC3, cv::Scalar(255, 0, 51)), 51, 0, 255},
      {"one.bmp", cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)), 3, 2, 1},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(c.name);
    ASSERT_TRUE(cv::imwrite(path, c.image)) << c.name;
    const std::vector<float> patches = PreprocessImage(path);
    ASSERT_EQ(patches.size(), kPatchInputValues) << c.name;
    for (size_t i = 0; i < patches.size(); i += 3 * 997) {
      ASSERT_NEAR(patches[i], c.r / 255.0f, 1e-6f) << c.name << " " << i;
      ASSERT_NEAR(patches[i + 1], c.g / 255.0f, 1e-6f) << c.name << " " << i;
      ASSERT_NEAR(patches[i + 2], c.b / 255.0f, 1e-6f) << c.name << " " << i;
    }
  }
}

TEST(PreprocessImage, UnreadableFilesAreRefused) {
  standin::TempDir dir;
  standin::WriteFileBytes(dir.File("text.jpg"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i'});
  standin::WriteFileBytes(dir.File("empty.png"), {});
  for (const std::string& path :
       {dir.File("text.jpg"), dir.File("empty.png"), dir.File("absent.png"), dir.path()}) {
    EXPECT_EQ(ErrorOf([&] { PreprocessImage(path); }), "failed to read image: " + path);
  }
}

}  // namespace
}  // namespace gemma4
