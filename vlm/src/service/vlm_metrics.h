// The metrics of one completion, their JSON document, and the peak resident
// set size they report.
#ifndef VLM_SRC_SERVICE_VLM_METRICS_H_
#define VLM_SRC_SERVICE_VLM_METRICS_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tarn {

// Filled by the inference service for each successful completion. Plain
// value type. Milliseconds are nanosecond differences / 1 000 000.0;
// nanosecond values are readings of the service clock.
struct VlmMetrics {
  double vision_ms = 0;
  double ttft_ms = 0;
  double decode_ms = 0;
  double total_ms = 0;  // from just before the image file is written to the end of generation
  double tokens_per_second = 0;
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  int64_t peak_rss_kib = 0;  // VmHWM of /proc/self/status; 0 when unreadable
  std::string finish_reason = "unknown";
  // The rest describes the prepared features a completion used; all zero
  // (false) for a completion that ran its own vision encoder.
  bool prepared_hit = false;
  double prepared_vision_ms = 0;
  double prepared_wait_ms = 0;
  int64_t prepare_accepted_ns = 0;
  int64_t vision_start_ns = 0;
  int64_t vision_end_ns = 0;
  int32_t vision_calls = 1;  // each completion accounts for one vision run
  uint64_t feature_bytes = 0;
};

// The metrics document: one member per field, named as the field.
// Throws nlohmann::json::type_error only when serialised with an invalid
// UTF-8 finish reason.
nlohmann::json MetricsJson(const VlmMetrics& metrics);

// completion_tokens * 1000 / decode_ms when both are positive, else 0.
double TokensPerSecond(int32_t completion_tokens, double decode_ms);

// The integer after the first word "VmHWM:" of a /proc/<pid>/status style
// file, in KiB; 0 when the file cannot be read or has no such word.
int64_t ReadPeakRssKib(const std::string& status_path = "/proc/self/status");

}  // namespace tarn

#endif  // VLM_SRC_SERVICE_VLM_METRICS_H_
