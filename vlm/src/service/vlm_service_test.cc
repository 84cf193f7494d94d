/*
 * Drives VlmService against a scripted backend and checks what a client can observe: refusals with
 * their exact words, the single lease, streamed pieces, metrics and cleanup of image files. A run
 * starts with TryReserve, passes the lease to GenerateReserved and ends when the last owner drops
 * it; Generate does both steps itself. The backend writes what it saw into a shared record guarded
 * by its own mutex, which tests read after the run has ended. Tests that need two things to
 * overlap run the completion through std::async and wait until the backend has blocked before they
 * act. The parameterized suite repeats its cases on the caller's thread and on the worker thread.
 */
#include "src/service/vlm_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/scripted_backend.h"
#include "src/base/protocol_error.h"
#include "src/request/prepared_reference.h"
#include "src/request/testing/preparation_samples.h"
#include "src/service/testing/service_test_util.h"

namespace tarn {
namespace {

using testing::BackendScript;
using testing::kKeyText;
using testing::kOtherKeyText;
using testing::MakeRequest;
using testing::ScratchDirectory;
using testing::ScriptedBackend;
using testing::ServiceUnderTest;

// The default script plays a full answer. The flag only says whether the backend claims to support
// preparation, which is one of the two conditions for prepare_enabled().
std::unique_ptr<VlmBackend> Backend(bool supports_preparation = false) {
  return std::make_unique<ScriptedBackend>(BackendScript{}, supports_preparation);
}

// A constant satisfies the rule that the clock never decreases, and it keeps elapsed time out of
// these tests.
int64_t ZeroClock() { return 0; }

// Each bad argument must be refused by the constructor itself, with the exact message compared, so
// a changed wording fails here. ADD_FAILURE covers the case where construction succeeds, which the
// catch block alone would let pass.
TEST(VlmServiceConstructionTest, RefusesMissingBackendOrDirectory) {
  try {
    VlmService service(nullptr, "/tmp", false, ZeroClock);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "VlmService requires a backend");
  }
  try {
    VlmService service(Backend(), "", false, ZeroClock);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "temporary image directory is empty");
  }
  try {
    // A default-constructed descriptor counts as no directory and gives the same message as an
    // empty path.
    VlmService service(Backend(), UniqueFd(), false, ZeroClock);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "temporary image directory is empty");
  }
  try {
    // A path that is given but does not exist fails with a different message, which shows that the
    // directory is opened at construction and not at the first request.
    VlmService service(Backend(), "/nonexistent-image-directory", false, ZeroClock);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "temporary image directory cannot be opened");
  }
}

TEST(VlmServiceConstructionTest, InfoAndInstanceIdentifier) {
  VlmService first(Backend(), "/tmp", false, ZeroClock);
  VlmService second(Backend(), "/tmp", false, ZeroClock);
  const BackendInfo info = first.Info();
  EXPECT_EQ(info.model, "Scripted-VLM");
  EXPECT_EQ(info.platform, "TestBoard");
  // 12.5 and 34.25 have exact binary representations, so plain equality is enough for these load
  // times.
  EXPECT_EQ(info.vision_load_ms, 12.5);
  EXPECT_EQ(info.text_load_ms, 34.25);
  EXPECT_EQ(info.context_length, 4096);
  // Three lower-case hexadecimal numbers without leading zeros.
  const std::regex form(
      "(0|[1-9a-f][0-9a-f]{0,7})-(0|[1-9a-f][0-9a-f]{0,7})-"
      "(0|[1-9a-f][0-9a-f]{0,7})");
  EXPECT_TRUE(std::regex_match(first.instance_id(), form)) << first.instance_id();
  // The shortest form is three single digits and two hyphens, 3 + 2 = 5 characters; the longest is
  // three groups of eight digits and two hyphens, 24 + 2 = 26.
  EXPECT_GE(first.instance_id().size(), 5u);
  EXPECT_LE(first.instance_id().size(), 26u);
  // Both services live in the same process and have equal arguments, so the identifier has to
  // differ per object and cannot be derived from the process or the configuration.
  EXPECT_NE(first.instance_id(), second.instance_id());
}

