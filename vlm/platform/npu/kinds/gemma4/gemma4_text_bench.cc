// Speed of the "gemma4_text" graphs on the e2b synthetic model, reported in
// one run beside the two machine figures they are judged against:
//   - the machine's memory-read bandwidth (both cores streaming a 1 GiB
//     buffer), and decode's effective weight-streaming bandwidth (weight bytes
//     a decode step reads / its time) as a share of it, against both the best
//     up-front pass and passes taken between the decode steps;
//   - the best rate of npu_kernels' MatMul on prefill-shaped int8 products,
//     and the prefill chunk's rate (multiply-adds of its matrix products /
//     its time) as a share of it.
// It also reports how much of the model file is mapped with 2 MiB pages:
// weights cached on 4 KiB pages stream slower (docs/model-format.md).
// The model is large (several GB); write it once outside the repository:
//   gemma4_model_tool synth --preset e2b --seed 1 --out /tmp/text-e2b-home
//   gemma4_text_bench [--home=/tmp/text-e2b-home] [--decode_steps=16]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/gemma4_model_home.h"
#include "platform/npu/kernels/gemv_tuning.h"
#include "platform/npu/kernels/parallel.h"
#include "platform/npu/kernels/read_probe.h"
#include "platform/npu/kinds/gemma4/gemma4_roofline.h"
#include "platform/npu/kinds/gemma4/testing/text_graphs.h"
#include "platform/npu/runtime/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace k = npu::kernels;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Resident bytes of this process's mappings of `path`, and how many of them
// are mapped with 2 MiB pages ("FilePmdMapped"), from /proc/self/smaps.
// Decode is markedly slower when the model's weights sit on 4 KiB pages,
// which depends on how the kernel caches the file (docs/model-format.md).
struct Residency {
  double resident = 0.0, huge = 0.0;  // bytes
};

Residency ModelResidency(const std::string& path) {
  std::error_code error;
  const std::string target = std::filesystem::canonical(path, error).string();
  Residency r;
  std::FILE* f = std::fopen("/proc/self/smaps", "r");
  if (f == nullptr || error) {
    if (f != nullptr) std::fclose(f);
    return r;
  }
  char line[4096];
  bool in_model = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // A mapping's header starts with its address range "lo-hi", its fields
    // with "Name:"; the header's path, if any, is last.
    if (text.substr(0, text.find(' ')).find('-') != std::string::npos) {
      in_model = text.size() >= target.size() &&
                 text.compare(text.size() - target.size(), target.size(), target) == 0;
      continue;
    }
    unsigned long long kb = 0;
    if (in_model && std::sscanf(line, "Rss: %llu kB", &kb) == 1) r.resident += kb * 1024.0;
    if (in_model && std::sscanf(line, "FilePmdMapped: %llu kB", &kb) == 1) r.huge += kb * 1024.0;
  }
  std::fclose(f);
  return r;
}

struct Run {
  std::vector<std::vector<unsigned char>> inputs, outputs;
  std::vector<standin::ConstTensorBuffer> in;
  std::vector<standin::TensorBuffer> out;

