// The visual preparation job of VlmService: its states, time limit, claim,
// consumption, cancellation and limits, over a scripted backend whose vision
// encoder the test can hold, and a clock the test sets.
#include "src/service/prepare_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/scripted_backend.h"
#include "src/base/protocol_error.h"
#include "src/base/testing/refusal.h"
#include "src/image/sha256.h"
#include "src/image/testing/base64_encode.h"
#include "src/request/prepare_request.h"
#include "src/request/prepared_reference.h"
#include "src/request/testing/preparation_samples.h"
#include "src/service/testing/service_test_util.h"
#include "src/service/vlm_service.h"

namespace tarn {
namespace {

using testing::BackendScript;
using testing::kSampleCompletionKey;
using testing::Refusal;
using testing::SamplePrepareBody;
using testing::ScratchDirectory;
using testing::ScriptedBackend;

constexpr int64_t kAccepted = 1000000;  // clock reading when the job is accepted

// A clock the test sets. Remembers the largest reading taken on a thread
// other than the test's (the worker's).
class ManualClock {
 public:
  int64_t Read() {
    const int64_t now = now_.load();
    if (std::this_thread::get_id() != test_thread_) {
      int64_t seen = worker_seen_.load();
      while (now > seen && !worker_seen_.compare_exchange_weak(seen, now)) {
      }
    }
    return now;
  }
  void Set(int64_t now) { now_.store(now); }
  // Waits until the worker thread has read the clock at `at_least` or later.
  void AwaitWorkerReading(int64_t at_least) const {
    while (worker_seen_.load() < at_least) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::atomic<int64_t> now_{kAccepted};
  std::atomic<int64_t> worker_seen_{0};
};

VlmPrepareRequest SamplePrepare(const nlohmann::json& changes = nlohmann::json::object()) {
  return ParseVlmPrepareRequest(SamplePrepareBody(changes).dump());
}

// The completion that claims `reference`: the sample frame, keyed as the
// turn of the binding's final generation.
VlmRequest PreparedCompletion(const PreparedRef& reference) {
  VlmRequest request;
  request.prompt = "What is in the picture?";
  request.image = {testing::TinyJpeg(), ".jpg"};
  request.max_tokens = 16;
  request.request_key = kSampleCompletionKey;
  request.prepared = reference;
  return request;
}

class PrepareJobTest : public ::testing::Test {
 protected:
  void Build(BackendScript script = {}, bool enable = true) {
    auto backend = std::make_unique<ScriptedBackend>(std::move(script), true);
    shared_ = backend->shared();
    service_ = std::make_unique<VlmService>(std::move(backend), directory_.path(), enable,
                                            [this] { return clock_.Read(); });
  }
  void SetUp() override { Build(); }
  void TearDown() override {
    // A held encoder would keep the worker from joining.
    ScriptedBackend::ReleaseEncoder(*shared_);
    service_.reset();
    EXPECT_TRUE(directory_.Entries().empty());
  }

