// The OpenAI-compatible routes beside the native ones: chat completions and
// the model list, answering in that protocol's forms (errors included) so
// that its official clients and the tools built on them work unchanged.
// Hold no state; safe to call from every accept worker at once.
#ifndef VLM_SRC_API_OPENAI_ROUTES_H_
#define VLM_SRC_API_OPENAI_ROUTES_H_

#include <string_view>

#include "src/http/http_reader.h"
#include "src/http/http_response.h"
#include "src/service/vlm_service.h"

namespace tarn {

inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
inline constexpr std::string_view kModelsPath = "/v1/models";

// POST /v1/chat/completions: a refused body is 400, a body past 12 MiB 413,
// a busy service 429 with Retry-After (the status the protocol's clients
// retry by themselves after waiting that long); otherwise the answer holding
// the inference lease. `service` must outlive a returned answer. Other
// methods: 405.
HttpResponse HandleChatCompletions(const HttpRequest& request, VlmService& service);

// GET /v1/models (the list of the one model) and GET /v1/models/<id> (that
// model, or 404 for another id). Other methods: 405.
HttpResponse HandleModels(const HttpRequest& request, const VlmService& service);

}  // namespace tarn

#endif  // VLM_SRC_API_OPENAI_ROUTES_H_