TEST(VlmServiceConstructionTest, PreparationNeedsFlagAndBackendSupport) {
  struct Case {
    bool flag;
    bool supported;
    bool enabled;
  };
  // The four cases are the full truth table of flag and backend support; only true with true
  // enables preparation, and a refused wish for it is not an error.
  for (const Case c : {Case{false, false, false}, Case{true, false, false},
                       Case{false, true, false}, Case{true, true, true}}) {
    VlmService service(Backend(c.supported), "/tmp", c.flag, ZeroClock);
    EXPECT_EQ(service.prepare_enabled(), c.enabled) << c.flag << c.supported;
    EXPECT_EQ(service.PreparedCount(), 0u);
  }
}

TEST(VlmServiceLeaseTest, OneLeaseAtATime) {
  VlmService service(Backend(), "/tmp", false, ZeroClock);
  EXPECT_FALSE(service.Busy());
  std::shared_ptr<InferenceLease> lease = service.TryReserve(std::string(kKeyText));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->request_key, kKeyText);
  EXPECT_FALSE(lease->cancelled.load());
  EXPECT_FALSE(lease->started.load());
  EXPECT_TRUE(service.Busy());
  // Both overloads, by key and by request, must see the same lease as taken. The refusal is a null
  // pointer, not an exception.
  EXPECT_FALSE(service.TryReserve(std::string()));
  EXPECT_FALSE(service.TryReserve(MakeRequest()));
  // A second owner keeps it held; it is free once the last owner lets go.
  std::shared_ptr<InferenceLease> copy = lease;
  lease.reset();
  EXPECT_TRUE(service.Busy());
  copy.reset();
  EXPECT_FALSE(service.Busy());
  // The returned pointer is a temporary, so this lease is released again at the end of the
  // statement.
  EXPECT_TRUE(service.TryReserve(MakeRequest()));
}

TEST(VlmServiceLeaseTest, CancelOnlyTheHeldKey) {
  VlmService service(Backend(), "/tmp", false, ZeroClock);
  EXPECT_FALSE(service.Cancel(kKeyText));  // nothing held
  // This lease's key is the empty string, so comparing keys alone would make Cancel("") match it.
  // The service must reject an empty key first, or a client without a key could stop another
  // anonymous request.
  std::shared_ptr<InferenceLease> anonymous = service.TryReserve(std::string());
  EXPECT_FALSE(service.Cancel(""));  // an empty key never cancels
  EXPECT_FALSE(anonymous->cancelled.load());
  // The first lease has to go before the next reservation; otherwise TryReserve returns null and
  // the checks on keyed would dereference it.
  anonymous.reset();
  std::shared_ptr<InferenceLease> keyed = service.TryReserve(std::string(kKeyText));
  EXPECT_FALSE(service.Cancel(kOtherKeyText));
  EXPECT_FALSE(keyed->cancelled.load());
  EXPECT_TRUE(service.Cancel(kKeyText));
  EXPECT_TRUE(keyed->cancelled.load());
  keyed.reset();
  EXPECT_FALSE(service.Cancel(kKeyText));  // already ended
}

// The reference names this very service's instance identifier, so a foreign instance cannot be the
// reason for the refusal: what is lacking is a preparation job. The refusal must also leave no
// lease behind, which the final Busy() check confirms.
TEST(VlmServiceLeaseTest, PreparedReferenceIsRefusedWithoutAJob) {
  VlmService service(Backend(true), "/tmp", true, ZeroClock);
  // A well-formed prepared completion for the sample frame.
  VlmRequest request = MakeRequest(testing::kSampleCompletionKey);
  request.image = {testing::TinyJpeg(), ".jpg"};
  request.prepared =
      ParsePreparedRef(testing::SampleReference({{"instance_id", service.instance_id()}}).dump());
  try {
    service.TryReserve(request);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "prepared_invalid");
  }
  EXPECT_FALSE(service.Busy());
}

