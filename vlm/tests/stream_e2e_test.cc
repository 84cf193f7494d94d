// Completion streams of the real server on the tiny synthetic model while
// other clients act: the busy refusal, health during a stream, cancellation
// by key, a client that goes away, a failing inference, and the three accept
// workers with their backlog. Cancelled and failed completions leave the
// latest metrics as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "src/http/testing/socket_test_util.h"
#include "src/image/testing/base64_encode.h"
#include "tests/api_client.h"
#include "tests/http_client.h"
#include "tests/shared_tiny_server.h"

namespace tarn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// Long enough that a stream is still running while a test acts on it: 256
// tokens of the tiny model take over a second, the test's own exchanges a few
// milliseconds.
constexpr int kLongBudget = 256;

std::string ErrorBody(const std::string& code, const std::string& message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

class StreamEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = &SharedTinyServer();
    instance_ = new std::string(InstanceId(server_->port()));
    // A first completion, so that the latest metrics have a value that
    // cancelled and failed completions must leave alone.
    const HttpReply reply =
        Exchange(server_->port(), CompletionRequest(CompletionBody(SampleImageDataUrl(".png"), 2)));
    ASSERT_EQ(reply.status, 200) << reply.raw;
    baseline_ = new nlohmann::json(GetJson(server_->port(), "/metrics/latest"));
    ASSERT_TRUE(baseline_->contains("total_ms")) << baseline_->dump();
  }
  static void TearDownTestSuite() {
    delete instance_;
    delete baseline_;
  }
  void TearDown() override {
    EXPECT_THAT(server_->ImageDirectoryEntries(), ElementsAre(".tarn-vlm.lock"));
  }

  static int port() { return server_->port(); }

  static TinyServer* server_;
  static std::string* instance_;
  static nlohmann::json* baseline_;
};

TinyServer* StreamEndToEndTest::server_ = nullptr;
std::string* StreamEndToEndTest::instance_ = nullptr;
nlohmann::json* StreamEndToEndTest::baseline_ = nullptr;

// Every piece of `rest` is a complete token event of `key`, numbered on from
// `next_seq`; returns how many there were.
int ExpectOnlyTokenEvents(const std::string& rest, const RequestKey& key, int next_seq) {
  if (!rest.empty()) {
    EXPECT_TRUE(rest.ends_with("\n\n")) << "a cut event: " << rest;
  }
  int count = 0;
  for (const std::string& text : SplitEvents(rest)) {
    const StreamEvent event = ParseStreamEvent(text);
    EXPECT_EQ(event.name, "token") << text;
    EXPECT_EQ(event.data["key"], key.Json()) << text;
    EXPECT_EQ(event.data["seq"], next_seq + count) << text;
    ++count;
  }
  return count;
}

// Some clients end a POST body with a stray CRLF, or pipeline more bytes
// behind it, and those bytes may arrive after the answer has begun: the
// answer still streams to its end, the only answer on the connection.
TEST_F(StreamEndToEndTest, BytesAfterTheBodyDoNotCancelTheStream) {
  for (const std::string& extra :
       {std::string("\r\n"), std::string("GET /health HTTP/1.1\r\n\r\n")}) {
    SCOPED_TRACE(extra);
    StreamingExchange stream(port(),
                             CompletionRequest(CompletionBody(SampleImageDataUrl(".png"), 24)));
    ASSERT_EQ(stream.ReadHead().status, 200) << stream.raw();
    ASSERT_TRUE(stream.NextEvent().has_value()) << stream.raw();
    ASSERT_TRUE(stream.Send(extra));
    const std::string rest = stream.ReadRest();
    EXPECT_TRUE(rest.ends_with("data: [DONE]\n\n")) << stream.raw();
    EXPECT_EQ(stream.raw().find("HTTP/1.", 1), std::string::npos) << stream.raw();
    EXPECT_TRUE(WaitUntilIdle(port()));
  }
  // These completions succeeded: they are the metrics later tests keep.
  *baseline_ = GetJson(port(), "/metrics/latest");
  EXPECT_EQ((*baseline_)["completion_tokens"], 24);
}

