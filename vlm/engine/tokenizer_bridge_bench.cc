// Start-up and per-request tokenization cost as the backend sees them:
// loading the Gemma 4 tokenizer directory (config, post-processing type and
// the 262144-entry tokenizer.json) and encoding the one-message chat of a
// completion with its 280-placeholder image block and a 2000-byte prompt.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/tokenizer.h"
#include "engine/tokenizer_bridge.h"

namespace gemma4 {
namespace {

void BM_CreateTokenizer(benchmark::State& state) {
  for (auto _ : state) {
    // Destroying the only object empties the cache, so every round loads.
    auto tok = Tokenizer::Create(TARN_TOKENIZER_FIXTURE);
    benchmark::DoNotOptimize(tok.get());
  }
}
BENCHMARK(BM_CreateTokenizer)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EncodeCompletionMessages(benchmark::State& state) {
  static const TokenizerBridge bridge(TARN_TOKENIZER_FIXTURE, "");
  std::string prompt;
  while (prompt.size() < 2000) prompt += "Is the red box closer to the door than the crate? ";
  prompt.resize(2000);
  nlohmann::json messages = nlohmann::json::array(
      {{{"role", "user"},
        {"content", {{{"type", "image"}}, {{"type", "text"}, {"text", prompt}}}}}});
  const std::string json = messages.dump();
  size_t ids = 0;
  for (auto _ : state) {
    auto out = bridge.EncodeMessagesJson(json, true);
    ids = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ids"] = static_cast<double>(ids);
}
BENCHMARK(BM_EncodeCompletionMessages)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace gemma4

BENCHMARK_MAIN();
