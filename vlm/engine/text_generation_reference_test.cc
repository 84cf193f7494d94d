// Greedy generation through the engine against the whole-sequence numpy
// reference (platform/npu/kinds/gemma4/reference/gemma4_text.py generate) on
// the tiny synthetic model home. The engine runs the prompt in 256-row chunks
// over its rolling int8 cache with windowed masks, reuses cached prefixes,
// compacts and replays; the reference runs the same model over the plain
// sequence with causal and sliding-window attention and the same int8
// key/value round trip. Both must produce the same ids and logits (see
// ExpectReference for how the two are kept from drifting apart by rounding).
//
// The NPU stand-in runs in strict coherence mode, so a buffer the engine
// forgot to flush fails here too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/float16.h"
#include "engine/image_preprocess.h"
#include "engine/testing/test_scene.h"
#include "engine/text_engine.h"
#include "engine/token_embeddings.h"
#include "engine/tokenizer_bridge.h"
#include "engine/vision_engine.h"
#include "platform/npu/gemma4_model_home.h"
#include "platform/npu/testing/temp_dir.h"

namespace gemma4 {
namespace {

const Gemma4ModelHome kHome(TARN_TINY_MODEL_HOME);
const std::string kTextModel = kHome.text_model;
const std::string kVisionModel = kHome.vision_model;
const std::string kEmbeddings = kHome.token_embeddings;

// Token ids for prompts: mostly inside the tiny model's 4096-id vocabulary,
// every 37th far outside it (the host table has all 262144 rows; the graph's
// per-layer table falls back to row 0 for such ids, and so does the
// reference).
std::vector<int64_t> PromptIds(int n, uint32_t seed) {
  std::vector<int64_t> ids(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (int i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    ids[i] = i % 37 == 36 ? 200000 + (x >> 20) : 2 + (x >> 8) % 4094;
  }
  return ids;
}

std::vector<int64_t> Concat(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<int64_t> Tail(const std::vector<int64_t>& ids, size_t from) {
  return std::vector<int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.end());
}

template <typename T>
void WriteRaw(const std::string& path, const std::vector<T>& values) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(T)));
}

class TextGenerationReferenceTest : public ::testing::Test {
 protected:
  // One engine for the suite: loading the 1.5 GiB embedding table is most of
  // the cost. Every test starts its own session.
  static void SetUpTestSuite() {
    dir_ = new standin::TempDir();
    engine_ = new TextEngine(kTextModel, kEmbeddings);
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete dir_;
    engine_ = nullptr;
    dir_ = nullptr;
  }

  // Writes the engine's cached key and value rows, in position order, as the
  // reference reads them: k_I.bin / v_I.bin, int8 [processed, head dim].
  static std::string WriteCachedRows(const std::string& tag) {
    const std::string dir = dir_->File("kv" + tag);
    std::filesystem::create_directory(dir);
    const KvCache& cache = engine().kv_cache();
    for (int layer = 0; layer < kKvLayers; ++layer) {
      for (const bool key : {true, false}) {
        const auto* buffer = static_cast<const int8_t*>(
            (key ? cache.KeyBuffer(layer) : cache.ValueBuffer(layer)).virt_addr);
        std::vector<int8_t> rows;
        for (int32_t p = 0; p < engine().processed(); ++p) {
          const int8_t* row =
              buffer + static_cast<size_t>(cache.PhysicalIndex(p)) * kHeadDims[layer];
          rows.insert(rows.end(), row, row + kHeadDims[layer]);
        }
        WriteRaw(dir + (key ? "/k_" : "/v_") + std::to_string(layer) + ".bin", rows);
      }
    }
    return dir;
  }

