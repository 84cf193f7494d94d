#include "src/api/completion_stream.h"

#include <exception>
#include <utility>

#include "src/api/request_identity.h"
#include "src/api/stream_events.h"

namespace tarn {
namespace {

// What the writer owns until it runs.
struct StreamState {
  VlmService& service;
  std::shared_ptr<InferenceLease> lease;
  const VlmRequest request;
  const std::string instance_id;
};

// One run of the stream writer: the connected flag and the sequence counter
// shared by every event of the stream.
class StreamRun {
 public:
  StreamRun(const StreamState& state, const BodySink& body)
      : key_(state.request.request_key), instance_id_(state.instance_id), body_(body) {}

  // The token sink handed to the inference: false asks it to stop.
  bool Token(std::string_view piece) {
    const std::string event = identified()
                                  ? IdentifiedEvent("token", {{"text", std::string(piece)}}, key_,
                                                    instance_id_, ++sequence_)
                                  : TokenEvent(piece);
    connected_ = body_(event);
    return connected_;
  }

  bool Done(const VlmMetrics& metrics) {
    if (!connected_) return false;
    const std::string event = identified() ? IdentifiedEvent("done", MetricsJson(metrics), key_,
                                                             instance_id_, ++sequence_)
                                           : DoneEvent(metrics);
    if (!Send(event)) return false;
    return Send(kEndMarker);
  }

  // An identified stream ends after its error event; an anonymous one also
  // gets the end marker.
  bool Failed(const char* message) {
    if (!connected_) return false;
    if (identified()) {
      return Send(IdentifiedEvent("error", {{"code", "inference_failed"}}, key_, instance_id_,
                                  ++sequence_));
    }
    if (!Send(AnonymousErrorEvent(message))) return false;
    return Send(kEndMarker);
  }

 private:
  bool identified() const { return !key_.empty(); }

  bool Send(std::string_view bytes) {
    connected_ = body_(bytes);
    return connected_;
  }

  const std::string& key_;
  const std::string& instance_id_;
  const BodySink& body_;
  bool connected_ = true;  // false once a send failed
  int32_t sequence_ = 0;   // incremented before each identified event
};

bool WriteStream(StreamState& state, const BodySink& body) {
  // The lease leaves the shared state, so it is released when this returns.
  std::shared_ptr<InferenceLease> lease = std::move(state.lease);
  if (!lease) return false;
  StreamRun run(state, body);
  const TextSink sink = [&run](std::string_view piece) { return run.Token(piece); };
  try {
    const VlmMetrics metrics = state.service.GenerateReserved(state.request, sink, lease);
    lease.reset();
    return run.Done(metrics);
  } catch (const GenerationCancelled&) {
    return false;
  } catch (const std::exception& error) {
    lease.reset();
    return run.Failed(error.what());
  }
}

}  // namespace

HttpResponse CompletionStreamResponse(VlmService& service, std::shared_ptr<InferenceLease> lease,
                                      VlmRequest request, const std::string& instance_id) {
  HttpResponse response;
  response.status = 200;
  response.content_type = "text/event-stream; charset=utf-8";
  ResponseIdentity(response, request.request_key, instance_id);
  std::weak_ptr<InferenceLease> watched = lease;
  response.on_abort = [watched] {
    if (const std::shared_ptr<InferenceLease> held = watched.lock()) {
      held->cancelled.store(true, std::memory_order_release);
    }
  };
  auto state = std::make_shared<StreamState>(
      StreamState{service, std::move(lease), std::move(request), instance_id});
  response.stream_writer = [state](const BodySink& body) { return WriteStream(*state, body); };
  return response;
}

}  // namespace tarn