// The test owns the lease, so the object outlives the service and its flag can still be read.
// Whoever holds a lease at shutdown learns of the cancellation through that flag.
TEST(VlmServiceLeaseTest, DestructionCancelsTheHeldLease) {
  auto service = std::make_unique<VlmService>(Backend(), "/tmp", false, ZeroClock);
  std::shared_ptr<InferenceLease> lease = service->TryReserve(std::string());
  service.reset();
  EXPECT_TRUE(lease->cancelled.load());
}

// Everything below runs with and without the worker thread.
class VlmServiceRunTest : public ::testing::TestWithParam<bool> {
 protected:
  bool worker() const { return GetParam(); }

  // The parameter is the single switch between the two ways of running, so a test body stays the
  // same for both and asks worker() only where the thread itself matters.
  ServiceUnderTest Make(BackendScript script = {}) {
    return ServiceUnderTest(directory_.path(), std::move(script), worker());
  }

  // As a fixture member the directory outlives the services that test bodies create in it, and it
  // can be inspected after a run.
  ScratchDirectory directory_;
};

INSTANTIATE_TEST_SUITE_P(Threads, VlmServiceRunTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnWorker" : "OnCaller";
                         });

TEST_P(VlmServiceRunTest, SuccessStreamsPiecesAndRecordsMetrics) {
  ServiceUnderTest t = Make();
  VlmService& service = *t.service;
  EXPECT_FALSE(service.LatestMetrics());
  const VlmRequest request = MakeRequest(kKeyText, 17);
  std::vector<std::string> pieces;
  std::shared_ptr<InferenceLease> lease = service.TryReserve(request);
  ASSERT_TRUE(lease);
  // The lease is passed as a copy, so the test can still read its started flag afterwards; it also
  // means the service stays busy until the test lets go of it.
  const VlmMetrics metrics = service.GenerateReserved(
      request,
      [&pieces](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
      },
      lease);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hello", " world"}));
  EXPECT_TRUE(lease->started.load());
  EXPECT_EQ(metrics.prompt_tokens, 10);
  EXPECT_EQ(metrics.completion_tokens, 2);
  EXPECT_EQ(metrics.vision_ms, 5);
  EXPECT_EQ(metrics.ttft_ms, 7);
  EXPECT_EQ(metrics.decode_ms, 400);
  // This agrees with the other figures: 2 tokens in 400 ms are 2 / 0.4 = 5 per second.
  EXPECT_DOUBLE_EQ(metrics.tokens_per_second, 5);
  EXPECT_EQ(metrics.finish_reason, "stop");
  EXPECT_GE(metrics.total_ms, 0);
  EXPECT_GT(metrics.peak_rss_kib, 0);
  EXPECT_EQ(metrics.vision_calls, 1);
  EXPECT_FALSE(metrics.prepared_hit);
  EXPECT_EQ(metrics.feature_bytes, 0u);
  EXPECT_EQ(metrics.prepare_accepted_ns, 0);
  ASSERT_TRUE(service.LatestMetrics());
  // Comparing the JSON text checks in one step whatever MetricsJson writes, so the stored metrics
  // must match the returned ones.
  EXPECT_EQ(MetricsJson(*service.LatestMetrics()), MetricsJson(metrics));

  // The backend read the image from a private file that is gone now.
  std::lock_guard<std::mutex> lock(t.shared->mutex);
  ASSERT_EQ(t.shared->records.size(), 1u);
  const testing::BackendRecord& record = t.shared->records[0];
  EXPECT_TRUE(record.image_existed);
  EXPECT_EQ(record.image_bytes, request.image.bytes);
  // Read through the service's descriptor of its directory.
  EXPECT_THAT(std::filesystem::path(record.image_path).parent_path().string(),
              ::testing::MatchesRegex("/proc/self/fd/[0-9]+"));
  EXPECT_THAT(std::filesystem::path(record.image_path).filename().string(),
              ::testing::MatchesRegex("tarn-vlm-[A-Za-z0-9]{6}\\.jpg"));
  EXPECT_EQ(record.prompt, request.prompt);
  EXPECT_EQ(record.max_tokens, 17);
  EXPECT_TRUE(record.probe_installed);
  EXPECT_FALSE(t.shared->probe_set);  // cleared afterwards
  // The thread identifier proves where the model work ran: on the worker it must differ from the
  // caller's, and without a worker it must be the caller's own.
  if (worker()) {
    EXPECT_NE(record.thread, std::this_thread::get_id());
  } else {
    EXPECT_EQ(record.thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(directory_.Entries().empty());
}

// A chat completion gives the backend its whole conversation, in order,
// under the same lease and image file, and is recorded like any other.
TEST_P(VlmServiceRunTest, ChatCompletionRunsItsConversationAndRecordsMetrics) {
  ServiceUnderTest t = Make();
  VlmService& service = *t.service;
  VlmRequest request = MakeRequest("", 9);
  request.prompt.clear();
  // The part marked true carries no text and stands between the system and user text. The recorded
  // prompt is "Be brief. " + "" + "Who is there?", so the gap between the sentences comes from the
  // first part's trailing space and not from a separator.
  request.chat = ChatConversation{
      {{"system", {{false, "Be brief. "}}}, {"user", {{true, ""}, {false, "Who is there?"}}}},
      {"\n"}};
  service.CheckPromptFits(request);  // the scripted backend cannot count: never refused
  std::shared_ptr<InferenceLease> lease = service.TryReserve(request);
  ASSERT_TRUE(lease);
  std::string text;
  const VlmMetrics metrics = service.GenerateReserved(
      request,
      [&text](std::string_view piece) {
        text += piece;
        return true;
      },
      std::move(lease));
  EXPECT_EQ(text, "Hello world");
  EXPECT_EQ(metrics.completion_tokens, 2);
  ASSERT_TRUE(service.LatestMetrics());
  EXPECT_EQ(MetricsJson(*service.LatestMetrics()), MetricsJson(metrics));
  std::lock_guard<std::mutex> lock(t.shared->mutex);
  ASSERT_EQ(t.shared->records.size(), 1u);
  EXPECT_EQ(t.shared->records[0].prompt, "Be brief. Who is there?");
  EXPECT_EQ(t.shared->records[0].image_bytes, request.image.bytes);
  EXPECT_EQ(t.shared->records[0].max_tokens, 9);
  // The lease was moved into the call, so no owner is left once it has returned.
  EXPECT_FALSE(service.Busy());
}

// An empty sink means that nobody wants the pieces, not that the client refused them: generation
// must run to its end and count both tokens.
TEST_P(VlmServiceRunTest, EmptySinkStillGenerates) {
  ServiceUnderTest t = Make();
  const VlmMetrics metrics = t.service->Generate(MakeRequest(), {});
  EXPECT_EQ(metrics.completion_tokens, 2);
  EXPECT_FALSE(t.service->Busy());
}

TEST_P(VlmServiceRunTest, SecondCompletionIsRefusedWhileOneRuns) {
  BackendScript script;
  // Pieces are counted from 0, so the backend delivers "Hello" and stops before " world".
  script.block_before_piece = 1;
  ServiceUnderTest t = Make(script);
  VlmService& service = *t.service;
  const VlmRequest request = MakeRequest();
  std::shared_ptr<InferenceLease> lease = service.TryReserve(request);
  ASSERT_TRUE(lease);
  // The lambda is mutable so that it can move its captured lease into the call. A copy left inside
  // the lambda could keep the service busy after the call has returned.
  auto running = std::async(std::launch::async, [&service, &request, lease]() mutable {
    return service.GenerateReserved(request, {}, std::move(lease));
  });
  lease.reset();  // only the running call holds it now
  // From here on the completion is known to be inside the backend, so the refusals below do not
  // depend on timing.
  ScriptedBackend::AwaitBlocked(*t.shared);
  EXPECT_TRUE(service.Busy());
  EXPECT_FALSE(service.TryReserve(MakeRequest(kKeyText)));
  try {
    service.Generate(MakeRequest(), {});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "service_busy");
  }
  // The blocked run has to be released before get(), which would otherwise wait forever.
  ScriptedBackend::Release(*t.shared);
  EXPECT_EQ(running.get().completion_tokens, 2);
  EXPECT_FALSE(service.Busy());
  EXPECT_TRUE(service.TryReserve(MakeRequest()));
  std::lock_guard<std::mutex> lock(t.shared->mutex);
  // One run in total: the refused Generate never reached the backend.
  EXPECT_EQ(t.shared->runs, 1);
}

// However a run ends, its frame's file is gone before the lease comes free:
// when the run lets go of the backend (the last step before the lease is
// released) the directory is already empty and the service still busy. A
// client that finds the service free never finds a frame left behind.
TEST_P(VlmServiceRunTest, FrameIsRemovedBeforeTheLeaseComesFree) {
  enum class Ending { kAnswer, kCancelled, kFailure };
  for (const Ending ending : {Ending::kAnswer, Ending::kCancelled, Ending::kFailure}) {
    // In a failure message 0 stands for the answer, 1 for the cancellation and 2 for the failure.
    SCOPED_TRACE(static_cast<int>(ending));
    BackendScript script;
    if (ending == Ending::kCancelled) script.block_before_piece = 1;
    if (ending == Ending::kFailure) script.fail_before_piece = 1;
    ServiceUnderTest t = Make(script);
    VlmService& service = *t.service;
    std::vector<std::pair<bool, bool>> seen;  // (directory empty, service busy)
    // The hook runs on the thread that clears the probe and records the state at that moment. It
    // calls back into the service, so clearing the probe while holding a lock that Busy() takes
    // would deadlock here.
    t.shared->on_probe_cleared = [&] {
      seen.emplace_back(directory_.Entries().empty(), service.Busy());
    };
    const VlmRequest request = MakeRequest(kKeyText);
    std::shared_ptr<InferenceLease> lease = service.TryReserve(request);
    ASSERT_TRUE(lease);
    auto running = std::async(std::launch::async, [&, lease]() mutable {
      service.GenerateReserved(request, {}, std::move(lease));
    });
    lease.reset();
    if (ending == Ending::kCancelled) {
      ScriptedBackend::AwaitBlocked(*t.shared);
      EXPECT_TRUE(service.Cancel(kKeyText));
    }
    if (ending == Ending::kAnswer) {
      EXPECT_NO_THROW(running.get());
    } else {
      EXPECT_ANY_THROW(running.get());
    }
    // Exactly one entry is expected, so the probe must be cleared once per run, whichever way the
    // run ends. The list is read only after get(), when the run can no longer add to it.
    EXPECT_THAT(seen, ::testing::ElementsAre(std::pair(true, true)));
    EXPECT_FALSE(service.Busy());
  }
}

TEST_P(VlmServiceRunTest, CancelByKeyStopsWithoutMetrics) {
  BackendScript script;
  script.block_before_piece = 1;
  // Runs are counted from 0 as well: the first run ignores the block and yields the metrics kept
  // in before, the second one stops at it.
  script.first_scripted_run = 1;
  ServiceUnderTest t = Make(script);
  VlmService& service = *t.service;
  const VlmMetrics before = service.Generate(MakeRequest(), {});
  const VlmRequest request = MakeRequest(kKeyText);
  std::shared_ptr<InferenceLease> lease = service.TryReserve(request);
  ASSERT_TRUE(lease);
  std::vector<std::string> pieces;
  auto running = std::async(std::launch::async, [&, lease]() mutable {
    return service.GenerateReserved(
        request,
        [&pieces](std::string_view piece) {
          pieces.emplace_back(piece);
          return true;
        },
        std::move(lease));
  });
  lease.reset();
  ScriptedBackend::AwaitBlocked(*t.shared);
  // Neither a foreign key nor an empty one may touch the running request; both calls must return
  // false while it is still blocked.
  EXPECT_FALSE(service.Cancel(kOtherKeyText));
  EXPECT_FALSE(service.Cancel(""));
  EXPECT_TRUE(service.Cancel(kKeyText));
  try {
    running.get();
    ADD_FAILURE() << "no exception";
  } catch (const GenerationCancelled& cancelled) {
    // Only "Hello" was delivered before the block, hence one token.
    EXPECT_EQ(cancelled.generated_tokens, 1);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hello"}));
  ASSERT_TRUE(service.LatestMetrics());
  // A cancelled run must not overwrite the metrics of the last success.
  EXPECT_EQ(MetricsJson(*service.LatestMetrics()), MetricsJson(before));
  EXPECT_FALSE(service.Busy());
  EXPECT_TRUE(directory_.Entries().empty());
  std::lock_guard<std::mutex> lock(t.shared->mutex);
  EXPECT_FALSE(t.shared->probe_set);
}

// The sink's false (the client went away) stops generation and frees the
// lease once the caller drops it.
TEST_P(VlmServiceRunTest, SinkRefusalCancelsAndFreesTheLease) {
  struct Case {
    int refuse_at;     // index of the first piece the sink refuses
    int32_t accepted;  // generated_tokens of the cancellation
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}}) {
    ServiceUnderTest t = Make();
    VlmService& service = *t.service;
    const VlmRequest request = MakeRequest();
    std::shared_ptr<InferenceLease> lease = service.TryReserve(request);
    int seen = 0;
    try {
      // The sink compares the old count and then increments it. With refuse_at 1 the first call
      // gives 0 < 1, true, and the second 1 < 1, false, so seen ends at 2 while one token counts
      // as accepted: the refused piece is not counted, and the sink is not called again after its
      // false.
      service.GenerateReserved(
          request, [&](std::string_view) { return seen++ < c.refuse_at; }, lease);
      ADD_FAILURE() << "no exception";
    } catch (const GenerationCancelled& cancelled) {
      EXPECT_EQ(cancelled.generated_tokens, c.accepted);
    }
    EXPECT_EQ(seen, c.refuse_at + 1);
    EXPECT_FALSE(lease->cancelled.load());  // a sink stop is not a cancel
    // The inference has ended, but the test still owns the lease, and ownership alone decides
    // whether the service is busy.
    EXPECT_TRUE(service.Busy());
    lease.reset();
    EXPECT_FALSE(service.Busy());
    EXPECT_TRUE(service.TryReserve(MakeRequest()));
    EXPECT_FALSE(service.LatestMetrics());
    EXPECT_TRUE(directory_.Entries().empty());
  }
}

