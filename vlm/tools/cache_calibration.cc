/*
 * Measures how far the int8 key/value caches of a converted text model fill. MeasureCachePeaks
 * draws two pictures into the scratch directory, puts each through the vision engine and asks the
 * text engine a question about it, then runs one prompt without an image. AddPeaks reads the cache
 * after each run and folds its largest magnitudes into the same CachePeaks, so the result is the
 * maximum over the three runs. Exceptions from the engines come back as a kRunFailed status.
 */
#include "tools/cache_calibration.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/text_engine.h"
#include "engine/tokenizer_bridge.h"
#include "engine/vision_engine.h"
#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/gemma4_model_home.h"

namespace gemma4 {
namespace {

namespace fs = std::filesystem;
using standin::ErrorCode;
using standin::Status;

constexpr int kGeneratedTokens = 8;

// Two scenes of the kind a camera sees: smooth light and hard-edged shapes,
// and fine texture; together they drive the vision tokens over a wide range.
cv::Mat Scene(int which) {
  cv::Mat bgr(720, 1280, CV_8UC3);
  for (int y = 0; y < bgr.rows; ++y) {
    for (int x = 0; x < bgr.cols; ++x) {
      if (which == 0) {
        // At the far edges the first two channels reach 255 (1279 * 255 / 1279), and (x - y) / 16
        // runs from -44 to 79, which keeps the third between 84 and 207, so no cast wraps.
        bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(x * 255 / (bgr.cols - 1)),
                                            static_cast<uint8_t>(y * 255 / (bgr.rows - 1)),
                                            static_cast<uint8_t>(128 + (x - y) / 16));
      } else {
        // Squares of 8 pixels add 0 or 160 and the texture adds up to 63, so v is at most 223 and
        // 255 - v stays positive.
        const int v = ((x / 8 + y / 8) % 2) * 160 + (x * y) % 64;
        bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v),
                                            static_cast<uint8_t>((x + 3 * y) % 256));
      }
    }
  }
  if (which == 0) {
    cv::circle(bgr, {850, 300}, 160, cv::Scalar(30, 200, 240), cv::FILLED);
    cv::rectangle(bgr, {80, 420}, {520, 680}, cv::Scalar(200, 40, 40), cv::FILLED);
    cv::putText(bgr, "STOP", {600, 600}, cv::FONT_HERSHEY_SIMPLEX, 4.0, cv::Scalar(255, 255, 255),
                8);
  }
  return bgr;
}

// The text goes into the JSON as it is, without escaping, so it must not hold quotes, backslashes
// or line breaks.
std::string UserTurn(bool image, const std::string& text) {
  return std::string(R"([{"role":"user","content":[)") + (image ? R"({"type":"image"},)" : "") +
         R"({"type":"text","text":")" + text + R"("}]}])";
}

void AddPeaks(const TextEngine& engine, CachePeaks* peaks) {
  const KvCache& cache = engine.kv_cache();
  for (int layer = 0; layer < kKvLayers; ++layer) {
    for (const bool key : {true, false}) {
      const auto* buffer = static_cast<const int8_t*>(
          (key ? cache.KeyBuffer(layer) : cache.ValueBuffer(layer)).virt_addr);
      int& peak = (key ? peaks->key : peaks->value)[static_cast<size_t>(layer)];
      // Reads just the positions the engine has processed; PhysicalIndex gives the buffer row that
      // holds position p.
      for (int32_t p = 0; p < engine.processed(); ++p) {
        const int8_t* row = buffer + static_cast<size_t>(cache.PhysicalIndex(p)) * kHeadDims[layer];
        // Widening to int before abs lets -128 count as 128, which an int8 could not hold.
        for (int32_t j = 0; j < kHeadDims[layer]; ++j) peak = std::max(peak, std::abs(int{row[j]}));
      }
    }
  }
}

}  // namespace

Status MeasureCachePeaks(const std::string& home, const std::string& scratch, CachePeaks* peaks) {
  const fs::path model = fs::path(home) / kModelDirName;
  peaks->key.assign(kKvLayers, 0);
  peaks->value.assign(kKvLayers, 0);
  std::vector<std::string> images;
  try {
    for (int which = 0; which < 2; ++which) {
      // The name is recorded before the write, so the handler below also removes a file whose
      // writing threw.
      images.push_back(
          (fs::path(scratch) / ("calibration-" + std::to_string(which) + ".png")).string());
      if (!cv::imwrite(images.back(), Scene(which))) {
        return Status(ErrorCode::kFileOpen, "cannot write " + images.back());
      }
    }
    // The engines live inside the try block, so they are destroyed before the caller rewrites the
    // model file they loaded.
    VisionEngine vision((model / kVisionModelFileName).string());
    TextEngine engine((model / kTextModelFileName).string(),
                      (model / kTokenEmbeddingsFileName).string());
    const TokenizerBridge bridge((fs::path(home) / kTokenizerDirName).string(), home);
    const auto ignore = [](int64_t) { return true; };
    const char* questions[] = {"Describe this image in detail.",
                               "What colours and shapes are in the picture, and what does the "
                               "sign say?"};
    // Image i goes with questions[i], so the two lists must keep the same length.
    for (size_t i = 0; i < images.size(); ++i) {
      const std::vector<int64_t> ids =
          bridge.EncodeMessagesJson(UserTurn(true, questions[i]), true);
      const std::vector<float> hidden = engine.BuildPromptHidden(ids, vision.Infer(images[i]));
      engine.ResetSession();
      engine.ContinueGenerateStream(ids, kGeneratedTokens, ignore, &hidden);
      // Peaks are taken before the next reset, since AddPeaks sees just what the engine holds at
      // that moment.
      AddPeaks(engine, peaks);
    }
    const std::vector<int64_t> ids = bridge.EncodeMessagesJson(
        UserTurn(false,
                 "Write a short report for a warehouse camera: a forklift crossed the loading "
                 "bay at 14:02, two people in high-visibility vests stood near door 3, and a "
                 "pallet of boxes was left in the walkway. List what needs attention first."),
        true);
    engine.ResetSession();
    engine.GenerateStream(ids, kGeneratedTokens, ignore);
    AddPeaks(engine, peaks);
  } catch (const std::exception& e) {
    for (const std::string& image : images) std::remove(image.c_str());
    return Status(ErrorCode::kRunFailed, std::string("calibration failed: ") + e.what());
  }
  for (const std::string& image : images) std::remove(image.c_str());
  return Status::Ok();
}

}  // namespace gemma4
