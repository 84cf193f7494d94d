// The answer of a chat completion that holds the inference lease: a stream
// of "chat.completion.chunk" events ending in "data: [DONE]", or, without
// "stream", one "chat.completion" object sent once the inference has ended.
// Both are InferenceRunner answers (inference_runner.h) in this protocol's
// form.
#ifndef VLM_SRC_API_CHAT_COMPLETION_H_
#define VLM_SRC_API_CHAT_COMPLETION_H_

#include <memory>

#include "src/api/openai_format.h"
#include "src/http/http_response.h"
#include "src/request/chat_request.h"
#include "src/service/inference_lease.h"
#include "src/service/vlm_service.h"

namespace tarn {

// Streamed: status 200, "text/event-stream; charset=utf-8"; the writer runs
// the inference and sends each piece as it comes (a piece's incomplete last
// UTF-8 character waits for the next piece). Not streamed: a deferred answer
// that runs the inference before its status is decided: 200 with the object,
// or 500 "server_error" when the inference failed. Either way the answer
// owns `lease` and `request`, runs the inference through `service` (which
// must outlive it), releases the lease as soon as the inference has ended,
// and a response that never runs releases it when destroyed. The abort
// callback holds only a weak reference and sets the lease's cancelled flag,
// so a client that goes away stops its generation at once; it may be called
// from any thread, also after the inference has ended.
HttpResponse ChatCompletionResponse(VlmService& service, std::shared_ptr<InferenceLease> lease,
                                    ChatRequest request, ChatAnswerIdentity identity);

}  // namespace tarn

#endif  // VLM_SRC_API_CHAT_COMPLETION_H_
