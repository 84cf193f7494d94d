/*
 * Checks the native completion stream from reservation to released lease, for anonymous and keyed
 * requests. Each test scripts the backend, reserves a lease, builds the response and lets its
 * writer send into a recording sink that can act as a lost connection. The recorded sends are then
 * compared in order, and the service is asked whether it is free and whether metrics were kept.
 * Tests that stop a running inference write from a second thread and wait until the backend is
 * blocked before they act.
 */
#include "src/api/completion_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/testing/scripted_backend.h"
#include "src/base/mutex.h"
#include "src/base/thread_annotations.h"
#include "src/service/testing/service_test_util.h"

namespace tarn {
namespace {

using testing::BackendScript;
using testing::kKeyText;
using testing::MakeRequest;
using testing::ScratchDirectory;
using testing::ScriptedBackend;
using testing::ServiceUnderTest;

// Collects what the stream writer sends; refuses every send from index
// `fail_from` on, like a socket whose peer went away.
class RecordingBody {
 public:
  // The default of -1 never refuses; 0 refuses from the very first send.
  explicit RecordingBody(int fail_from = -1) : fail_from_(fail_from) {}

  // The returned sink captures `this`, so the RecordingBody must outlive the write that uses it.
  BodySink Sink() {
    return [this](std::string_view bytes) {
      MutexLock lock(mutex_);
      // Decided before the append, so the size is the index of this send. The refused send is
      // recorded as well: `fail_from` 2 accepts indexes 0 and 1, refuses 2 and leaves three
      // entries.
      const bool ok = fail_from_ < 0 || static_cast<int>(sends_.size()) < fail_from_;
      sends_.emplace_back(bytes);
      return ok;
    };
  }

  // Returns a copy, so the caller can go through it after the lock is gone.
  std::vector<std::string> sends() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return sends_;
  }

 private:
  const int fail_from_;
  mutable Mutex mutex_;
  std::vector<std::string> sends_ GUARDED_BY(mutex_);
};

// The data object of one event text.
nlohmann::json DataOf(const std::string& event, const std::string& name) {
  // These checks use EXPECT because a function that returns a value cannot use gtest's ASSERT
  // macros. An event shorter than the expected head makes a later substr throw, which also fails
  // the test.
  const std::string head = "event: " + name + "\ndata: ";
  EXPECT_EQ(event.substr(0, head.size()), head);
  EXPECT_EQ(event.substr(event.size() - 2), "\n\n");
  const std::string line = event.substr(head.size(), event.size() - head.size() - 2);
  // A raw newline would end the data field early and cut the JSON in two, so line breaks in the
  // text must arrive escaped.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  return nlohmann::json::parse(line);
}

class CompletionStreamTest : public ::testing::TestWithParam<bool> {
 protected:
  // The test parameter becomes the service's last constructor argument, so each test covers both
  // settings.
  ServiceUnderTest Make(BackendScript script = {}) {
    return ServiceUnderTest(directory_.path(), std::move(script), GetParam());
  }

  // The reservation reads the request before it is moved into the response, so these two steps
  // cannot be swapped.
  HttpResponse Stream(VlmService& service, VlmRequest request) {
    std::shared_ptr<InferenceLease> lease = service.TryReserve(request);
    EXPECT_TRUE(lease);
    return CompletionStreamResponse(service, std::move(lease), std::move(request),
                                    service.instance_id());
  }

  ScratchDirectory directory_;
};

// Runs every TEST_P in this suite twice, and the lambda gives the two runs readable name endings
// in place of indexes.
INSTANTIATE_TEST_SUITE_P(Threads, CompletionStreamTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnWorker" : "OnCaller";
                         });

