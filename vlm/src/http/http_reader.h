// Reading exactly one HTTP/1.0 or HTTP/1.1 request from a connected socket
// under one deadline, a 64 KiB header limit and a caller-given body limit.
// Bodies are framed by Content-Length only. Stateless and thread-safe.
#ifndef VLM_SRC_HTTP_HTTP_READER_H_
#define VLM_SRC_HTTP_HTTP_READER_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tarn {

// One request. A plain value, moved to its consumer.
struct HttpRequest {
  std::string method;  // as sent: case unchanged, not validated
  std::string path;    // target up to the first "?", not decoded
  // Names trimmed and lower-cased, values trimmed; the last value of a
  // repeated name wins.
  std::map<std::string, std::string> headers;
  std::string body;  // exactly the declared number of bytes
};

// Largest accepted header block (request line and headers, without the
// terminating blank line), in bytes.
inline constexpr size_t kMaxHeaderBlockBytes = 65536;

// Reads one request from `fd` (a connected stream socket in blocking mode)
// within `timeout_ms` for the whole read. A declared body longer than
// `max_body_bytes` is refused before any of it is read. When the client
// expects "100-continue" and the body is still missing, sends the interim
// answer first. Bytes after the declared body are dropped.
// Throws HttpError with the status to answer on every failure.
HttpRequest ReadHttpRequest(int fd, uint64_t max_body_bytes, int timeout_ms);

// `text` without leading and trailing " \t\r\n".
std::string Trim(std::string_view text);

}  // namespace tarn

#endif  // VLM_SRC_HTTP_HTTP_READER_H_
