// Fidelity of a converted checkpoint: a random checkpoint in the published
// Gemma 4 layout is converted by the model tool, as a user would (the
// fixtures of vlm/tools/CMakeLists.txt write and convert it once), and greedy
// generation through the service's engine (vision engine, prompt hidden
// states, text engine) must give the ids that the published model's own
// definition gives for the same prompt and image. That definition is
// testing/gemma4_checkpoint_reference.py: numpy over the checkpoint's
// tensors, following transformers, sharing nothing with the converter or the
// graph kinds.
//
// bfloat16 homes keep the checkpoint's weights, so their ids must match
// exactly. int8 homes quantise the weights; their agreement is measured and
// printed (steps with identical ids, the logit errors), and checked against
// loose bounds that still catch a wrong mapping.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/float16.h"
#include "engine/image_preprocess.h"
#include "engine/testing/test_scene.h"
#include "engine/text_engine.h"
#include "engine/tokenizer_bridge.h"
#include "engine/vision_engine.h"
#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/gemma4_model_home.h"
#include "platform/npu/testing/temp_dir.h"

namespace gemma4 {
namespace {

constexpr int kMaxNew = 10;

template <typename T>
void WriteRaw(const std::string& path, const std::vector<T>& values) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(T)));
}

int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  return status == -1 ? -1 : WEXITSTATUS(status);
}

// What greedy generation gave: the ids after the prompt and the logits of
// each step (the engine's int16 logits scaled back to values).
struct Generation {
  std::vector<int64_t> ids;
  std::vector<std::vector<float>> logits;
};