  explicit Run(const standin::GraphSpec& spec) {
    for (const auto& d : spec.inputs) inputs.emplace_back(d.aligned_bytes, 0);
    for (const auto& d : spec.outputs) outputs.emplace_back(d.aligned_bytes, 0);
    for (size_t i = 0; i < inputs.size(); ++i) in.push_back({&spec.inputs[i], inputs[i].data()});
    for (size_t i = 0; i < outputs.size(); ++i)
      out.push_back({&spec.outputs[i], outputs[i].data()});
  }
  // Token rows at positions start.. with the host's masks (all rows valid).
  void Fill(const standin::GraphSpec& spec, int start) {
    using gemma4::kFullMaskInput, gemma4::kHiddenInput, gemma4::kIdsInput, gemma4::kPositionsInput,
        gemma4::kSlidingMaskInput;
    const standin::TensorDesc& hidden = spec.inputs[kHiddenInput];
    const standin::TensorDesc& full_mask = spec.inputs[kFullMaskInput];
    const standin::TensorDesc& sliding_mask = spec.inputs[kSlidingMaskInput];
    const int rows = static_cast<int>(hidden.dims[0]);
    const int window = static_cast<int>(full_mask.dims[1]);
    std::mt19937 rng(start + 1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int r = 0; r < rows; ++r) {
      auto* h = reinterpret_cast<float*>(inputs[kHiddenInput].data() + r * hidden.strides[0]);
      for (int j = 0; j < hidden.dims[1]; ++j) h[j] = normal(rng);
      const int64_t id = static_cast<int64_t>(rng() % gemma4::kVocabSize);
      std::memcpy(inputs[kIdsInput].data() + r * 8, &id, 8);
      const int32_t pos = start + r;
      std::memcpy(inputs[kPositionsInput].data() + r * 4, &pos, 4);
      auto* full =
          reinterpret_cast<int16_t*>(inputs[kFullMaskInput].data() + r * full_mask.strides[0]);
      auto* sliding = reinterpret_cast<int16_t*>(inputs[kSlidingMaskInput].data() +
                                                 r * sliding_mask.strides[0]);
      const int self = window - rows + r;
      for (int col = 0; col < window; ++col) {
        const bool allowed = col <= self && col >= self - pos;
        full[col] = allowed ? 0 : -32768;
        sliding[col] = allowed && col > self - gemma4::kSlidingWindow ? 0 : -32768;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string home = "/tmp/text-e2b-home";
  int decode_steps = 16;
  bool run_prefill = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--home=", 0) == 0) {
      home = arg.substr(7);
    } else if (arg.rfind("--decode_steps=", 0) == 0) {
      decode_steps = std::max(1, std::atoi(arg.c_str() + 15));
    } else if (arg == "--noprefill") {
      run_prefill = false;  // decode only, e.g. under a profiler
    } else {
      std::fprintf(stderr, "usage: %s [--home=DIR] [--decode_steps=N] [--noprefill]\n", argv[0]);
      return 2;
    }
  }
  const std::string path = gemma4::Gemma4ModelHome(home).text_model;
  if (!std::filesystem::exists(path)) {
    std::fprintf(stderr,
                 "%s not found; write it first with\n"
                 "  gemma4_model_tool synth --preset e2b --seed 1 --out %s\n",
                 path.c_str(), home.c_str());
    return 1;
  }
  // Reading every blob for its checksum would take longer than the runs.
  std::unique_ptr<standin::TextGraphs> model;
  const auto t_load = Clock::now();
  standin::Status s = standin::TextGraphs::Open(path, /*verify_blob_checksums=*/false, &model);
  if (!s.ok()) {
    std::fprintf(stderr, "load: %s\n", s.ToString().c_str());
    return 1;
  }
  std::printf("model loaded in %.2f s\n", Seconds(t_load, Clock::now()));
  standin::ThreadPool pool(standin::DefaultThreadCount());
  std::printf("threads: %d\n", pool.NumThreads());

  standin::TextGraph* prefill = model->Find(gemma4::kPrefillGraph);
  standin::TextGraph* decode = model->Find(gemma4::kDecodeGraph);
  const gemma4::TextWork work = gemma4::TextWorkPerToken(prefill->spec->config);
  const double macs = work.macs, bytes = work.bytes;

  k::ReadProbe probe;
  const double bandwidth = probe.BestRate(standin::AsKernelParallelFor(pool));
  std::printf("memory read bandwidth: %.2f GB/s (best of 5 passes)\n", bandwidth / 1e9);
  const double peak = gemma4::MatMulPeak(pool);
  const double blas = gemma4::OpenBlasPeak(pool);
  std::printf(
      "MatMul peak (int8 weights, 256 rows, path %s): %.1f GMAC/s; OpenBLAS sgemm on the same "
      "shapes (float32 weights, %s kernels): %.1f GMAC/s; ratio %.2f\n",
      gemma4::MatMulPeakPath(), peak / 1e9, gemma4::OpenBlasCore(), blas / 1e9, peak / blas);

  // Prefill: one warm-up run pages the weights in, then the timed run.
  Run p(*prefill->spec);
  p.Fill(*prefill->spec, 0);
  double prefill_s = 0.0;
  for (int rep = 0; run_prefill && rep < 2; ++rep) {
    const auto t0 = Clock::now();
    s = prefill->kernel->Run(standin::RunContext{p.in, p.out, pool});
    prefill_s = Seconds(t0, Clock::now());
    if (!s.ok()) return 1;
  }
  const double rows = static_cast<double>(prefill->spec->inputs[gemma4::kHiddenInput].dims[0]);
  const double prefill_rate = rows * macs / prefill_s;
  if (run_prefill)
    std::printf(
        "prefill: %.0f rows in %.3f s = %.1f tokens/s, %.1f GMAC/s = %.0f%% of the MatMul "
        "peak = %.2f x OpenBLAS sgemm\n",
        rows, prefill_s, rows / prefill_s, prefill_rate / 1e9, 100.0 * prefill_rate / peak,
        prefill_rate / blas);

  // Decode after the prefilled chunk: one untimed step, then the timed ones.
  Run d(*decode->spec);
  d.Fill(*decode->spec, gemma4::kPrefillChunk);
  s = decode->kernel->Run(standin::RunContext{d.in, d.out, pool});
  // That first step chose the streaming MatMul's variant for this process.
  std::printf("streaming variant: %s\n", k::TuneGemvOnce({}, k::SerialFor()).reason.c_str());
  // The bandwidth on a shared machine drifts by tens of percent within
  // seconds, so a pass of the read probe follows every step: the two rates
  // are then measured over the same stretch of time.
  const k::ParallelFor parallel = standin::AsKernelParallelFor(pool);
  double decode_s = 0.0, probe_s = 0.0, fastest_pass_s = 1e9;
  for (int step = 0; step < decode_steps && s.ok(); ++step) {
    d.Fill(*decode->spec, 257 + step);
    const auto t0 = Clock::now();
    s = decode->kernel->Run(standin::RunContext{d.in, d.out, pool});
    decode_s += Seconds(t0, Clock::now());
    const double pass_s = probe.Pass(parallel);
    probe_s += pass_s;
    fastest_pass_s = std::min(fastest_pass_s, pass_s);
  }
  if (!s.ok()) return 1;
  const double step_s = decode_s / decode_steps;
  const double stream = bytes / step_s;
  const double pass_bytes = static_cast<double>(probe.Bytes());
  const double beside = pass_bytes * decode_steps / probe_s;
  const double fastest = pass_bytes / fastest_pass_s;
  std::printf(
      "decode: %.1f tokens/s (%.1f ms per step), weights %.2f GB per step = %.2f GB/s\n"
      "  = %.0f%% of the memory read bandwidth measured between the steps (%.2f GB/s)\n"
      "  = %.0f%% of the fastest pass between the steps (%.2f GB/s)\n"
      "  = %.0f%% of the best pass above\n",
      1.0 / step_s, step_s * 1e3, bytes / 1e9, stream / 1e9, 100.0 * stream / beside, beside / 1e9,
      100.0 * stream / fastest, fastest / 1e9, 100.0 * stream / bandwidth);
  const Residency residency = ModelResidency(path);
  std::printf("model file resident: %.2f GB, %.2f GB of it on 2 MiB pages\n",
              residency.resident / 1e9, residency.huge / 1e9);
  return 0;
}
