// PrepareJobTracker on its own: sequences of transitions driven by hand, with
// a clock the test sets and no worker thread, so that orderings the service
// only reaches by racing its encoder against a completion (a claim, a
// cancellation or an expiry landing while the encoder runs, then the encoder
// succeeding or failing) are each taken deterministically.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/base/testing/refusal.h"
#include "src/request/prepare_request.h"
#include "src/request/testing/preparation_samples.h"
#include "src/service/prepare_job.h"

namespace tarn {
namespace {

using testing::Refusal;

constexpr int64_t kAccepted = 1000000;  // clock reading when the job is accepted
constexpr size_t kFeatureCount = 16;    // floats the encoder returns

// What happens to the job, in the order the service would make it happen.
enum class Event {
  kAccept,          // Admit, NewJob and Install of the sample preparation
  kEncoderStarts,   // the backend reports the encoder's start
  kEncoderReturns,  // the encoder's end reported, then its features returned
  kEncoderThrows,   // the encoder run failed
  kRunEnds,         // the encoder run is over
  kClaim,           // the sample completion claims the job
  kCancelLease,     // the lease the job holds is cancelled (its own, or its claimant's)
  kLetGo,           // the claiming completion lets its lease go, never started
  kCompletionEnds,  // the claiming completion ran and ended
  kCancelPrepare,   // the preparation is cancelled by its prepare key
  kTimeLimit,       // the clock moves on by the time limit
};

class PrepareJobTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // A fresh tracker without a job, the clock at kAccepted.
  void Reset() {
    now_ = kAccepted;
    job_.reset();
    claimant_.reset();
    tracker_.emplace([this] { return now_; }, "instance-1");
  }

