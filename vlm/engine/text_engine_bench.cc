// Cost of one decode step on the host, beside the graph's own time: the
// embedding lookup and mask rows (FillDecodeInputs), the key/value roll
// (AppendDecodeStep) and the arg-max over a full vocabulary row, and the
// roll's bytes per second beside plain memory-copy bandwidth measured in
// the same run. BM_DecodeStepParts times the parts of each step one after
// the other and reports them side by side as counters:
//   fill_us, graph_us, roll_us, argmax_us   the parts of one step
//   host_share                              (fill + roll + argmax) / step
//   roll_GBps, memcpy_GBps, roll_vs_memcpy  the roll's speed beside a plain
//                                           copy of the same bytes, timed in
//                                           the same iterations
//
// The text model is GEMMA4_BENCH_TEXT_NQM (for instance an e2b synth model
// under /tmp) or, without it, the small test model, whose graph does almost
// nothing. The embeddings are GEMMA4_BENCH_EMBEDDINGS or a sparse test table.
#include <benchmark/benchmark.h>

#include <chrono>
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

double Seconds(std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// One decode step as RunDecodeStep takes it, each part timed on its own.
void BM_DecodeStepParts(benchmark::State& state) {
  TextEngine& engine = Engine();
  auto& io = const_cast<ModelIo&>(engine.decode_io());
  auto& cache = const_cast<KvCache&>(engine.kv_cache());
  std::vector<int32_t> clean(35);
  for (int32_t i = 0; i < 35; ++i) clean[i] = i;
  const std::vector<int32_t> no_invalidate;
  const int64_t bytes = CacheBytes(cache);
  std::vector<char> copy_from(bytes, 1), copy_to(bytes, 2);
  double fill = 0, graph = 0, roll = 0, argmax = 0, copy = 0;
  int32_t p = cache.total_tokens();
  int64_t id = 5;
  for (auto _ : state) {
    if (p >= 4000) {
      state.PauseTiming();
      engine.ResetSession();
      engine.Generate(std::vector<int64_t>(300, 5), 2);
      p = cache.total_tokens();
      state.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    engine.FillDecodeInputs(id % 4096, p);
    const auto t1 = std::chrono::steady_clock::now();
    RunInferSelective(io.handle, io.inputs, io.outputs, clean, no_invalidate);
    const auto t2 = std::chrono::steady_clock::now();
    KvRowPointers keys;
    KvRowPointers values;
    KvRowStrides strides;
    for (int i = 0; i < kKvLayers; ++i) {
      keys[i] = io.outputs[1 + i].sys_mem.virt_addr;
      values[i] = io.outputs[16 + i].sys_mem.virt_addr;
      strides[i] = TextEngine::OutputRowStrideBytes(io.outputs[1 + i]);
    }
    cache.AppendDecodeStep(keys, values, strides, p++);
    const auto t3 = std::chrono::steady_clock::now();
    id = TextEngine::ArgmaxLogits(io.outputs[0], 0);
    benchmark::DoNotOptimize(id);
    const auto t4 = std::chrono::steady_clock::now();
    std::memcpy(copy_to.data(), copy_from.data(), copy_from.size());
    benchmark::DoNotOptimize(copy_to.data());
    benchmark::ClobberMemory();
    const auto t5 = std::chrono::steady_clock::now();
    fill += Seconds(t0, t1);
    graph += Seconds(t1, t2);
    roll += Seconds(t2, t3);
    argmax += Seconds(t3, t4);
    copy += Seconds(t4, t5);
  }
  const double n = static_cast<double>(state.iterations());
  const double host = fill + roll + argmax;
  state.counters["fill_us"] = fill / n * 1e6;
  state.counters["graph_us"] = graph / n * 1e6;
  state.counters["roll_us"] = roll / n * 1e6;
  state.counters["argmax_us"] = argmax / n * 1e6;
  state.counters["host_share"] = host / (host + graph);
  state.counters["roll_GBps"] = static_cast<double>(bytes) * n / roll / 1e9;
  state.counters["memcpy_GBps"] = static_cast<double>(bytes) * n / copy / 1e9;
  state.counters["roll_vs_memcpy"] = roll / copy;
}
BENCHMARK(BM_DecodeStepParts)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
  std::vector<int16_t> logits(kVocabSize);
  for (size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<int16_t>((i * 7919) % 30000);
  nqDNNTensor t;
  std::memset(&t, 0, sizeof(t));
  t.properties.type = NQ_DNN_TYPE_INT16;
  t.properties.num_dims = 2;
  t.properties.dims[0] = 1;
  t.properties.dims[1] = kVocabSize;
  t.properties.strides[0] = kVocabSize * 2;
  t.properties.strides[1] = 2;
  t.sys_mem.virt_addr = logits.data();
  for (auto _ : state) benchmark::DoNotOptimize(TextEngine::ArgmaxLogits(t, 0));
}
BENCHMARK(BM_ArgmaxFullVocabulary)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace gemma4

BENCHMARK_MAIN();
