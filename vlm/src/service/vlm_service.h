// VlmService: the one object between the HTTP API and the model backend. It
// owns the backend, hands out the single inference lease, runs completions
// under it and keeps the metrics of the last successful one. With visual
// preparation enabled it also keeps the one preparation job (its states and
// transitions are PrepareJobTracker's, in prepare_job.h): a frame whose vision
// encoder runs ahead on the worker thread and whose features a later
// completion consumes instead of running the encoder itself.
#ifndef VLM_SRC_SERVICE_VLM_SERVICE_H_
#define VLM_SRC_SERVICE_VLM_SERVICE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "backend/vlm_backend.h"
#include "src/base/mutex.h"
#include "src/base/thread_annotations.h"
#include "src/base/unique_fd.h"
#include "src/request/preparation_format.h"
#include "src/request/prepare_request.h"
#include "src/request/vlm_request.h"
#include "src/service/bounded_worker.h"
#include "src/service/inference_lease.h"
#include "src/service/prepare_job.h"
#include "src/service/vlm_metrics.h"

namespace tarn {

// Thread-safe: every public operation may be called from any accept worker
// at any time. All shared state is guarded by mutex_, which is never held
// across model work, file writes or waits. One inference runs at a time: on
// the calling thread, or, when visual preparation is enabled, on the worker
// thread, in submission order.
class VlmService {
 public:
  // A nanosecond count that never decreases (MonotonicNs in the server).
  using Clock = PrepareJobTracker::Clock;

  // Takes the backend and `temp_dir`, a descriptor of the private directory
  // request images are written to (PrivateImageDirectory::Descriptor): every
  // image is created, read and removed relative to it. The worker thread is
  // started only when `enable_visual_prepare` is set and the backend
  // supports preparation. Throws std::invalid_argument "VlmService requires
  // a backend" or "temporary image directory is empty" (no descriptor).
  VlmService(std::unique_ptr<VlmBackend> backend, UniqueFd temp_dir, bool enable_visual_prepare,
             Clock clock);
  // The same with the directory at the path `temp_dir`, opened here once.
  // Throws as above ("temporary image directory is empty" for an empty path)
  // and "temporary image directory cannot be opened".
  VlmService(std::unique_ptr<VlmBackend> backend, const std::string& temp_dir,
             bool enable_visual_prepare, Clock clock);
  // Cancels a held lease, then stops the worker (a task still waiting runs
  // first); the backend is destroyed last.
  ~VlmService();

  VlmService(const VlmService&) = delete;
  VlmService& operator=(const VlmService&) = delete;

  // The backend's description, read once at construction. Takes no lock.
  BackendInfo Info() const { return info_; }

  // This process's instance identifier: three random 32-bit values in
  // lower-case hexadecimal without leading zeros, joined by "-".
  const std::string& instance_id() const { return instance_id_; }

  // Whether visual preparation was requested and the backend supports it.
  bool prepare_enabled() const { return prepare_enabled_; }

  // True while the lease is held or a preparation's encoder runs.
  bool Busy() const EXCLUDES(mutex_);

  // Throws ProtocolError "prompt too long: <n> tokens exceed the context of
  // <c>" (the backend's words, VlmBackend::PromptTooLong) when the backend
  // counts more ids for the request's prompt (image block included), or for
  // a chat completion's whole rendered conversation, than its context holds.
  // Takes no lock and does no model work, so a completion is refused before
  // it reserves anything.
  void CheckPromptFits(const VlmRequest& request) const;

  // A new lease for `request_key`, or null when the lease is taken, a
  // preparation's encoder has not finished or a prepared job is "READY" (it
  // keeps plain completions out until it is claimed, cancelled or expires).
  std::shared_ptr<InferenceLease> TryReserve(const std::string& request_key) EXCLUDES(mutex_);

  // The same for a parsed completion. A completion naming a prepared
  // reference claims the job instead: the job becomes "CONSUMING" and takes
  // the new lease, even while its encoder still runs. Throws ProtocolError
  // "prepared completion mismatch", and ServiceRefusal
  // kPreparedExpiredUnclaimed for a job that expired unclaimed or
  // kPreparedInvalid for any other reference that cannot be used.
  std::shared_ptr<InferenceLease> TryReserve(const VlmRequest& request) EXCLUDES(mutex_);

