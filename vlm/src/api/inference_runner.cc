/*
 * Runs one reserved inference and turns its outcome into a streamed HTTP answer. StreamedAnswer
 * places the runner and its format in the response's stream writer; when that writer is called,
 * Run takes the lease, sends the opening event, lets the service push text pieces through the
 * format, and closes with Done or Failed. The abort callback works beside this and touches only
 * the lease's cancelled flag.
 */
#include "src/api/inference_runner.h"

#include <exception>
#include <utility>

#include "backend/vlm_backend.h"

namespace tarn {

// watched_ is built from the member lease_, since the parameter has already been moved from; this
// relies on lease_ being declared before watched_.
InferenceRunner::InferenceRunner(VlmService& service, std::shared_ptr<InferenceLease> lease,
                                 VlmRequest request)
    : service_(service), lease_(std::move(lease)), watched_(lease_), request_(std::move(request)) {}

std::function<void()> InferenceRunner::AbortCallback() const {
  return [watched = watched_] {
    if (const std::shared_ptr<InferenceLease> held = watched.lock()) {
      held->cancelled.store(true, std::memory_order_release);
    }
  };
}

bool InferenceRunner::Run(StreamFormat& format, const BodySink& body) {
  // The lease leaves the runner, so it is released when this returns.
  std::shared_ptr<InferenceLease> lease = std::move(lease_);
  if (!lease) return false;
  EventWriter out(body);
  if (!format.Start(out)) {
    // Nobody is left to answer: the lease goes without any model work.
    lease->cancelled.store(true, std::memory_order_release);
    return false;
  }
  const TextSink sink = [&format, &out](std::string_view piece) {
    return format.Piece(out, piece);
  };
  try {
    const VlmMetrics metrics = service_.GenerateReserved(request_, sink, lease);
    // Dropped before the last event, so a slow client does not keep this reference alive while
    // Done writes.
    lease.reset();
    return format.Done(out, metrics);
  } catch (const GenerationCancelled&) {
    return false;
  } catch (const std::exception& error) {
    // Also reached when Done throws; the lease is then already null and a second reset does
    // nothing.
    lease.reset();
    return format.Failed(out, error.what());
  }
}

HttpResponse StreamedAnswer(std::unique_ptr<InferenceRunner> runner,
                            std::unique_ptr<StreamFormat> format) {
  HttpResponse response;
  response.status = 200;
  response.content_type = "text/event-stream; charset=utf-8";
  response.on_abort = runner->AbortCallback();
  // std::function needs a copyable callable: the response shares them.
  std::shared_ptr<InferenceRunner> shared_runner = std::move(runner);
  std::shared_ptr<StreamFormat> shared_format = std::move(format);
  response.stream_writer = [shared_runner, shared_format](const BodySink& body) {
    return shared_runner->Run(*shared_format, body);
  };
  return response;
}

}  // namespace tarn
