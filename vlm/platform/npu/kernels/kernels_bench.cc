// Throughput of the numeric kernels on model-sized shapes.
//
// Every kernel runs with one thread (rates per second of CPU time: on a
// machine shared with other work the wall clock also counts time the core
// spends elsewhere) and with two threads (wall time). Reports:
// - the memory read bandwidth: a sum over a buffer much larger than the
//   caches ("read_GBps_threads_N" in the context, and "read_GBps_per_cpu_second"
//   for one thread per CPU second);
// - decode MatMul (one activation row) as weight bytes read per second and as
//   "bw_ratio" of the measured read bandwidth (for one thread also
//   "bw_ratio_cpu", both per CPU second); the weights cycle through enough
//   copies to defeat the caches, as a whole model's weights would;
// - prefill MatMul (256 rows) in GFLOP/s, labelled with its path and with
//   "x_openblas", its ratio to OpenBLAS sgemm on the same shape with float32
//   weights timed right after it; then OpenBLAS alone on float32 weights (the
//   library's peak; widening excluded) and on weights widened per call (what
//   a library path would pay for int8 / bf16);
// - attention for decode, a prefill chunk and one vision head, and the
//   element-wise kernels.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/npu/kernels/attention.h"
#include "platform/npu/kernels/convert.h"
#include "platform/npu/kernels/elementwise.h"
#include "platform/npu/kernels/gemv_tuning.h"
#include "platform/npu/kernels/matmul.h"
#include "platform/npu/kernels/parallel.h"
#include "platform/npu/kernels/read_probe.h"

namespace npu::kernels {
namespace {

constexpr size_t kBandwidthBytes = size_t{512} << 20;
constexpr size_t kColdBytes = size_t{384} << 20;  // weights per decode benchmark

double g_read_gbps[3] = {};    // by thread count, wall time
double g_read_gbps_cpu = 0.0;  // one thread, per second of its CPU time
GemvTuning g_tuned;            // the streaming variant the tuning picks here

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

// One probe for every bandwidth figure of this binary.
ReadProbe& Probe() {
  static ReadProbe probe(kBandwidthBytes);
  return probe;
}

void BM_MemoryRead(benchmark::State& state) {
  const ParallelFor parallel = Pool().AsParallelFor();
  for (auto _ : state) Probe().Pass(parallel);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Probe().Bytes()));
}

