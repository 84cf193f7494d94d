/*
 * Builds the JSON form of a completion's metrics and computes two of the figures in it, the token
 * rate and the peak resident set size; ComputeReserved fills both in after a generation, and each
 * falls back to 0 instead of throwing.
 */
#include "src/service/vlm_metrics.h"

#include <fstream>
#include <limits>

namespace tarn {

nlohmann::json MetricsJson(const VlmMetrics& metrics) {
  return {
      {"finish_reason", metrics.finish_reason},
      {"vision_ms", metrics.vision_ms},
      {"ttft_ms", metrics.ttft_ms},
      {"decode_ms", metrics.decode_ms},
      {"total_ms", metrics.total_ms},
      {"tokens_per_second", metrics.tokens_per_second},
      {"prompt_tokens", metrics.prompt_tokens},
      {"completion_tokens", metrics.completion_tokens},
      {"peak_rss_kib", metrics.peak_rss_kib},
      {"prepared_hit", metrics.prepared_hit},
      {"prepared_vision_ms", metrics.prepared_vision_ms},
      {"prepared_wait_ms", metrics.prepared_wait_ms},
      {"vision_calls", metrics.vision_calls},
      {"feature_bytes", metrics.feature_bytes},
      {"prepare_accepted_ns", metrics.prepare_accepted_ns},
      {"vision_start_ns", metrics.vision_start_ns},
      {"vision_end_ns", metrics.vision_end_ns},
  };
}

double TokensPerSecond(int32_t completion_tokens, double decode_ms) {
  // Keeps a zero decode time from dividing to infinity, which JSON cannot represent as a number.
  if (completion_tokens <= 0 || decode_ms <= 0) return 0;
  return completion_tokens * 1000.0 / decode_ms;
}

int64_t ReadPeakRssKib(const std::string& status_path) {
  std::ifstream in(status_path);
  std::string word;
  while (in >> word) {
    if (word == "VmHWM:") {
      int64_t kib = 0;
      return in >> kib ? kib : 0;
    }
    // Dropping the rest of the line means only a line's first word is ever compared with the key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  // A file that did not open also ends here, since its first extraction fails.
  return 0;
}

}  // namespace tarn
