// Throughput of the numeric kernels on model-sized shapes.
//
// Reports, besides the usual timings:
// - the machine's memory read bandwidth (a vectorisable sum over a buffer much
//   larger than the caches, on every thread of the pool) as "read_GBps";
// - decode MatMul (one activation row) as effective weight-read GB/s and as
//   "bw_ratio" of the measured read bandwidth; the weights cycle through
//   enough copies to defeat the caches, as a whole model would;
// - prefill MatMul (256 rows) in GFLOP/s, next to OpenBLAS sgemm on float32
//   weights (the library's peak; widening excluded) and OpenBLAS on weights
//   widened per call (what a library path would pay for int8 / bf16).
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/npu/kernels/attention.h"
#include "platform/npu/kernels/convert.h"
#include "platform/npu/kernels/elementwise.h"
#include "platform/npu/kernels/matmul.h"
#include "platform/npu/kernels/parallel.h"

namespace npu::kernels {
namespace {

constexpr size_t kBandwidthBytes = size_t{512} << 20;
constexpr size_t kColdBytes = size_t{384} << 20;  // weights per decode benchmark

double g_read_gbps[3] = {};    // by thread count, wall time
double g_read_gbps_cpu = 0.0;  // one thread, per second of its CPU time

// CPU time of the calling thread. On a shared machine wall time includes the
// time other processes hold the core; single-thread throughput per CPU second
// is the steadier figure of what the code itself reaches.
double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Pools of one and two threads (the machine has two cores).
ThreadPoolFor& Pool(size_t threads = 2) {
  static ThreadPoolFor one(1);
  static ThreadPoolFor two(2);
  return threads == 1 ? one : two;
}

// Sums 64-bit words on every pool thread; returns bytes per second.
uint64_t SumWords(const uint64_t* p, size_t n) {
  uint64_t a[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; ++j) a[j] += p[i + j];
  }
  for (; i < n; ++i) a[0] += p[i];
  uint64_t s = 0;
  for (uint64_t v : a) s += v;
  return s;
}

void BM_MemoryRead(benchmark::State& state) {
  const size_t words = kBandwidthBytes / 8;
  std::vector<uint64_t> buf(words, 1);
  ParallelFor parallel = Pool().AsParallelFor();
  constexpr size_t kChunk = 1 << 16;
  for (auto _ : state) {
    std::vector<uint64_t> sums(words / kChunk + 1);
    parallel(words / kChunk, [&](size_t b, size_t e) {
      sums[b] = SumWords(buf.data() + b * kChunk, (e - b) * kChunk);
    });
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * words * 8));
}

// Weights of one type and shape, replicated so that `copies` of them cover
// kColdBytes (at least one).
struct WeightSet {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<float> scales;
  std::vector<WeightMatrix> views;
};

WeightSet MakeWeights(WeightType type, size_t out, size_t in, size_t min_bytes) {
  WeightSet s;
  const size_t size = out * in * WeightTypeSize(type);
  const size_t copies = std::max<size_t>(1, min_bytes / size);
  std::mt19937 rng(1);
  s.scales.resize(out);
  for (float& v : s.scales) v = 0.001f + 0.001f * static_cast<float>(rng() % 100);
  for (size_t c = 0; c < copies; ++c) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(rng() & 0x3F);  // small
    s.bytes.push_back(std::move(b));
  }
  for (auto& b : s.bytes) {
    WeightMatrix w;
    w.type = type;
    w.data = b.data();
    w.scales = s.scales.data();
    w.out = out;
    w.in = in;
    s.views.push_back(w);
  }
  return s;
}

std::vector<float> RandomFloats(size_t n) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

