// Cost of the KV cache's appends: every append moves the whole window of
// every layer (15 key and 15 value buffers, 37.7 MB in all).
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/kv_cache.h"

namespace gemma4 {
namespace {

// Bytes of every key and value buffer: what one append moves.
int64_t WindowBytes() {
  int64_t bytes = 0;
  for (int32_t row : kHeadDims) bytes += int64_t{2} * kKvWindow * row;
  return bytes;
}

struct Fixture {
  KvCache cache;
  std::vector<std::vector<signed char>> rows;
  KvRowPointers k{};
  KvRowPointers v{};
  KvRowStrides strides{};

  explicit Fixture(int count) : rows(kKvLayers) {
    std::vector<int64_t> sizes;
    for (int i = 0; i < kKvLayers; ++i) {
      sizes.push_back(int64_t{kKvWindow} * kHeadDims[i]);
      rows[i].assign(static_cast<size_t>(kHeadDims[i]) * count, 1);
      k[i] = v[i] = rows[i].data();
      strides[i] = kHeadDims[i];
    }
    cache.Allocate(sizes, sizes);
  }
};

void BM_AppendDecodeStep(benchmark::State& state) {
  Fixture f(1);
  int32_t position = 0;
  for (auto _ : state) {
    f.cache.AppendDecodeStep(f.k, f.v, f.strides, position);
    position = (position + 1) % 4000;
  }
  state.SetBytesProcessed(state.iterations() * WindowBytes());
}
BENCHMARK(BM_AppendDecodeStep);

void BM_AppendPrefillChunk(benchmark::State& state) {
  Fixture f(kPrefillChunk);
  for (auto _ : state) {
    f.cache.AppendPrefillChunk(f.k, f.v, f.strides, 0, kPrefillChunk);
  }
  state.SetBytesProcessed(state.iterations() * WindowBytes());
}
BENCHMARK(BM_AppendPrefillChunk);

}  // namespace
}  // namespace gemma4

BENCHMARK_MAIN();