TEST_F(StreamEndToEndTest, BusyWhileStreamingThenCancelledByKey) {
  const RequestKey key{"stream-a", "turn-1", 3};
  StreamingExchange stream(
      port(), CompletionRequest(CompletionBody(SampleImageDataUrl(".jpg"), kLongBudget, key),
                                IdentityHeaders(key, *instance_)));
  ASSERT_EQ(stream.ReadHead().status, 200) << stream.raw();
  const std::optional<std::string> first = stream.NextEvent();
  ASSERT_TRUE(first.has_value()) << stream.raw();
  ASSERT_EQ(ParseStreamEvent(*first).data["seq"], 1) << *first;

  // The request's image is on disk, under a fresh name, while it is used.
  EXPECT_THAT(
      server_->ImageDirectoryEntries(),
      UnorderedElementsAre(".tarn-vlm.lock", MatchesRegex("tarn-vlm-[A-Za-z0-9]{6}\\.jpg")));

  // Health is answered while the completion streams, and says busy.
  const nlohmann::json health = GetJson(port(), "/health");
  EXPECT_EQ(health["busy"], true);

  // A second completion is refused at once; an anonymous one gets only the
  // instance header, an identified one its own identity.
  const std::string busy_body = ErrorBody("service_busy", "inference is still active");
  const HttpReply anonymous =
      Exchange(port(), CompletionRequest(CompletionBody(SampleImageDataUrl(".png"), 1)));
  EXPECT_EQ(anonymous.status, 409);
  EXPECT_EQ(anonymous.body, busy_body);
  EXPECT_EQ(anonymous.Header("X-Service-Instance"), *instance_);
  for (const char* header : {"X-Session-Id", "X-Turn-Id", "X-Generation"}) {
    EXPECT_FALSE(anonymous.HasHeader(header)) << header;
  }
  const RequestKey other{"stream-b", "turn-9", 12};
  const HttpReply identified =
      Exchange(port(), CompletionRequest(CompletionBody(SampleImageDataUrl(".png"), 1, other),
                                         IdentityHeaders(other, *instance_)));
  EXPECT_EQ(identified.status, 409);
  EXPECT_EQ(identified.body, busy_body);
  EXPECT_EQ(identified.Header("X-Session-Id"), "stream-b");
  EXPECT_EQ(identified.Header("X-Turn-Id"), "turn-9");
  EXPECT_EQ(identified.Header("X-Generation"), "12");
  EXPECT_EQ(identified.Header("X-Service-Instance"), *instance_);

  // Only the holder's key cancels.
  const HttpReply wrong_key = Exchange(
      port(), BuildRequest("POST", "/v1/cancel", nlohmann::json{{"key", other.Json()}}.dump(),
                           IdentityHeaders(other, *instance_)));
  EXPECT_EQ(wrong_key.status, 409);
  EXPECT_EQ(wrong_key.body, ErrorBody("not_active", "request is not active"));

  const HttpReply cancel = Exchange(
      port(), BuildRequest("POST", "/v1/cancel", nlohmann::json{{"key", key.Json()}}.dump(),
                           IdentityHeaders(key, *instance_)));
  EXPECT_EQ(cancel.status, 200) << cancel.raw;
  EXPECT_EQ(cancel.body, R"({"cancelling":true})");
  EXPECT_EQ(cancel.Header("X-Session-Id"), "stream-a");
  EXPECT_EQ(cancel.Header("X-Generation"), "3");

  // The stream ends after the tokens already sent: no done event, no end
  // marker, and the server closes the connection.
  const std::string rest = stream.ReadRest();
  EXPECT_TRUE(stream.closed());
  const int more = ExpectOnlyTokenEvents(rest, key, 2);
  EXPECT_LT(1 + more, kLongBudget);
  EXPECT_EQ(rest.find("[DONE]"), std::string::npos);

  // The connection closes only after the lease is released.
  EXPECT_EQ(GetJson(port(), "/health")["busy"], false);
  EXPECT_EQ(GetJson(port(), "/metrics/latest"), *baseline_);
}

TEST_F(StreamEndToEndTest, ClientThatGoesAwayFreesTheLease) {
  StreamingExchange stream(
      port(), CompletionRequest(CompletionBody(SampleImageDataUrl(".png"), kLongBudget)));
  ASSERT_EQ(stream.ReadHead().status, 200) << stream.raw();
  const std::optional<std::string> first = stream.NextEvent();
  ASSERT_TRUE(first.has_value()) << stream.raw();
  ASSERT_EQ(ParseStreamEvent(*first).name, "token") << *first;
  stream.Disconnect();

  ASSERT_TRUE(WaitUntilIdle(port()));
  // Stopped, not finished: nothing was recorded.
  EXPECT_EQ(GetJson(port(), "/metrics/latest"), *baseline_);
  EXPECT_THAT(server_->ImageDirectoryEntries(), ElementsAre(".tarn-vlm.lock"));

  const HttpReply next =
      Exchange(port(), CompletionRequest(CompletionBody(SampleImageDataUrl(".jpg"), 1)));
  ASSERT_EQ(next.status, 200) << next.raw;
  EXPECT_EQ(LastEvent(next.body), "data: [DONE]");
  // That one succeeded: the metrics are new (and stay the baseline for the
  // cases after this one).
  const nlohmann::json metrics = GetJson(port(), "/metrics/latest");
  EXPECT_NE(metrics, *baseline_);
  *baseline_ = metrics;
}

