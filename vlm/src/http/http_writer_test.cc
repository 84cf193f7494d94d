#include "src/http/http_writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <string>
#include <thread>

#include "src/base/mutex.h"
#include "src/base/thread_annotations.h"
#include "src/http/testing/socket_test_util.h"

namespace tarn {
namespace {

using testing::ConnectedPair;
using testing::ReadExactly;
using testing::ReadUntilClosed;
using testing::UnixPair;

constexpr int kLongTimeoutMs = 60000;
constexpr char kCors[] =
    "Connection: close\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Access-Control-Allow-Methods: GET, POST\r\n"
    "\r\n";

// Sends `response` on the server end, closes it, returns all the client got.
std::string Transmit(const HttpResponse& response, bool* result = nullptr) {
  ConnectedPair pair = UnixPair();
  const bool ok = SendHttpResponse(pair.server.get(), response, kLongTimeoutMs);
  if (result != nullptr) *result = ok;
  pair.server.Reset();
  return ReadUntilClosed(pair.client.get());
}

// Counts on_abort calls and lets a test wait for the first one.
class AbortProbe {
 public:
  std::function<void()> Callback() {
    return [this] {
      MutexLock lock(mutex_);
      ++calls_;
      cv_.notify_all();
    };
  }
  // True once on_abort has run, false if it did not within `limit`.
  bool WaitForCall(std::chrono::milliseconds limit) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (calls_ == 0) {
      if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return calls_ > 0;
    }
    return true;
  }
  int calls() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return calls_;
  }

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  int calls_ GUARDED_BY(mutex_) = 0;
};