TEST_P(CompletionStreamTest, AnonymousSuccess) {
  ServiceUnderTest t = Make();
  HttpResponse response = Stream(*t.service, MakeRequest());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/event-stream; charset=utf-8");
  // A request without a key gets the instance header alone. Comparing the whole map also catches a
  // header that should not be there.
  const std::map<std::string, std::string> headers = {
      {"X-Service-Instance", t.service->instance_id()}};
  EXPECT_EQ(response.headers, headers);
  ASSERT_TRUE(response.stream_writer);
  ASSERT_TRUE(response.on_abort);
  RecordingBody body;
  EXPECT_TRUE(response.WriteBody(body.Sink()));
  const std::vector<std::string> sends = body.sends();
  // Two tokens, the done event and the end marker; unlike the chat protocol, nothing is sent ahead
  // of the first token.
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[0], "event: token\ndata: {\"text\":\"Hello\"}\n\n");
  EXPECT_EQ(sends[1], "event: token\ndata: {\"text\":\" world\"}\n\n");
  const nlohmann::json done = DataOf(sends[2], "done");
  EXPECT_EQ(done.size(), 8u);
  EXPECT_EQ(done["completion_tokens"], 2);
  EXPECT_EQ(done["prompt_tokens"], 10);
  // The scripted figures agree with each other: 2 tokens in 400 ms are 5 tokens per second.
  EXPECT_EQ(done["decode_ms"], 400.0);
  EXPECT_EQ(done["tokens_per_second"], 5.0);
  // Memory and total time differ from run to run, so only their JSON types are checked.
  EXPECT_TRUE(done["peak_rss_kib"].is_number_integer());
  EXPECT_TRUE(done["total_ms"].is_number_float());
  EXPECT_EQ(sends[3], "data: [DONE]\n\n");
  // The lease went with the writer.
  EXPECT_FALSE(t.service->Busy());
  response.on_abort();  // late: nothing to cancel, nothing breaks
  EXPECT_TRUE(t.service->LatestMetrics());
}

TEST_P(CompletionStreamTest, IdentifiedSuccessNumbersEveryEvent) {
  ServiceUnderTest t = Make();
  const std::string instance = t.service->instance_id();
  HttpResponse response = Stream(*t.service, MakeRequest(kKeyText));
  // The key's three fields come back as headers beside the instance, the generation as text.
  const std::map<std::string, std::string> headers = {{"X-Generation", "7"},
                                                      {"X-Service-Instance", instance},
                                                      {"X-Session-Id", "s-1"},
                                                      {"X-Turn-Id", "t-1"}};
  EXPECT_EQ(response.headers, headers);
  RecordingBody body;
  EXPECT_TRUE(response.WriteBody(body.Sink()));
  const std::vector<std::string> sends = body.sends();
  ASSERT_EQ(sends.size(), 4u);
  const std::string key_json = R"("key":{"generation":7,"session_id":"s-1","turn_id":"t-1"})";
  // Numbering starts at 1, because the counter is incremented before each event is built.
  EXPECT_EQ(sends[0], "event: token\ndata: {\"instance_id\":\"" + instance + "\"," + key_json +
                          ",\"kind\":\"token\",\"seq\":1,\"text\":\"Hello\"}\n\n");
  EXPECT_EQ(sends[1], "event: token\ndata: {\"instance_id\":\"" + instance + "\"," + key_json +
                          ",\"kind\":\"token\",\"seq\":2,\"text\":\" world\"}\n\n");
  const nlohmann::json done = DataOf(sends[2], "done");
  // The keyed done event is compared by field count and by selected values, since it also contains
  // measured figures. It continues the numbering of the tokens with 3, and the end marker after it
  // has no number.
  EXPECT_EQ(done.size(), 21u);
  EXPECT_EQ(done["kind"], "done");
  EXPECT_EQ(done["seq"], 3);
  EXPECT_EQ(done["instance_id"], instance);
  EXPECT_EQ(done["key"], nlohmann::json::parse(kKeyText));
  EXPECT_EQ(done["finish_reason"], "stop");
  EXPECT_EQ(done["vision_calls"], 1);
  EXPECT_EQ(done["prepared_hit"], false);
  EXPECT_EQ(sends[3], "data: [DONE]\n\n");
}

