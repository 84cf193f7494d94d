// Writing an HttpResponse to a connected socket under one deadline, with a
// disconnect watcher for responses that carry an abort callback.
#ifndef VLM_SRC_HTTP_HTTP_WRITER_H_
#define VLM_SRC_HTTP_HTTP_WRITER_H_

#include <string>
#include <string_view>

#include "src/http/http_response.h"
#include "src/http/socket_wait.h"

namespace tarn {

// Sends all of `bytes` on `fd` before `deadline`. Returns false when the
// deadline passes or the connection fails; how much was sent is then unknown.
// Never raises SIGPIPE. Thread-compatible per descriptor.
bool SendAll(int fd, std::string_view bytes, Deadline deadline);

// The status line and headers of `response`, ending in the blank line.
std::string ComposeResponseHead(const HttpResponse& response);

// Writes `response` to `fd`: header block, then body, all within
// `timeout_ms`. Returns true if the header and the whole body were delivered.
// If the header cannot be sent, calls on_abort (when set) and never runs the
// stream writer. While the body is written, a response with on_abort gets a
// watcher thread that calls it once when the client goes away or the deadline
// passes; the watcher is always joined before this returns, also when the
// stream writer throws (the exception then propagates). A deferred response
// is watched the same way while it is produced; what it produces is then
// written like any fixed response.
bool SendHttpResponse(int fd, const HttpResponse& response, int timeout_ms);

}  // namespace tarn

#endif  // VLM_SRC_HTTP_HTTP_WRITER_H_