  // Runs `generate` (the engine's generation after `prompt`, calling the
  // callable with each id) and checks it against the reference's greedy
  // generation for the same prompt, budget and image features:
  //  - the same ids;
  //  - the same logits at every step, within one int16 step of rounding;
  //  - the cache holds every processed position, oldest first, in the last
  //    rows of the window, and its rows are the reference's own keys and
  //    values within one int8 step.
  // The reference's attention reads the engine's cached rows rather than its
  // own: the engine computes in float32 and the reference in float64, so a
  // few int8 keys and values round one step apart, and each such step would
  // otherwise change every later layer and position a little more, until a
  // close pair of logits swaps. What the engine's cache and masks decide,
  // which rows each token attends to, at which positions, is still the
  // reference's own: plain causal and sliding-window attention over the
  // whole sequence.
  static std::vector<int64_t> ExpectReference(
      const std::vector<int64_t>& prompt, int max_new,
      const std::function<std::vector<int64_t>(const TokenCallback&)>& generate,
      const std::vector<float>* features = nullptr) {
    std::vector<std::vector<int16_t>> logits;
    const std::vector<int64_t> result = generate([&](int64_t) {
      // The first id comes from the last prompt row of the prefill logits.
      const bool first = logits.empty();
      const nqDNNTensor& t =
          first ? engine().prefill_io().outputs[0] : engine().decode_io().outputs[0];
      const int32_t row = first ? (engine().processed() - 1) % kPrefillChunk : 0;
      const auto* values = reinterpret_cast<const int16_t*>(
          static_cast<const unsigned char*>(t.sys_mem.virt_addr) + row * t.properties.strides[0]);
      logits.emplace_back(values, values + t.properties.dims[1]);
      return true;
    });
    EXPECT_GE(result.size(), prompt.size());
    if (result.size() < prompt.size()) return result;
    const std::vector<int64_t> generated = Tail(result, prompt.size());
    const int32_t processed = engine().processed();
    EXPECT_EQ(static_cast<size_t>(processed), result.size() - 1);
    EXPECT_EQ(engine().kv_cache().total_tokens(), processed);
    int32_t misplaced = 0;
    for (int32_t p = 0; p < processed; ++p) {
      misplaced += engine().kv_cache().PhysicalIndex(p) != kKvWindow - processed + p;
    }
    EXPECT_EQ(misplaced, 0) << "positions not in the last rows of the window, oldest first";
    if (misplaced > 0) return result;

    const std::string tag = std::to_string(calls_++);
    const std::string ids_path = dir_->File("ids" + tag + ".bin");
    const std::string out_path = dir_->File("out" + tag + ".json");
    WriteRaw(ids_path, prompt);
    std::string command = "/usr/bin/python3 " TARN_REFERENCE_DIR "/gemma4_text.py generate '" +
                          kTextModel + "' '" + kEmbeddings + "' '" + ids_path + "' " +
                          std::to_string(max_new) + " '" + out_path + "' --kv='" +
                          WriteCachedRows(tag) + "'";
    if (features != nullptr) {
      const std::string features_path = dir_->File("features" + tag + ".bin");
      WriteRaw(features_path, *features);
      command += " '" + features_path + "'";
    }
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "reference failed: " << command;
      return result;
    }
    std::ifstream in(out_path);
    const nlohmann::json reference = nlohmann::json::parse(in);
    const auto expected = reference.at("ids").get<std::vector<int64_t>>();
    const auto gaps = reference.at("gaps").get<std::vector<double>>();
    EXPECT_EQ(generated, expected) << "prompt of " << prompt.size() << " ids";
    EXPECT_LE(reference.at("kv_max_diff").get<double>(), 1.0);
    EXPECT_EQ(reference.at("kv_rows").get<int32_t>(), processed);

    const std::vector<unsigned char> bytes = standin::ReadFileBytes(out_path + ".logits");
    const size_t vocab = logits.empty() ? 0 : logits[0].size();
    EXPECT_EQ(bytes.size(), expected.size() * vocab * sizeof(int16_t));
    const auto* want = reinterpret_cast<const int16_t*>(bytes.data());
    for (size_t step = 0; step < logits.size() && (step + 1) * vocab * 2 <= bytes.size(); ++step) {
      int worst = 0;
      for (size_t v = 0; v < vocab; ++v) {
        worst = std::max(worst, std::abs(logits[step][v] - want[step * vocab + v]));
      }
      EXPECT_LE(worst, 1) << "logits of step " << step << " (top two " << gaps[step]
                          << " apart in the reference)";
    }
    return result;
  }

  static TextEngine& engine() { return *engine_; }

  static standin::TempDir* dir_;
  static TextEngine* engine_;
  static int calls_;
};

standin::TempDir* TextGenerationReferenceTest::dir_ = nullptr;
TextEngine* TextGenerationReferenceTest::engine_ = nullptr;
int TextGenerationReferenceTest::calls_ = 0;

// Prompts that fill whole chunks, cross chunk boundaries and run past the
// 512-token sliding window while decoding.
TEST_F(TextGenerationReferenceTest, FreshPromptsMatchTheReference) {
  struct Case {
    int prompt;
    int max_new;
  };
  for (const Case& c : {Case{600, 24}, Case{256, 4}}) {
    SCOPED_TRACE(c.prompt);
    const std::vector<int64_t> prompt = PromptIds(c.prompt, c.prompt);
    ExpectReference(prompt, c.max_new, [&](const TokenCallback& on_token) {
      return engine().GenerateStream(prompt, c.max_new, on_token);
    });
  }
}