  // Runs the completion under `lease` (as returned by TryReserve for this
  // request), streaming each text piece to `sink`, and returns its metrics;
  // a chat completion (`request.chat` set) gives the backend its whole
  // conversation; a prepared completion generates from its job's features and then ends
  // the job ("CANCELLED", features dropped);
  // blocks until the inference has ended. Throws GenerationCancelled when the
  // sink returned false or the lease was cancelled, std::runtime_error
  // "invalid reservation" for a missing, stale, foreign or already used lease,
  // ServiceRefusal kServiceBusy when the worker is stopping and
  // kPreparedInvalid when a prepared completion finds no features to read,
  // and lets errors of the backend and of the image file through. Only a
  // success updates LatestMetrics.
  VlmMetrics GenerateReserved(const VlmRequest& request, const TextSink& sink,
                              std::shared_ptr<InferenceLease> lease) EXCLUDES(mutex_);

  // TryReserve and GenerateReserved in one; throws ServiceRefusal
  // kServiceBusy when the lease is taken.
  VlmMetrics Generate(const VlmRequest& request, const TextSink& sink) EXCLUDES(mutex_);

  // Sets the cancelled flag of the held lease when `request_key` is not
  // empty and equals the lease's key; returns whether it did.
  bool Cancel(const std::string& request_key) EXCLUDES(mutex_);

  // The metrics of the most recent successful completion, if any.
  std::optional<VlmMetrics> LatestMetrics() const EXCLUDES(mutex_);

  // Accepts a preparation: validates it, creates the job in "PREPARING"
  // holding its own lease and queues its encoder run on the worker; returns
  // the job's reference. The same request again returns the same reference
  // while the job is "PREPARING" or "READY". Throws ServiceRefusal
  // kPrepareDisabled, kServiceBusy (lease held, encoder running, a job
  // "READY", or the worker's slot taken) or kPreparedInvalid (the same
  // preparation again once its job is over), and ProtocolError for a request
  // that does not fit its binding or "duplicate prepare binding mismatch".
  PreparedRef Prepare(const VlmPrepareRequest& request) EXCLUDES(mutex_);

  // 1 while the job is "PREPARING", "READY" or "CONSUMING", else 0.
  size_t PreparedCount() const EXCLUDES(mutex_);

  // Cancels the unclaimed preparation job of `prepare_key`, whatever its
  // state, dropping its features and stopping its encoder; returns whether
  // there was one.
  bool CancelPreparation(const std::string& prepare_key) EXCLUDES(mutex_);

  // The reference of the preparation job with `token` and `prepare_key`.
  // Throws ServiceRefusal kPreparedInvalid when there is none.
  PreparedRef LookupPreparation(const std::string& token, const std::string& prepare_key)
      EXCLUDES(mutex_);

  // Where the job of `reference` stands. Throws ServiceRefusal
  // kPreparedInvalid when the reference is not the current job's.
  PreparationStatus GetPreparationStatus(const PreparedRef& reference) EXCLUDES(mutex_);

 private:
  // The inference itself, on the thread that runs it.
  VlmMetrics ComputeReserved(const VlmRequest& request, const TextSink& sink,
                             const std::shared_ptr<InferenceLease>& lease) EXCLUDES(mutex_);
  // GenerateReserved through the worker thread.
  VlmMetrics GenerateOnWorker(const VlmRequest& request, const TextSink& sink,
                              std::shared_ptr<InferenceLease> lease) EXCLUDES(mutex_);
  // The encoder run of a preparation, on the worker thread. Lets nothing
  // escape: failures only decide the job's final state.
  void RunPreparation(const std::shared_ptr<PrepareJob>& job) EXCLUDES(mutex_);
  bool LeaseHeldLocked() const REQUIRES(mutex_) { return !lease_.expired(); }

  const std::unique_ptr<VlmBackend> backend_;  // never null; destroyed last
  const UniqueFd temp_dir_;                    // the image directory; never invalid
  std::optional<VlmMetrics> latest_metrics_ GUARDED_BY(mutex_);
  const BackendInfo info_;
  const std::string instance_id_;
  mutable Mutex mutex_;
  std::weak_ptr<InferenceLease> lease_ GUARDED_BY(mutex_);
  const bool prepare_enabled_;
  bool vision_running_ GUARDED_BY(mutex_) = false;  // set while a preparation's encoder runs
  // Every call of the tracker is made with mutex_ held, which also guards
  // every field of its jobs (PrepareJob names the two exceptions); mutable
  // because any reader may have to expire the job before it answers.
  mutable PrepareJobTracker preparations_ GUARDED_BY(mutex_);
  std::unique_ptr<BoundedWorker> worker_;  // present only when prepare_enabled_
};

}  // namespace tarn

#endif  // VLM_SRC_SERVICE_VLM_SERVICE_H_
