/*
 * Works out multiply-adds from a graph's JSON configuration and times real products to find the
 * rate this machine reaches. Both peak functions walk kPeakShapes, build the same seeded
 * PeakInputs for a shape and keep the best BestRate result, so their rates can be compared
 * directly. OpenBlasPeak first sets OpenBLAS's process-wide thread count, which stays in force
 * afterwards.
 */
#include "platform/npu/kinds/gemma4/gemma4_roofline.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/kernels/matmul.h"
#include "platform/npu/kernels/parallel.h"

namespace gemma4 {

namespace k = npu::kernels;

// c must hold each key read here, since the const operator[] of nlohmann::json does not report a
// missing one.
TextWork TextWorkPerToken(const nlohmann::json& c) {
  const double h = c["hidden_size"], heads = c["num_attention_heads"];
  const double p = c["hidden_size_per_layer_input"], vocab = c["vocab_size"];
  const int layers = c["num_hidden_layers"], shared = c["num_kv_shared_layers"];
  const double inter = c["intermediate_size"];
  double weights = 0.0, rows = 0.0;
  // A weight is used once per token, so weights is also the multiply-add count: add(6144, 1536)
  // gives 9,437,184 of them and, with 6144 row scales, 9,461,760 bytes.
  auto add = [&](double out, double in) {
    weights += out * in;
    rows += out;
  };
  add(layers * p, h);  // per_layer_model_projection
  for (int i = 0; i < layers; ++i) {
    const bool full = c["layer_types"][i] == "full_attention";
    const double hd =
        full ? static_cast<double>(c["global_head_dim"]) : static_cast<double>(c["head_dim"]);
    // Shared layers read the keys and values of an earlier layer: no k, v
    // projections of their own.
    const bool is_shared = i >= layers - shared;
    const double mlp = is_shared && c["use_double_wide_mlp"].get<bool>() ? 2 * inter : inter;
    add(heads * hd, h);
    add(h, heads * hd);
    if (!is_shared) {
      // Keys and values have a single head, so their width is hd where the queries have heads *
      // hd.
      add(hd, h);
      add(hd, h);
    }
    add(mlp, h);
    add(mlp, h);
    add(h, mlp);
    add(p, h);
    add(h, p);
  }
  add(vocab, h);  // tied LM head
  // One byte per int8 weight plus a float32 scale per row.
  return TextWork{weights, weights + 4.0 * rows};
}

double VisionMacs(const nlohmann::json& c) {
  const double patch = c["patch_size"];
  // Exact when both sides are multiples of patch: 768 x 768 with patch 16 gives 48 * 48 = 2304
  // patches, and a pooling kernel of 3 leaves 256 pooled rows.
  const double patches = (static_cast<double>(c["image_height"]) / patch) *
                         (static_cast<double>(c["image_width"]) / patch);
  const double kernel = c["pooling_kernel_size"];
  const double pooled = patches / (kernel * kernel);
  const double h = c["hidden_size"], inter = c["intermediate_size"];
  const double attn = static_cast<double>(c["num_attention_heads"]) * c["head_dim"].get<double>();
  const double layers = c["num_hidden_layers"];
  // q k^T costs patches^2 * head_dim per head, hence patches^2 * attn over the heads, and the
  // weighted sum of v costs the same again.
  const double per_layer = patches * (4 * attn * h + 3 * inter * h)  // q, k, v, o; gate, up, down
                           + 2 * patches * patches * attn;           // q k^T and the weighted v
  return patches * 3 * patch * patch * h + layers * per_layer +
         pooled * h * c["text_hidden_size"].get<double>();
}

namespace {

// The text model's prefill product shapes, [out, in].
constexpr std::pair<size_t, size_t> kPeakShapes[] = {{6144, 1536}, {1536, 6144}, {4096, 1536}};

// Best of three timed calls of `product` (after one warm-up call for pages
// and caches), as multiply-adds per second.
template <typename F>
double BestRate(double macs, F&& product) {
  using Clock = std::chrono::steady_clock;
  product();
  double best = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = Clock::now();
    product();
    // Other load can only slow a call down, so the fastest call is closest to what the machine can
    // do.
    best = std::max(best, macs / std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

struct PeakInputs {
  std::vector<int8_t> w;
  std::vector<float> scales, x, y;
  PeakInputs(size_t rows, size_t out, size_t in)
      : w(out * in), scales(out, 0.01f), x(rows * in), y(rows * out) {
    std::mt19937 rng(1);
    // The remainder 0 to 254 shifts to -127 to 127, so -128 never occurs.
    for (auto& v : w) v = static_cast<int8_t>(rng() % 255 - 127);
    for (auto& v : x) v = static_cast<float>(rng() % 1000) / 1000.0f;
  }
};

}  // namespace

double MatMulPeak(standin::ThreadPool& pool) {
  const k::ParallelFor parallel = standin::AsKernelParallelFor(pool);
  const size_t rows = kPrefillChunk;
  double best = 0.0;
  for (auto [out, in] : kPeakShapes) {
    PeakInputs p(rows, out, in);
    const k::WeightMatrix m{k::WeightType::kI8, p.w.data(), p.scales.data(), out, in, 0};
    best = std::max(best, BestRate(static_cast<double>(rows * out * in), [&] {
                      k::MatMul(p.x.data(), rows, m, p.y.data(), parallel);
                    }));
  }
  return best;
}

// Has to ask with the weight type and row count that MatMulPeak uses, or the name would describe
// another path.
const char* MatMulPeakPath() { return k::MatMulPathFor(k::WeightType::kI8, kPrefillChunk).name; }

double OpenBlasPeak(standin::ThreadPool& pool) {
  openblas_set_num_threads(pool.NumThreads());
  const size_t rows = kPrefillChunk;
  double best = 0.0;
  for (auto [out, in] : kPeakShapes) {
    PeakInputs p(rows, out, in);
    // Converted before the clock starts and without the row scales, as only the product's time
    // matters.
    std::vector<float> wf(p.w.begin(), p.w.end());
    best = std::max(best, BestRate(static_cast<double>(rows * out * in), [&] {
                      // wf is row-major [out, in] and used transposed, giving y as [rows, out];
                      // beta 0 makes each call overwrite y.
                      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
                                  static_cast<int>(out), static_cast<int>(in), 1.0f, p.x.data(),
                                  static_cast<int>(in), wf.data(), static_cast<int>(in), 0.0f,
                                  p.y.data(), static_cast<int>(out));
                    }));
  }
  return best;
}

const char* OpenBlasCore() { return openblas_get_corename(); }

}  // namespace gemma4
