// Cost of one decode step on the host, beside the graph's own time: the
// embedding lookup and mask rows (FillDecodeInputs), the key/value roll
// (AppendDecodeStep) and the arg-max over a full vocabulary row, and the
// roll's bytes per second beside plain memory-copy bandwidth measured in
// the same run.
//
// The text model is GEMMA4_BENCH_TEXT_NQM (for instance an e2b synth model
// under /tmp) or, without it, the small test model, whose graph does almost
// nothing. The embeddings are GEMMA4_BENCH_EMBEDDINGS or a sparse test table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/kv_cache.h"
#include "engine/testing/engine_test_files.h"
#include "engine/text_engine.h"
#include "platform/npu/testing/temp_dir.h"

namespace gemma4 {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

TextEngine& Engine() {
  static auto* dir = new standin::TempDir();
  static auto* engine = [] {
    std::string model = EnvOr("GEMMA4_BENCH_TEXT_NQM", "");
    if (model.empty()) {
      model = dir->File("text.nqm");
      testing::WriteTextTestModel(model, {});
    }
    const std::string embeddings =
        EnvOr("GEMMA4_BENCH_EMBEDDINGS", testing::SharedHalfEmbeddingsPath());
    auto* e = new TextEngine(model, embeddings);
    e->Generate(std::vector<int64_t>(300, 5), 2);  // a session of 300 tokens
    return e;
  }();
  return *engine;
}

int64_t CacheBytes(const KvCache& cache) {
  int64_t bytes = 0;
  for (int64_t b : cache.layer_bytes()) bytes += 2 * b;  // key and value
  return bytes;
}

// The whole step: host work plus the graph run.
void BM_DecodeStep(benchmark::State& state) {
  TextEngine& engine = Engine();
  int64_t id = 5;
  for (auto _ : state) {
    if (engine.position() >= 4000) {
      state.PauseTiming();
      engine.ResetSession();
      engine.Generate(std::vector<int64_t>(300, 5), 2);
      state.ResumeTiming();
    }
    id = engine.RunDecodeStep(id % 4096);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_DecodeStep)->Unit(benchmark::kMillisecond);

void BM_FillDecodeInputs(benchmark::State& state) {
  TextEngine& engine = Engine();
  int32_t p = 300;
  for (auto _ : state) {
    engine.FillDecodeInputs(7, p);
    p = p == 3000 ? 300 : p + 1;
  }
}
BENCHMARK(BM_FillDecodeInputs)->Unit(benchmark::kMicrosecond);

// The roll of one decode step on the engine's cache (a memory move of every
// key and value buffer).
void BM_KvRoll(benchmark::State& state) {
  KvCache& cache = const_cast<KvCache&>(Engine().kv_cache());
  std::vector<int8_t> row(512, 3);
  KvRowPointers rows;
  KvRowStrides strides;
  for (int i = 0; i < kKvLayers; ++i) {
    rows[i] = row.data();
    strides[i] = 512;
  }
  int32_t p = cache.total_tokens();
  for (auto _ : state) cache.AppendDecodeStep(rows, rows, strides, p++);
  state.SetBytesProcessed(state.iterations() * CacheBytes(cache));
}
BENCHMARK(BM_KvRoll)->Unit(benchmark::kMicrosecond);

// Plain memory copies of the same volume between separate buffers.
void BM_MemcpyBandwidth(benchmark::State& state) {
  const int64_t bytes = CacheBytes(Engine().kv_cache());
  std::vector<char> a(bytes, 1), b(bytes, 2);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_MemcpyBandwidth)->Unit(benchmark::kMicrosecond);

void BM_ArgmaxFullVocabulary(benchmark::State& state) {
  std::vector<int16_t> logits(262144);
  for (size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<int16_t>((i * 7919) % 30000);
  nqDNNTensor t;
  std::memset(&t, 0, sizeof(t));
  t.properties.type = NQ_DNN_TYPE_INT16;
  t.properties.num_dims = 2;
  t.properties.dims[0] = 1;
  t.properties.dims[1] = 262144;
  t.properties.strides[0] = 262144 * 2;
  t.properties.strides[1] = 2;
  t.sys_mem.virt_addr = logits.data();
  for (auto _ : state) benchmark::DoNotOptimize(TextEngine::ArgmaxLogits(t, 0));
}
BENCHMARK(BM_ArgmaxFullVocabulary)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace gemma4

BENCHMARK_MAIN();
