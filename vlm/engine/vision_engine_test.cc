/*
 * Tests the engine end to end on small generated model files whose graph returns its input
 * multiplied by a chosen scale in a chosen output type. The expected values are therefore computed
 * by repeating the engine's own preprocessing and narrowing on the same image. The fixture writes
 * that image anew for each test, and the failure test compares live device bytes before and after.
 */
#include "engine/vision_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine/float16.h"
#include "engine/image_preprocess.h"
#include "engine/testing/engine_test_files.h"
#include "engine/testing/error_of.h"
#include "platform/npu/api/standin_ext.h"
#include "platform/npu/testing/temp_dir.h"

namespace gemma4 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using ::gemma4::testing::ErrorOf;

class VisionEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.File("frame.png");
    cv::Mat bgr(300, 200, CV_8UC3);
    // The upper bound of randu is exclusive, so channels cover 0 to 255. The random content needs
    // no fixed values, because expectations are derived from the saved file.
    cv::randu(bgr, cv::Scalar::all(0), cv::Scalar::all(256));
    bgr(cv::Rect(0, 0, 20, 20)).setTo(cv::Scalar::all(0));
    ASSERT_TRUE(cv::imwrite(image_, bgr));
  }
  std::string Model(int32_t type, double scale) {
    // Named by type alone, for example vision_7.nqm for float32, so a second call with the same
    // type in one test overwrites the first file.
    const std::string path = dir_.File("vision_" + std::to_string(type) + ".nqm");
    testing::WriteVisionTestModel(path, type, scale);
    return path;
  }
  // What the graph sees: the patches narrowed to float16 by truncation.
  std::vector<float> ExpectedInput() const {
    const std::vector<float> patches = PreprocessImage(image_);
    std::vector<uint16_t> half(patches.size());
    FloatToHalfTruncate(patches.data(), half.data(), patches.size());
    std::vector<float> widened(half.size());
    HalfToFloat(half.data(), widened.data(), half.size());
    return widened;
  }

  standin::TempDir dir_;
  std::string image_;
};

TEST_F(VisionEngineTest, Float32OutputCarriesTheNarrowedPatches) {
  VisionEngine engine(Model(NQ_DNN_TYPE_FLOAT32, 1.0));
  EXPECT_GT(engine.load_ms(), 0.0);
  const std::vector<float> expected = ExpectedInput();
  // Two runs: buffers are reused and nothing is left from the first.
  for (int run = 0; run < 2; ++run) {
    const std::vector<float> features = engine.Infer(image_);
    ASSERT_EQ(features.size(), kPatchInputValues);
    EXPECT_EQ(features, expected);
  }
}

TEST_F(VisionEngineTest, Float16OutputIsWidenedExactly) {
  VisionEngine engine(Model(NQ_DNN_TYPE_FLOAT16, -1.0));
  const std::vector<float> expected = ExpectedInput();
  const std::vector<float> features = engine.Infer(image_);
  ASSERT_EQ(features.size(), expected.size());
  // Bit for bit: the graph's float16 values widened exactly. (The stand-in
  // computes 0 x -1 + 0 as +0, so signed zeros are covered by float16_test.)
  for (size_t i = 0; i < features.size(); ++i) {
    // Subtracting from 0.0f negates without producing a negative zero: for an expected 0 it gives
    // +0, as the graph does, while -expected would have different bits and fail.
    ASSERT_EQ(std::bit_cast<uint32_t>(features[i]), std::bit_cast<uint32_t>(0.0f - expected[i]))
        << i;
  }
}

TEST_F(VisionEngineTest, UnexpectedOutputTypeIsWarnedAboutAndReadAsFloat) {
  VisionEngine engine(Model(NQ_DNN_TYPE_INT32, 1000.0));
  const std::vector<float> expected = ExpectedInput();
  ::testing::internal::CaptureStderr();
  const std::vector<float> features = engine.Infer(image_);
  // The whole captured text is compared, so this holds only while debug output is off.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[WARN] Unexpected Vision output tensor type 8; trying float cast.\n");
  ASSERT_EQ(features.size(), expected.size());
  for (size_t i = 0; i < features.size(); i += 101) {
    // The engine copies the int32 bytes unchanged into floats, so the integer is recovered from
    // the bits: an input of 0.5 must come back as 500. Comparing as floats would not work, since
    // small negative integers have NaN bit patterns.
    const auto raw = std::bit_cast<int32_t>(features[i]);
    ASSERT_EQ(raw, static_cast<int32_t>(std::lround(expected[i] * 1000.0))) << i;
  }
}

TEST_F(VisionEngineTest, FailuresAreReportedAndLeaveNothingAllocated) {
  const uint64_t live_before = nqStandinLiveDeviceBytes();
  const std::string text_model = dir_.File("text.nqm");
  // A readable model file without the vision graph gets past loading and fails at the lookup, when
  // the constructor already holds a packed model.
  testing::WriteTextTestModel(text_model, {});
  EXPECT_THAT(ErrorOf([&] { VisionEngine e(dir_.File("absent.nqm")); }),
              ::testing::AllOf(StartsWith("DNN error "), HasSubstr("(load vision nqm)")));
  EXPECT_THAT(ErrorOf([&] { VisionEngine e(text_model); }),
              ::testing::AllOf(StartsWith("DNN error "), HasSubstr("(get Gemma4VisionModel)")));
  EXPECT_EQ(nqStandinLiveDeviceBytes(), live_before);
  {
    VisionEngine engine(Model(NQ_DNN_TYPE_FLOAT32, 1.0));
    const std::string missing = dir_.File("missing.jpg");
    // Preprocessing throws before Infer touches a tensor, which is why the same engine can run
    // again.
    EXPECT_EQ(ErrorOf([&] { engine.Infer(missing); }), "failed to read image: " + missing);
    // The engine still works after a refused image.
    EXPECT_EQ(engine.Infer(image_).size(), kPatchInputValues);
  }
  // Checked after the inner scope closes, so the engine's destructor must have freed its buffers.
  EXPECT_EQ(nqStandinLiveDeviceBytes(), live_before);
}

}  // namespace
}  // namespace gemma4
