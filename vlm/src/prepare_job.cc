// The visual preparation operations of VlmService: accepting a job, its
// encoder run on the worker thread, its time limit, the claim by a prepared
// completion and the end of a consumed job.
//
// The job holds the service's one lease while its encoder runs, so the
// encoder never overlaps another inference; a claim hands the job the
// claiming completion's lease instead. Features leave the job exactly once:
// to the consuming completion, or dropped on expiry, cancellation, failure or
// the end of that completion.
#include "src/prepare_job.h"

#include <cstdio>
#include <random>
#include <stdexcept>
#include <utility>

#include "src/prepared_reference.h"
#include "src/protocol_error.h"
#include "src/temporary_image.h"
#include "src/vlm_service.h"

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

// Clears the backend's probe and timing sink however the encoder run ends:
// both hold a reference to the job.
class PreparationHooks {
 public:
  PreparationHooks(VlmBackend& backend, VisionTimingSink timing, CancellationProbe probe)
      : backend_(backend) {
    backend_.SetVisionTimingSink(std::move(timing));
    backend_.SetCancellationProbe(std::move(probe));
  }
  ~PreparationHooks() {
    backend_.SetCancellationProbe({});
    backend_.SetVisionTimingSink({});
  }
  PreparationHooks(const PreparationHooks&) = delete;
  PreparationHooks& operator=(const PreparationHooks&) = delete;

 private:
  VlmBackend& backend_;
};

}  // namespace

PreparedRef VlmService::Prepare(const VlmPrepareRequest& request) {
  if (!prepare_enabled_) throw std::runtime_error("prepare_disabled");
  ValidatePreparation(request);
  std::lock_guard<std::mutex> lock(mutex_);
  ExpireLocked();
  if (job_ && job_->ref.prepare_key == request.prepare_key) {
    // The session, the source generation and the event are part of the key.
    if (!SameFrame(job_->ref.binding, request.binding)) {
      throw ProtocolError("duplicate prepare binding mismatch");
    }
    if (job_->state == kJobPreparing || job_->state == kJobReady) return job_->ref;
    throw std::runtime_error("prepared_invalid");
  }
  if (LeaseHeldLocked() || vision_running_ || (job_ && job_->state == kJobReady)) {
    throw std::runtime_error("service_busy");
  }
  auto job = std::make_shared<PrepareJob>();
  job->ref = {NewToken(), instance_id_, request.prepare_key, request.binding};
  job->prepare_accepted_ns = clock_();
  job->image = request.image;
  job->lease = std::make_shared<InferenceLease>(request.prepare_key);
  // From here the preparation holds the service's single lease.
  std::shared_ptr<PrepareJob> previous = std::exchange(job_, job);
  lease_ = job->lease;
  try {
    worker_->Submit([this, job] { RunPreparation(job); });
  } catch (...) {
    // Nothing of the refused preparation stays; its lease dies with it.
    job_ = std::move(previous);
    throw;
  }
  return job->ref;
}

