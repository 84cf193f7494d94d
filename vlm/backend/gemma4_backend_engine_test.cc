// Gemma4Backend over the real engines (vision, text with its embeddings, the
// tokenizer) of the tiny synthetic model home: a completion with a real image
// file streams one piece per id and reports finish reason and timings, and a
// failed request (unreadable image, bad budget, a refusing sink, a
// cancellation) leaves the backend giving the same answer to the next one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/gemma4_backend.h"
#include "engine/testing/error_of.h"
#include "platform/npu/gemma4_model_home.h"
#include "platform/npu/testing/temp_dir.h"

namespace tarn {
namespace {

using ::testing::HasSubstr;

const std::string kHome = TARN_TINY_MODEL_HOME;
constexpr char kPrompt[] = "What is in the picture?";
constexpr int kBudget = 6;

using ::gemma4::testing::ErrorOf;

class Gemma4BackendEngineTest : public ::testing::Test {
 protected:
  // One backend for the suite: its text engine loads a 1.5 GiB embedding
  // table. Every request starts its own session, which is what is tested.
  static void SetUpTestSuite() {
    dir_ = new standin::TempDir();
    const gemma4::Gemma4ModelHome home(kHome);
    backend_ = new Gemma4Backend(home.vision_model, home.text_model, home.token_embeddings,
                                 home.tokenizer_dir, kHome);
    cv::Mat bgr(360, 480, CV_8UC3, cv::Scalar(90, 140, 60));
    cv::circle(bgr, {300, 150}, 80, cv::Scalar(20, 220, 250), cv::FILLED);
    cv::rectangle(bgr, {30, 220}, {200, 330}, cv::Scalar(180, 30, 30), cv::FILLED);
    image_ = new std::string(dir_->File("frame.jpg"));
    if (!cv::imwrite(*image_, bgr)) throw std::runtime_error("cannot write " + *image_);
    baseline_ = new GenerationResult(backend_->Generate(*image_, kPrompt, kBudget, {}));
  }
  static void TearDownTestSuite() {
    delete baseline_;
    delete image_;
    delete backend_;
    delete dir_;
  }
  void TearDown() override { backend_->SetCancellationProbe({}); }

  static Gemma4Backend& backend() { return *backend_; }
  // The answer to the standard request, from a backend nothing had failed on.
  static const GenerationResult& baseline() { return *baseline_; }

  static standin::TempDir* dir_;
  static Gemma4Backend* backend_;
  static std::string* image_;
  static GenerationResult* baseline_;
};

standin::TempDir* Gemma4BackendEngineTest::dir_ = nullptr;
Gemma4Backend* Gemma4BackendEngineTest::backend_ = nullptr;
std::string* Gemma4BackendEngineTest::image_ = nullptr;
GenerationResult* Gemma4BackendEngineTest::baseline_ = nullptr;

TEST_F(Gemma4BackendEngineTest, CompletionStreamsPiecesWithFinishReasonAndTimings) {
  std::vector<std::string> pieces;
  const GenerationResult r =
      backend().Generate(*image_, kPrompt, kBudget, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
      });
  // The chat turn with its image block of 280 placeholders, and the text.
  EXPECT_GT(r.prompt_tokens, 280 + 5);
  EXPECT_EQ(r.completion_tokens, static_cast<int32_t>(r.token_ids.size()));
  EXPECT_EQ(pieces.size(), r.token_ids.size());
  EXPECT_GE(r.completion_tokens, 1);
  for (int64_t id : r.token_ids) {
    EXPECT_NE(id, 1);
    EXPECT_NE(id, 106);
  }
  if (r.completion_tokens == kBudget) {
    EXPECT_EQ(r.finish_reason, "length");
  } else {
    EXPECT_EQ(r.finish_reason, "stop");
  }
  EXPECT_GT(r.vision_ms, 0.0);
  EXPECT_GT(r.ttft_ms, 0.0);
  EXPECT_GT(r.decode_ms, 0.0);
  // Every request starts from an empty session: the same answer again.
  EXPECT_EQ(r.token_ids, baseline().token_ids);
  EXPECT_EQ(r.text, baseline().text);

  // Prepared features give the same answer, without vision time.
  const std::vector<float> features = backend().PrepareVision(*image_);
  EXPECT_EQ(features.size(), 280u * 1536u);
  const GenerationResult prepared = backend().GeneratePrepared(features, kPrompt, kBudget, {});
  EXPECT_EQ(prepared.token_ids, baseline().token_ids);
  EXPECT_EQ(prepared.vision_ms, 0.0);

  // The count without building the image block is the prompt's real length.
  EXPECT_EQ(backend().PromptTokens(kPrompt), baseline().prompt_tokens);

  const BackendInfo info = backend().Info();
  EXPECT_EQ(info.model, "Gemma4-E2B");
  EXPECT_EQ(info.context_length, 4096);
  EXPECT_GT(info.vision_load_ms, 0.0);
  EXPECT_GT(info.text_load_ms, 0.0);
}

// Each failure is followed by the standard request, which must give the
// baseline answer: nothing of the failed request survives in the session.
TEST_F(Gemma4BackendEngineTest, FailuresLeaveTheSessionUsable) {
  const std::string not_an_image = dir_->File("notes.png");
  standin::WriteFileBytes(not_an_image, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'g'});
  struct Case {
    const char* name;
    std::function<void()> request;
    std::string error;
  };
  int pieces = 0;
  const std::vector<Case> cases = {
      {"unreadable image", [&] { backend().Generate(not_an_image, kPrompt, kBudget, {}); },
       "failed to read image: " + not_an_image},
      {"missing image", [&] { backend().Generate(dir_->File("absent.jpg"), kPrompt, kBudget, {}); },
       "failed to read image: " + dir_->File("absent.jpg")},
      {"budget 0", [&] { backend().Generate(*image_, kPrompt, 0, {}); },
       "invalid generation budget"},
      {"budget 257", [&] { backend().Generate(*image_, kPrompt, 257, {}); },
       "invalid generation budget"},
      {"a prompt of 500 image placeholders",
       [&] {
         std::string pictures;
         for (int i = 0; i < 500; ++i) pictures += "\xF0\x9F\x96\xBC";
         backend().Generate(*image_, pictures, kBudget, {});
       },
       "prompt too long: "},
      {"prepared features of the wrong size",
       [&] { backend().GeneratePrepared(std::vector<float>(100, 1.0f), kPrompt, kBudget, {}); },
       "vision feature size mismatch: got 100 expected 430080"},
      {"sink refusing the second piece",
       [&] {
         pieces = 0;
         backend().Generate(*image_, kPrompt, kBudget,
                            [&](std::string_view) { return ++pieces < 2; });
       },
       "generation cancelled by token sink"},
      {"cancelled after the first id",
       [&] {
         int calls = 0;
         backend().SetCancellationProbe([&] { return ++calls > 3; });
         backend().Generate(*image_, kPrompt, kBudget, {});
       },
       "generation cancelled by token sink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ErrorOf(c.request), HasSubstr(c.error));
    backend().SetCancellationProbe({});
    const GenerationResult r = backend().Generate(*image_, kPrompt, kBudget, {});
    EXPECT_EQ(r.token_ids, baseline().token_ids);
    EXPECT_EQ(r.text, baseline().text);
  }
  EXPECT_EQ(pieces, 2);
}

}  // namespace
}  // namespace tarn