// The cancellation falls between TryReserve and GenerateReserved. The flag stays on the lease, so
// the later call must notice it before any model work: zero tokens, zero runs and no image file.
TEST_P(VlmServiceRunTest, CancelledBeforeStartNeverRunsTheBackend) {
  ServiceUnderTest t = Make();
  const VlmRequest request = MakeRequest(kKeyText);
  std::shared_ptr<InferenceLease> lease = t.service->TryReserve(request);
  ASSERT_TRUE(t.service->Cancel(kKeyText));
  try {
    t.service->GenerateReserved(request, {}, lease);
    ADD_FAILURE() << "no exception";
  } catch (const GenerationCancelled& cancelled) {
    EXPECT_EQ(cancelled.generated_tokens, 0);
  }
  std::lock_guard<std::mutex> lock(t.shared->mutex);
  EXPECT_EQ(t.shared->runs, 0);
  EXPECT_TRUE(directory_.Entries().empty());
}

TEST_P(VlmServiceRunTest, BackendFailurePropagatesAndLeavesNothing) {
  BackendScript script;
  script.fail_before_piece = 1;
  script.first_scripted_run = 1;
  ServiceUnderTest t = Make(script);
  VlmService& service = *t.service;
  const VlmMetrics before = service.Generate(MakeRequest(), {});
  try {
    service.Generate(MakeRequest(kKeyText), {});
    // This handler comes first so that a cancellation is reported as the wrong ending whatever its
    // base class is.
    ADD_FAILURE() << "no exception";
  } catch (const GenerationCancelled&) {
    ADD_FAILURE() << "a failure is not a cancellation";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "engine exploded");
  }
  EXPECT_EQ(MetricsJson(*service.LatestMetrics()), MetricsJson(before));
  EXPECT_FALSE(service.Busy());
  EXPECT_TRUE(directory_.Entries().empty());
  // The service goes on serving: the next completion reaches the backend.
  EXPECT_THROW(service.Generate(MakeRequest(), {}), std::runtime_error);
  std::lock_guard<std::mutex> lock(t.shared->mutex);
  EXPECT_EQ(t.shared->runs, 3);
  EXPECT_FALSE(t.shared->probe_set);
}

