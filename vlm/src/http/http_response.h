// The value every request handler returns (HttpResponse), the byte sink a
// streamed body is pushed through (BodySink), the exception that carries an
// HTTP status (HttpError), and the builders of JSON answers. Writing a
// response to a socket is http_writer.h.
#ifndef VLM_SRC_HTTP_HTTP_RESPONSE_H_
#define VLM_SRC_HTTP_HTTP_RESPONSE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarn {

// Takes the next piece of a response body. Returns true when every byte was
// sent, false when the connection can take no more data (closed, failed or
// past its deadline); after a false result later calls fail as well.
using BodySink = std::function<bool(std::string_view)>;

// One HTTP answer: either a fixed `body` (sent with Content-Length) or, when
// `stream_writer` is set, a stream whose end is the closing of the
// connection. Built by a handler, moved to the connection handler, written
// once. Movable, not copyable; thread-compatible, except that `on_abort` may
// be called from the disconnect watcher while `stream_writer` runs.
struct HttpResponse {
  HttpResponse() = default;
  HttpResponse(HttpResponse&&) = default;
  HttpResponse& operator=(HttpResponse&&) = default;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  // Sends the body through `sink`: the stream writer's result when one is set;
  // true without calling `sink` for an empty fixed body; else the result of
  // sending the whole fixed body.
  bool WriteBody(const BodySink& sink) const;

  int32_t status = 200;
  std::string content_type;
  std::string body;  // ignored when stream_writer is set
  // Called once with the sink; returns true if the whole body was delivered.
  std::function<bool(const BodySink&)> stream_writer;
  std::map<std::string, std::string> headers;  // extra headers, in key order
  // Called at most once when the response is given up (header not sent, client
  // gone, or deadline passed while streaming or while `deferred` runs). Must
  // be safe to call from another thread while stream_writer or deferred runs.
  std::function<void()> on_abort;
  // When set, nothing of this response but on_abort is used: the answer
  // actually sent (a fixed one) is what this returns, called once before any
  // byte is written, with the disconnect watcher already running. For an
  // answer whose status depends on work that a vanished client should stop.
  std::function<HttpResponse()> deferred;
};

// A failure answered with `status` and the exception's message.
class HttpError : public std::runtime_error {
 public:
  HttpError(int32_t status_code, const std::string& message)
      : std::runtime_error(message), status(status_code) {}

  int32_t status;
};

// The reason phrase of the status line; "Error" for a status without one.
std::string_view ReasonPhrase(int32_t status);

// A fixed response with `value` serialised compactly (members in ascending
// key order, UTF-8 unescaped) as "application/json; charset=utf-8".
// Throws nlohmann::json::type_error if a string is not valid UTF-8.
HttpResponse JsonResponse(int32_t status, const nlohmann::json& value);

// JsonResponse(status, {"error": {"code": code, "message": message}}).
HttpResponse ErrorResponse(int32_t status, const std::string& code, const std::string& message);

}  // namespace tarn

#endif  // VLM_SRC_HTTP_HTTP_RESPONSE_H_
