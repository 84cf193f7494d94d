// A plain HTTP/1.1 client for end-to-end tests: one request per connection,
// the answer read until the server closes, split into status, headers and
// body, and an event-stream body split into its events. Test-only.
#ifndef VLM_TESTS_HTTP_CLIENT_H_
#define VLM_TESTS_HTTP_CLIENT_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/unique_fd.h"

namespace tarn::testing {

// How long a reply may go without data before a test gives up. Under
// user-mode emulation (the board's build run by qemu) a completion on the
// tiny model spends minutes before its first event rather than a second.
#ifdef TARN_EMULATED_TARGET
inline constexpr int kReplyIdleMs = 600000;
#else
inline constexpr int kReplyIdleMs = 60000;
#endif

// One answer as it came over the wire.
struct HttpReply {
  int status = 0;                                            // 0 if no status line arrived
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
HttpReply Exchange(int port, std::string_view request, int timeout_ms = kReplyIdleMs);

// One request whose answer is read as it arrives: the head first, then one
// event at a time, so that a test can act in the middle of a stream
// (cancel it, ask for health, or go away). Test-only; thread-compatible.
class StreamingExchange {
 public:
  // Connects to 127.0.0.1:`port` and sends `request`; reads nothing yet.
  StreamingExchange(int port, std::string_view request);

  // Reads up to the end of the header block (or until the server closes or
  // `timeout_ms` passes without data) and returns the parsed head, its body
  // holding whatever followed the head so far.
  const HttpReply& ReadHead(int timeout_ms = kReplyIdleMs);

  // The next event without its terminating blank line, once it has arrived
  // completely; nullopt when the server closed first or `timeout_ms` passed
  // without data. REQUIRES: ReadHead succeeded.
  std::optional<std::string> NextEvent(int timeout_ms = kReplyIdleMs);

  // Reads until the server closes (or `timeout_ms` without data) and
  // returns the bytes that no NextEvent call has returned yet.
  std::string ReadRest(int timeout_ms = kReplyIdleMs);

  // True once the server has closed its side.
  bool closed() const { return closed_; }

  // Every byte received so far, head included.
  const std::string& raw() const { return raw_; }

  // Sends more bytes after the request, as careless clients do; whether all
  // of them went out.
  bool Send(std::string_view bytes);

  // Goes away in the middle of the answer: closes the connection.
  void Disconnect() { fd_.Reset(); }

 private:
  // Reads once; false when the server closed or nothing came in time.
  bool ReadMore(int timeout_ms);

  UniqueFd fd_;
  std::string raw_;
  size_t consumed_ = 0;  // bytes of raw_ handed out (head and events)
  HttpReply head_;
  bool closed_ = false;
};

// The events of an event-stream body: each event's lines without the
// trailing blank line, e.g. "data: {...}" or "event: error\ndata: {...}".
std::vector<std::string> SplitEvents(std::string_view body);

// The last event of an event-stream body, or "" when it has none: a stream
// cut short before its first event must fail the comparison, not crash the
// test.
std::string LastEvent(std::string_view body);

// A small real image (a colour gradient) encoded by OpenCV as ".jpg" or
// ".png", and the same as a data URL.
std::string SampleImageBytes(const std::string& extension, int width = 64, int height = 48);
std::string SampleImageDataUrl(const std::string& extension, int width = 64, int height = 48);

}  // namespace tarn::testing

#endif  // VLM_TESTS_HTTP_CLIENT_H_