TEST_P(CompletionStreamTest, NoPiecesGivesDoneAndEndMarker) {
  BackendScript script;
  // The default script has two pieces, so an empty answer has to be asked for explicitly.
  script.pieces.clear();
  ServiceUnderTest t = Make(script);
  HttpResponse response = Stream(*t.service, MakeRequest(kKeyText));
  RecordingBody body;
  EXPECT_TRUE(response.WriteBody(body.Sink()));
  const std::vector<std::string> sends = body.sends();
  ASSERT_EQ(sends.size(), 2u);
  // With no tokens before it, the done event takes the first number.
  EXPECT_EQ(DataOf(sends[0], "done")["seq"], 1);
  EXPECT_EQ(sends[1], "data: [DONE]\n\n");
}

TEST_P(CompletionStreamTest, FailureEvents) {
  struct Case {
    std::string key;
    std::vector<std::string> tail;  // what follows the one token event
  };
  BackendScript script;
  // Pieces count from 0, so the first token is sent and the failure comes before the second.
  script.fail_before_piece = 1;
  // The line break shows that the message is escaped inside the event's single data line.
  script.failure_message = "engine exploded\nat step 2";
  for (const bool identified : {false, true}) {
    ServiceUnderTest t = Make(script);
    const std::string instance = t.service->instance_id();
    HttpResponse response =
        Stream(*t.service, MakeRequest(identified ? std::string(kKeyText) : ""));
    RecordingBody body;
    // The write succeeds although the inference failed: the result tells whether the client
    // received the whole stream, and the error event is part of it.
    EXPECT_TRUE(response.WriteBody(body.Sink()));
    const std::vector<std::string> sends = body.sends();
    if (identified) {
      // No end marker after an identified error.
      ASSERT_EQ(sends.size(), 2u);
      // A keyed error carries a fixed code without the engine's message, and takes number 2 after
      // the one token. The anonymous event below passes the message on.
      EXPECT_EQ(sends[1], "event: error\ndata: {\"code\":\"inference_failed\",\"instance_id\":\"" +
                              instance +
                              "\",\"key\":{\"generation\":7,\"session_id\":\"s-1\","
                              "\"turn_id\":\"t-1\"},\"kind\":\"error\",\"seq\":2}\n\n");
    } else {
      ASSERT_EQ(sends.size(), 3u);
      EXPECT_EQ(sends[1],
                "event: error\ndata: {\"error\":{\"code\":\"internal_error\","
                "\"message\":\"engine exploded\\nat step 2\"}}\n\n");
      EXPECT_EQ(sends[2], "data: [DONE]\n\n");
    }
    EXPECT_FALSE(t.service->LatestMetrics());
    EXPECT_FALSE(t.service->Busy());
    // The directory is shared by both rounds, so a file left by either failed run would show up
    // here.
    EXPECT_TRUE(directory_.Entries().empty());
  }
}

TEST_P(CompletionStreamTest, InvalidUtf8PieceBecomesAnErrorEvent) {
  BackendScript script;
  // FF can occur nowhere in UTF-8. The native format sends each piece as it comes and holds no
  // bytes back for the next, so this piece fails by itself after "ok" has gone out.
  script.pieces = {"ok", "\xFF"};
  ServiceUnderTest t = Make(script);
  HttpResponse response = Stream(*t.service, MakeRequest());
  RecordingBody body;
  EXPECT_TRUE(response.WriteBody(body.Sink()));
  const std::vector<std::string> sends = body.sends();
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(DataOf(sends[1], "error")["error"]["code"], "internal_error");
  EXPECT_EQ(sends[2], "data: [DONE]\n\n");
}

// A send that fails (the client went away) ends the stream at once: nothing
// more is sent, the inference stops, the lease is free.
TEST_P(CompletionStreamTest, ClientGoneStopsEverything) {
  // The full stream has four sends: two tokens, done and the end marker. Each value refuses a
  // different one of them.
  for (const int fail_from : {0, 1, 2, 3}) {
    BackendScript script;
    script.pieces = {"a", "b"};
    ServiceUnderTest t = Make(script);
    HttpResponse response = Stream(*t.service, MakeRequest(kKeyText));
    RecordingBody body(fail_from);
    EXPECT_FALSE(response.WriteBody(body.Sink())) << fail_from;
    EXPECT_EQ(body.sends().size(), static_cast<size_t>(fail_from + 1)) << fail_from;
    EXPECT_FALSE(t.service->Busy());
    // Goes further than Busy: a new request can really take the lease. The temporary is dropped at
    // the end of the statement, leaving the service free again.
    EXPECT_TRUE(t.service->TryReserve(MakeRequest()));
    // Metrics are recorded only when the inference itself ran to its end.
    EXPECT_EQ(static_cast<bool>(t.service->LatestMetrics()), fail_from >= 2) << fail_from;
  }
}