// Before the first token the inference is still in the vision encoder or
// the prompt: a cancel or a disconnect then ends it at its next check, with
// no event sent at all and nothing recorded.
TEST_F(StreamEndToEndTest, StoppedBeforeTheFirstToken) {
  const RequestKey key{"early", "t", 0};
  StreamingExchange cancelled(
      port(), CompletionRequest(CompletionBody(SampleImageDataUrl(".png"), kLongBudget, key),
                                IdentityHeaders(key, *instance_)));
  ASSERT_EQ(cancelled.ReadHead().status, 200) << cancelled.raw();
  const HttpReply cancel = Exchange(
      port(), BuildRequest("POST", "/v1/cancel", nlohmann::json{{"key", key.Json()}}.dump(),
                           IdentityHeaders(key, *instance_)));
  EXPECT_EQ(cancel.body, R"({"cancelling":true})");
  const std::string rest = cancelled.ReadRest();
  EXPECT_TRUE(cancelled.closed());
  ExpectOnlyTokenEvents(rest, key, 1);
  EXPECT_EQ(rest.find("[DONE]"), std::string::npos);
  EXPECT_EQ(GetJson(port(), "/health")["busy"], false);

  StreamingExchange abandoned(
      port(), CompletionRequest(CompletionBody(SampleImageDataUrl(".jpg"), kLongBudget)));
  ASSERT_EQ(abandoned.ReadHead().status, 200) << abandoned.raw();
  abandoned.Disconnect();
  ASSERT_TRUE(WaitUntilIdle(port()));
  EXPECT_EQ(GetJson(port(), "/metrics/latest"), *baseline_);
}

// Bytes that start like a JPEG but are none: the vision engine cannot read
// the file, so the inference fails after the lease was taken.
std::string BrokenJpegDataUrl() {
  const std::string bytes = "\xFF\xD8\xFF this is not really a JPEG";
  return "data:image/jpeg;base64," +
         Base64Encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

TEST_F(StreamEndToEndTest, FailedInferenceEndsTheStreamWithAnErrorEvent) {
  // Anonymous: the error event with the failure's message, then the end
  // marker.
  const HttpReply anonymous =
      Exchange(port(), CompletionRequest(CompletionBody(BrokenJpegDataUrl(), 4)));
  ASSERT_EQ(anonymous.status, 200) << anonymous.raw;
  const std::vector<std::string> events = SplitEvents(anonymous.body);
  ASSERT_THAT(events, SizeIs(2)) << anonymous.body;
  EXPECT_THAT(events[0],
              MatchesRegex("event: error\ndata: \\{\"error\":\\{\"code\":\"internal_error\","
                           "\"message\":\"failed to read image: "
                           "/run/qx40-mimic-vlm/images/tarn-vlm-[A-Za-z0-9]{6}\\.jpg\"\\}\\}"));
  EXPECT_EQ(events[1], "data: [DONE]");
  EXPECT_EQ(anonymous.body, events[0] + "\n\n" + events[1] + "\n\n");

  // Identified: one error event with the code and the identity, no end
  // marker.
  const RequestKey key{"broken", "t", 1};
  const HttpReply identified =
      Exchange(port(), CompletionRequest(CompletionBody(BrokenJpegDataUrl(), 4, key),
                                         IdentityHeaders(key, *instance_)));
  ASSERT_EQ(identified.status, 200) << identified.raw;
  const nlohmann::json error = {{"code", "inference_failed"},
                                {"instance_id", *instance_},
                                {"key", key.Json()},
                                {"kind", "error"},
                                {"seq", 1}};
  EXPECT_EQ(identified.body, "event: error\ndata: " + error.dump() + "\n\n");

  EXPECT_EQ(GetJson(port(), "/metrics/latest"), *baseline_);
  EXPECT_EQ(GetJson(port(), "/health")["busy"], false);
}

// Three accept workers: three clients that send their requests slowly hold
// all of them; a fourth waits in the listen backlog until one is free.
TEST_F(StreamEndToEndTest, FourSlowClients) {
  const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(ConnectLoopback(port()));
    ASSERT_TRUE(WriteAll(slow.back().get(), head));
  }
  UniqueFd fourth = ConnectLoopback(port());
  ASSERT_TRUE(WriteAll(fourth.get(), head + "\r\n"));
  // Complete, but no worker is free to read it.
  EXPECT_EQ(ReadExactly(fourth.get(), 1, 1000), "");

  // The third slow client is served while the first two still hold their
  // workers; its worker then takes the waiting fourth.
  ASSERT_TRUE(WriteAll(slow[2].get(), "\r\n"));
  EXPECT_EQ(ParseHttpReply(ReadUntilClosed(slow[2].get(), 30000)).status, 200);
  EXPECT_EQ(ParseHttpReply(ReadUntilClosed(fourth.get(), 30000)).status, 200);
  for (int i : {1, 0}) {
    ASSERT_TRUE(WriteAll(slow[i].get(), "\r\n"));
    EXPECT_EQ(ParseHttpReply(ReadUntilClosed(slow[i].get(), 30000)).status, 200) << i;
  }
}

}  // namespace
}  // namespace tarn::testing