// A session continued from processed_ 300 with 310 ids: the cache keeps the
// 256 tokens of the first chunk, and the 44 after them (10 of which came from
// decode steps) are replayed with the new ones as one chunk of 54.
TEST_F(TextGenerationReferenceTest, ContinuedSessionReplaysThePartialChunk) {
  const std::vector<int64_t> prompt = PromptIds(290, 7);
  const std::vector<int64_t> first = ExpectReference(
      prompt, 11,
      [&](const TokenCallback& on_token) { return engine().GenerateStream(prompt, 11, on_token); });
  ASSERT_EQ(first.size(), 301u);
  ASSERT_EQ(engine().processed(), 300);
  const std::vector<int64_t> next = Concat(first, PromptIds(9, 8));
  ASSERT_EQ(next.size(), 310u);
  ExpectReference(next, 16, [&](const TokenCallback& on_token) {
    return engine().ContinueGenerateStream(next, 16, on_token, nullptr);
  });
  EXPECT_EQ(engine().processed(), 310 + 15);
}

// A session cut back by ContextShift and then continued with new ids: the
// kept tokens' rows (moved to the end of the window) are what the new ids
// attend to; a cut inside a chunk is compacted again and replayed.
TEST_F(TextGenerationReferenceTest, ContextShiftThenContinue) {
  for (int32_t keep : {256, 300}) {
    SCOPED_TRACE(keep);
    const std::vector<int64_t> prompt = PromptIds(400, 11);
    const std::vector<int64_t> first = engine().Generate(prompt, 20);
    ASSERT_EQ(engine().processed(), 419);
    EXPECT_EQ(engine().ContextShift(keep), 419 - keep);
    EXPECT_EQ(engine().processed(), keep);
    const std::vector<int64_t> next =
        Concat(std::vector<int64_t>(first.begin(), first.begin() + keep), PromptIds(12, 12 + keep));
    ExpectReference(next, 16, [&](const TokenCallback& on_token) {
      return engine().ContinueGenerateStream(next, 16, on_token, nullptr);
    });
  }
}

// A chat prompt with a real image file: preprocessing, the vision engine,
// the image block of the chat template and BuildPromptHidden, then the text
// path. The reference takes the engine's features (the vision graph has its
// own reference test) and builds the prompt's hidden states itself; the
// features are checked against the vision reference here as well. The
// session is then continued with more text, replaying image rows from the
// prompt hidden states.
TEST_F(TextGenerationReferenceTest, ImagePromptMatchesTheReference) {
  const std::string image = dir_->File("scene.jpg");
  ASSERT_TRUE(WriteTestScene(image));
  VisionEngine vision(kVisionModel);
  const std::vector<float> features = vision.Infer(image);
  ASSERT_EQ(features.size(), kImageFeatureFloats);

  // The vision reference on the same float16 patches.
  {
    const std::vector<float> patches = PreprocessImage(image);
    std::vector<uint16_t> half(patches.size());
    FloatToHalfTruncate(patches.data(), half.data(), patches.size());
    WriteRaw(dir_->File("patches.f16"), half);
    const std::string command = "/usr/bin/python3 " TARN_REFERENCE_DIR
                                "/gemma4_vision.py --model '" +
                                kVisionModel + "' --patches '" + dir_->File("patches.f16") +
                                "' --out '" + dir_->File("features.f32") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<unsigned char> bytes = standin::ReadFileBytes(dir_->File("features.f32"));
    ASSERT_EQ(bytes.size(), kImageFeatureFloats * sizeof(float));
    const auto* want = reinterpret_cast<const float*>(bytes.data());
    for (size_t i = 0; i < kImageFeatureFloats; ++i) {
      ASSERT_NEAR(features[i], want[i], 1e-4 + std::fabs(want[i]) / 1024) << "feature " << i;
    }
  }

  const TokenizerBridge bridge(kHome.tokenizer_dir, kHome.home);
  const std::string messages =
      R"([{"content":[{"type":"image"},{"text":"What is in the picture?","type":"text"}],)"
      R"("role":"user"}])";
  const std::vector<int64_t> prompt = bridge.EncodeMessagesJson(messages, true);
  ASSERT_EQ(std::count(prompt.begin(), prompt.end(), kImageTokenId), kImageTokens);
  ASSERT_GT(prompt.size(), 256u);  // the image block crosses the first chunk boundary
  const std::vector<float> hidden = engine().BuildPromptHidden(prompt, features);
  engine().ResetSession();
  const std::vector<int64_t> out = ExpectReference(
      prompt, 12,
      [&](const TokenCallback& on_token) {
        return engine().ContinueGenerateStream(prompt, 12, on_token, &hidden);
      },
      &features);

  // Continued: the cut at 256 falls inside the image block, so image rows
  // are replayed from the new prompt hidden states.
  const std::vector<int64_t> more = bridge.EncodeMessagesJson(
      R"([{"content":[{"text":"And the colours?","type":"text"}],"role":"user"}])", false);
  const std::vector<int64_t> next = Concat(out, more);
  const std::vector<float> next_hidden = engine().BuildPromptHidden(next, features);
  ExpectReference(
      next, 12,
      [&](const TokenCallback& on_token) {
        return engine().ContinueGenerateStream(next, 12, on_token, &next_hidden);
      },
      &features);
}

}  // namespace
}  // namespace gemma4
