/*
 * Chooses the GEMV variant by timing each candidate on the caller's own weight matrices, or takes
 * it from an environment variable. The measurement runs one activation row through a sample of
 * matrices and turns the fastest pass per variant into bytes per second. The once-only entry point
 * wraps this, installs the winner through SetGemvVariant and keeps the result, with a readable
 * reason, for the life of the process.
 */
#include "platform/npu/kernels/gemv_tuning.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace npu::kernels {
namespace {

using Clock = std::chrono::steady_clock;

std::string Rate(double bytes_per_second) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f GB/s", bytes_per_second / 1e9);
  return text;
}

size_t Bytes(const WeightMatrix& w) { return w.out * w.Stride() * WeightTypeSize(w.type); }

}  // namespace

GemvTuning MeasureGemvVariants(std::span<const WeightMatrix> sample, const ParallelFor& parallel,
                               int rounds) {
  GemvTuning tuning;
  std::vector<const WeightMatrix*> used;
  size_t bytes = 0, widest_in = 0, widest_out = 0;
  // Stops after the matrix that reaches kGemvTuningBytes, so the total may overshoot by part of
  // one matrix. `used` points into `sample`, which must outlive the call.
  for (const WeightMatrix& w : sample) {
    if (bytes >= kGemvTuningBytes) break;
    if (w.out == 0 || w.in == 0 || w.data == nullptr) continue;
    used.push_back(&w);
    bytes += Bytes(w);
    widest_in = std::max(widest_in, w.in);
    widest_out = std::max(widest_out, w.out);
  }
  if (bytes < kGemvTuningBytes / 2) {
    tuning.reason = "kept " + std::string(GemvVariantName(tuning.variant)) + ": the weights (" +
                    std::to_string(bytes >> 20) + " MiB) are too few to time memory rather " +
                    "than the caches";
    return tuning;
  }
  // Activations of a typical magnitude; the values do not change the time.
  std::vector<float> x(widest_in, 0.5f), y(widest_out);
  auto pass = [&](GemvVariant v) {
    const auto start = Clock::now();
    for (const WeightMatrix* w : used) {
      const MatMulOutput out{w, y.data(), 0};
      MatMulSharedWith(v, x.data(), 1, std::span<const MatMulOutput>(&out, 1), parallel);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  pass(tuning.variant);  // pages and threads warm
  for (int round = 0; round < rounds; ++round) {
    // Rotated order, so that a drift of the machine's speed during the
    // measurement does not always favour the same variant.
    for (size_t k = 0; k < kGemvVariantCount; ++k) {
      const size_t i = (k + static_cast<size_t>(round)) % kGemvVariantCount;
      const double seconds = pass(static_cast<GemvVariant>(i));
      if (seconds > 0.0) {
        // Keeps the fastest round, since interference from other work can only lengthen a pass.
        tuning.rates[i] = std::max(tuning.rates[i], static_cast<double>(bytes) / seconds);
      }
    }
  }
  tuning.measured = true;
  size_t best = static_cast<size_t>(tuning.variant);
  for (size_t i = 0; i < kGemvVariantCount; ++i) {
    // A challenger must beat the current best, initially the default variant, by over 3%, so
    // timing noise does not flip the choice. From a best of 10.0, 10.2 is refused and 10.4
    // accepted; a following 10.6 then fails against 10.712.
    if (tuning.rates[i] > tuning.rates[best] * 1.03) best = i;
  }
  tuning.variant = static_cast<GemvVariant>(best);
  tuning.reason = "measured on " + std::to_string(used.size()) + " matrices (" +
                  std::to_string(bytes >> 20) + " MiB), best of " + std::to_string(rounds) + ":";
  for (size_t i = 0; i < kGemvVariantCount; ++i) {
    tuning.reason += std::string(i > 0 ? "," : "") + " " +
                     GemvVariantName(static_cast<GemvVariant>(i)) + " " + Rate(tuning.rates[i]);
  }
  tuning.reason += "; chose " + std::string(GemvVariantName(tuning.variant));
  return tuning;
}

const GemvTuning& TuneGemvOnce(std::span<const WeightMatrix> sample, const ParallelFor& parallel) {
  static std::once_flag once;
  static GemvTuning tuning;
  // Concurrent first callers block here until the variant is installed. Later calls ignore their
  // arguments and get the stored result.
  std::call_once(once, [&] {
    const char* forced = std::getenv("NQ_STANDIN_GEMV");
    GemvVariant variant;
    // `variant` is uninitialised until parsing succeeds, so it is read only in this branch. An
    // unrecognised name falls back to measuring and is noted in the reason.
    if (forced != nullptr && ParseGemvVariant(forced, &variant)) {
      tuning.variant = variant;
      tuning.reason = std::string("set by NQ_STANDIN_GEMV=") + forced;
    } else {
      tuning = MeasureGemvVariants(sample, parallel);
      if (forced != nullptr) {
        tuning.reason += std::string(" (NQ_STANDIN_GEMV=") + forced + " names no variant)";
      }
    }
    SetGemvVariant(tuning.variant);
  });
  return tuning;
}

}  // namespace npu::kernels