  VlmService& service() { return *service_; }
  PreparationStatus Status(const PreparedRef& reference) {
    return service().GetPreparationStatus(reference);
  }
  // Waits until the job's encoder run is over (the lease is then free).
  void AwaitEncoderEnd() {
    while (service().Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Accepts the sample preparation and waits for its encoder run to end.
  PreparedRef PrepareAndWait() {
    const PreparedRef reference = service().Prepare(SamplePrepare());
    AwaitEncoderEnd();
    return reference;
  }
  int EncoderRuns() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->encoder_runs;
  }

  ScratchDirectory directory_;
  ManualClock clock_;
  std::shared_ptr<ScriptedBackend::Shared> shared_;
  std::unique_ptr<VlmService> service_;
};

TEST_F(PrepareJobTest, ReadyJobKeepsItsFeaturesAndPlainCompletionsOut) {
  const VlmPrepareRequest request = SamplePrepare();
  const PreparedRef reference = service().Prepare(request);
  EXPECT_TRUE(Hex(reference.token, 32)) << reference.token;
  EXPECT_EQ(reference.instance_id, service().instance_id());
  EXPECT_EQ(reference.prepare_key, testing::kSamplePrepareKey);
  EXPECT_EQ(BindingJson(reference.binding), BindingJson(request.binding));
  AwaitEncoderEnd();

  const PreparationStatus status = Status(reference);
  EXPECT_EQ(status.state, "READY");
  EXPECT_EQ(status.feature_bytes, 16 * sizeof(float));
  EXPECT_EQ(status.prepare_accepted_ns, kAccepted);
  EXPECT_EQ(status.vision_start_ns, kAccepted);
  EXPECT_EQ(status.vision_end_ns, kAccepted);
  EXPECT_TRUE(status.unclaimed);
  EXPECT_EQ(service().PreparedCount(), 1u);
  {
    // The encoder read the frame from a private file, on the worker thread.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    EXPECT_EQ(shared_->encoder_image, testing::TinyJpeg());
    EXPECT_NE(shared_->encoder_thread, std::this_thread::get_id());
    EXPECT_FALSE(shared_->probe_set);
  }
  // Not busy, but a plain completion is refused until the job is claimed.
  EXPECT_FALSE(service().Busy());
  EXPECT_FALSE(service().TryReserve(testing::MakeRequest()));
  EXPECT_EQ(PreparedRefJson(service().LookupPreparation(reference.token, reference.prepare_key)),
            PreparedRefJson(reference));
  EXPECT_EQ(
      Refusal([&] { service().LookupPreparation(std::string(32, '0'), reference.prepare_key); }),
      "prepared_invalid");
  EXPECT_EQ(Refusal([&] { service().LookupPreparation(reference.token, testing::kKeyText); }),
            "prepared_invalid");
}

// The time limit, read at clock values around it, by a status query and by
// a claim.
TEST_F(PrepareJobTest, ExpiresAtThirtySecondsOfAgeAndNotBefore) {
  struct Case {
    int64_t age_ns;
    const char* state;
    const char* claim;  // what a claim at that age gives
  };
  const Case cases[] = {
      {0, "READY", "no exception"},
      {29999999999, "READY", "no exception"},
      {30000000000, "EXPIRED", "prepared_expired_unclaimed"},
      {30000000001, "EXPIRED", "prepared_expired_unclaimed"},
  };
  for (const Case& c : cases) {
    Build();
    clock_.Set(kAccepted);
    const PreparedRef reference = PrepareAndWait();
    clock_.Set(kAccepted + c.age_ns);
    const PreparationStatus status = Status(reference);
    EXPECT_EQ(status.state, c.state) << c.age_ns;
    const bool expired = std::string(c.state) == "EXPIRED";
    EXPECT_EQ(status.feature_bytes, expired ? 0u : 16 * sizeof(float)) << c.age_ns;
    EXPECT_EQ(service().PreparedCount(), expired ? 0u : 1u) << c.age_ns;
    EXPECT_EQ(Refusal([&] { service().TryReserve(PreparedCompletion(reference)); }), c.claim)
        << c.age_ns;
    if (expired) {
      // Gone for good: the same preparation is not accepted again, and
      // plain completions are served.
      EXPECT_EQ(Refusal([&] { service().Prepare(SamplePrepare()); }), "prepared_invalid");
      EXPECT_TRUE(service().TryReserve(testing::MakeRequest()));
    }
  }
}

// No request arrives after the limit: the worker's housekeeping applies it.
TEST_F(PrepareJobTest, HousekeepingExpiresAnUnclaimedJob) {
  const PreparedRef reference = PrepareAndWait();
  clock_.Set(kAccepted + kJobTimeLimitNs);
  clock_.AwaitWorkerReading(kAccepted + kJobTimeLimitNs);
  EXPECT_EQ(Status(reference).state, "EXPIRED");
}

TEST_F(PrepareJobTest, ExpiryWhileTheEncoderRunsEndsExpired) {
  BackendScript script;
  script.hold_encoder = true;
  Build(script);
  const PreparedRef reference = service().Prepare(SamplePrepare());
  ScriptedBackend::AwaitEncoderHeld(*shared_);
  EXPECT_EQ(Status(reference).state, "PREPARING");
  EXPECT_EQ(service().PreparedCount(), 1u);
  clock_.Set(kAccepted + kJobTimeLimitNs);
  EXPECT_EQ(Status(reference).state, "EXPIRED");
  EXPECT_TRUE(service().Busy());  // the encoder still runs
  EXPECT_FALSE(service().TryReserve(testing::MakeRequest()));
  // A claim now is refused, but not as an unclaimed expiry: its encoder has
  // not finished.
  EXPECT_EQ(Refusal([&] { service().TryReserve(PreparedCompletion(reference)); }),
            "prepared_invalid");
  ScriptedBackend::ReleaseEncoder(*shared_);
  AwaitEncoderEnd();
  const PreparationStatus status = Status(reference);
  EXPECT_EQ(status.state, "EXPIRED");
  EXPECT_EQ(status.feature_bytes, 0u);
  EXPECT_EQ(service().PreparedCount(), 0u);
  EXPECT_TRUE(service().TryReserve(testing::MakeRequest()));
}

TEST_F(PrepareJobTest, ConsumedJobEndsCancelledWithItsFeaturesDropped) {
  const PreparedRef reference = PrepareAndWait();
  const VlmRequest request = PreparedCompletion(reference);
  clock_.Set(kAccepted + 7000000);
  std::shared_ptr<InferenceLease> lease = service().TryReserve(request);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->request_key, kSampleCompletionKey);
  PreparationStatus status = Status(reference);
  EXPECT_EQ(status.state, "CONSUMING");
  EXPECT_FALSE(status.unclaimed);
  EXPECT_EQ(service().PreparedCount(), 1u);
  EXPECT_TRUE(service().Busy());
  // A claimed job cannot be cancelled as a preparation.
  EXPECT_FALSE(service().CancelPreparation(reference.prepare_key));