TEST(SendHttpResponseTest, JsonErrorAnswerExactBytes) {
  bool ok = false;
  const std::string wire = Transmit(ErrorResponse(404, "not_found", "endpoint not found"), &ok);
  const std::string body = R"({"error":{"code":"not_found","message":"endpoint not found"}})";
  EXPECT_TRUE(ok);
  EXPECT_EQ(wire,
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n" + kCors + body);
}

TEST(SendHttpResponseTest, UnknownStatusEmptyBodyAndHeaderOrder) {
  HttpResponse response;
  response.status = 418;
  response.content_type = "text/plain";
  response.headers = {{"X-Turn-Id", "t"},
                      {"X-Generation", "7"},
                      {"X-Session-Id", "s"},
                      {"X-Service-Instance", "i"}};
  EXPECT_EQ(Transmit(response), std::string("HTTP/1.1 418 Error\r\n"
                                            "Content-Type: text/plain\r\n"
                                            "X-Generation: 7\r\n"
                                            "X-Service-Instance: i\r\n"
                                            "X-Session-Id: s\r\n"
                                            "X-Turn-Id: t\r\n"
                                            "Content-Length: 0\r\n") +
                                    kCors);
}

TEST(SendHttpResponseTest, AcceptedHasItsPhrase) {
  EXPECT_EQ(Transmit(JsonResponse(202, {{"a", 1}})).substr(0, 26), "HTTP/1.1 202 Accepted\r\nCon");
}

TEST(SendHttpResponseTest, StreamedResponseHasNoContentLength) {
  HttpResponse response;
  response.content_type = "text/event-stream; charset=utf-8";
  response.body = "not sent";
  response.stream_writer = [](const BodySink& sink) { return sink("data: 1\n\n") && sink("end"); };
  bool ok = false;
  EXPECT_EQ(Transmit(response, &ok),
            std::string("HTTP/1.1 200 OK\r\n"
                        "Content-Type: text/event-stream; charset=utf-8\r\n"
                        "Cache-Control: no-cache\r\n"
                        "X-Accel-Buffering: no\r\n") +
                kCors + "data: 1\n\nend");
  EXPECT_TRUE(ok);
}

TEST(SendHttpResponseTest, ResultIsTheWritersResult) {
  HttpResponse response;
  response.stream_writer = [](const BodySink& sink) { return !sink("partial"); };
  bool ok = true;
  Transmit(response, &ok);
  EXPECT_FALSE(ok);
}

TEST(SendHttpResponseTest, LargeFixedBodyArrivesWhole) {
  HttpResponse response;
  response.body.assign(3 << 20, 'z');  // well beyond the socket buffer
  ConnectedPair pair = UnixPair();
  std::string received;
  std::thread reader([&] { received = ReadUntilClosed(pair.client.get()); });
  EXPECT_TRUE(SendHttpResponse(pair.server.get(), response, kLongTimeoutMs));
  pair.server.Reset();
  reader.join();
  ASSERT_GT(received.size(), response.body.size());
  EXPECT_EQ(received.substr(received.size() - response.body.size()), response.body);
}

TEST(SendHttpResponseTest, FailedHeaderCallsAbortOnceAndNeverTheWriter) {
  ConnectedPair pair = UnixPair();
  pair.client.Reset();
  AbortProbe probe;
  bool writer_called = false;
  HttpResponse response;
  response.stream_writer = [&](const BodySink&) { return writer_called = true; };
  response.on_abort = probe.Callback();
  EXPECT_FALSE(SendHttpResponse(pair.server.get(), response, kLongTimeoutMs));
  EXPECT_FALSE(writer_called);
  EXPECT_EQ(probe.calls(), 1);
}

TEST(SendHttpResponseTest, FailedHeaderWithoutAbortCallback) {
  ConnectedPair pair = UnixPair();
  pair.client.Reset();
  EXPECT_FALSE(SendHttpResponse(pair.server.get(), ErrorResponse(500, "a", "b"), kLongTimeoutMs));
}

TEST(DisconnectWatcherTest, ClientClosingMidStreamAbortsOnce) {
  ConnectedPair pair = UnixPair();
  AbortProbe probe;
  bool aborted_in_time = false;
  bool sink_after_abort = true;
  HttpResponse response;
  response.on_abort = probe.Callback();
  response.stream_writer = [&](const BodySink& sink) {
    if (!sink("first piece")) return false;
    pair.client.Reset();  // the client goes away mid-stream
    // The watcher polls every 25 ms; the 60 s deadline is far away, so a
    // call here can only come from noticing the closed connection.
    aborted_in_time = probe.WaitForCall(std::chrono::seconds(10));
    sink_after_abort = sink("next piece");
    // Give a second, wrong call the chance to happen before the stop flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return sink_after_abort;
  };
  EXPECT_FALSE(SendHttpResponse(pair.server.get(), response, kLongTimeoutMs));
  EXPECT_TRUE(aborted_in_time);
  EXPECT_FALSE(sink_after_abort);
  EXPECT_EQ(probe.calls(), 1);
}

TEST(DisconnectWatcherTest, CompletedStreamIsNotAborted) {
  ConnectedPair pair = UnixPair();
  AbortProbe probe;
  HttpResponse response;
  response.on_abort = probe.Callback();
  response.stream_writer = [](const BodySink& sink) {
    for (int i = 0; i < 5; ++i) {
      if (!sink("piece\n")) return false;
      // Spans several watcher polls while the client is connected.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  EXPECT_TRUE(SendHttpResponse(pair.server.get(), response, kLongTimeoutMs));
  // The watcher has been joined: closing now cannot reach on_abort.
  pair.client.Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(probe.calls(), 0);
}

// Bytes the client sends after its request (a stray CRLF after a POST body)
// are read and dropped while the answer streams, up to 64 KiB; the end of
// the client's side still counts as the client going away.
TEST(DisconnectWatcherTest, BytesFromTheClientAreIgnoredUpToTheBound) {
  const struct {
    const char* name;
    size_t bytes;     // sent by the client while the answer streams
    bool half_close;  // then the client ends its side
    bool aborted;
  } cases[] = {
      {"stray CRLF", 2, false, false},
      {"64 KiB", 64 * 1024, false, false},
      {"one byte more than 64 KiB", 64 * 1024 + 1, false, true},
      {"stray CRLF, then the end of the client's side", 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedPair pair = UnixPair();
    AbortProbe probe;
    bool noticed = false;
    HttpResponse response;
    response.on_abort = probe.Callback();
    response.stream_writer = [&](const BodySink& sink) {
      if (!sink("first\n")) return false;
      EXPECT_TRUE(testing::WriteAll(pair.client.get(), std::string(c.bytes, '\n')));
      if (c.half_close) ::shutdown(pair.client.get(), SHUT_WR);
      // Several watcher polls pass while the bytes arrive.
      noticed = probe.WaitForCall(std::chrono::milliseconds(c.aborted ? 10000 : 200));
      return sink("last\n");
    };
    // The abort callback is what stops the answer's producer; the sink
    // itself only fails once the connection does.
    const bool sent = SendHttpResponse(pair.server.get(), response, kLongTimeoutMs);
    EXPECT_EQ(noticed, c.aborted);
    EXPECT_EQ(probe.calls(), c.aborted ? 1 : 0);
    if (!c.aborted) {
      EXPECT_TRUE(sent);
      pair.server.Reset();
      const std::string wire = ReadUntilClosed(pair.client.get());
      EXPECT_TRUE(wire.ends_with("first\nlast\n")) << wire;
    }
  }
}

TEST(DisconnectWatcherTest, DeadlineAbortsAndLaterSendsFail) {
  ConnectedPair pair = UnixPair();
  AbortProbe probe;
  bool aborted = false;
  bool late_send = true;
  HttpResponse response;
  response.on_abort = probe.Callback();
  response.stream_writer = [&](const BodySink& sink) {
    if (!sink("early")) return false;
    aborted = probe.WaitForCall(std::chrono::seconds(10));
    late_send = sink("late");
    return late_send;
  };
  EXPECT_FALSE(SendHttpResponse(pair.server.get(), response, 200));
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(late_send);
  EXPECT_EQ(probe.calls(), 1);
  // The client is still connected and got the early piece.
  pair.server.Reset();
  const std::string wire = ReadUntilClosed(pair.client.get());
  EXPECT_EQ(wire.substr(wire.size() - 5), "early");
}

TEST(DisconnectWatcherTest, WatcherJoinedWhenWriterThrows) {
  ConnectedPair pair = UnixPair();
  AbortProbe probe;
  HttpResponse response;
  response.on_abort = probe.Callback();
  response.stream_writer = [](const BodySink&) -> bool { throw std::runtime_error("boom"); };
  EXPECT_THROW(SendHttpResponse(pair.server.get(), response, kLongTimeoutMs), std::runtime_error);
  pair.client.Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(probe.calls(), 0);
}

TEST(DeferredResponseTest, ProducedAnswerIsSentAsAFixedOne) {
  AbortProbe probe;
  HttpResponse response;
  response.status = 200;
  response.body = "never sent";
  response.on_abort = probe.Callback();
  response.deferred = [] {
    HttpResponse answer = ErrorResponse(429, "busy", "later");
    answer.headers["Retry-After"] = "1";
    return answer;
  };
  bool ok = false;
  const std::string text = Transmit(response, &ok);
  EXPECT_TRUE(ok);
  const std::string body = R"({"error":{"code":"busy","message":"later"}})";
  EXPECT_EQ(text,
            "HTTP/1.1 429 Too Many Requests\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Retry-After: 1\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n" + kCors + body);
  EXPECT_EQ(probe.calls(), 0);
}

TEST(DeferredResponseTest, ClientLeavingWhileTheAnswerIsProducedAborts) {
  ConnectedPair pair = UnixPair();
  AbortProbe probe;
  bool aborted_in_time = false;
  HttpResponse response;
  response.on_abort = probe.Callback();
  response.deferred = [&] {
    pair.client.Reset();  // gone before a single byte of the answer
    aborted_in_time = probe.WaitForCall(std::chrono::seconds(10));
    return JsonResponse(200, {{"late", true}});
  };
  EXPECT_FALSE(SendHttpResponse(pair.server.get(), response, kLongTimeoutMs));
  EXPECT_TRUE(aborted_in_time);
  EXPECT_EQ(probe.calls(), 1);
}

TEST(SendAllTest, EmptyInputAndPassedDeadline) {
  ConnectedPair pair = UnixPair();
  EXPECT_TRUE(SendAll(pair.server.get(), "", Clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(SendAll(pair.server.get(), "x", Clock::now() - std::chrono::seconds(1)));
  EXPECT_TRUE(SendAll(pair.server.get(), "abc", DeadlineAfterMs(1000)));
  EXPECT_EQ(ReadExactly(pair.client.get(), 3), "abc");
}

// A reader that never drains: the send stalls on a full buffer until the
// deadline.
TEST(SendAllTest, FullBufferTimesOut) {
  ConnectedPair pair = UnixPair();
  const std::string big(8 << 20, 'q');
  EXPECT_FALSE(SendAll(pair.server.get(), big, DeadlineAfterMs(100)));
}

TEST(SendAllTest, ClosedPeerFailsWithoutSignal) {
  ConnectedPair pair = testing::LoopbackPair();
  pair.client.Reset();
  const std::string chunk(1 << 16, 'r');
  bool ok = true;
  // TCP may take the first write after the peer's FIN; the reset follows.
  for (int i = 0; i < 100 && ok; ++i) ok = SendAll(pair.server.get(), chunk, DeadlineAfterMs(1000));
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace tarn