TEST_P(VlmServiceRunTest, ImageFileFailurePropagates) {
  auto backend = std::make_unique<ScriptedBackend>(BackendScript{}, worker());
  // The shared record has to be fetched before the backend is moved into the service, since it is
  // the only way to inspect the backend afterwards.
  const auto shared = backend->shared();
  const std::string gone = directory_.path() + "/gone";
  ASSERT_TRUE(std::filesystem::create_directory(gone));
  // The service must be built while the directory still exists; the other way round the
  // constructor would already refuse it and the write failure would never be reached.
  VlmService service(std::move(backend), gone, worker(), ZeroClock);
  // The service holds the directory open; once removed, nothing can be
  // created in it.
  ASSERT_TRUE(std::filesystem::remove(gone));
  try {
    service.Generate(MakeRequest(), {});
    ADD_FAILURE() << "no exception";
  } catch (const ProtocolError& error) {
    EXPECT_STREQ(error.what(), "cannot create temporary image: No such file or directory");
  }
  EXPECT_FALSE(service.LatestMetrics());
  EXPECT_FALSE(service.Busy());
  std::lock_guard<std::mutex> lock(shared->mutex);
  // The image file is created before the backend runs, so a failure there costs no model work and
  // leaves no probe installed.
  EXPECT_EQ(shared->runs, 0);
  EXPECT_FALSE(shared->probe_set);
}

