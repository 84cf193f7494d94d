// The route table of the HTTP API: maps one request to one answer, deciding
// the status and error code of every refusal. Holds no state; safe to call
// from every accept worker at once.
#ifndef VLM_SRC_API_REQUEST_ROUTER_H_
#define VLM_SRC_API_REQUEST_ROUTER_H_

#include <string>

#include "src/http/http_reader.h"
#include "src/http/http_response.h"
#include "src/request/vlm_request.h"
#include "src/service/vlm_service.h"

namespace tarn {

// Routes `request`: health, latest metrics, the three web assets read from
// `web_root` on every request, completions (a streamed answer holding the
// inference lease), cancellation and the visual preparation routes. Client
// errors and service refusals become JSON error answers; anything else
// (a failing service call, a JSON serialisation error) propagates for the
// connection handler to answer with 500. `service` must outlive a returned
// streamed answer.
HttpResponse HandleRequest(const HttpRequest& request, VlmService& service,
                           const std::string& web_root);

}  // namespace tarn

#endif  // VLM_SRC_API_REQUEST_ROUTER_H_