// Weights of one type and shape, replicated so that `copies` of them cover
// kColdBytes (at least one).
struct WeightSet {
  HugePageBytes bytes;  // every copy, on huge pages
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
  // Copies start on cache lines, on huge pages as a model file's weights.
  const size_t pitch = (size + 63) & ~size_t{63};
  s.bytes = AllocateHugePages(pitch * copies);
  for (size_t c = 0; c < copies; ++c) {
    // Small values (every type reads them as finite numbers), from a cheap
    // xorshift: gigabytes of weights must not take long to fill.
    unsigned char* b = s.bytes.get() + c * pitch;
    uint64_t state = 0x9E3779B97F4A7C15ull + c;
    for (size_t i = 0; i < size; i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      const uint64_t bytes = state & 0x3F3F3F3F3F3F3F3Full;
      std::memcpy(b + i, &bytes, std::min<size_t>(8, size - i));
    }
  }
  for (size_t c = 0; c < copies; ++c) {
    WeightMatrix w;
    w.type = type;
    w.data = s.bytes.get() + c * pitch;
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

// Arguments: type, out, in, the streaming variant (GemvVariant), threads.
void BM_MatMulDecode(benchmark::State& state) {
  const auto type = static_cast<WeightType>(state.range(0));
  const size_t out = static_cast<size_t>(state.range(1));
  const size_t in = static_cast<size_t>(state.range(2));
  const auto variant = static_cast<GemvVariant>(state.range(3));
  const size_t threads = static_cast<size_t>(state.range(4));
  state.SetLabel(GemvVariantName(variant));
  WeightSet ws = MakeWeights(type, out, in, kColdBytes);
  const std::vector<float> x = RandomFloats(in);
  std::vector<float> y(out);
  const ParallelFor parallel = Pool(threads).AsParallelFor();
  size_t next = 0;
  const double cpu0 = ThreadCpuSeconds();
  for (auto _ : state) {
    const MatMulOutput o{&ws.views[next], y.data(), 0};
    MatMulSharedWith(variant, x.data(), 1, std::span<const MatMulOutput>(&o, 1), parallel);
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
  if (threads > 1) {  // wall-time rates: relate them to the wall-time bandwidth
    state.counters["read_GBps"] = g_read_gbps[threads];
    state.counters["bw_ratio"] = benchmark::Counter(bytes / g_read_gbps[threads] * 1e-9,
                                                    benchmark::Counter::kIsIterationInvariantRate);
  }
}

void BM_MatMulPrefill(benchmark::State& state) {
  const auto type = static_cast<WeightType>(state.range(0));
  const size_t out = static_cast<size_t>(state.range(1));
  const size_t in = static_cast<size_t>(state.range(2));
  const size_t rows = static_cast<size_t>(state.range(3));
  const size_t threads = static_cast<size_t>(state.range(4));
  WeightSet ws = MakeWeights(type, out, in, 0);
  const std::vector<float> x = RandomFloats(rows * in);
  std::vector<float> y(rows * out);
  const ParallelFor parallel = Pool(threads).AsParallelFor();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    MatMul(x.data(), rows, ws.views[0], y.data(), parallel);
    benchmark::DoNotOptimize(y.data());
  }
  const double ours_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  const double flops = 2.0 * rows * out * in;
  state.counters["GFLOPs"] =
      benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  // OpenBLAS on the same shape and thread count, best of three calls after a
  // warm-up, for the ratio.
  const WeightMatrix& w = ws.views[0];
  std::vector<float> wf(out * in);
  for (size_t o = 0; o < out; ++o) {
    for (size_t i = 0; i < in; ++i) wf[o * in + i] = w.At(o, i);
  }
  openblas_set_num_threads(static_cast<int>(threads));
  double blas_s = 1e9;
  for (int rep = 0; rep < 4; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
                static_cast<int>(out), static_cast<int>(in), 1.0f, x.data(), static_cast<int>(in),
                wf.data(), static_cast<int>(in), 0.0f, y.data(), static_cast<int>(out));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rep > 0) blas_s = std::min(blas_s, s);
  }
  // Both in wall time.
  state.counters["openblas_GFLOPs"] = flops / blas_s * 1e-9;
  state.counters["x_openblas"] = blas_s / ours_s;
  state.SetLabel(MatMulPathFor(type, rows).name);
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
  openblas_set_num_threads(static_cast<int>(state.range(5)));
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
  const ParallelFor parallel = Pool(static_cast<size_t>(state.range(2))).AsParallelFor();
  AttentionArgs a;
  a.rows = 1;
  a.heads = heads;
  a.head_dim = d;
  a.cols = cols;
  a.q = q.data();
  a.out = out.data();
  a.mask_i16 = mask.data();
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
  const ParallelFor parallel = Pool(static_cast<size_t>(state.range(2))).AsParallelFor();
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
  const ParallelFor parallel = Pool(static_cast<size_t>(state.range(0))).AsParallelFor();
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

// Registers `fn` once per argument list for one thread (rates per second of
// CPU time, steady on a shared machine) and for two threads (wall time); the
// thread count is appended as the last argument.
void Register(const std::string& name, void (*fn)(benchmark::State&),
              std::vector<std::string> arg_names, const std::vector<std::vector<int64_t>>& args,
              benchmark::TimeUnit unit) {
  arg_names.push_back("threads");
  for (int64_t threads : {1, 2}) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), fn);
    b->ArgNames(arg_names)->Unit(unit);
    for (std::vector<int64_t> a : args) {
      a.push_back(threads);
      b->Args(a);
    }
    if (threads > 1) b->UseRealTime();
  }
}

