// Speed of the vision graph on the published (e2b) shapes, in one run:
// - BM_MatMulPeak: the shared MatMul kernel (the matrix library every CPU
//   graph uses) on the encoder's matrix shapes with float32 and int8
//   weights; the best of these is the run's "peak".
// - BM_OpenBlasSgemm: OpenBLAS on the MLP shape, the float32 BLAS reference.
// - BM_VisionImage: one image through the runtime's C interface (load once,
//   then one task per iteration); reports image_ms, the effective GFLOP/s of
//   the graph's matrix work (linears and both attention products), its
//   ratio to the peak and to OpenBLAS's rate.
// The e2b model file is synthesised under /tmp unless --vision_model=PATH
// names one (written there if missing); it is never written elsewhere.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/kernels/matmul.h"
#include "platform/npu/kernels/parallel.h"
#include "platform/npu/kinds/gemma4/synth_vision_model.h"
#include "platform/npu/testing/graph_runner.h"

namespace {

namespace k = npu::kernels;

// The e2b encoder's sizes (synth_vision_model.h); its input and output sizes
// are the host's (the graph contract).
constexpr double kPatches = gemma4::kImagePatches, kPatchDim = gemma4::kPatchValues;
constexpr double kTokens = gemma4::kImageTokens, kText = gemma4::kHiddenSize;
constexpr double kHidden = 768, kAttn = 768, kInter = 3072;
constexpr double kLayers = 16, kHeads = 12, kHeadDim = 64;

// Multiply-add work of one image, counted as 2 flops each.
double ImageFlops() {
  const double per_layer = 2 * kPatches * (3 * kHidden * kAttn + kAttn * kHidden) +
                           2 * kPatches * 3 * kHidden * kInter +
                           2 * 2 * kHeads * kPatches * kPatches * kHeadDim;
  return 2 * kPatches * kPatchDim * kHidden + kLayers * per_layer + 2 * kTokens * kHidden * kText;
}

std::string g_model_path;
double g_peak_gflops = 0.0;
double g_openblas_gflops = 0.0;

k::ThreadPoolFor& Pool() {
  static k::ThreadPoolFor pool(0);
  return pool;
}

std::vector<float> RandomFloats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

void BM_MatMulPeak(benchmark::State& state) {
  const auto type = static_cast<k::WeightType>(state.range(0));
  const size_t out = static_cast<size_t>(state.range(1));
  const size_t in = static_cast<size_t>(state.range(2));
  const size_t rows = static_cast<size_t>(kPatches);
  std::vector<float> wf = RandomFloats(out * in, 1);
  std::vector<int8_t> wq(out * in);
  std::vector<float> scales(out, 0.01f);
  for (size_t i = 0; i < wq.size(); ++i) wq[i] = static_cast<int8_t>(wf[i] * 100);
  k::WeightMatrix w;
  w.type = type;
  w.data = type == k::WeightType::kI8 ? static_cast<const void*>(wq.data()) : wf.data();
  w.scales = scales.data();
  w.out = out;
  w.in = in;
  const std::vector<float> x = RandomFloats(rows * in, 2);
  std::vector<float> y(rows * out);
  const k::ParallelFor parallel = Pool().AsParallelFor();
  for (auto _ : state) {
    k::MatMul(x.data(), rows, w, y.data(), parallel);
    benchmark::DoNotOptimize(y.data());
  }
  const double flops = 2.0 * rows * out * in;
  state.counters["GFLOPs"] =
      benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(k::MatMulPathFor(type, rows).name);
}

void BM_OpenBlasSgemm(benchmark::State& state) {
  const size_t out = static_cast<size_t>(kInter), in = static_cast<size_t>(kHidden);
  const size_t rows = static_cast<size_t>(kPatches);
  openblas_set_num_threads(static_cast<int>(Pool().threads()));
  const std::vector<float> w = RandomFloats(out * in, 1);
  const std::vector<float> x = RandomFloats(rows * in, 2);
  std::vector<float> y(rows * out);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
                static_cast<int>(out), static_cast<int>(in), 1.0f, x.data(), static_cast<int>(in),
                w.data(), static_cast<int>(in), 0.0f, y.data(), static_cast<int>(out));
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * rows * out * in * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(openblas_get_corename());
}

void BM_VisionImage(benchmark::State& state) {
  standin::GraphRunner runner;
  if (runner.Open(g_model_path, gemma4::kVisionGraph) != 0) {
    state.SkipWithError(("cannot open the vision model: " + runner.error()).c_str());
    return;
  }
  // A deterministic image-like input in [0, 1].
  auto* in = reinterpret_cast<uint16_t*>(runner.InputBytes(0));
  const size_t values = static_cast<size_t>(kPatches * kPatchDim);
  for (size_t i = 0; i < values; ++i)
    in[i] = static_cast<uint16_t>(0x2000 + (i * 2654435761u) % 0x1C00);
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t rc = runner.Run();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      state.SkipWithError(("run failed: " + runner.error()).c_str());
      return;
    }
  }
  const double per_image = seconds / static_cast<double>(state.iterations());
  const double gflops = ImageFlops() * 1e-9 / per_image;
  state.counters["image_ms"] = per_image * 1e3;
  state.counters["GFLOPs"] = gflops;
  state.counters["peak_GFLOPs"] = g_peak_gflops;
  state.counters["ratio_of_peak"] = g_peak_gflops > 0 ? gflops / g_peak_gflops : 0.0;
  state.counters["x_openblas"] = g_openblas_gflops > 0 ? gflops / g_openblas_gflops : 0.0;
}

constexpr int64_t kF32 = static_cast<int64_t>(k::WeightType::kF32);
constexpr int64_t kI8 = static_cast<int64_t>(k::WeightType::kI8);

// Records the best MatMul rate of the peak benchmarks and OpenBLAS's rate
// for BM_VisionImage.
class PeakReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      double* best = name.rfind("BM_MatMulPeak", 0) == 0      ? &g_peak_gflops
                     : name.rfind("BM_OpenBlasSgemm", 0) == 0 ? &g_openblas_gflops
                                                              : nullptr;
      if (best == nullptr) continue;
      auto it = run.counters.find("GFLOPs");
      // Counters reach the reporter already turned into rates.
      if (it != run.counters.end()) *best = std::max(*best, it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_MatMulPeak)
    ->ArgNames({"type", "out", "in"})
    ->Args({kF32, 3072, 768})
    ->Args({kF32, 768, 3072})
    ->Args({kF32, 768, 768})
    ->Args({kI8, 3072, 768})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenBlasSgemm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VisionImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_model_path = "/tmp/gemma4-e2b_vit_ptq-bench.nqm";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--vision_model=", 0) == 0) {
      g_model_path = arg.substr(15);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (::access(g_model_path.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "writing the e2b vision model to %s\n", g_model_path.c_str());
    const standin::Status s = gemma4::WriteSynthVisionModel("e2b", 1, g_model_path);
    if (!s.ok()) {
      std::fprintf(stderr, "synth failed: %s\n", s.ToString().c_str());
      return 1;
    }
  }
  benchmark::AddCustomContext("vision_model", g_model_path);
  benchmark::AddCustomContext("image_gflop", std::to_string(ImageFlops() * 1e-9));
  PeakReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