void BM_MatMulDecode(benchmark::State& state) {
  const auto type = static_cast<WeightType>(state.range(0));
  const size_t out = static_cast<size_t>(state.range(1));
  const size_t in = static_cast<size_t>(state.range(2));
  const size_t threads = static_cast<size_t>(state.range(3));
  WeightSet ws = MakeWeights(type, out, in, kColdBytes);
  const std::vector<float> x = RandomFloats(in);
  std::vector<float> y(out);
  const ParallelFor parallel = Pool(threads).AsParallelFor();
  size_t next = 0;
  const double cpu0 = ThreadCpuSeconds();
  for (auto _ : state) {
    MatMul(x.data(), 1, ws.views[next], y.data(), parallel);
    next = (next + 1) % ws.views.size();
    benchmark::DoNotOptimize(y.data());
  }
  const double cpu = ThreadCpuSeconds() - cpu0;
  const double bytes = static_cast<double>(out * in * WeightTypeSize(type));
  if (threads == 1 && cpu > 0.0) {
    const double gbps = bytes * static_cast<double>(state.iterations()) / cpu * 1e-9;
    state.counters["weight_GBps_cpu"] = gbps;
    state.counters["bw_ratio_cpu"] = gbps / g_read_gbps_cpu;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["weight_GBps"] =
      benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["read_GBps"] = g_read_gbps[threads];
  state.counters["bw_ratio"] = benchmark::Counter(bytes / g_read_gbps[threads] * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MatMulPrefill(benchmark::State& state) {
  const auto type = static_cast<WeightType>(state.range(0));
  const size_t out = static_cast<size_t>(state.range(1));
  const size_t in = static_cast<size_t>(state.range(2));
  const size_t rows = static_cast<size_t>(state.range(3));
  WeightSet ws = MakeWeights(type, out, in, 0);
  const std::vector<float> x = RandomFloats(rows * in);
  std::vector<float> y(rows * out);
  const ParallelFor parallel = Pool().AsParallelFor();
  for (auto _ : state) {
    MatMul(x.data(), rows, ws.views[0], y.data(), parallel);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * rows * out * in * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// OpenBLAS sgemm y = x . W^T. With widen == 1 the weights are widened from
// the given type into a float32 copy on each call (timed), else they are
// float32 already.
void BM_OpenBlasPrefill(benchmark::State& state) {
  const auto type = static_cast<WeightType>(state.range(0));
  const size_t out = static_cast<size_t>(state.range(1));
  const size_t in = static_cast<size_t>(state.range(2));
  const size_t rows = static_cast<size_t>(state.range(3));
  const bool widen = state.range(4) != 0;
  openblas_set_num_threads(static_cast<int>(Pool().threads()));
  WeightSet ws = MakeWeights(type, out, in, 0);
  std::vector<float> wf(out * in);
  const WeightMatrix& w = ws.views[0];
  auto widen_all = [&] {
    switch (type) {
      case WeightType::kF32:
        std::memcpy(wf.data(), w.data, wf.size() * 4);
        break;
      case WeightType::kF16:
        F16ToF32(static_cast<const uint16_t*>(w.data), wf.data(), wf.size());
        break;
      case WeightType::kBF16:
        BF16ToF32(static_cast<const uint16_t*>(w.data), wf.data(), wf.size());
        break;
      case WeightType::kI8:
        for (size_t o = 0; o < out; ++o) {
          DequantizeI8(static_cast<const int8_t*>(w.data) + o * in, w.scales[o], &wf[o * in], in);
        }
        break;
    }
  };
  widen_all();
  const std::vector<float> x = RandomFloats(rows * in);
  std::vector<float> y(rows * out);
  for (auto _ : state) {
    if (widen) widen_all();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
                static_cast<int>(out), static_cast<int>(in), 1.0f, x.data(), static_cast<int>(in),
                wf.data(), static_cast<int>(in), 0.0f, y.data(), static_cast<int>(out));
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * rows * out * in * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(openblas_get_corename());
}

void BM_AttentionDecode(benchmark::State& state) {
  const size_t d = static_cast<size_t>(state.range(0));
  const size_t cols = static_cast<size_t>(state.range(1));
  const size_t heads = 8;
  std::vector<int8_t> k(cols * d, 3), v(cols * d, -2);
  const std::vector<float> q = RandomFloats(heads * d);
  std::vector<float> out(heads * d);
  std::vector<int16_t> mask(cols, 0);
  AttentionArgs a;
  a.rows = 1;
  a.heads = heads;
  a.head_dim = d;
  a.cols = cols;
  a.q = q.data();
  a.out = out.data();
  a.mask_i16 = mask.data();
  const ParallelFor parallel = Pool().AsParallelFor();
  for (auto _ : state) {
    Attention(a, Int8Rows{k.data(), d, 0.01f}, Int8Rows{v.data(), d, 0.01f}, parallel);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOPs"] = benchmark::Counter(4.0 * heads * cols * d * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Prefill of 256 rows over a causal window of `cols` columns (text), or the
// bidirectional float attention of one vision head.
void BM_AttentionPrefill(benchmark::State& state) {
  const size_t d = static_cast<size_t>(state.range(0));
  const size_t cols = static_cast<size_t>(state.range(1));
  const size_t rows = 256, heads = 8;
  std::vector<int8_t> k(cols * d, 3), v(cols * d, -2);
  const std::vector<float> q = RandomFloats(rows * heads * d);
  std::vector<float> out(rows * heads * d);
  std::vector<int16_t> mask(rows * cols, 0);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = cols - rows + r + 1; c < cols; ++c) mask[r * cols + c] = -32768;
  }
  AttentionArgs a;
  a.rows = rows;
  a.heads = heads;
  a.head_dim = d;
  a.cols = cols;
  a.q = q.data();
  a.out = out.data();
  a.mask_i16 = mask.data();
  const ParallelFor parallel = Pool().AsParallelFor();
  for (auto _ : state) {
    Attention(a, Int8Rows{k.data(), d, 0.01f}, Int8Rows{v.data(), d, 0.01f}, parallel);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOPs"] = benchmark::Counter(4.0 * rows * heads * cols * d * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_AttentionVisionHead(benchmark::State& state) {
  const size_t tokens = 2520, d = 64, width = 768;
  const std::vector<float> q = RandomFloats(tokens * width);
  const std::vector<float> k = RandomFloats(tokens * width);
  const std::vector<float> v = RandomFloats(tokens * width);
  std::vector<float> out(tokens * width);
  AttentionArgs a;
  a.rows = tokens;
  a.heads = 1;
  a.head_dim = d;
  a.cols = tokens;
  a.q = q.data();
  a.q_stride = width;
  a.out = out.data();
  a.out_stride = width;
  const ParallelFor parallel = Pool().AsParallelFor();
  for (auto _ : state) {
    Attention(a, FloatRows{k.data(), width}, FloatRows{v.data(), width}, parallel);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOPs"] = benchmark::Counter(4.0 * tokens * tokens * d * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GatedGelu(benchmark::State& state) {
  const size_t n = 256 * 6144;
  const std::vector<float> g = RandomFloats(n);
  const std::vector<float> u = RandomFloats(n);
  std::vector<float> out(n);
  for (auto _ : state) {
    GatedGelu(g.data(), u.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_RmsNorm(benchmark::State& state) {
  const size_t rows = 256, n = 1536;
  std::vector<float> x = RandomFloats(rows * n);
  const std::vector<float> scale = RandomFloats(n);
  for (auto _ : state) {
    RmsNorm(x.data(), x.data(), rows, n, scale.data(), 1e-6f);
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows * n));
}

constexpr int64_t kI8 = static_cast<int64_t>(WeightType::kI8);
constexpr int64_t kBF16 = static_cast<int64_t>(WeightType::kBF16);
constexpr int64_t kF16 = static_cast<int64_t>(WeightType::kF16);
constexpr int64_t kF32 = static_cast<int64_t>(WeightType::kF32);

BENCHMARK(BM_MemoryRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatMulDecode)
    ->ArgNames({"type", "out", "in", "threads"})
    ->Args({kI8, 6144, 1536, 1})
    ->Args({kI8, 6144, 1536, 2})
    ->Args({kI8, 1536, 6144, 2})
    ->Args({kI8, 262144, 1536, 2})
    ->Args({kBF16, 6144, 1536, 1})
    ->Args({kBF16, 6144, 1536, 2})
    ->Args({kBF16, 262144, 1536, 2})
    ->Args({kF16, 6144, 1536, 2})
    ->Args({kF32, 6144, 1536, 2})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_MatMulPrefill)
    ->ArgNames({"type", "out", "in", "rows"})
    ->Args({kI8, 6144, 1536, 256})
    ->Args({kI8, 1536, 6144, 256})
    ->Args({kBF16, 6144, 1536, 256})
    ->Args({kF16, 768, 768, 2520})
    ->Args({kF32, 6144, 1536, 256})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenBlasPrefill)
    ->ArgNames({"type", "out", "in", "rows", "widen"})
    ->Args({kF32, 6144, 1536, 256, 0})
    ->Args({kI8, 6144, 1536, 256, 1})
    ->Args({kBF16, 6144, 1536, 256, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AttentionDecode)
    ->ArgNames({"d", "cols"})
    ->Args({256, 512})
    ->Args({512, 4096})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_AttentionPrefill)
    ->ArgNames({"d", "cols"})
    ->Args({256, 768})
    ->Args({512, 4096})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AttentionVisionHead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatedGelu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RmsNorm)->Unit(benchmark::kMicrosecond);

// Measures the read bandwidth once before the benchmarks so that every
// decode result can be related to it.
double MeasureReadBandwidth(size_t threads) {
  const size_t words = kBandwidthBytes / 8;
  std::vector<uint64_t> buf(words, 1);
  constexpr size_t kChunk = 1 << 16;
  ParallelFor parallel = Pool(threads).AsParallelFor();
  double best = 0.0;
  for (int rep = 0; rep < 5; ++rep) {
    std::vector<uint64_t> sums(words / kChunk + 1);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = ThreadCpuSeconds();
    parallel(words / kChunk, [&](size_t b, size_t e) {
      sums[b] = SumWords(buf.data() + b * kChunk, (e - b) * kChunk);
    });
    const double cpu = ThreadCpuSeconds() - cpu0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(sums.data());
    best = std::max(best, static_cast<double>(words * 8) / s * 1e-9);
    if (threads == 1 && cpu > 0.0) {
      g_read_gbps_cpu = std::max(g_read_gbps_cpu, static_cast<double>(words * 8) / cpu * 1e-9);
    }
  }
  return best;
}

}  // namespace
}  // namespace npu::kernels

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (size_t threads : {1, 2}) {
    npu::kernels::g_read_gbps[threads] = npu::kernels::MeasureReadBandwidth(threads);
    benchmark::AddCustomContext("read_GBps_threads_" + std::to_string(threads),
                                std::to_string(npu::kernels::g_read_gbps[threads]));
  }
  benchmark::AddCustomContext("read_GBps_per_cpu_second",
                              std::to_string(npu::kernels::g_read_gbps_cpu));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
