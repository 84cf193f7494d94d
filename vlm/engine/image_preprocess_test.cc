#include "engine/image_preprocess.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine/testing/error_of.h"
#include "engine/testing/uniform_jpeg.h"
#include "platform/npu/testing/temp_dir.h"

namespace gemma4 {
namespace {

using ::gemma4::testing::ErrorOf;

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

// Tiny files that declare enormous pictures are refused from their header,
// before the decoder would allocate gigabytes for them; a header cut short
// is an unreadable file.
TEST(PreprocessImage, DecompressionBombsAreRefusedBeforeDecoding) {
  standin::TempDir dir;
  const std::vector<std::uint8_t> png_bomb = {
      0x89, 'P', 'N',  'G',  '\r', '\n', 0x1A, '\n',  // signature
      0,    0,   0,    13,   'I',  'H',  'D',  'R',  0,    1,    0x86, 0xA0,
      0,    1,   0x86, 0xA0,                                // 100000 x 100000
      8,    2,   0,    0,    0,    0x00, 0x00, 0x00, 0x00,  // RGB8, CRC not checked here
      0,    0,   0,    0,    'I',  'E',  'N',  'D',  0xAE, 0x42, 0x60, 0x82};
  const std::vector<std::uint8_t> jpeg_bomb = {
      0xFF, 0xD8, 0xFF, 0xE0, 0, 4,    0,    0,                          // SOI, short APP0
      0xFF, 0xC2, 0,    11,   8, 0xFD, 0xE8, 0xFD, 0xE8, 1, 1, 0x11, 0,  // SOF2 65000 x 65000
      0xFF, 0xD9};
  const std::vector<std::uint8_t> cut_png(png_bomb.begin(), png_bomb.begin() + 20);
  standin::WriteFileBytes(dir.File("bomb.png"), png_bomb);
  standin::WriteFileBytes(dir.File("bomb.jpg"), jpeg_bomb);
  standin::WriteFileBytes(dir.File("cut.png"), cut_png);
  EXPECT_EQ(ErrorOf([&] { PreprocessImage(dir.File("bomb.png")); }),
            "image dimensions exceed the decoding limit: 100000x100000");
  EXPECT_EQ(ErrorOf([&] { PreprocessImage(dir.File("bomb.jpg")); }),
            "image dimensions exceed the decoding limit: 65000x65000");
  EXPECT_EQ(ErrorOf([&] { PreprocessImage(dir.File("cut.png")); }),
            "failed to read image: " + dir.File("cut.png"));
}

// Real images one pixel either side of the side limit: beyond it a PNG is
// refused, a (baseline) JPEG is decoded at half scale.
TEST(PreprocessImage, SideLimitOnRealImages) {
  standin::TempDir dir;
  for (const std::string extension : {".png", ".jpg"}) {
    const std::string fits = dir.File("fits" + extension);
    const std::string wide = dir.File("wide" + extension);
    ASSERT_TRUE(cv::imwrite(fits, cv::Mat(1, 16384, CV_8UC3, cv::Scalar(0, 0, 255))));
    ASSERT_TRUE(cv::imwrite(wide, cv::Mat(1, 16385, CV_8UC3, cv::Scalar(0, 0, 255))));
    const std::vector<float> patches = PreprocessImage(fits);
    ASSERT_EQ(patches.size(), kPatchInputValues);
    EXPECT_NEAR(patches[0], 1.0f, 0.02f) << extension;
    if (extension == ".png") {
      EXPECT_EQ(ErrorOf([&] { PreprocessImage(wide); }),
                "image dimensions exceed the decoding limit: 16385x1");
    } else {
      const std::vector<float> shrunk = PreprocessImage(wide);
      ASSERT_EQ(shrunk.size(), kPatchInputValues);
      EXPECT_NEAR(shrunk[0], 1.0f, 0.02f);
      EXPECT_NEAR(shrunk[2], 0.0f, 0.02f);
    }
  }
}

// Phone photos of 48 and 200 megapixels (baseline JPEG) are decoded shrunk
// while decoding; the same pictures as progressive JPEGs, and a baseline one
// of 400 megapixels, are refused from their header.
TEST(PreprocessImage, LargePhotosAreDecodedShrunkWithinBounds) {
  standin::TempDir dir;
  struct Case {
    std::uint16_t width, height;
    bool progressive;
    bool answered;
  };
  const Case cases[] = {
      {8064, 6048, false, true}, {16320, 12240, false, true},  {16320, 12240, true, false},
      {8064, 6048, true, false}, {20000, 20000, false, false},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(name + (c.progressive ? " progressive" : " baseline"));
    const std::string path = dir.File(name + ".jpg");
    standin::WriteFileBytes(path, testing::UniformGreyJpeg(c.width, c.height, c.progressive));
    if (c.answered) {
      const std::vector<float> patches = PreprocessImage(path);
      ASSERT_EQ(patches.size(), kPatchInputValues);
      // Every pixel of the picture is grey 128.
      for (const size_t at : {size_t{0}, patches.size() / 2, patches.size() - 1}) {
        EXPECT_NEAR(patches[at], 128.0f / 255.0f, 1e-3f) << at;
      }
    } else {
      EXPECT_EQ(ErrorOf([&] { PreprocessImage(path); }),
                "image dimensions exceed the decoding limit: " + name);
    }
  }
}

}  // namespace
}  // namespace gemma4