void RegisterAll() {
  benchmark::RegisterBenchmark("BM_MemoryRead", BM_MemoryRead)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // Every shape with the variant the tuning chose (g_tuned), and the two
  // main int8 shapes with each variant.
  const int64_t tuned = static_cast<int64_t>(g_tuned.variant);
  std::vector<std::vector<int64_t>> decode = {
      {kI8, 6144, 1536, tuned},     {kI8, 1536, 6144, tuned},   {kI8, 1536, 12288, tuned},
      {kI8, 1536, 2048, tuned},     {kI8, 262144, 1536, tuned}, {kBF16, 6144, 1536, tuned},
      {kBF16, 262144, 1536, tuned}, {kF16, 6144, 1536, tuned},  {kF32, 6144, 1536, tuned}};
  for (int64_t v = 0; v < static_cast<int64_t>(kGemvVariantCount); ++v) {
    if (v == tuned) continue;
    decode.push_back({kI8, 6144, 1536, v});
    decode.push_back({kI8, 1536, 6144, v});
  }
  Register("BM_MatMulDecode", BM_MatMulDecode, {"type", "out", "in", "variant"}, decode,
           benchmark::kMicrosecond);
  Register("BM_MatMulPrefill", BM_MatMulPrefill, {"type", "out", "in", "rows"},
           {{kI8, 6144, 1536, 256},
            {kI8, 1536, 6144, 256},
            {kBF16, 6144, 1536, 256},
            {kF16, 768, 768, 2520},
            {kF32, 6144, 1536, 256}},
           benchmark::kMillisecond);
  Register("BM_OpenBlasPrefill", BM_OpenBlasPrefill, {"type", "out", "in", "rows", "widen"},
           {{kF32, 6144, 1536, 256, 0}, {kI8, 6144, 1536, 256, 1}, {kBF16, 6144, 1536, 256, 1}},
           benchmark::kMillisecond);
  Register("BM_AttentionDecode", BM_AttentionDecode, {"d", "cols"}, {{256, 512}, {512, 4096}},
           benchmark::kMicrosecond);
  Register("BM_AttentionPrefill", BM_AttentionPrefill, {"d", "cols"}, {{256, 768}, {512, 4096}},
           benchmark::kMillisecond);
  Register("BM_AttentionVisionHead", BM_AttentionVisionHead, {}, {{}}, benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_GatedGelu", BM_GatedGelu)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_RmsNorm", BM_RmsNorm)->Unit(benchmark::kMicrosecond);
}

// Measures the read bandwidth once before the benchmarks so that every
// decode result can be related to it.
double MeasureReadBandwidth(size_t threads) {
  const ParallelFor parallel = Pool(threads).AsParallelFor();
  const double bytes = static_cast<double>(Probe().Bytes());
  double best = 0.0;
  for (int rep = 0; rep < 5; ++rep) {
    const double cpu0 = ThreadCpuSeconds();
    const double s = Probe().Pass(parallel);
    const double cpu = ThreadCpuSeconds() - cpu0;
    best = std::max(best, bytes / s * 1e-9);
    // One thread's pass runs on this thread, so its CPU time is the pass's.
    if (threads == 1 && cpu > 0.0) g_read_gbps_cpu = std::max(g_read_gbps_cpu, bytes / cpu * 1e-9);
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
  {
    // The choice a model's load makes, on int8 weights of a decode shape.
    using namespace npu::kernels;
    const WeightSet ws = MakeWeights(WeightType::kI8, 6144, 1536, kGemvTuningBytes);
    g_tuned = MeasureGemvVariants(ws.views, Pool(2).AsParallelFor());
    std::printf("streaming variant: %s\n", g_tuned.reason.c_str());
    benchmark::AddCustomContext("gemv_variant", GemvVariantName(g_tuned.variant));
  }
  npu::kernels::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
