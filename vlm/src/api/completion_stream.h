// The streamed answer of a completion that holds the inference lease: a
// Server-Sent Events stream of token events, then a done event and the end
// marker, or an error event, or nothing more when the inference was stopped.
// An InferenceRunner answer (inference_runner.h) in the native event form.
#ifndef VLM_SRC_API_COMPLETION_STREAM_H_
#define VLM_SRC_API_COMPLETION_STREAM_H_

#include <memory>
#include <string>

#include "src/http/http_response.h"
#include "src/request/vlm_request.h"
#include "src/service/inference_lease.h"
#include "src/service/vlm_service.h"

namespace tarn {

// Status 200, "text/event-stream; charset=utf-8", the identity headers of
// the request's key. The stream writer owns `lease` and `request` and runs
// the inference through `service` (which must outlive the response); it
// releases the lease before it returns, and a response whose writer never
// runs releases it when destroyed. The abort callback holds only a weak
// reference and sets the lease's cancelled flag; it may be called from any
// thread, also after the writer has finished.
HttpResponse CompletionStreamResponse(VlmService& service, std::shared_ptr<InferenceLease> lease,
                                      VlmRequest request, const std::string& instance_id);

}  // namespace tarn

#endif  // VLM_SRC_API_COMPLETION_STREAM_H_
