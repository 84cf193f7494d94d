// A plain HTTP/1.1 client for end-to-end tests: one request per connection,
// the answer read until the server closes, split into status, headers and
// body, and an event-stream body split into its events. Test-only.
#ifndef VLM_TESTS_HTTP_CLIENT_H_
#define VLM_TESTS_HTTP_CLIENT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::testing {

// One answer as it came over the wire.
struct HttpReply {
  int status = 0;  // 0 if no status line arrived
  std::vector<std::pair<std::string, std::string>> headers;  // in order sent
  std::string body;
  std::string raw;  // every byte received

  // The first header named `name` (compared case-insensitively), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Splits a raw answer; a body without Content-Length runs to the end.
HttpReply ParseHttpReply(std::string raw);

// The bytes of a request with Host, Content-Length (when `body` is not
// empty or the method is POST) and `extra_headers` ("Name: value" each).
std::string BuildRequest(std::string_view method, std::string_view target,
                         std::string_view body = "",
                         const std::vector<std::string>& extra_headers = {});

// Sends `request` to 127.0.0.1:`port` and reads until the server closes or
// `timeout_ms` passes without data.
HttpReply Exchange(int port, std::string_view request, int timeout_ms = 60000);

// The events of an event-stream body: each event's lines without the
// trailing blank line, e.g. "data: {...}" or "event: error\ndata: {...}".
std::vector<std::string> SplitEvents(std::string_view body);

// A small real image (a colour gradient) encoded by OpenCV as ".jpg" or
// ".png", and the same as a data URL.
std::string SampleImageBytes(const std::string& extension, int width = 64, int height = 48);
std::string SampleImageDataUrl(const std::string& extension, int width = 64, int height = 48);

}  // namespace tarn::testing

#endif  // VLM_TESTS_HTTP_CLIENT_H_
