/*
 * Runs HandleClient over a connected socket pair and checks what the client gets back. Each test
 * hands a raw request and a handler to Serve, which plays the client on the test thread, runs the
 * server side on a second one and returns the whole answer. The cases follow the two phases of
 * HandleClient: a failure while reading or routing becomes one JSON error answer, a failure while
 * writing is logged and ends the connection.
 */
#include "src/http/connection_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "src/http/testing/socket_test_util.h"

namespace tarn {
namespace {

using testing::ConnectedPair;
using ::testing::HasSubstr;
using testing::ReadUntilClosed;
using ::testing::StartsWith;
using testing::UnixPair;
using testing::WriteAll;

// Runs HandleClient on one connection carrying `wire`; returns what the
// client received until the server side closed.
std::string Serve(const std::string& wire, const RequestHandler& handler,
                  const ConnectionLimits& limits = {}) {
  ConnectedPair pair = UnixPair();
  // Nobody reads yet, so the request has to fit in the socket's buffer.
  WriteAll(pair.client.get(), wire);
  std::thread server([&] {
    HandleClient(pair.server.get(), handler, limits);
    // HandleClient leaves the descriptor open; closing it here is what ends the client's read.
    pair.server.Reset();
  });
  // Read before joining: a server blocked on a full socket buffer could not finish otherwise. The
  // join then ends the thread before the locals it captured by reference go away.
  std::string received = ReadUntilClosed(pair.client.get());
  server.join();
  return received;
}

// The first blank line ends the header and must be present; the 4 skips its "\r\n\r\n".
std::string BodyOf(const std::string& wire) { return wire.substr(wire.find("\r\n\r\n") + 4); }

HttpResponse Echo(const HttpRequest& request) {
  HttpResponse response;
  response.content_type = "text/plain";
  response.body = request.method + " " + request.path + " " + request.body;
  return response;
}

TEST(HandleClientTest, RoutesTheRequestAndWritesTheAnswer) {
  // The handler sees the path without its query: "/echo?q" arrives as "/echo".
  const std::string wire =
      Serve("POST /echo?q HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", RequestHandler(Echo));
  EXPECT_THAT(wire, StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"));
  EXPECT_EQ(BodyOf(wire), "POST /echo body");
}

TEST(HandleClientTest, ReadFailureBecomesInvalidHttpRequest) {
  bool routed = false;
  // The flag is set on the server thread and read after Serve has joined it, so it needs no lock.
  const RequestHandler handler = [&routed](const HttpRequest& r) {
    routed = true;
    return Echo(r);
  };
  const std::string wire = Serve("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", handler);
  EXPECT_FALSE(routed);
  EXPECT_THAT(wire, StartsWith("HTTP/1.1 501 Not Implemented\r\n"));
  EXPECT_EQ(
      BodyOf(wire),
      R"({"error":{"code":"invalid_http_request","message":"chunked request bodies are not supported"}})");
}

TEST(HandleClientTest, SilentClientGets408AtTheReadLimit) {
  ConnectionLimits limits;
  limits.read_timeout_ms = 200;
  // Nothing is sent but the client end stays open, so the server sees neither data nor an end of
  // input and has to run into the limit, here 200 ms instead of the default 15 seconds.
  const std::string wire = Serve("", RequestHandler(Echo), limits);
  EXPECT_THAT(wire, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_EQ(
      BodyOf(wire),
      R"({"error":{"code":"invalid_http_request","message":"HTTP request read deadline exceeded"}})");
}

TEST(HandleClientTest, BodyLimitComesFromTheLimits) {
  ConnectionLimits limits;
  // One byte less than the Content-Length of 4 announced below.
  limits.max_body_bytes = 3;
  const std::string wire =
      Serve("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", RequestHandler(Echo), limits);
  EXPECT_THAT(wire, StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
}

TEST(HandleClientTest, HandlerHttpErrorKeepsItsStatus) {
  const RequestHandler handler = [](const HttpRequest&) -> HttpResponse {
    // Caught by the same clause as the reader's own errors, so the code is "invalid_http_request"
    // even though the request was well formed.
    throw HttpError(409, "teapot busy");
  };
  const std::string wire = Serve("GET / HTTP/1.1\r\n\r\n", handler);
  EXPECT_THAT(wire, StartsWith("HTTP/1.1 409 Conflict\r\n"));
  EXPECT_EQ(BodyOf(wire), R"({"error":{"code":"invalid_http_request","message":"teapot busy"}})");
}

TEST(HandleClientTest, UnexpectedFailureIs500AndLogged) {
  const RequestHandler handler = [](const HttpRequest&) -> HttpResponse {
    throw std::logic_error("secret detail");
  };
  ::testing::internal::CaptureStderr();
  // Serve joins the server thread, so the log line is written before the capture ends.
  const std::string wire = Serve("GET / HTTP/1.1\r\n\r\n", handler);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(wire, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_EQ(BodyOf(wire),
            R"({"error":{"code":"internal_error","message":"internal server error"}})");
  // The exception's text goes to the log, while the client gets the fixed message.
  EXPECT_THAT(wire, ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(log, "Request error: secret detail\n");
}

TEST(HandleClientTest, NonStandardExceptionIs500Too) {
  // An int is not a std::exception, so this one reaches the catch-all clause.
  const RequestHandler handler = [](const HttpRequest&) -> HttpResponse { throw 42; };
  ::testing::internal::CaptureStderr();
  const std::string wire = Serve("GET / HTTP/1.1\r\n\r\n", handler);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("Request error: "));
  EXPECT_THAT(wire, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
}

// Once the status line is out, a failing stream writer must not be followed
// by a second answer on the same connection.
TEST(HandleClientTest, WriterFailureAfterHeaderSendsNoSecondAnswer) {
  const RequestHandler handler = [](const HttpRequest&) {
    HttpResponse response;
    response.content_type = "text/event-stream";
    response.stream_writer = [](const BodySink& sink) -> bool {
      sink("data: x\n\n");
      throw std::runtime_error("writer broke");
    };
    return response;
  };
  ::testing::internal::CaptureStderr();
  const std::string wire = Serve("GET / HTTP/1.1\r\n\r\n", handler);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Request error: writer broke\n");
  EXPECT_THAT(wire, StartsWith("HTTP/1.1 200 OK\r\n"));
  // An exact match, so an error answer appended after the event would fail here.
  EXPECT_EQ(BodyOf(wire), "data: x\n\n");
}

TEST(HandleClientTest, ResponseIsReleasedBeforeReturning) {
  auto token = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = token;
  const RequestHandler handler = [&token](const HttpRequest&) {
    HttpResponse response;
    // The move leaves the response's writer as the sole owner, so the handler, which outlives the
    // call, does not keep the token alive. It also means that this handler can hand out the token
    // just once.
    response.stream_writer = [held = std::move(token)](const BodySink& sink) { return sink("x"); };
    return response;
  };
  Serve("GET / HTTP/1.1\r\n\r\n", handler);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tarn
