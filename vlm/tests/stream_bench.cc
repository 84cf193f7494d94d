// Speed of completion streams. In process: what the server itself spends per
// streamed token (routing aside: building the event and writing it to a
// loopback socket) with a scripted backend that produces pieces instantly.
// Against the real server on the tiny synthetic model: time from sending the
// request to the first token event, the model's time per token beside the
// client-side gap between token events, and /health answers per second
// while a completion streams (and while idle, for comparison).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/scripted_backend.h"
#include "src/api/request_router.h"
#include "src/http/http_writer.h"
#include "src/http/testing/socket_test_util.h"
#include "src/service/bounded_worker.h"
#include "src/service/vlm_service.h"
#include "tests/api_client.h"
#include "tests/http_client.h"
#include "tests/tiny_server.h"

namespace tarn::testing {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One completion streamed through the router, the stream writer and
// SendHttpResponse to a client that drains a loopback TCP connection.
// Reported time is per token; range(0) is 1 for identified requests.
void BM_StreamOverheadPerToken(benchmark::State& state) {
  constexpr int kPieces = 256;
  const bool identified = state.range(0) == 1;
  char dir[] = "/tmp/tarn_stream_bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  BackendScript script;
  script.pieces.assign(kPieces, " token");
  VlmService service(std::make_unique<ScriptedBackend>(script), dir, false, MonotonicNs);
  const RequestKey key{"bench", "turn", 1};
  HttpRequest request;
  request.method = "POST";
  request.path = "/v1/vlm/completions";
  request.body = CompletionBody(SampleImageDataUrl(".jpg"), kPieces,
                                identified ? std::optional<RequestKey>(key) : std::nullopt);
  if (identified) {
    request.headers = {{"x-service-instance", service.instance_id()},
                       {"x-session-id", key.session_id},
                       {"x-turn-id", key.turn_id},
                       {"x-generation", std::to_string(key.generation)}};
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    ConnectedPair pair = LoopbackPair();
    std::string received;
    std::thread client([&] { received = ReadUntilClosed(pair.client.get()); });
    const HttpResponse response = HandleRequest(request, service, "");
    const bool sent = SendHttpResponse(pair.server.get(), response, 90000);
    pair.server.Reset();
    client.join();
    if (!sent || !received.ends_with("data: [DONE]\n\n")) {
      state.SkipWithError("the stream did not complete");
      break;
    }
    bytes += static_cast<int64_t>(received.size());
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
  state.SetBytesProcessed(bytes);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StreamOverheadPerToken)->Arg(0)->Arg(1)->UseRealTime();

// The real server, started once for all the benchmarks below and stopped
// (killed) when the program ends.
TinyServer& Server() {
  static TinyServer server;
  return server;
}

// Manual time: from the request's first byte to the arrival of the first
// token event. Counters, from the done event: the vision encoder's time, the
// text model's time to its first token, its decode time per token; and the
// client-side gap between token events, which adds the server's own work
// per token to the model's.
void BM_TinyModelFirstToken(benchmark::State& state) {
  const int budget = static_cast<int>(state.range(0));
  const std::string request = CompletionRequest(CompletionBody(SampleImageDataUrl(".jpg"), budget));
  const int port = Server().port();  // started before the first timing
  double model_ms_per_token = 0;
  double client_ms_per_token = 0;
  double ttft_ms = 0;
  double vision_ms = 0;
  int tokens = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    StreamingExchange stream(port, request);
    if (stream.ReadHead().status != 200) {
      state.SkipWithError("completion refused");
      break;
    }
    std::optional<std::string> event = stream.NextEvent();
    const double first = SecondsSince(start);
    state.SetIterationTime(first);
    tokens = 0;
    Clock::time_point last = Clock::now();
    const Clock::time_point first_at = last;
    std::optional<StreamEvent> done;
    while (event) {
      const StreamEvent parsed = ParseStreamEvent(*event);
      if (parsed.name == "token") {
        ++tokens;
        last = Clock::now();
      } else if (parsed.name == "done") {
        done = parsed;
      }
      event = stream.NextEvent();
    }
    if (!done || tokens == 0) {
      state.SkipWithError("no done event");
      break;
    }
    // decode_ms runs from the first token to the end: tokens - 1 steps.
    model_ms_per_token += done->data["decode_ms"].get<double>() / std::max(1, tokens - 1);
    ttft_ms += done->data["ttft_ms"].get<double>();
    vision_ms += done->data["vision_ms"].get<double>();
    if (tokens > 1) {
      client_ms_per_token +=
          std::chrono::duration<double, std::milli>(last - first_at).count() / (tokens - 1);
    }
  }
  // Means over the runs; tokens of the last run.
  using benchmark::Counter;
  state.counters["tokens"] = tokens;
  state.counters["model_decode_ms_per_token"] =
      Counter(model_ms_per_token, Counter::kAvgIterations);
  state.counters["client_gap_ms_per_token"] = Counter(client_ms_per_token, Counter::kAvgIterations);
  state.counters["model_vision_ms"] = Counter(vision_ms, Counter::kAvgIterations);
  state.counters["model_ttft_ms"] = Counter(ttft_ms, Counter::kAvgIterations);
}
BENCHMARK(BM_TinyModelFirstToken)
    ->Arg(64)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_HealthIdle(benchmark::State& state) {
  const int port = Server().port();
  const std::string request = BuildRequest("GET", "/health");
  for (auto _ : state) {
    if (Exchange(port, request).status != 200) {
      state.SkipWithError("health failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthIdle)->Iterations(300)->UseRealTime();

// Health requests one after another while a long completion streams; the
// stream must still be running when the last answer came.
void BM_HealthWhileStreaming(benchmark::State& state) {
  const int port = Server().port();
  StreamingExchange stream(port,
                           CompletionRequest(CompletionBody(SampleImageDataUrl(".jpg"), 256)));
  if (stream.ReadHead().status != 200 || !stream.NextEvent()) {
    state.SkipWithError("completion did not start");
    return;
  }
  const std::string request = BuildRequest("GET", "/health");
  for (auto _ : state) {
    const HttpReply reply = Exchange(port, request);
    if (reply.status != 200) {
      state.SkipWithError("health failed");
      break;
    }
  }
  const std::optional<std::string> next = stream.NextEvent();
  if (!next || !next->starts_with("event: token")) {
    state.SkipWithError("the stream ended before the health requests did");
  }
  stream.Disconnect();
  state.SetItemsProcessed(state.iterations());
  // Let the server notice the disconnect before the next benchmark.
  for (int i = 0; i < 500; ++i) {
    if (GetJson(port, "/health")["busy"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
BENCHMARK(BM_HealthWhileStreaming)->Iterations(300)->UseRealTime();

}  // namespace
}  // namespace tarn::testing

BENCHMARK_MAIN();
