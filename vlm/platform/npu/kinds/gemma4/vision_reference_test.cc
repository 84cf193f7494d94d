// The stand-in's vision graph against the independent numpy reference
// (reference/gemma4_vision.py) on the tiny synthetic model, for real images
// preprocessed into patches, both output types and both tensor layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/kinds/gemma4/synth_vision_model.h"
#include "platform/npu/kinds/gemma4/vision_test_images.h"
#include "platform/npu/testing/graph_runner.h"
#include "platform/npu/testing/temp_dir.h"

namespace gemma4 {
namespace {

using standin::BlobType;

// The seed and the two blob types decide the weights; output type and padding only change how the
// features are stored.
struct ModelCase {
  const char* name;
  BlobType linear_type;
  BlobType table_type;
  int32_t output_type;
  bool padded;
  uint64_t seed;
};

// The first two share their weights (same seed and types) and differ only in
// the output type and layout.
const ModelCase kModels[] = {
    {"i8_f32_dense", BlobType::kInt8, BlobType::kFloat32, NQ_DNN_TYPE_FLOAT32, false, 7},
    {"i8_f16_padded", BlobType::kInt8, BlobType::kFloat32, NQ_DNN_TYPE_FLOAT16, true, 7},
    {"bf16_f16tables_f32", BlobType::kBFloat16, BlobType::kFloat16, NQ_DNN_TYPE_FLOAT32, false, 8},
};

const char* const kImages[] = {"gradient", "flat", "contrast"};

// Reads one image's features as raw float32. A missing or short file gives an empty vector, which
// the caller's size assertion turns into a failure instead of a comparison with zeros.
std::vector<float> ReadFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v(kImageFeatureFloats);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  if (in.gcount() != static_cast<std::streamsize>(v.size() * 4)) v.clear();
  return v;
}

// The state is static because gtest makes a new fixture object for each test, while the directory
// and the cached references must last for the whole suite.
class VisionReferenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new standin::TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    references_.clear();
  }

  // Float16 patches of test image `kind`, drawn, written as PNG and read
  // back as the engine reads image files.
  static std::vector<uint16_t> Patches(const std::string& kind) {
    const std::string png = dir_->File(kind + ".png");
    // PNG is lossless, so the file holds exactly the drawn pixels. ADD_FAILURE does not stop the
    // test here; if the file cannot be read back, the next line throws.
    if (!cv::imwrite(png, testing::MakeTestImage(kind))) ADD_FAILURE() << "imwrite " << png;
    return testing::ToFloat16(testing::PatchesFromImageFile(png));
  }

  // The reference's features for a model file and patches (cached per pair:
  // models with the same weights share them).
  static const std::vector<float>& Reference(const std::string& model_key, const std::string& model,
                                             const std::string& kind,
                                             const std::vector<uint16_t>& patches) {
    const std::string key = model_key + "/" + kind;
    auto it = references_.find(key);
    // With three images and two distinct sets of weights the script runs six times, not nine: the
    // padded float16 model finds the dense model's entries.
    if (it != references_.end()) return it->second;
    const std::string in = dir_->File(kind + ".f16");
    const std::string out = dir_->File(model_key + "_" + kind + ".f32");
    {
      // The inner scope closes the stream, and so flushes it, before the script opens the file.
      std::ofstream f(in, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(patches.data()),
              static_cast<std::streamsize>(patches.size() * 2));
    }
    const std::string command = std::string("/usr/bin/python3 ") + VISION_REFERENCE_SCRIPT +
                                " --model " + model + " --patches " + in + " --out " + out;
    // A fatal assertion cannot be used in a function that returns a value. If the script leaves no
    // complete output, the read below gives an empty vector and the caller's size assertion stops
    // the test.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // Map entries do not move on later insertions, so the returned reference stays valid until the
    // suite is torn down.
    return references_[key] = ReadFloats(out);
  }

  static standin::TempDir* dir_;
  static std::map<std::string, std::vector<float>> references_;
};

standin::TempDir* VisionReferenceTest::dir_ = nullptr;
std::map<std::string, std::vector<float>> VisionReferenceTest::references_;

