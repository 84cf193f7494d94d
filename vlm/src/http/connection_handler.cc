#include "src/http/connection_handler.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "src/http/http_writer.h"

namespace tarn {
namespace {

void LogRequestError(const char* message) { std::fprintf(stderr, "Request error: %s\n", message); }

// Sends an error answer; a failure here only ends the connection.
void SendErrorQuietly(int fd, int32_t status, const std::string& code, const std::string& message,
                      int timeout_ms) {
  try {
    SendHttpResponse(fd, ErrorResponse(status, code, message), timeout_ms);
  } catch (...) {
  }
}

}  // namespace

void HandleClient(int fd, const RequestHandler& handler, const ConnectionLimits& limits) {
  // Reading and routing: nothing has been sent yet, so a failure can still be
  // answered with an error response.
  std::optional<HttpResponse> response;
  try {
    const HttpRequest request = ReadHttpRequest(fd, limits.max_body_bytes, limits.read_timeout_ms);
    response.emplace(handler(request));
  } catch (const HttpError& error) {
    SendErrorQuietly(fd, error.status, "invalid_http_request", error.what(),
                     limits.send_timeout_ms);
    return;
  } catch (const std::exception& error) {
    LogRequestError(error.what());
  } catch (...) {
    LogRequestError("unknown exception");
  }
  if (!response) {
    SendErrorQuietly(fd, 500, "internal_error", "internal server error", limits.send_timeout_ms);
    return;
  }

  // Writing: once the status line may be out, a second answer on the same
  // connection would corrupt the first, so a failure is only logged and the
  // connection ends.
  try {
    SendHttpResponse(fd, *response, limits.send_timeout_ms);
  } catch (const std::exception& error) {
    LogRequestError(error.what());
  } catch (...) {
    LogRequestError("unknown exception");
  }
}

}  // namespace tarn