class CheckpointFidelityTest : public ::testing::Test {
 protected:
  // One image and one reference run for the suite, over the run's tiny
  // checkpoint (fixture tiny_checkpoint) and the model tool's conversions
  // of it (fixture tiny_checkpoint_homes).
  static void SetUpTestSuite() {
    dir_ = new standin::TempDir();
    checkpoint_ = TARN_TINY_CHECKPOINT;
    image_ = dir_->File("scene.jpg");
    ASSERT_TRUE(WriteTestScene(image_));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The home `gemma4_model_tool convert --weights=WEIGHTS` made.
  static std::string Converted(const std::string& weights) {
    const std::string home = checkpoint_ + "-" + weights;
    EXPECT_TRUE(std::filesystem::is_directory(home)) << "conversion missing: " << home;
    return home;
  }

  static std::vector<int64_t> Prompt(const std::string& home) {
    const TokenizerBridge bridge(Gemma4ModelHome(home).tokenizer_dir, home);
    return bridge.EncodeMessagesJson(
        R"([{"content":[{"type":"image"},{"text":"What is in the picture?","type":"text"}],)"
        R"("role":"user"}])",
        true);
  }

  // Greedy generation through the engine on `home`.
  static Generation Generate(const std::string& home, const std::vector<int64_t>& prompt) {
    const Gemma4ModelHome files(home);
    VisionEngine vision(files.vision_model);
    const std::vector<float> features = vision.Infer(image_);
    TextEngine engine(files.text_model, files.token_embeddings);
    const std::vector<float> hidden = engine.BuildPromptHidden(prompt, features);
    engine.ResetSession();
    Generation out;
    const std::vector<int64_t> all = engine.ContinueGenerateStream(
        prompt, kMaxNew,
        [&](int64_t) {
          // The first id comes from the last prompt row of the prefill logits.
          const bool first = out.logits.empty();
          const nqDNNTensor& t =
              first ? engine.prefill_io().outputs[kLogitsOutput] : engine.decode_io().outputs[0];
          const int32_t row = first ? (engine.processed() - 1) % kPrefillChunk : 0;
          const auto* values = reinterpret_cast<const int16_t*>(
              static_cast<const unsigned char*>(t.sys_mem.virt_addr) +
              row * t.properties.strides[0]);
          std::vector<float> scaled(static_cast<size_t>(t.properties.dims[1]));
          for (size_t v = 0; v < scaled.size(); ++v) scaled[v] = values[v] * kLogitScale;
          out.logits.push_back(std::move(scaled));
          return true;
        },
        &hidden);
    out.ids.assign(all.begin() + static_cast<std::ptrdiff_t>(prompt.size()), all.end());
    return out;
  }

  // The reference's generation for `prompt` and the test image (cached: the
  // prompt is the same for every home, whose tokenizer is the checkpoint's).
  static const Generation& Reference(const std::vector<int64_t>& prompt) {
    static Generation* reference = nullptr;
    if (reference != nullptr) return *reference;
    reference = new Generation();
    const std::vector<float> patches = PreprocessImage(image_);
    std::vector<uint16_t> half(patches.size());
    FloatToHalfTruncate(patches.data(), half.data(), patches.size());
    WriteRaw(dir_->File("patches.f16"), half);
    WriteRaw(dir_->File("prompt.ids"), prompt);
    const std::string out = dir_->File("reference.json");
    const std::string command =
        "/usr/bin/python3 " TARN_CHECKPOINT_REFERENCE " --checkpoint '" + checkpoint_ +
        "' --ids '" + dir_->File("prompt.ids") + "' --image-token " +
        std::to_string(kImageTokenId) + " --patches '" + dir_->File("patches.f16") + "' --grid " +
        std::to_string(kPatchesAcross) + "x" + std::to_string(kPatchesDown) + " --max-new " +
        std::to_string(kMaxNew) + " --out '" + out + "'";
    EXPECT_EQ(RunCommand(command), 0) << command;
    std::ifstream in(out);
    if (!in) return *reference;
    const nlohmann::json json = nlohmann::json::parse(in);
    reference->ids = json.at("ids").get<std::vector<int64_t>>();
    const std::vector<unsigned char> bytes = standin::ReadFileBytes(out + ".logits");
    const size_t vocab = bytes.size() / sizeof(float) / reference->ids.size();
    const auto* values = reinterpret_cast<const float*>(bytes.data());
    for (size_t step = 0; step < reference->ids.size(); ++step) {
      reference->logits.emplace_back(values + step * vocab, values + (step + 1) * vocab);
    }
    const auto gaps = json.at("gaps").get<std::vector<double>>();
    std::printf("reference: smallest top-two logit gap %.3f\n",
                *std::min_element(gaps.begin(), gaps.end()));
    return *reference;
  }

  // How far `got` follows `want`: the steps whose ids agree before the first
  // difference, and the largest logit error over those steps (after the
  // first difference the two continue different texts).
  // The errors are over every logit of those steps: the largest, the root
  // mean square, and the reference's own root mean square for scale.
  struct Agreement {
    size_t identical_steps = 0;
    double max_logit_error = 0.0;
    double rms_logit_error = 0.0;
    double rms_logit = 0.0;
  };
  static Agreement Compare(const Generation& got, const Generation& want) {
    Agreement a;
    double squared_error = 0.0;
    double squared = 0.0;
    size_t count = 0;
    for (size_t step = 0; step < got.ids.size() && step < want.ids.size(); ++step) {
      const std::vector<float>& g = got.logits[step];
      const std::vector<float>& w = want.logits[step];
      EXPECT_EQ(g.size(), w.size()) << "logit columns";
      for (size_t v = 0; v < std::min(g.size(), w.size()); ++v) {
        const double error = std::fabs(double{g[v]} - w[v]);
        a.max_logit_error = std::max(a.max_logit_error, error);
        squared_error += error * error;
        squared += double{w[v]} * w[v];
        ++count;
      }
      if (got.ids[step] != want.ids[step]) break;
      ++a.identical_steps;
    }
    if (count > 0) {
      a.rms_logit_error = std::sqrt(squared_error / static_cast<double>(count));
      a.rms_logit = std::sqrt(squared / static_cast<double>(count));
    }
    return a;
  }
  static void Print(const char* mode, const Agreement& a, size_t steps) {
    std::printf(
        "%s: %zu of %zu steps identical; logit error largest %.4f, root mean square %.4f "
        "(logits' own root mean square %.4f)\n",
        mode, a.identical_steps, steps, a.max_logit_error, a.rms_logit_error, a.rms_logit);
  }

  static standin::TempDir* dir_;
  static std::string checkpoint_;
  static std::string image_;
};

standin::TempDir* CheckpointFidelityTest::dir_ = nullptr;
std::string CheckpointFidelityTest::checkpoint_;
std::string CheckpointFidelityTest::image_;

TEST_F(CheckpointFidelityTest, BFloat16HomeGivesTheReferenceIds) {
  const std::string home = Converted("bfloat16");
  const std::vector<int64_t> prompt = Prompt(home);
  ASSERT_EQ(std::count(prompt.begin(), prompt.end(), kImageTokenId), kImageTokens);
  const Generation got = Generate(home, prompt);
  const Generation& want = Reference(prompt);
  ASSERT_FALSE(got.ids.empty());
  ASSERT_GE(want.ids.size(), got.ids.size());
  // The engine stops at an end id; the reference runs on regardless.
  const std::vector<int64_t> expected(
      want.ids.begin(), want.ids.begin() + static_cast<std::ptrdiff_t>(got.ids.size()));
  EXPECT_EQ(got.ids, expected);
  const Agreement a = Compare(got, want);
  Print("bfloat16", a, got.ids.size());
  // What is left is the key/value cache's int8 round trip and float16
  // activations: a few percent of the logits' size.
  EXPECT_LT(a.rms_logit_error, 0.1 * a.rms_logit);
}

TEST_F(CheckpointFidelityTest, Int8HomeStaysCloseToTheReference) {
  const std::string home = Converted("int8");
  const std::vector<int64_t> prompt = Prompt(home);
  const Generation got = Generate(home, prompt);
  const Generation& want = Reference(prompt);
  ASSERT_FALSE(got.ids.empty());
  const Agreement a = Compare(got, want);
  Print("int8", a, got.ids.size());
  // A wrong mapping (a transposed matrix, a missing scale, the wrong rope)
  // changes the first answer and moves the logits by about their own size;
  // quantisation error does neither.
  EXPECT_GE(a.identical_steps, 1u);
  EXPECT_LT(a.rms_logit_error, 0.25 * a.rms_logit);
}

}  // namespace
}  // namespace gemma4