TEST_F(VisionReferenceTest, FeaturesMatchTheReference) {
  std::map<std::string, std::vector<float>> features_by_image;
  for (const ModelCase& m : kModels) {
    SCOPED_TRACE(m.name);
    SynthVisionOptions options;
    options.preset = "tiny";
    options.seed = m.seed;
    options.linear_type = m.linear_type;
    options.table_type = m.table_type;
    options.output_type = m.output_type;
    options.padded_layout = m.padded;
    const std::string path = dir_->File(std::string(m.name) + ".nqm");
    ASSERT_TRUE(WriteSynthVisionModel(options, path).ok());
    standin::GraphRunner runner;
    ASSERT_EQ(runner.Open(path, kVisionGraph), 0) << runner.error();
    const nqDNNTensorProperties& in = runner.inputs()[0].properties;
    const nqDNNTensorProperties& out = runner.outputs()[0].properties;
    ASSERT_EQ(out.type, m.output_type);
    // float16 output: the reference's value rounded to half precision.
    const double rel = m.output_type == NQ_DNN_TYPE_FLOAT16 ? 1.0 / 1024 : 0.0;
    // Output type and padding stay out of the key because they do not alter the weights: one
    // float32 reference serves both variants.
    const std::string weights_key =
        std::to_string(m.seed) + BlobTypeName(m.linear_type) + BlobTypeName(m.table_type);
    const std::vector<std::string> images(std::begin(kImages), std::end(kImages));
    for (const std::string& kind : images) {
      SCOPED_TRACE(kind);
      const std::vector<uint16_t> patches = Patches(kind);
      // Rows are placed by the tensor's strides, so the same dense patches fit both layouts; the
      // read after the run skips output padding the same way.
      testing::WriteHalfTensor(in, patches, runner.InputBytes(0));
      ASSERT_EQ(runner.Run(), 0) << runner.error();
      const std::vector<float> got = testing::ReadFloatTensor(out, runner.OutputBytes(0));
      const std::vector<float>& want = Reference(weights_key, path, kind, patches);
      ASSERT_EQ(got.size(), kImageFeatureFloats);
      ASSERT_EQ(want.size(), kImageFeatureFloats);
      double max_err = 0.0, sum_sq = 0.0, l2_rows = 0.0;
      for (size_t i = 0; i < kImageFeatureFloats; ++i) {
        ASSERT_TRUE(std::isfinite(got[i])) << i;
        const double err = std::fabs(double{got[i]} - want[i]);
        max_err = std::max(max_err, err);
        // Rounding to the nearest half moves a normal value by at most 1/2048 of itself, so 1/1024
        // leaves a factor of two. For a wanted 0.78 the limit is 0.0001 + 0.00076 = 0.00086 with
        // float16 output, and 0.0001 with float32.
        ASSERT_LE(err, 1e-4 + rel * std::fabs(want[i]))
            << "feature " << i << " (row " << i / kHiddenSize << ")";
        sum_sq += double{got[i]} * got[i];
      }
      for (size_t r = 0; r < kImageTokens; ++r) {
        double row = 0.0;
        for (size_t c = 0; c < kHiddenSize; ++c) {
          row += double{got[r * kHiddenSize + c]} * got[r * kHiddenSize + c];
        }
        l2_rows += std::sqrt(row);
      }
      // The spread the text side expects: std near 0.78, row L2 near 30.5.
      const double std_dev = std::sqrt(sum_sq / kImageFeatureFloats);
      // This is the root mean square about zero, with no mean subtracted, so it ties in with the
      // row norm: sqrt(1536) x 0.78 is about 30.6. The bounds accept 0.70 to 0.86 and 27.5 to
      // 33.5.
      EXPECT_NEAR(std_dev, 0.78, 0.08);
      EXPECT_NEAR(l2_rows / kImageTokens, 30.5, 3.0);
      RecordProperty(std::string(m.name) + "_" + kind + "_max_err", std::to_string(max_err));
      // Images must be compared under equal weights, so only the seed 7 models count. The padded
      // float16 model runs second and overwrites the dense model's features.
      if (m.seed == kModels[0].seed) features_by_image[kind] = got;
    }
  }
  // Different images give clearly different features.
  for (const char* a : kImages) {
    for (const char* b : kImages) {
      // Ordering by name skips an image against itself and takes each pair once: three pairs for
      // three images.
      if (std::string(a) >= b) continue;
      double diff = 0.0;
      for (size_t i = 0; i < kImageFeatureFloats; ++i) {
        diff += std::fabs(features_by_image[a][i] - features_by_image[b][i]);
      }
      EXPECT_GT(diff / kImageFeatureFloats, 0.1) << a << " vs " << b;
    }
  }
}

// Inside one image, tokens differ from each other too (not one repeated row).
TEST_F(VisionReferenceTest, TokensOfOneImageDiffer) {
  const std::string path = dir_->File("spread.nqm");
  ASSERT_TRUE(WriteSynthVisionModel("tiny", 3, path).ok());
  standin::GraphRunner runner;
  ASSERT_EQ(runner.Open(path, kVisionGraph), 0) << runner.error();
  testing::WriteHalfTensor(runner.inputs()[0].properties, Patches("gradient"),
                           runner.InputBytes(0));
  ASSERT_EQ(runner.Run(), 0) << runner.error();
  const std::vector<float> f =
      testing::ReadFloatTensor(runner.outputs()[0].properties, runner.OutputBytes(0));
  // Mean absolute difference of each token from the first one.
  double total = 0.0;
  for (size_t r = 1; r < kImageTokens; ++r) {
    double d = 0.0;
    for (size_t c = 0; c < kHiddenSize; ++c) d += std::fabs(f[r * kHiddenSize + c] - f[c]);
    total += d / kHiddenSize;
  }
  // The mean is over the 279 tokens after the first; a graph that repeated one row would give 0.
  EXPECT_GT(total / (kImageTokens - 1), 0.1);
}

}  // namespace
}  // namespace gemma4
