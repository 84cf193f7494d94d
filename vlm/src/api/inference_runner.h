// The one runner behind every answer that holds the inference lease: the
// native completion stream, the OpenAI-compatible chat completion stream and
// the whole (not streamed) chat completion. The runner owns the lease and the
// request, runs the inference through the service, stops it when the client
// goes, and hands each text piece and the end of the inference to a
// StreamFormat, which alone decides what the client receives.
#ifndef VLM_SRC_API_INFERENCE_RUNNER_H_
#define VLM_SRC_API_INFERENCE_RUNNER_H_

#include <functional>
#include <memory>
#include <string_view>

#include "src/http/http_response.h"
#include "src/request/vlm_request.h"
#include "src/service/inference_lease.h"
#include "src/service/vlm_metrics.h"
#include "src/service/vlm_service.h"

namespace tarn {

// Sends the events of one answer through the response's body sink, one sink
// call per event, and remembers whether the client is still there: after a
// send failed it sends nothing more. `body` must outlive the writer.
// Thread-compatible: the runner's token sink may run on the service's worker
// thread, but never at the same time as anything else that sends.
class EventWriter {
 public:
  explicit EventWriter(const BodySink& body) : body_(body) {}

  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Sends `event`; returns whether the client is still connected.
  bool Send(std::string_view event) {
    if (connected_) connected_ = body_(event);
    return connected_;
  }

  bool connected() const { return connected_; }

 private:
  const BodySink& body_;
  bool connected_ = true;  // false once a send failed
};

// What one answer sends, in its protocol's form. The runner calls Start once
// before the inference, Piece for each text piece while it runs, then at most
// one of Done (the inference finished) or Failed (it threw; `message` is the
// exception's what()); neither follows a cancelled inference. Each returns
// whether the client is still connected, and Piece's false stops the
// inference. A format that throws from Piece or Done is answered as a failed
// inference. One object per answer, used by one runner; thread-compatible.
class StreamFormat {
 public:
  virtual ~StreamFormat() = default;

  virtual bool Start(EventWriter& out) = 0;
  virtual bool Piece(EventWriter& out, std::string_view piece) = 0;
  virtual bool Done(EventWriter& out, const VlmMetrics& metrics) = 0;
  virtual bool Failed(EventWriter& out, const char* message) = 0;
};

// Owns the lease and the request of one answer until it runs. Run runs at
// most once: a second call finds no lease and returns false at once. The
// lease is released as soon as the inference has ended (before Done or
// Failed), and by the destructor when Run never runs. `service` must outlive
// the runner. Run is called by one thread; AbortCallback's function may be
// called from any thread at any time.
class InferenceRunner {
 public:
  InferenceRunner(VlmService& service, std::shared_ptr<InferenceLease> lease, VlmRequest request);

  InferenceRunner(const InferenceRunner&) = delete;
  InferenceRunner& operator=(const InferenceRunner&) = delete;

  // For HttpResponse::on_abort: sets the lease's cancelled flag, so a client
  // that goes away stops its generation at once. Holds only a weak reference
  // to the lease; harmless once the inference has ended.
  std::function<void()> AbortCallback() const;

  // Runs the inference with `format` writing through `body`. A Start that
  // finds the client gone cancels the lease: it goes without any model work.
  // Returns false when the answer already ran, the client went away or the
  // inference was cancelled; else what Done or Failed returned.
  bool Run(StreamFormat& format, const BodySink& body);

 private:
  VlmService& service_;
  std::shared_ptr<InferenceLease> lease_;  // null once Run has taken it
  const std::weak_ptr<InferenceLease> watched_;
  const VlmRequest request_;
};

// Status 200, "text/event-stream; charset=utf-8", the abort callback of
// `runner`, and a stream writer that runs `runner` with `format` (both owned
// by the response from here on).
HttpResponse StreamedAnswer(std::unique_ptr<InferenceRunner> runner,
                            std::unique_ptr<StreamFormat> format);

}  // namespace tarn

#endif  // VLM_SRC_API_INFERENCE_RUNNER_H_
