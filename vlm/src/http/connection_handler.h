// Serving one accepted connection: read one request, route it, write one
// response. Thread-safe as long as the handler is.
#ifndef VLM_SRC_HTTP_CONNECTION_HANDLER_H_
#define VLM_SRC_HTTP_CONNECTION_HANDLER_H_

#include <cstdint>
#include <functional>

#include "src/http/http_reader.h"
#include "src/http/http_response.h"

namespace tarn {

// Maps a request to its answer. May throw: an HttpError is answered with its
// status, anything else with 500. Called concurrently from every accept
// worker.
using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

// Limits of one connection; the defaults are the server's.
struct ConnectionLimits {
  uint64_t max_body_bytes = 12582912;  // 12 MiB
  int read_timeout_ms = 15000;         // whole request
  int send_timeout_ms = 90000;         // whole response, streams included
};

// Reads one request from `fd`, answers it with `handler` and writes the
// answer. Failures become JSON error answers ("invalid_http_request" with
// the HttpError's status and message, or 500 "internal_error"); unexpected
// ones are logged as "Request error: " lines on standard error. Never throws
// and never closes `fd`: the caller does.
void HandleClient(int fd, const RequestHandler& handler, const ConnectionLimits& limits = {});

}  // namespace tarn

#endif  // VLM_SRC_HTTP_CONNECTION_HANDLER_H_
