// Throughput of the request reader and the response writer over a Unix
// socket pair, and how late the disconnect watcher notices a closed client.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "src/http/http_reader.h"
#include "src/http/http_writer.h"
#include "src/http/testing/socket_test_util.h"

namespace tarn {
namespace {

using testing::ConnectedPair;
using testing::UnixPair;
using testing::WriteAll;

void BM_ReadHttpRequest(benchmark::State& state) {
  const size_t body_size = static_cast<size_t>(state.range(0));
  const std::string wire =
      "POST /v1/vlm/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body_size) + "\r\n\r\n" + std::string(body_size, 'b');
  for (auto _ : state) {
    ConnectedPair pair = UnixPair();
    std::thread client([&] { WriteAll(pair.client.get(), wire); });
    HttpRequest request = ReadHttpRequest(pair.server.get(), 12582912, 15000);
    benchmark::DoNotOptimize(request);
    client.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ReadHttpRequest)->Arg(0)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();

void BM_SendFixedResponse(benchmark::State& state) {
  HttpResponse response;
  response.content_type = "application/json; charset=utf-8";
  response.body.assign(static_cast<size_t>(state.range(0)), 'j');
  for (auto _ : state) {
    ConnectedPair pair = UnixPair();
    std::thread client([&] { testing::ReadUntilClosed(pair.client.get()); });
    benchmark::DoNotOptimize(SendHttpResponse(pair.server.get(), response, 90000));
    pair.server.Reset();
    client.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * response.body.size()));
}
BENCHMARK(BM_SendFixedResponse)->Arg(64)->Arg(1 << 20)->UseRealTime();

// Time from the client closing to on_abort running, reported as the manual
// time of each iteration. The watcher polls every 25 ms, so this should lie
// between 0 and about 25 ms.
void BM_DisconnectNoticeLatency(benchmark::State& state) {
  for (auto _ : state) {
    ConnectedPair pair = UnixPair();
    std::atomic<int64_t> aborted_at{0};
    std::chrono::steady_clock::time_point closed_at;
    HttpResponse response;
    response.on_abort = [&aborted_at] {
      aborted_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
    };
    response.stream_writer = [&](const BodySink&) {
      // Let the watcher settle into a random point of its poll cycle.
      std::this_thread::sleep_for(std::chrono::milliseconds(3 + state.iterations() % 20));
      closed_at = std::chrono::steady_clock::now();
      pair.client.Reset();
      while (aborted_at.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      return false;
    };
    SendHttpResponse(pair.server.get(), response, 90000);
    const auto latency =
        std::chrono::steady_clock::duration(aborted_at.load()) - closed_at.time_since_epoch();
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
}
BENCHMARK(BM_DisconnectNoticeLatency)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