  // A fresh tracker, then `events` in order; stops at the first fatal failure.
  void Replay(const std::vector<Event>& events) {
    Reset();
    for (const Event event : events) {
      Apply(event);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  void Apply(Event event) {
    switch (event) {
      case Event::kAccept: {
        const VlmPrepareRequest request =
            ParseVlmPrepareRequest(testing::SamplePrepareBody().dump());
        ASSERT_FALSE(tracker_->Admit(request, /*service_busy=*/false).has_value());
        job_ = tracker_->NewJob(request);
        tracker_->Install(job_);
        return;
      }
      case Event::kEncoderStarts:
        tracker_->RecordVisionTime(*job_, /*starting=*/true);
        return;
      case Event::kEncoderReturns:
        tracker_->RecordVisionTime(*job_, /*starting=*/false);
        tracker_->EncoderSucceeded(*job_, std::vector<float>(kFeatureCount, 0.5f));
        return;
      case Event::kEncoderThrows:
        tracker_->EncoderFailed(*job_);
        return;
      case Event::kRunEnds:
        tracker_->EncoderEnded(*job_);
        return;
      case Event::kClaim:
        claimant_ = tracker_->Claim(job_->ref, testing::kSampleCompletionKey);
        return;
      case Event::kCancelLease:
        job_->lease->cancelled.store(true);
        return;
      case Event::kLetGo:
        claimant_.reset();
        return;
      case Event::kCompletionEnds:
        claimant_->started.store(true);
        tracker_->EndClaimed(claimant_, /*cancel=*/false);
        return;
      case Event::kCancelPrepare:
        tracker_->Cancel(job_->ref.prepare_key);
        return;
      case Event::kTimeLimit:
        now_ += kJobTimeLimitNs;
        return;
    }
  }

  int64_t now_ = kAccepted;
  std::optional<PrepareJobTracker> tracker_;
  std::shared_ptr<PrepareJob> job_;           // the job kAccept installed
  std::shared_ptr<InferenceLease> claimant_;  // the claiming completion's lease
};

TEST_F(PrepareJobTrackerTest, Transitions) {
  using enum Event;
  const std::vector<Event> ran = {kAccept, kEncoderStarts, kEncoderReturns, kRunEnds};
  const auto then = [&ran](std::vector<Event> more) {
    std::vector<Event> events = ran;
    events.insert(events.end(), more.begin(), more.end());
    return events;
  };
  const uint64_t features = kFeatureCount * sizeof(float);
  struct Case {
    const char* name;
    std::vector<Event> events;
    const char* state;
    uint64_t feature_bytes;
    bool unclaimed;
    size_t count;
    bool keeps_plain_out;  // KeepsPlainCompletionsOut
    bool encoder_stops;    // EncoderShouldStop, as a running encoder would ask
  };
  const Case cases[] = {
      {"Accepted", {kAccept}, "PREPARING", 0, true, 1, true, false},
      {"Ready", ran, "READY", features, true, 1, true, true},
      {"Failed",
       {kAccept, kEncoderStarts, kEncoderThrows, kRunEnds},
       "FAILED",
       0,
       true,
       0,
       false,
       true},
      {"ReadyExpires", then({kTimeLimit}), "EXPIRED", 0, true, 0, false, true},
      {"ExpiresWhileTheEncoderRuns",
       {kAccept, kEncoderStarts, kTimeLimit},
       "EXPIRED",
       0,
       true,
       0,
       true,
       true},
      {"ExpiredEncoderReturns",
       {kAccept, kEncoderStarts, kTimeLimit, kEncoderReturns, kRunEnds},
       "EXPIRED",
       0,
       true,
       0,
       false,
       true},
      {"ExpiredEncoderThrows",
       {kAccept, kEncoderStarts, kTimeLimit, kEncoderThrows, kRunEnds},
       "EXPIRED",
       0,
       true,
       0,
       false,
       true},
      // The service cancelled the lease the preparation holds (a cancel of
      // its key, or the service going away).
      {"LeaseCancelledWhileRunningEncoderReturns",
       {kAccept, kEncoderStarts, kCancelLease, kEncoderReturns, kRunEnds},
       "CANCELLED",
       0,
       true,
       0,
       false,
       true},
      {"LeaseCancelledWhileRunningEncoderThrows",
       {kAccept, kEncoderStarts, kCancelLease, kEncoderThrows, kRunEnds},
       "CANCELLED",
       0,
       true,
       0,
       false,
       true},
      {"CancelledWhenReady", then({kCancelPrepare}), "CANCELLED", 0, true, 0, false, true},
      {"CancelledWhileRunningEncoderReturns",
       {kAccept, kEncoderStarts, kCancelPrepare, kEncoderReturns, kRunEnds},
       "CANCELLED",
       0,
       true,
       0,
       false,
       true},
      // Not "FAILED": the failure is the stop the cancellation asked for.
      {"CancelledWhileRunningEncoderThrows",
       {kAccept, kEncoderStarts, kCancelPrepare, kEncoderThrows, kRunEnds},
       "CANCELLED",
       0,
       true,
       0,
       false,
       true},
      {"ClaimedWhenReady", then({kClaim}), "CONSUMING", features, false, 1, false, false},
      // A claimed job has no time limit: its completion will end it.
      {"ClaimedJobDoesNotExpire", then({kClaim, kTimeLimit, kTimeLimit}), "CONSUMING", features,
       false, 1, false, false},
      {"CancellingTheClaimedPreparationDoesNothing", then({kClaim, kCancelPrepare}), "CONSUMING",
       features, false, 1, false, false},
      {"ConsumedByItsCompletion", then({kClaim, kCompletionEnds}), "CANCELLED", 0, false, 0, false,
       true},
      {"ClaimantCancelledWhenReady", then({kClaim, kCancelLease}), "CANCELLED", 0, false, 0, false,
       true},
      {"ClaimantLetGoWhenReady", then({kClaim, kLetGo}), "CANCELLED", 0, false, 0, false, true},
      // The encoder goes on under the completion's lease.
      {"ClaimedWhileTheEncoderRuns",
       {kAccept, kEncoderStarts, kClaim, kTimeLimit},
       "CONSUMING",
       0,
       false,
       1,
       true,
       false},
      {"ClaimedWhileRunningEncoderReturns",
       {kAccept, kEncoderStarts, kClaim, kEncoderReturns, kRunEnds},
       "CONSUMING",
       features,
       false,
       1,
       false,
       false},
      {"ClaimedWhileRunningEncoderThrows",
       {kAccept, kEncoderStarts, kClaim, kEncoderThrows, kRunEnds},
       "FAILED",
       0,
       false,
       0,
       false,
       false},
      {"ClaimantCancelledWhileRunningEncoderThrows",
       {kAccept, kEncoderStarts, kClaim, kCancelLease, kEncoderThrows, kRunEnds},
       "CANCELLED",
       0,
       false,
       0,
       false,
       true},
      {"ClaimantCancelledWhileRunningEncoderReturns",
       {kAccept, kEncoderStarts, kClaim, kCancelLease, kEncoderReturns, kRunEnds},
       "CANCELLED",
       0,
       false,
       0,
       false,
       true},
      // Let go while the encoder runs, the job waits for the encoder: only
      // a finished run can be ended for a completion that never started.
      {"ClaimantLetGoWhileRunning",
       {kAccept, kEncoderStarts, kClaim, kLetGo},
       "CONSUMING",
       0,
       false,
       1,
       true,
       false},
      {"ClaimantLetGoWhileRunningThenRunEnds",
       {kAccept, kEncoderStarts, kClaim, kLetGo, kEncoderReturns, kRunEnds},
       "CANCELLED",
       0,
       false,
       0,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replay(c.events);
    if (::testing::Test::HasFatalFailure()) return;
    const PreparationStatus status = tracker_->Status(job_->ref);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.feature_bytes, c.feature_bytes);
    EXPECT_EQ(job_->features.size() * sizeof(float), c.feature_bytes);
    EXPECT_EQ(status.unclaimed, c.unclaimed);
    EXPECT_EQ(tracker_->Count(), c.count);
    EXPECT_EQ(tracker_->KeepsPlainCompletionsOut(), c.keeps_plain_out);
    EXPECT_EQ(tracker_->EncoderShouldStop(*job_), c.encoder_stops);
  }
}

// The features reach a completion only through the lease that claimed the
// job, once the encoder run is over and while the job is "CONSUMING".
TEST_F(PrepareJobTrackerTest, ConsumableJobRefusals) {
  using enum Event;
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool own_lease;  // present the claimant's lease; else a fresh one with the same key
  };
  const Case cases[] = {
      {"Consumable", {kAccept, kEncoderStarts, kEncoderReturns, kRunEnds, kClaim}, true},
      {"EncoderStillRuns", {kAccept, kEncoderStarts, kClaim}, true},
      {"EncoderReturnedRunNotOver", {kAccept, kEncoderStarts, kClaim, kEncoderReturns}, true},
      {"EncoderFailed", {kAccept, kEncoderStarts, kClaim, kEncoderThrows, kRunEnds}, true},
      {"OtherLease", {kAccept, kEncoderStarts, kEncoderReturns, kRunEnds, kClaim}, false},
      {"AlreadyConsumed",
       {kAccept, kEncoderStarts, kEncoderReturns, kRunEnds, kClaim, kCompletionEnds},
       true},
      // The job's lease is gone and so is the presented one: still not
      // claimed.
      {"Unclaimed", {kAccept, kEncoderStarts, kEncoderReturns, kRunEnds}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replay(c.events);
    if (::testing::Test::HasFatalFailure()) return;
    const std::shared_ptr<InferenceLease> lease =
        c.own_lease ? claimant_ : std::make_shared<InferenceLease>(testing::kSampleCompletionKey);
    VlmMetrics metrics;
    const bool consumable = std::string(c.name) == "Consumable";
    EXPECT_EQ(Refusal([&] { tracker_->ConsumableJob(lease, metrics); }),
              consumable ? "no exception" : "prepared_invalid");
    EXPECT_EQ(metrics.prepared_hit, consumable);
  }
}

// The prepared metrics from the clock readings of acceptance, encoder start
// and end, and the claim, which may come before or after the encoder's end.
TEST_F(PrepareJobTrackerTest, ConsumableJobMetrics) {
  using enum Event;
  struct Case {
    const char* name;
    std::optional<int64_t> start;  // reading at the encoder's start; none when not reported
    std::optional<int64_t> end;    // reading at the encoder's end; none when not reported
    int64_t claimed;
    double vision_ms;
    double wait_ms;
  };
  const Case cases[] = {
      {"EndedBeforeTheClaim", 1500000, 4000000, 6000000, 2.5, 0},
      {"EndedAfterTheClaim", 1500000, 9500000, 2000000, 8.0, 7.5},
      {"NoTimesReported", std::nullopt, std::nullopt, 2000000, 0, 0},
      {"NoEndReported", 1500000, std::nullopt, 2000000, 0, 0},
      {"NoStartReported", std::nullopt, 4000000, 2000000, 0, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Apply(kAccept);
    if (c.start) {
      now_ = *c.start;
      Apply(kEncoderStarts);
    }
    const bool claim_first = c.end && *c.end > c.claimed;
    if (claim_first) {
      now_ = c.claimed;
      Apply(kClaim);
    }
    if (c.end) {
      now_ = *c.end;
      tracker_->RecordVisionTime(*job_, /*starting=*/false);
    }
    tracker_->EncoderSucceeded(*job_, std::vector<float>(kFeatureCount, 0.25f));
    Apply(kRunEnds);
    if (!claim_first) {
      now_ = c.claimed;
      Apply(kClaim);
    }
    VlmMetrics metrics;
    const std::shared_ptr<PrepareJob> job = tracker_->ConsumableJob(claimant_, metrics);
    EXPECT_EQ(job, job_);
    EXPECT_TRUE(metrics.prepared_hit);
    EXPECT_EQ(metrics.prepare_accepted_ns, kAccepted);
    EXPECT_EQ(metrics.vision_start_ns, c.start.value_or(0));
    EXPECT_EQ(metrics.vision_end_ns, c.end.value_or(0));
    EXPECT_EQ(metrics.feature_bytes, kFeatureCount * sizeof(float));
    EXPECT_DOUBLE_EQ(metrics.prepared_vision_ms, c.vision_ms);
    EXPECT_DOUBLE_EQ(metrics.prepared_wait_ms, c.wait_ms);
  }
}

}  // namespace
}  // namespace tarn
