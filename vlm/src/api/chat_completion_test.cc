/*
 * Drives chat completion answers through a service with a scripted backend and compares what a
 * client would receive byte for byte. The fixture reserves the lease, builds the answer and, for
 * streams, plays the client's socket with a sink that can start refusing. After the answer has
 * run, the tests also ask the service whether the lease is free, and the backend how often it ran.
 */
#include "src/api/chat_completion.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/testing/scripted_backend.h"
#include "src/service/testing/service_test_util.h"

namespace tarn {
namespace {

using testing::BackendScript;
using testing::MakeRequest;
using testing::ScratchDirectory;
using testing::ServiceUnderTest;

class ChatCompletionTest : public ::testing::Test {
 protected:
  // Takes the lease first, because the reservation reads the completion request that is then moved
  // into the answer. The fixed id, creation time and model name let the tests compare whole
  // bodies.
  HttpResponse Answer(ServiceUnderTest& t, bool stream, bool include_usage = false) {
    ChatRequest request;
    request.completion = MakeRequest();
    request.stream = stream;
    request.include_usage = include_usage;
    std::shared_ptr<InferenceLease> lease = t.service->TryReserve(request.completion);
    EXPECT_TRUE(lease);
    return ChatCompletionResponse(*t.service, std::move(lease), std::move(request),
                                  {"chatcmpl-1", 1700000000, "gemma4-e2b"});
  }

  // What the streamed answer sends, one entry per send; sends from index
  // `fail_from` on are refused, like a socket whose peer went away.
  static std::vector<std::string> Sends(HttpResponse& response, bool* delivered,
                                        int fail_from = -1) {
    std::vector<std::string> sends;
    *delivered = response.WriteBody([&](std::string_view bytes) {
      sends.emplace_back(bytes);
      // The size is read after the append, so a refused send is recorded too. With `fail_from` 1,
      // the first send makes the size 1 and is accepted; the second makes it 2 and is refused.
      return fail_from < 0 || static_cast<int>(sends.size()) <= fail_from;
    });
    return sends;
  }

  ScratchDirectory directory_;
};

// A character split across pieces waits for its end; the usage chunk comes
// after the finish chunk, before the end marker.
TEST_F(ChatCompletionTest, StreamedChunksKeepCharactersWhole) {
  BackendScript script;
  // The two bytes of U+00E9 are split between the first two pieces: "caf" must go out alone, and
  // C3 must wait for A9.
  script.pieces = {"caf\xC3", "\xA9", "!"};
  ServiceUnderTest t(directory_.path(), script, false);
  HttpResponse response = Answer(t, /*stream=*/true, /*include_usage=*/true);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/event-stream; charset=utf-8");
  bool delivered = false;
  const std::vector<std::string> sends = Sends(response, &delivered);
  EXPECT_TRUE(delivered);
  // The expected objects list their keys alphabetically, the order in which nlohmann's default
  // JSON object stores them.
  const std::string head = R"(data: {"choices":[{"delta":)";
  const std::string tail = R"(,"created":1700000000,"id":"chatcmpl-1","model":"gemma4-e2b",)"
                           R"("object":"chat.completion.chunk","usage":null})"
                           "\n\n";
  // Seven sends: the role, three contents, the finish reason, the usage and the end marker. Since
  // usage was asked for, the chunks before the usage chunk carry "usage":null, and the usage chunk
  // itself has no choices.
  const std::vector<std::string> expected = {
      head +
          R"({"content":"","role":"assistant"},"finish_reason":null,"index":0,)"
          R"("logprobs":null}])" +
          tail,
      head + R"({"content":"caf"},"finish_reason":null,"index":0,"logprobs":null}])" + tail,
      head + "{\"content\":\"\xC3\xA9\"},\"finish_reason\":null,\"index\":0,\"logprobs\":null}]" +
          tail,
      head + R"({"content":"!"},"finish_reason":null,"index":0,"logprobs":null}])" + tail,
      head + R"({},"finish_reason":"stop","index":0,"logprobs":null}])" + tail,
      R"(data: {"choices":[],"created":1700000000,"id":"chatcmpl-1","model":"gemma4-e2b",)"
      R"("object":"chat.completion.chunk","usage":{"completion_tokens":3,"prompt_tokens":10,)"
      R"("total_tokens":13}})"
      "\n\n",
      "data: [DONE]\n\n",
  };
  EXPECT_EQ(sends, expected);
  // The response is still alive here, so the lease was released by the finished run and not by the
  // destructor.
  EXPECT_FALSE(t.service->Busy());
}

// A client gone before the first chunk costs no model work; one gone later
// stops the inference, and nothing more is sent.
TEST_F(ChatCompletionTest, StreamedAnswerStopsWhenTheClientGoes) {
  for (const int fail_from : {0, 1}) {
    SCOPED_TRACE(fail_from);
    ServiceUnderTest t(directory_.path(), {}, false);
    HttpResponse response = Answer(t, /*stream=*/true);
    bool delivered = true;
    const std::vector<std::string> sends = Sends(response, &delivered, fail_from);
    EXPECT_FALSE(delivered);
    EXPECT_EQ(sends.size(), static_cast<size_t>(fail_from + 1));
    // With 0 the role chunk is refused before the model is started, so there are no runs; with 1
    // the role passes and the first content chunk is refused during the only run. For these two
    // values the run count equals `fail_from`.
    EXPECT_EQ(t.shared->runs, fail_from);
    EXPECT_FALSE(t.service->Busy());
    EXPECT_FALSE(t.service->LatestMetrics());
  }
}

// The whole answer: the object, or 500 for a failed inference; asked again,
// the answer is already given.
TEST_F(ChatCompletionTest, WholeAnswerIsGivenOnce) {
  struct Case {
    // -1 lets the inference finish; 1 makes it fail after one piece, so the second case also shows
    // that text already collected stays out of the error body.
    int fail_before_piece;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {-1, 200,
       R"({"choices":[{"finish_reason":"stop","index":0,"logprobs":null,"message":)"
       R"({"content":"Hello world","refusal":null,"role":"assistant"}}],"created":1700000000,)"
       R"("id":"chatcmpl-1","model":"gemma4-e2b","object":"chat.completion","usage":)"
       R"({"completion_tokens":2,"prompt_tokens":10,"total_tokens":12}})"},
      {1, 500,
       R"({"error":{"code":"internal_error","message":"engine exploded","param":null,)"
       R"("type":"server_error"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    BackendScript script;
    script.fail_before_piece = c.fail_before_piece;
    ServiceUnderTest t(directory_.path(), script, false);
    HttpResponse response = Answer(t, /*stream=*/false);
    // A deferred answer has no final status yet: calling it runs the inference and then yields the
    // response to send. It must be set before it can be called below.
    ASSERT_TRUE(response.deferred);
    ASSERT_TRUE(response.on_abort);
    const HttpResponse answer = response.deferred();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(answer.body, c.body);
    EXPECT_FALSE(t.service->Busy());
    // The second call finds the stored answer taken and gets the fixed error, even when the first
    // call succeeded.
    const HttpResponse again = response.deferred();
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(again.body, R"({"error":{"code":"internal_error","message":"answer already given",)"
                          R"("param":null,"type":"server_error"}})");
    // Still one run after two calls: asking again does not repeat the inference.
    EXPECT_EQ(t.shared->runs, 1);
  }
}

}  // namespace
}  // namespace tarn