TEST_P(VlmServiceRunTest, InvalidReservations) {
  ServiceUnderTest t = Make();
  VlmService& service = *t.service;
  const VlmRequest anonymous = MakeRequest();
  const VlmRequest keyed = MakeRequest(kKeyText);
  // Turns each outcome into its message, so the cases below read as a table. The lease is taken by
  // value, so passing a named one leaves the test's own copy in place.
  auto refusal = [&service](const VlmRequest& request, std::shared_ptr<InferenceLease> lease) {
    try {
      service.GenerateReserved(request, {}, std::move(lease));
      return std::string("no exception");
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  };
  EXPECT_EQ(refusal(anonymous, nullptr), "invalid reservation");
  {
    // Reserved for one key, used for another: refused without using it up.
    std::shared_ptr<InferenceLease> lease = service.TryReserve(keyed);
    EXPECT_EQ(refusal(anonymous, lease), "invalid reservation");
    EXPECT_FALSE(lease->started.load());
    // One lease serves one inference.
    EXPECT_EQ(refusal(keyed, lease), "no exception");
    EXPECT_EQ(refusal(keyed, lease), "invalid reservation");
  }
  // A lease that is no longer the service's current one.
  auto stale = std::make_shared<InferenceLease>("");
  // The stale lease has the empty key of the anonymous request, so its key cannot be the reason.
  // It is refused because the service did not hand it out, first with no lease held and then with
  // a different one held.
  EXPECT_EQ(refusal(anonymous, stale), "invalid reservation");
  std::shared_ptr<InferenceLease> current = service.TryReserve(anonymous);
  EXPECT_EQ(refusal(anonymous, stale), "invalid reservation");
  EXPECT_FALSE(stale->started.load());
  std::lock_guard<std::mutex> lock(t.shared->mutex);
  // Of the six attempts only the one with a matching, unused and current lease reached the
  // backend.
  EXPECT_EQ(t.shared->runs, 1);
}

// With the worker, destroying the service cancels the inference that runs on
// it and joins the thread. (Without the worker the inference runs on its
// caller's thread, which must end before the service is destroyed.)
TEST(VlmServiceWorkerTest, DestructionCancelsARunningInference) {
  ScratchDirectory directory;
  BackendScript script;
  // The backend stops before its first piece, so the run cannot finish by itself before the
  // service is destroyed.
  script.block_before_piece = 0;
  ServiceUnderTest t(directory.path(), script, /*worker=*/true);
  VlmService& service = *t.service;
  const VlmRequest request = MakeRequest();
  std::shared_ptr<InferenceLease> lease = service.TryReserve(request);
  auto running = std::async(std::launch::async, [&service, &request, lease]() mutable {
    return service.GenerateReserved(request, {}, std::move(lease));
  });
  lease.reset();
  // The wait is needed for more than timing: without it the other thread might enter
  // GenerateReserved only after the service is gone.
  ScriptedBackend::AwaitBlocked(*t.shared);
  // Destruction sets the lease's cancelled flag, which ends the blocked run and lets the worker be
  // joined; the waiting caller then gets GenerationCancelled. The reference named service dangles
  // from here on.
  t.service.reset();
  EXPECT_THROW(running.get(), GenerationCancelled);
  EXPECT_TRUE(directory.Entries().empty());
}

// A backend that counts one id per byte of prompt text and refuses more than
// eight, in words of its own.
class CountingBackend : public ScriptedBackend {
 public:
  CountingBackend() : ScriptedBackend(BackendScript{}) {}
  int32_t PromptTokens(std::string_view prompt) const override {
    return static_cast<int32_t>(prompt.size());
  }
  // Adds up the text bytes of each part in each turn; a part without text, such as the image part
  // below, adds nothing.
  int32_t ChatPromptTokens(const ChatPrompt& chat) const override {
    int32_t count = 0;
    for (const ChatTurn& turn : chat.turns) {
      for (const ChatPart& part : turn.parts) count += static_cast<int32_t>(part.text.size());
    }
    return count;
  }
  // An empty string means that the prompt fits. Eight is still allowed: 8 gives "", 9 gives "over
  // by 1".
  std::string PromptTooLong(int32_t tokens) const override {
    return tokens > 8 ? "over by " + std::to_string(tokens - 8) : "";
  }
};

// The length rule and its words are the backend's: the service counts the
// plain prompt or the whole conversation and refuses the client with the
// backend's refusal, unchanged, as a ProtocolError.
TEST(VlmServiceConstructionTest, PromptsRefusedInTheBackendsWords) {
  VlmService service(std::make_unique<CountingBackend>(), "/tmp", false, ZeroClock);
  // The ProtocolError's message, or "fits"; any other exception fails the test.
  const auto refusal = [&service](const VlmRequest& request) -> std::string {
    try {
      service.CheckPromptFits(request);
      return "fits";
    } catch (const ProtocolError& error) {
      return error.what();
    }
  };
  VlmRequest plain = MakeRequest();
  plain.prompt = "12345678";
  EXPECT_EQ(refusal(plain), "fits");
  plain.prompt = "123456789";
  EXPECT_EQ(refusal(plain), "over by 1");
  VlmRequest chat = MakeRequest();
  chat.prompt.clear();
  chat.chat = ChatConversation{
      {{"system", {{false, "12345"}}}, {"user", {{true, ""}, {false, "67890"}}}}, {}};
  // 5 bytes from the system turn and 5 from the user turn make 10, two over the limit, although
  // each turn alone would fit. The count must therefore cover the whole conversation.
  EXPECT_EQ(refusal(chat), "over by 2");
}

}  // namespace
}  // namespace tarn
