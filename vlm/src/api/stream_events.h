// The Server-Sent Events of a completion stream: each event is
// "event: <name>\ndata: <one line of compact JSON>\n\n"; the stream ends with
// the end marker. Stateless and thread-safe. The builders throw
// nlohmann::json::type_error when a text is not valid UTF-8.
#ifndef VLM_SRC_API_STREAM_EVENTS_H_
#define VLM_SRC_API_STREAM_EVENTS_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "src/service/vlm_metrics.h"

namespace tarn {

// Closes a completion stream; carries no event name.
inline constexpr std::string_view kEndMarker = "data: [DONE]\n\n";

// Anonymous token event: data {"text": piece}.
std::string TokenEvent(std::string_view piece);

// Anonymous done event: the eight members completion_tokens, decode_ms,
// peak_rss_kib, prompt_tokens, tokens_per_second, total_ms, ttft_ms and
// vision_ms of `metrics`.
std::string DoneEvent(const VlmMetrics& metrics);

// Anonymous error event: data {"error": {"code": "internal_error",
// "message": message}}. Bytes of `message` that are not valid UTF-8 are
// replaced, so this never throws for a bad message.
std::string AnonymousErrorEvent(std::string_view message);

// An event of an identified request: `data` with the members "kind" (=
// `name`), "key" (the key text parsed back into an object), "instance_id" and
// "seq" set, replacing members of the same names.
std::string IdentifiedEvent(std::string_view name, nlohmann::json data, const std::string& key,
                            const std::string& instance_id, int32_t sequence);

}  // namespace tarn

#endif  // VLM_SRC_API_STREAM_EVENTS_H_
