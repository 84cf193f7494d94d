#include "src/api/completion_stream.h"

#include <cstdint>
#include <utility>

#include "src/api/inference_runner.h"
#include "src/api/request_identity.h"
#include "src/api/stream_events.h"

namespace tarn {
namespace {

// The native events: anonymous ones for a request without a key, identified
// ones (kind, key, instance and a sequence number) for a keyed request.
class CompletionEventFormat : public StreamFormat {
 public:
  CompletionEventFormat(std::string key, std::string instance_id)
      : key_(std::move(key)), instance_id_(std::move(instance_id)) {}

  // The first event is the first token's: nothing goes before it.
  bool Start(EventWriter&) override { return true; }

  bool Piece(EventWriter& out, std::string_view piece) override {
    return out.Send(identified() ? IdentifiedEvent("token", {{"text", std::string(piece)}}, key_,
                                                   instance_id_, ++sequence_)
                                 : TokenEvent(piece));
  }

  bool Done(EventWriter& out, const VlmMetrics& metrics) override {
    if (!out.connected()) return false;
    const std::string event = identified() ? IdentifiedEvent("done", MetricsJson(metrics), key_,
                                                             instance_id_, ++sequence_)
                                           : DoneEvent(metrics);
    if (!out.Send(event)) return false;
    return out.Send(kEndMarker);
  }

  // An identified stream ends after its error event; an anonymous one also
  // gets the end marker.
  bool Failed(EventWriter& out, const char* message) override {
    if (!out.connected()) return false;
    if (identified()) {
      return out.Send(IdentifiedEvent("error", {{"code", "inference_failed"}}, key_, instance_id_,
                                      ++sequence_));
    }
    if (!out.Send(AnonymousErrorEvent(message))) return false;
    return out.Send(kEndMarker);
  }

 private:
  bool identified() const { return !key_.empty(); }

  const std::string key_;
  const std::string instance_id_;
  int32_t sequence_ = 0;  // incremented before each identified event
};

}  // namespace

HttpResponse CompletionStreamResponse(VlmService& service, std::shared_ptr<InferenceLease> lease,
                                      VlmRequest request, const std::string& instance_id) {
  auto format = std::make_unique<CompletionEventFormat>(request.request_key, instance_id);
  const std::string key = request.request_key;
  HttpResponse response = StreamedAnswer(
      std::make_unique<InferenceRunner>(service, std::move(lease), std::move(request)),
      std::move(format));
  ResponseIdentity(response, key, instance_id);
  return response;
}

}  // namespace tarn