TEST_P(CompletionStreamTest, CancelByKeyEndsWithoutDoneOrEndMarker) {
  BackendScript script;
  // Holds the backend after the first token, so the cancellation always meets an inference in
  // progress.
  script.block_before_piece = 1;
  ServiceUnderTest t = Make(script);
  HttpResponse response = Stream(*t.service, MakeRequest(kKeyText));
  RecordingBody body;
  // The write returns only when the stream ends, so it needs a thread of its own while this one
  // cancels. Both captured objects outlive it, because the future is waited for below.
  auto writing = std::async(std::launch::async,
                            [&response, &body] { return response.WriteBody(body.Sink()); });
  // Without this wait the cancellation could come before the first token, and the count of one
  // send below would depend on timing.
  ScriptedBackend::AwaitBlocked(*t.shared);
  EXPECT_TRUE(t.service->Cancel(kKeyText));
  // Waits for the writer to finish, so the list of sends is final when it is read. False marks a
  // stream that was cut short.
  EXPECT_FALSE(writing.get());
  const std::vector<std::string> sends = body.sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(DataOf(sends[0], "token")["seq"], 1);
  EXPECT_FALSE(t.service->Busy());
  EXPECT_FALSE(t.service->LatestMetrics());
}

TEST_P(CompletionStreamTest, AbortCallbackCancelsTheRunningInference) {
  BackendScript script;
  script.block_before_piece = 1;
  ServiceUnderTest t = Make(script);
  HttpResponse response = Stream(*t.service, MakeRequest());
  RecordingBody body;
  auto writing = std::async(std::launch::async,
                            [&response, &body] { return response.WriteBody(body.Sink()); });
  ScriptedBackend::AwaitBlocked(*t.shared);
  // This request has no key to cancel by, so the callback is the way to stop it. It is called from
  // a different thread than the one writing.
  response.on_abort();
  EXPECT_FALSE(writing.get());
  EXPECT_EQ(body.sends().size(), 1u);
  EXPECT_FALSE(t.service->Busy());
}

TEST_P(CompletionStreamTest, UnsentResponseReleasesTheLease) {
  ServiceUnderTest t = Make();
  std::shared_ptr<InferenceLease> lease = t.service->TryReserve(MakeRequest());
  // Observes the lease without keeping it alive, so its expiry proves that the response was the
  // last owner.
  std::weak_ptr<InferenceLease> watched = lease;
  {
    HttpResponse response = CompletionStreamResponse(*t.service, std::move(lease), MakeRequest(),
                                                     t.service->instance_id());
    // Building the response neither starts the inference nor gives up the lease.
    EXPECT_TRUE(t.service->Busy());
    response.on_abort();  // what the writer does when the header cannot be sent
    const std::shared_ptr<InferenceLease> held = watched.lock();
    ASSERT_NE(held, nullptr);
    // Aborting only sets the flag; the lease itself stays with the response until the inner block
    // ends.
    EXPECT_TRUE(held->cancelled.load());
  }
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(t.service->Busy());
  // The run count is read under the backend's own mutex, since a service with a worker may touch
  // that state from another thread.
  std::lock_guard<std::mutex> lock(t.shared->mutex);
  EXPECT_EQ(t.shared->runs, 0);
}

TEST_P(CompletionStreamTest, WriterRunsOnce) {
  ServiceUnderTest t = Make();
  HttpResponse response = Stream(*t.service, MakeRequest());
  RecordingBody first;
  EXPECT_TRUE(response.WriteBody(first.Sink()));
  RecordingBody second;
  // The lease and the request were used up by the first write, so the second reports failure
  // without calling its sink.
  EXPECT_FALSE(response.WriteBody(second.Sink()));
  EXPECT_TRUE(second.sends().empty());
}

}  // namespace
}  // namespace tarn
