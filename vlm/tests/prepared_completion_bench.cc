// First-token latency of a completion with and without visual preparation,
// in one run, through the inference service and the Gemma 4 backend: each
// iteration runs a plain completion on a frame (vision encoder, prompt,
// prefill, first token) and then, for the same frame, a preparation that is
// awaited until "READY" followed by the prepared completion that claims it
// (prompt, prefill, first token). Reported per iteration (averages):
//   plain_first_token_ms     request to first text piece, plain completion
//   prepared_first_token_ms  the same for the prepared completion
//   saved_ms                 the difference
//   plain_vision_ms          the plain completion's encoder time
//   prepare_ready_ms         Prepare to "READY" (paid ahead of the question)
// The vision model is the e2b synthetic encoder, written once under /tmp
// unless --vision_model=PATH names one (written there if missing); the text
// model, embeddings and tokenizer come from the tiny synthetic home (hidden
// size 1536, like e2b), so the saving is the e2b encoder's.
//   prepared_completion_bench [--vision_model=PATH] [--home=DIR]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/gemma4_backend.h"
#include "platform/npu/gemma4_model_home.h"
#include "platform/npu/kinds/gemma4/synth_vision_model.h"
#include "src/image/sha256.h"
#include "src/request/prepare_request.h"
#include "src/service/bounded_worker.h"
#include "src/service/vlm_service.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string g_vision_model = "/tmp/tarn-prepared-bench-e2b-vit.nqm";
std::string g_home = TARN_TINY_MODEL_HOME;

double MsSince(SteadyClock::time_point start, SteadyClock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// A camera-like frame: a colour gradient, JPEG-encoded.
std::vector<uint8_t> Frame() {
  cv::Mat image(480, 640, CV_8UC3);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      image.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(x * 255 / image.cols),
                    static_cast<uchar>(y * 255 / image.rows), static_cast<uchar>((x * y) % 256));
    }
  }
  std::vector<uchar> encoded;
  cv::imencode(".jpg", image, encoded);
  return {encoded.begin(), encoded.end()};
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (const uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Runs one completion to its first text piece; returns the milliseconds from
// the reservation to that piece.
double FirstTokenMs(tarn::VlmService& service, const tarn::VlmRequest& request,
                    tarn::VlmMetrics* metrics) {
  const auto start = SteadyClock::now();
  SteadyClock::time_point first;
  bool seen = false;
  std::shared_ptr<tarn::InferenceLease> lease = service.TryReserve(request);
  if (!lease) throw std::runtime_error("service busy");
  *metrics = service.GenerateReserved(
      request,
      [&](std::string_view) {
        if (!seen) first = SteadyClock::now();
        seen = true;
        return true;
      },
      std::move(lease));
  return MsSince(start, seen ? first : SteadyClock::now());
}

void BM_FirstTokenPlainVsPrepared(benchmark::State& state) {
  char directory[] = "/tmp/tarn-prepared-bench.XXXXXX";
  if (::mkdtemp(directory) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const gemma4::Gemma4ModelHome home(g_home);
  tarn::VlmService service(
      std::make_unique<tarn::Gemma4Backend>(g_vision_model, home.text_model, home.token_embeddings,
                                            home.tokenizer, home.home),
      directory, /*enable_visual_prepare=*/true, tarn::MonotonicNs);
  const std::vector<uint8_t> frame = Frame();
  const std::string data_url = "data:image/jpeg;base64," + Base64(frame);

  tarn::VlmRequest plain;
  plain.prompt = "What is in this picture?";
  plain.image = {frame, ".jpg"};
  plain.max_tokens = 1;

  double plain_ms = 0, prepared_ms = 0, vision_ms = 0, ready_ms = 0;
  int event = 0;
  for (auto _ : state) {
    tarn::VlmMetrics metrics;
    plain_ms += FirstTokenMs(service, plain, &metrics);
    vision_ms += metrics.vision_ms;

    // A new wake event each time: a new prepare key for the same frame.
    const std::string event_id = "event-" + std::to_string(event++);
    const nlohmann::json binding = {{"session_id", "bench"},
                                    {"event_id", event_id},
                                    {"frame_id", "frame"},
                                    {"camera_instance_id", "camera"},
                                    {"image_sha256", tarn::Sha256(frame)},
                                    {"source_generation", 1},
                                    {"final_generation", 2},
                                    {"epoch", 0}};
    const std::vector<uint8_t> event_bytes(event_id.begin(), event_id.end());
    const nlohmann::json key = {{"session_id", "bench"},
                                {"generation", 1},
                                {"turn_id", "prep-" + tarn::Sha256(event_bytes).substr(0, 32)}};
    const auto prepare_start = SteadyClock::now();
    const tarn::PreparedRef reference = service.Prepare(tarn::ParseVlmPrepareRequest(
        nlohmann::json{{"key", key}, {"binding", binding}, {"image", data_url}}.dump()));
    const std::string preparing = tarn::PrepareJobStateName(tarn::PrepareJobState::kPreparing);
    std::string job_state = preparing;
    while (job_state == preparing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      job_state = service.GetPreparationStatus(reference).state;
    }
    if (job_state != tarn::PrepareJobStateName(tarn::PrepareJobState::kReady)) {
      state.SkipWithError(("the preparation ended " + job_state).c_str());
      break;
    }
    ready_ms += MsSince(prepare_start, SteadyClock::now());

    tarn::VlmRequest prepared = plain;
    prepared.request_key = R"({"generation":2,"session_id":"bench","turn_id":"2"})";
    prepared.prepared = reference;
    prepared_ms += FirstTokenMs(service, prepared, &metrics);
    if (!metrics.prepared_hit) {
      state.SkipWithError("the prepared completion ran its own encoder");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_first_token_ms"] = plain_ms / n;
  state.counters["prepared_first_token_ms"] = prepared_ms / n;
  state.counters["saved_ms"] = (plain_ms - prepared_ms) / n;
  state.counters["plain_vision_ms"] = vision_ms / n;
  state.counters["prepare_ready_ms"] = ready_ms / n;
  std::filesystem::remove_all(directory);
}

BENCHMARK(BM_FirstTokenPlainVsPrepared)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--vision_model=", 0) == 0) {
      g_vision_model = arg.substr(15);
    } else if (arg.rfind("--home=", 0) == 0) {
      g_home = arg.substr(7);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (::access(g_vision_model.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "writing the e2b vision model to %s\n", g_vision_model.c_str());
    const standin::Status s = gemma4::WriteSynthVisionModel("e2b", 1, g_vision_model);
    if (!s.ok()) {
      std::fprintf(stderr, "synth failed: %s\n", s.ToString().c_str());
      return 1;
    }
  }
  benchmark::AddCustomContext("vision_model", g_vision_model);
  benchmark::AddCustomContext("text_home", g_home);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