void VlmService::RunPreparation(const std::shared_ptr<PrepareJob>& job) {
  const PreparationHooks hooks(
      *backend_,
      [this, job](bool starting) {
        std::lock_guard<std::mutex> lock(mutex_);
        (starting ? job->vision_start_ns : job->vision_end_ns) = clock_();
      },
      [this, job] {
        // Expiry is checked here too, so that a job stops at its time limit
        // while its encoder runs.
        std::lock_guard<std::mutex> lock(mutex_);
        ExpireLocked();
        return !job->lease || Cancelled(job->lease);
      });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    vision_running_ = true;
  }
  try {
    // The frame is read without the mutex: only this run touches it now.
    const TemporaryImage file(WriteTemporaryImage(job->image, temp_dir_));
    std::vector<float> features = backend_->PrepareVision(file.path());
    const uint64_t bytes = static_cast<uint64_t>(features.size()) * sizeof(float);
    if (bytes > kMaxFeatureBytes) throw std::runtime_error("feature_limit");
    std::lock_guard<std::mutex> lock(mutex_);
    ExpireLocked();
    if (job->lease && !Cancelled(job->lease) &&
        (job->state == kJobPreparing || job->state == kJobConsuming)) {
      job->features = std::move(features);
      job->feature_bytes = bytes;
      if (job->unclaimed) job->state = kJobReady;  // a claimed job stays "CONSUMING"
    } else if (job->state != kJobExpired) {
      job->state = kJobCancelled;
    }
  } catch (...) {
    // Failures stay here: they only decide the job's final state.
    std::lock_guard<std::mutex> lock(mutex_);
    ExpireLocked();
    if (job->state != kJobExpired && job->state != kJobCancelled) {
      job->state = job->lease && Cancelled(job->lease) ? kJobCancelled : kJobFailed;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  vision_running_ = false;
  job->vision_finished = true;
  job->image = DecodedImage();
  // An unclaimed job no longer needs the lease: the service is free again
  // (a "READY" job still keeps plain completions out, see TryReserve).
  if (job->unclaimed) job->lease.reset();
}

void VlmService::ExpireLocked() const {
  if (!job_) return;
  PrepareJob& job = *job_;
  if (job.unclaimed) {
    if ((job.state == kJobReady || job.state == kJobPreparing) &&
        clock_() - job.prepare_accepted_ns >= kJobTimeLimitNs) {
      job.state = kJobExpired;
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
    job.state = kJobCancelled;
    DropFeatures(job);
    job.lease.reset();
  }
}

std::shared_ptr<InferenceLease> VlmService::ClaimJobLocked(const VlmRequest& request) {
  const PreparedRef& reference = *request.prepared;
  if (!prepare_enabled_ || reference.instance_id != instance_id_ || !job_ ||
      PreparedRefJson(reference) != PreparedRefJson(job_->ref)) {
    throw std::runtime_error("prepared_invalid");
  }
  PrepareJob& job = *job_;
  if (job.state == kJobExpired) {
    throw std::runtime_error(job.unclaimed && job.vision_finished ? "prepared_expired_unclaimed"
                                                                  : "prepared_invalid");
  }
  if (!job.unclaimed || (job.state != kJobReady && job.state != kJobPreparing)) {
    throw std::runtime_error("prepared_invalid");
  }
  // The preparation's own lease (if its encoder still runs) is replaced: the
  // encoder goes on under the completion's lease.
  auto lease = std::make_shared<InferenceLease>(request.request_key);
  job.lease = lease;
  job.unclaimed = false;
  job.state = kJobConsuming;
  job.claimed_ns = clock_();
  lease_ = lease;
  return lease;
}

std::shared_ptr<PrepareJob> VlmService::ConsumableJob(const std::shared_ptr<InferenceLease>& lease,
                                                      VlmMetrics& metrics) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<PrepareJob> job = job_;
  if (!job || job->lease != lease || job->state != kJobConsuming || !job->vision_finished ||
      job->features.empty()) {
    throw std::runtime_error("prepared_invalid");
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

void VlmService::EndClaimedJobLocked(const std::shared_ptr<InferenceLease>& lease, bool cancel) {
  if (!job_ || job_->unclaimed || !lease || job_->lease != lease) return;
  job_->state = kJobCancelled;
  DropFeatures(*job_);
  if (cancel) lease->cancelled.store(true, std::memory_order_release);
  job_->lease.reset();
}

size_t VlmService::PreparedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  ExpireLocked();
  if (!job_) return 0;
  const std::string& state = job_->state;
  return state == kJobReady || state == kJobPreparing || state == kJobConsuming ? 1 : 0;
}

bool VlmService::CancelPreparation(const std::string& prepare_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!job_ || !job_->unclaimed || job_->ref.prepare_key != prepare_key) return false;
  job_->state = kJobCancelled;
  DropFeatures(*job_);
  if (job_->lease) job_->lease->cancelled.store(true, std::memory_order_release);
  return true;
}

PreparedRef VlmService::LookupPreparation(const std::string& token,
                                          const std::string& prepare_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  ExpireLocked();
  if (!job_ || job_->ref.token != token || job_->ref.prepare_key != prepare_key) {
    throw std::runtime_error("prepared_invalid");
  }
  return job_->ref;
}

PreparationStatus VlmService::GetPreparationStatus(const PreparedRef& reference) {
  std::lock_guard<std::mutex> lock(mutex_);
  ExpireLocked();
  if (!job_ || PreparedRefJson(job_->ref) != PreparedRefJson(reference)) {
    throw std::runtime_error("prepared_invalid");
  }
  const PrepareJob& job = *job_;
  return {job.state,           job.feature_bytes, job.prepare_accepted_ns,
          job.vision_start_ns, job.vision_end_ns, job.unclaimed};
}

}  // namespace tarn
