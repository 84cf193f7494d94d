// The preparation job's transitions. The job holds the service's one lease
// while its encoder runs, so the encoder never overlaps another inference; a
// claim hands the job the claiming completion's lease instead. The service
// keeps its own (weak) reference to whichever lease that is.
#include "src/service/prepare_job.h"

#include <cstdio>
#include <random>
#include <stdexcept>
#include <utility>

#include "src/base/protocol_error.h"
#include "src/service/service_refusal.h"

namespace tarn {
namespace {

// 32 lower-case hexadecimal digits: four random 32-bit values, eight digits
// each.
std::string NewToken() {
  std::random_device device;
  char text[33];
  const unsigned a = device(), b = device(), c = device(), d = device();
  std::snprintf(text, sizeof(text), "%08x%08x%08x%08x", a, b, c, d);
  return text;
}

bool SameFrame(const VisionBinding& a, const VisionBinding& b) {
  return a.image_sha256 == b.image_sha256 && a.frame_id == b.frame_id &&
         a.camera_instance_id == b.camera_instance_id && a.epoch == b.epoch;
}

bool Cancelled(const std::shared_ptr<InferenceLease>& lease) {
  return lease->cancelled.load(std::memory_order_acquire);
}

void DropFeatures(PrepareJob& job) {
  // Swapped out, not cleared: the memory goes back at once.
  std::vector<float>().swap(job.features);
  job.feature_bytes = 0;
}

}  // namespace

const char* PrepareJobStateName(PrepareJobState state) {
  switch (state) {
    case PrepareJobState::kPreparing:
      return "PREPARING";
    case PrepareJobState::kReady:
      return "READY";
    case PrepareJobState::kConsuming:
      return "CONSUMING";
    case PrepareJobState::kExpired:
      return "EXPIRED";
    case PrepareJobState::kCancelled:
      return "CANCELLED";
    case PrepareJobState::kFailed:
      return "FAILED";
  }
  // Not reached: the switch names every state, as -Wswitch checks.
  return "";
}

PrepareJobTracker::PrepareJobTracker(Clock clock, std::string instance_id)
    : clock_(std::move(clock)), instance_id_(std::move(instance_id)) {}

void PrepareJobTracker::Expire() {
  if (!job_) return;
  PrepareJob& job = *job_;
  if (job.unclaimed) {
    if ((job.state == PrepareJobState::kReady || job.state == PrepareJobState::kPreparing) &&
        clock_() - job.prepare_accepted_ns >= kJobTimeLimitNs) {
      job.state = PrepareJobState::kExpired;
      DropFeatures(job);
      // A running encoder stops at its next probe question.
      if (job.lease) job.lease->cancelled.store(true, std::memory_order_release);
    }
    return;
  }
  // A claimed job whose completion will never run: cancelled before its
  // inference started, or let go by every holder but the job itself (its
  // stream never began). Nothing else would ever release the lease.
  if (job.vision_finished && job.lease && !job.lease->started.load(std::memory_order_acquire) &&
      (Cancelled(job.lease) || job.lease.use_count() == 1)) {
    job.state = PrepareJobState::kCancelled;
    DropFeatures(job);
    job.lease.reset();
  }
}

std::optional<PreparedRef> PrepareJobTracker::Admit(const VlmPrepareRequest& request,
                                                    bool service_busy) {
  Expire();
  if (job_ && job_->ref.prepare_key == request.prepare_key) {
    // The session, the source generation and the event are part of the key.
    if (!SameFrame(job_->ref.binding, request.binding)) {
      throw ProtocolError("duplicate prepare binding mismatch");
    }
    if (job_->state == PrepareJobState::kPreparing || job_->state == PrepareJobState::kReady) {
      return job_->ref;
    }
    throw ServiceRefusal(RefusalReason::kPreparedInvalid);
  }
  if (service_busy || (job_ && job_->state == PrepareJobState::kReady)) {
    throw ServiceRefusal(RefusalReason::kServiceBusy);
  }
  return std::nullopt;
}

std::shared_ptr<PrepareJob> PrepareJobTracker::NewJob(const VlmPrepareRequest& request) const {
  auto job = std::make_shared<PrepareJob>();
  job->ref = {NewToken(), instance_id_, request.prepare_key, request.binding};
  job->prepare_accepted_ns = clock_();
  job->image = request.image;
  job->lease = std::make_shared<InferenceLease>(request.prepare_key);
  return job;
}

void PrepareJobTracker::Install(std::shared_ptr<PrepareJob> job) { job_ = std::move(job); }

void PrepareJobTracker::RecordVisionTime(PrepareJob& job, bool starting) const {
  (starting ? job.vision_start_ns : job.vision_end_ns) = clock_();
}

bool PrepareJobTracker::EncoderShouldStop(const PrepareJob& job) {
  // Expiry is checked here too, so that a job stops at its time limit while
  // its encoder runs.
  Expire();
  return !job.lease || Cancelled(job.lease);
}

void PrepareJobTracker::EncoderSucceeded(PrepareJob& job, std::vector<float> features) {
  Expire();
  if (job.lease && !Cancelled(job.lease) &&
      (job.state == PrepareJobState::kPreparing || job.state == PrepareJobState::kConsuming)) {
    job.feature_bytes = static_cast<uint64_t>(features.size()) * sizeof(float);
    job.features = std::move(features);
    if (job.unclaimed) job.state = PrepareJobState::kReady;  // a claimed job stays kConsuming
  } else if (job.state != PrepareJobState::kExpired) {
    job.state = PrepareJobState::kCancelled;
  }
}

void PrepareJobTracker::EncoderFailed(PrepareJob& job) {
  Expire();
  if (job.state != PrepareJobState::kExpired && job.state != PrepareJobState::kCancelled) {
    job.state =
        job.lease && Cancelled(job.lease) ? PrepareJobState::kCancelled : PrepareJobState::kFailed;
  }
}

void PrepareJobTracker::EncoderEnded(PrepareJob& job) {
  job.vision_finished = true;
  job.image = DecodedImage();
  // An unclaimed job no longer needs the lease; a claimed one keeps its
  // completion's lease until that completion ends.
  if (job.unclaimed) job.lease.reset();
}

bool PrepareJobTracker::KeepsPlainCompletionsOut() const {
  return job_ && (job_->state == PrepareJobState::kReady || !job_->vision_finished);
}

std::shared_ptr<InferenceLease> PrepareJobTracker::Claim(const PreparedRef& reference,
                                                         const std::string& request_key) {
  Expire();
  if (reference.instance_id != instance_id_ || !job_ ||
      PreparedRefJson(reference) != PreparedRefJson(job_->ref)) {
    throw ServiceRefusal(RefusalReason::kPreparedInvalid);
  }
  PrepareJob& job = *job_;
  if (job.state == PrepareJobState::kExpired) {
    throw ServiceRefusal(job.unclaimed && job.vision_finished
                             ? RefusalReason::kPreparedExpiredUnclaimed
                             : RefusalReason::kPreparedInvalid);
  }
  if (!job.unclaimed ||
      (job.state != PrepareJobState::kReady && job.state != PrepareJobState::kPreparing)) {
    throw ServiceRefusal(RefusalReason::kPreparedInvalid);
  }
  // The preparation's own lease (if its encoder still runs) is replaced: the
  // encoder goes on under the completion's lease.
  auto lease = std::make_shared<InferenceLease>(request_key);
  job.lease = lease;
  job.unclaimed = false;
  job.state = PrepareJobState::kConsuming;
  job.claimed_ns = clock_();
  return lease;
}

std::shared_ptr<PrepareJob> PrepareJobTracker::ConsumableJob(
    const std::shared_ptr<InferenceLease>& lease, VlmMetrics& metrics) const {
  std::shared_ptr<PrepareJob> job = job_;
  if (!job || job->lease != lease || job->state != PrepareJobState::kConsuming ||
      !job->vision_finished || job->features.empty()) {
    throw ServiceRefusal(RefusalReason::kPreparedInvalid);
  }
  const int64_t start = job->vision_start_ns.value_or(0);
  const int64_t end = job->vision_end_ns.value_or(0);
  metrics.prepared_hit = true;
  metrics.prepare_accepted_ns = job->prepare_accepted_ns;
  metrics.vision_start_ns = start;
  metrics.vision_end_ns = end;
  metrics.feature_bytes = job->feature_bytes;
  if (job->vision_start_ns && job->vision_end_ns) {
    metrics.prepared_vision_ms = static_cast<double>(end - start) / 1000000.0;
  }
  if (job->vision_end_ns && end > job->claimed_ns) {
    metrics.prepared_wait_ms = static_cast<double>(end - job->claimed_ns) / 1000000.0;
  }
  return job;
}

void PrepareJobTracker::EndClaimed(const std::shared_ptr<InferenceLease>& lease, bool cancel) {
  if (!job_ || job_->unclaimed || !lease || job_->lease != lease) return;
  job_->state = PrepareJobState::kCancelled;
  DropFeatures(*job_);
  if (cancel) lease->cancelled.store(true, std::memory_order_release);
  job_->lease.reset();
}

size_t PrepareJobTracker::Count() {
  Expire();
  if (!job_) return 0;
  const PrepareJobState state = job_->state;
  const bool live = state == PrepareJobState::kReady || state == PrepareJobState::kPreparing ||
                    state == PrepareJobState::kConsuming;
  return live ? 1 : 0;
}

bool PrepareJobTracker::Cancel(const std::string& prepare_key) {
  if (!job_ || !job_->unclaimed || job_->ref.prepare_key != prepare_key) return false;
  job_->state = PrepareJobState::kCancelled;
  DropFeatures(*job_);
  if (job_->lease) job_->lease->cancelled.store(true, std::memory_order_release);
  return true;
}

PreparedRef PrepareJobTracker::Lookup(const std::string& token, const std::string& prepare_key) {
  Expire();
  if (!job_ || job_->ref.token != token || job_->ref.prepare_key != prepare_key) {
    throw ServiceRefusal(RefusalReason::kPreparedInvalid);
  }
  return job_->ref;
}

PreparationStatus PrepareJobTracker::Status(const PreparedRef& reference) {
  Expire();
  if (!job_ || PreparedRefJson(job_->ref) != PreparedRefJson(reference)) {
    throw ServiceRefusal(RefusalReason::kPreparedInvalid);
  }
  const PrepareJob& job = *job_;
  return {PrepareJobStateName(job.state),
          job.feature_bytes,
          job.prepare_accepted_ns,
          job.vision_start_ns,
          job.vision_end_ns,
          job.unclaimed};
}

}  // namespace tarn