  std::vector<std::string> pieces;
  const VlmMetrics metrics = service().GenerateReserved(
      request,
      [&pieces](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
      },
      lease);
  lease.reset();
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hello", " world"}));
  EXPECT_TRUE(metrics.prepared_hit);
  EXPECT_EQ(metrics.vision_calls, 1);
  EXPECT_EQ(metrics.vision_ms, 0);
  EXPECT_EQ(metrics.feature_bytes, 16 * sizeof(float));
  EXPECT_EQ(metrics.prepare_accepted_ns, kAccepted);
  EXPECT_EQ(metrics.vision_start_ns, kAccepted);
  EXPECT_EQ(metrics.vision_end_ns, kAccepted);
  EXPECT_EQ(metrics.prepared_vision_ms, 0);
  EXPECT_EQ(metrics.prepared_wait_ms, 0);  // the encoder had ended before the claim
  EXPECT_EQ(metrics.completion_tokens, 2);
  {
    // Generated from the encoder's own output, in place, without a vision run.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    EXPECT_EQ(shared_->prepared_runs, 1);
    EXPECT_EQ(shared_->runs, 0);
    EXPECT_EQ(shared_->encoder_runs, 1);
    EXPECT_EQ(shared_->features_given, shared_->features_returned);
    EXPECT_EQ(shared_->features_given_count, 16u);
  }
  status = Status(reference);
  EXPECT_EQ(status.state, "CANCELLED");
  EXPECT_EQ(status.feature_bytes, 0u);
  EXPECT_FALSE(status.unclaimed);
  EXPECT_EQ(service().PreparedCount(), 0u);
  EXPECT_FALSE(service().Busy());
  EXPECT_EQ(Refusal([&] { service().TryReserve(request); }), "prepared_invalid");
  EXPECT_TRUE(service().TryReserve(testing::MakeRequest()));
}

TEST_F(PrepareJobTest, ClaimWhileTheEncoderRunsWaitsForIt) {
  BackendScript script;
  script.hold_encoder = true;
  Build(script);
  const PreparedRef reference = service().Prepare(SamplePrepare());
  ScriptedBackend::AwaitEncoderHeld(*shared_);
  clock_.Set(kAccepted + 2000000);  // claimed 2 ms after acceptance
  const VlmRequest request = PreparedCompletion(reference);
  std::shared_ptr<InferenceLease> lease = service().TryReserve(request);
  ASSERT_TRUE(lease);
  EXPECT_EQ(Status(reference).state, "CONSUMING");
  auto running = std::async(std::launch::async, [this, &request, lease]() mutable {
    return service().GenerateReserved(request, {}, std::move(lease));
  });
  lease.reset();
  // The completion is queued behind the encoder; nothing has generated yet.
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    EXPECT_EQ(shared_->prepared_runs, 0);
  }
  clock_.Set(kAccepted + 9500000);  // the encoder ends 7.5 ms after the claim
  ScriptedBackend::ReleaseEncoder(*shared_);
  const VlmMetrics metrics = running.get();
  EXPECT_TRUE(metrics.prepared_hit);
  EXPECT_EQ(metrics.vision_start_ns, kAccepted);
  EXPECT_EQ(metrics.vision_end_ns, kAccepted + 9500000);
  EXPECT_DOUBLE_EQ(metrics.prepared_vision_ms, 9.5);
  EXPECT_DOUBLE_EQ(metrics.prepared_wait_ms, 7.5);
  EXPECT_EQ(metrics.feature_bytes, 16 * sizeof(float));
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    EXPECT_EQ(shared_->encoder_runs_before_prepared, 1);
    EXPECT_EQ(shared_->runs, 0);
  }
  EXPECT_EQ(Status(reference).state, "CANCELLED");
  EXPECT_FALSE(service().Busy());
}

TEST_F(PrepareJobTest, DuplicateAndBusyRules) {
  struct Case {
    const char* name;
    nlohmann::json changes;  // merged over the sample preparation body
    const char* ready;       // the answer while the sample job is "READY"
  };
  const std::vector<uint8_t> other_jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x11};
  const std::string other_hash = Sha256(other_jpeg);
  const std::vector<Case> cases = {
      {"SameAgain", nlohmann::json::object(), "no exception"},
      {"OtherFrame", {{"binding", {{"frame_id", "f2"}}}}, "duplicate prepare binding mismatch"},
      {"OtherCamera",
       {{"binding", {{"camera_instance_id", "c2"}}}},
       "duplicate prepare binding mismatch"},
      {"OtherEpoch", {{"binding", {{"epoch", 4}}}}, "duplicate prepare binding mismatch"},
      {"OtherImage",
       {{"binding", {{"image_sha256", other_hash}}}, {"image", testing::JpegDataUrl(other_jpeg)}},
       "duplicate prepare binding mismatch"},
      // Another event gives another prepare key: a second job, refused.
      {"OtherEvent",
       {{"binding", {{"event_id", "e2"}}},
        {"key", {{"turn_id", "prep-" + Sha256(std::vector<uint8_t>{'e', '2'}).substr(0, 32)}}}},
       "service_busy"},
  };
  const PreparedRef reference = PrepareAndWait();
  for (const Case& c : cases) {
    PreparedRef again;
    EXPECT_EQ(Refusal([&] { again = service().Prepare(SamplePrepare(c.changes)); }), c.ready)
        << c.name;
    if (std::string(c.ready) == "no exception") {
      EXPECT_EQ(PreparedRefJson(again), PreparedRefJson(reference)) << c.name;
    }
  }
  EXPECT_EQ(EncoderRuns(), 1);
  // Any preparation is refused while a completion holds the lease.
  ASSERT_TRUE(service().CancelPreparation(reference.prepare_key));
  std::shared_ptr<InferenceLease> lease = service().TryReserve(testing::MakeRequest());
  ASSERT_TRUE(lease);
  EXPECT_EQ(Refusal([&] { service().Prepare(SamplePrepare(cases[5].changes)); }), "service_busy");
  // The same preparation once its job is over: refused as unusable.
  EXPECT_EQ(Refusal([&] { service().Prepare(SamplePrepare()); }), "prepared_invalid");
  lease.reset();
  const PreparedRef second = service().Prepare(SamplePrepare(cases[5].changes));
  EXPECT_NE(second.token, reference.token);
  AwaitEncoderEnd();
  EXPECT_EQ(Status(second).state, "READY");
  // The old job was replaced.
  EXPECT_EQ(Refusal([&] { Status(reference); }), "prepared_invalid");
}

