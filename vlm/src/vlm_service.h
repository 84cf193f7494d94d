// VlmService: the one object between the HTTP API and the model backend. It
// owns the backend, hands out the single inference lease, runs completions
// under it and keeps the metrics of the last successful one.
#ifndef VLM_SRC_VLM_SERVICE_H_
#define VLM_SRC_VLM_SERVICE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/bounded_worker.h"
#include "src/inference_lease.h"
#include "src/preparation_format.h"
#include "src/vlm_backend.h"
#include "src/vlm_metrics.h"
#include "src/vlm_request.h"

namespace tarn {

// Thread-safe: every public operation may be called from any accept worker
// at any time. All shared state is guarded by mutex_, which is never held
// across model work, file writes or waits. One inference runs at a time: on
// the calling thread, or, when visual preparation is enabled, on the worker
// thread, in submission order.
class VlmService {
 public:
  // A nanosecond count that never decreases (MonotonicNs in the server).
  using Clock = std::function<int64_t()>;

  // Takes the backend. `temp_dir` is the private directory request images are
  // written to. The worker thread is started only when
  // `enable_visual_prepare` is set and the backend supports preparation.
  // Throws std::invalid_argument "VlmService requires a backend" or
  // "temporary image directory is empty".
  VlmService(std::unique_ptr<VlmBackend> backend, std::string temp_dir, bool enable_visual_prepare,
             Clock clock);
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
  bool Busy() const;

  // A new lease for `request_key`, or null when the lease is taken.
  std::shared_ptr<InferenceLease> TryReserve(const std::string& request_key);

  // The same for a parsed completion. Throws std::runtime_error
  // "prepared_invalid" for a request naming a prepared reference that cannot
  // be used.
  std::shared_ptr<InferenceLease> TryReserve(const VlmRequest& request);

  // Runs the completion under `lease` (as returned by TryReserve for this
  // request), streaming each text piece to `sink`, and returns its metrics;
  // blocks until the inference has ended. Throws GenerationCancelled when the
  // sink returned false or the lease was cancelled, std::runtime_error
  // "invalid reservation" for a missing, stale, foreign or already used lease,
  // and lets errors of the backend and of the image file through. Only a
  // success updates LatestMetrics.
  VlmMetrics GenerateReserved(const VlmRequest& request, const TextSink& sink,
                              std::shared_ptr<InferenceLease> lease);

  // TryReserve and GenerateReserved in one; throws std::runtime_error
  // "service_busy" when the lease is taken.
  VlmMetrics Generate(const VlmRequest& request, const TextSink& sink);

  // Sets the cancelled flag of the held lease when `request_key` is not
  // empty and equals the lease's key; returns whether it did.
  bool Cancel(const std::string& request_key);

  // The metrics of the most recent successful completion, if any.
  std::optional<VlmMetrics> LatestMetrics() const;

  // Number of live preparation jobs (0 or 1).
  size_t PreparedCount() const;

  // Cancels the unclaimed preparation job of `prepare_key`; returns whether
  // there was one.
  bool CancelPreparation(const std::string& prepare_key);

  // The reference of the preparation job with `token` and `prepare_key`.
  // Throws std::runtime_error "prepared_invalid" when there is none.
  PreparedRef LookupPreparation(const std::string& token, const std::string& prepare_key);

 private:
  // The inference itself, on the thread that runs it.
  VlmMetrics ComputeReserved(const VlmRequest& request, const TextSink& sink,
                             const std::shared_ptr<InferenceLease>& lease);
  // GenerateReserved through the worker thread.
  VlmMetrics GenerateOnWorker(const VlmRequest& request, const TextSink& sink,
                              std::shared_ptr<InferenceLease> lease);
  // Applies the preparation job's time limit. REQUIRES: mutex_ held.
  void ExpireLocked() const;
  // REQUIRES: mutex_ held.
  bool LeaseHeldLocked() const { return !lease_.expired(); }

  const std::unique_ptr<VlmBackend> backend_;  // never null; destroyed last
  const std::string temp_dir_;                 // never empty
  std::optional<VlmMetrics> latest_metrics_;   // guarded by mutex_
  const BackendInfo info_;
  const std::string instance_id_;
  mutable std::mutex mutex_;
  std::weak_ptr<InferenceLease> lease_;  // guarded by mutex_
  const bool prepare_enabled_;
  bool vision_running_ = false;  // guarded by mutex_; set while a preparation's encoder runs
  const Clock clock_;
  std::unique_ptr<BoundedWorker> worker_;  // present only when prepare_enabled_
};

}  // namespace tarn

#endif  // VLM_SRC_VLM_SERVICE_H_
