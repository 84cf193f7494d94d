#include "src/api/stream_events.h"

namespace tarn {
namespace {

// Compact JSON escapes line breaks, so the data always stays on one line.
std::string Event(std::string_view name, const std::string& data_json) {
  std::string event;
  event.reserve(16 + name.size() + data_json.size());
  event += "event: ";
  event += name;
  event += "\ndata: ";
  event += data_json;
  event += "\n\n";
  return event;
}

}  // namespace

std::string TokenEvent(std::string_view piece) {
  return Event("token", nlohmann::json{{"text", std::string(piece)}}.dump());
}

std::string DoneEvent(const VlmMetrics& metrics) {
  const nlohmann::json data = {
      {"completion_tokens", metrics.completion_tokens},
      {"decode_ms", metrics.decode_ms},
      {"peak_rss_kib", metrics.peak_rss_kib},
      {"prompt_tokens", metrics.prompt_tokens},
      {"tokens_per_second", metrics.tokens_per_second},
      {"total_ms", metrics.total_ms},
      {"ttft_ms", metrics.ttft_ms},
      {"vision_ms", metrics.vision_ms},
  };
  return Event("done", data.dump());
}

std::string AnonymousErrorEvent(std::string_view message) {
  const nlohmann::json data = {
      {"error", {{"code", "internal_error"}, {"message", std::string(message)}}}};
  // The message comes from an exception and may quote client bytes; the
  // error event must still go out.
  return Event("error", data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string IdentifiedEvent(std::string_view name, nlohmann::json data, const std::string& key,
                            const std::string& instance_id, int32_t sequence) {
  data["kind"] = std::string(name);
  data["key"] = nlohmann::json::parse(key);
  data["instance_id"] = instance_id;
  data["seq"] = sequence;
  return Event(name, data.dump());
}

}  // namespace tarn