TEST_F(PrepareJobTest, DuplicateWhilePreparingReturnsTheSameToken) {
  BackendScript script;
  script.hold_encoder = true;
  Build(script);
  const PreparedRef reference = service().Prepare(SamplePrepare());
  ScriptedBackend::AwaitEncoderHeld(*shared_);
  EXPECT_EQ(service().Prepare(SamplePrepare()).token, reference.token);
  EXPECT_EQ(Refusal([&] {
              service().Prepare(SamplePrepare({{"binding", {{"frame_id", "f2"}}}}));
            }),
            "duplicate prepare binding mismatch");
  EXPECT_TRUE(service().Busy());
  EXPECT_FALSE(service().TryReserve(testing::MakeRequest()));
}

TEST_F(PrepareJobTest, FeatureLimitIs32MiB) {
  struct Case {
    size_t floats;
    const char* state;
    uint64_t bytes;
  };
  for (const Case c : {Case{8388608, "READY", 33554432}, Case{8388609, "FAILED", 0}}) {
    BackendScript script;
    script.feature_count = c.floats;
    Build(script);
    const PreparedRef reference = PrepareAndWait();
    const PreparationStatus status = Status(reference);
    EXPECT_EQ(status.state, c.state) << c.floats;
    EXPECT_EQ(status.feature_bytes, c.bytes) << c.floats;
  }
}

TEST_F(PrepareJobTest, EncoderFailureFailsTheJobAndFreesTheService) {
  BackendScript script;
  script.encoder_failure = "encoder exploded";
  Build(script);
  const PreparedRef reference = PrepareAndWait();
  const PreparationStatus status = Status(reference);
  EXPECT_EQ(status.state, "FAILED");
  EXPECT_TRUE(status.vision_start_ns.has_value());
  EXPECT_TRUE(status.vision_end_ns.has_value());  // the timing sink closed the run
  EXPECT_EQ(service().PreparedCount(), 0u);
  EXPECT_EQ(Refusal([&] { service().TryReserve(PreparedCompletion(reference)); }),
            "prepared_invalid");
  EXPECT_TRUE(service().TryReserve(testing::MakeRequest()));
}

TEST_F(PrepareJobTest, CancelPreparation) {
  // A ready job: cancelled, and cancelled again (it is still unclaimed).
  PreparedRef reference = PrepareAndWait();
  EXPECT_FALSE(service().CancelPreparation(testing::kKeyText));
  EXPECT_TRUE(service().CancelPreparation(reference.prepare_key));
  EXPECT_EQ(Status(reference).state, "CANCELLED");
  EXPECT_EQ(Status(reference).feature_bytes, 0u);
  EXPECT_TRUE(service().CancelPreparation(reference.prepare_key));
  EXPECT_EQ(Refusal([&] { service().TryReserve(PreparedCompletion(reference)); }),
            "prepared_invalid");
  EXPECT_TRUE(service().TryReserve(testing::MakeRequest()));

  // A job whose encoder runs: the encoder's result is discarded.
  BackendScript script;
  script.hold_encoder = true;
  Build(script);
  reference = service().Prepare(SamplePrepare());
  ScriptedBackend::AwaitEncoderHeld(*shared_);
  EXPECT_TRUE(service().CancelPreparation(reference.prepare_key));
  ScriptedBackend::ReleaseEncoder(*shared_);
  AwaitEncoderEnd();
  EXPECT_EQ(Status(reference).state, "CANCELLED");
  EXPECT_EQ(Status(reference).feature_bytes, 0u);
  EXPECT_TRUE(service().TryReserve(testing::MakeRequest()));
}

// A claiming completion that is cancelled, or let go, before its inference
// started never runs, and the job ends with the lease released.
TEST_F(PrepareJobTest, ClaimEndedBeforeTheInferenceStarted) {
  for (const bool cancel : {true, false}) {
    Build();
    const PreparedRef reference = PrepareAndWait();
    const VlmRequest request = PreparedCompletion(reference);
    std::shared_ptr<InferenceLease> lease = service().TryReserve(request);
    ASSERT_TRUE(lease);
    if (cancel) {
      ASSERT_TRUE(service().Cancel(kSampleCompletionKey));
      const PreparationStatus status = Status(reference);
      EXPECT_EQ(status.state, "CANCELLED");
      EXPECT_EQ(status.feature_bytes, 0u);
      EXPECT_THROW(service().GenerateReserved(request, {}, lease), GenerationCancelled);
    } else {
      lease.reset();  // the stream never began
      EXPECT_EQ(Status(reference).state, "CANCELLED");
    }
    lease.reset();
    EXPECT_FALSE(service().Busy()) << cancel;
    EXPECT_TRUE(service().TryReserve(testing::MakeRequest())) << cancel;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    EXPECT_EQ(shared_->prepared_runs, 0);
    EXPECT_EQ(shared_->runs, 0);
  }
}

TEST_F(PrepareJobTest, ReferencesThatCannotBeClaimed) {
  const PreparedRef reference = PrepareAndWait();
  PreparedRef other_instance = reference;
  other_instance.instance_id = "1-2-3";
  PreparedRef other_token = reference;
  other_token.token = std::string(32, 'f');
  EXPECT_EQ(Refusal([&] { service().TryReserve(PreparedCompletion(other_instance)); }),
            "prepared_invalid");
  EXPECT_EQ(Refusal([&] { service().TryReserve(PreparedCompletion(other_token)); }),
            "prepared_invalid");
  VlmRequest wrong_turn = PreparedCompletion(reference);
  wrong_turn.request_key = R"({"generation":42,"session_id":"s","turn_id":"41"})";
  EXPECT_THROW(service().TryReserve(wrong_turn), ProtocolError);
  VlmRequest png = PreparedCompletion(reference);
  png.image.extension = ".png";
  EXPECT_THROW(service().TryReserve(png), ProtocolError);
  EXPECT_EQ(Status(reference).state, "READY");
  EXPECT_EQ(Refusal([&] { Status(other_token); }), "prepared_invalid");
}

TEST_F(PrepareJobTest, DisabledPreparation) {
  Build({}, /*enable=*/false);
  EXPECT_EQ(Refusal([&] { service().Prepare(SamplePrepare()); }), "prepare_disabled");
  EXPECT_EQ(service().PreparedCount(), 0u);
  EXPECT_FALSE(service().CancelPreparation(testing::kSamplePrepareKey));
}

}  // namespace
}  // namespace tarn
