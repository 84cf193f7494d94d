// The one visual preparation job of the inference service: a frame whose
// vision encoder runs ahead of the completion that will ask about it, the
// features it produced and where it stands; and PrepareJobTracker, the state
// machine that holds the current job and makes every transition of it. The
// service owns the tracker and calls it under its own mutex; the encoder run,
// the backend and the inference lease stay with the service.
#ifndef VLM_SRC_SERVICE_PREPARE_JOB_H_
#define VLM_SRC_SERVICE_PREPARE_JOB_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/image/data_url_image.h"
#include "src/request/preparation_format.h"
#include "src/request/prepare_request.h"
#include "src/service/inference_lease.h"
#include "src/service/vlm_metrics.h"

namespace tarn {

// The job's states (the transitions are PrepareJobTracker's). The status
// document reports each by its wire name, PrepareJobStateName.
enum class PrepareJobState {
  kPreparing,  // "PREPARING": accepted; the encoder has not ended
  kReady,      // "READY": features kept, waiting for its completion
  kConsuming,  // "CONSUMING": claimed by a completion
  kExpired,    // "EXPIRED": not claimed within the time limit
  kCancelled,  // "CANCELLED": cancelled, or consumed by its completion
  kFailed,     // "FAILED": the encoder run failed
};

// The wire name of `state`, as written above; a static string.
const char* PrepareJobStateName(PrepareJobState state);

// An unclaimed job in kPreparing or kReady expires once its age reaches this
// many nanoseconds (30 s).
inline constexpr int64_t kJobTimeLimitNs = 30000000000;
// Largest encoder output a job keeps: 32 MiB of floats (8 388 608 values).
inline constexpr uint64_t kMaxFeatureBytes = 33554432;

// Held by shared ownership: by the tracker (its current job) and by the
// encoder run working on it, so that a replaced job lives until its run is
// over. Every field is guarded by the service mutex, except that the encoder
// run reads `image` and the consuming completion reads `features` without it:
// nothing else touches those fields at those times.
struct PrepareJob {
  PreparedRef ref;  // handed to the client; compared by its JSON text
  PrepareJobState state = PrepareJobState::kPreparing;  // changed by PrepareJobTracker only
  uint64_t feature_bytes = 0;              // bytes of `features`; 0 once they are dropped
  int64_t prepare_accepted_ns = 0;         // service clock when the job was accepted
  std::optional<int64_t> vision_start_ns;  // service clock when the encoder started
  std::optional<int64_t> vision_end_ns;    // service clock when the encoder ended
  bool unclaimed = true;                   // no completion has claimed the job yet
  DecodedImage image;                      // the frame; emptied when the encoder run is over
  std::vector<float> features;             // the encoder's output, as the backend returned it
  // While unclaimed: the job's own lease (key: the prepare key) until its
  // encoder run ends. Once claimed: the claiming completion's lease.
  std::shared_ptr<InferenceLease> lease;
  bool vision_finished = false;  // the encoder run is over, successfully or not
  int64_t claimed_ns = 0;        // service clock when a completion claimed the job
};

// The current preparation job (none at first) and its transitions:
//
//   accepted -> kPreparing -> kReady -> kConsuming -> kCancelled (consumed)
//   kPreparing -> kConsuming (claimed while the encoder runs; it goes on)
//   kPreparing, kReady -> kExpired (unclaimed at the time limit)
//   kPreparing, kReady -> kCancelled (cancelled while unclaimed, or the
//                                     job's lease cancelled while it runs)
//   kPreparing, kConsuming -> kFailed (the encoder run failed)
//   claimed (kConsuming, kFailed) -> kCancelled (its completion ended, or
//                  was cancelled or let go before its inference started)
//
// Accepting a new preparation replaces the current job. Features leave a job
// exactly once: to the consuming completion, or dropped on expiry,
// cancellation, failure or the end of that completion. A job expires only
// when a member reads the clock for it (every member that says "applies the
// time limit"); the service calls Expire from its housekeeping so that this
// happens without requests too.
//
// Thread-compatible, and holds no mutex of its own: its owner (VlmService)
// keeps it GUARDED_BY the service mutex, so every call of a member but the
// constructor is made with that mutex held, as Clang checks. That mutex also
// guards every field of every job the tracker hands out (see PrepareJob for
// the two exceptions), which is why a job's transitions are made here and
// nowhere else. Neither copyable nor movable.
class PrepareJobTracker {
 public:
  // A nanosecond count that never decreases; the service's clock.
  using Clock = std::function<int64_t()>;

  // `instance_id` is the service instance written into every reference and
  // required of every claim.
  PrepareJobTracker(Clock clock, std::string instance_id);

  PrepareJobTracker(const PrepareJobTracker&) = delete;
  PrepareJobTracker& operator=(const PrepareJobTracker&) = delete;

  // The time limit: an unclaimed job in kPreparing or kReady whose age has
  // reached kJobTimeLimitNs becomes kExpired (features dropped, lease
  // cancelled so that a running encoder stops). Also ends a claimed job whose
  // completion will never run (its encoder over, its lease cancelled or held
  // by the job alone before the inference started): kCancelled, features
  // and lease dropped.
  void Expire();

  // --- Accepting a preparation ---

  // Applies the time limit, then decides `request` against the current job.
  // Returns the current job's reference when it is the same preparation (same
  // prepare key and frame) and still kPreparing or kReady; std::nullopt when
  // a new job may be accepted. Throws ProtocolError "duplicate prepare binding
  // mismatch" (the same prepare key with another frame), and ServiceRefusal
  // kPreparedInvalid (the same preparation once its job is over) or
  // kServiceBusy (`service_busy` set, or the current job is kReady).
  std::optional<PreparedRef> Admit(const VlmPrepareRequest& request, bool service_busy);

  // A new job for `request`: kPreparing, a fresh random token, accepted now
  // and holding its own lease (key: the prepare key). Not yet the current
  // job: nothing changes until Install. Reads the clock, which like the job
  // is only touched under the owner's mutex.
  std::shared_ptr<PrepareJob> NewJob(const VlmPrepareRequest& request) const;

  // Makes `job` (from NewJob) the current job, replacing any other.
  void Install(std::shared_ptr<PrepareJob> job);

  // --- The encoder run of `job`, current or replaced since ---

  // Records the clock as the start (`starting`) or the end of the encoder.
  void RecordVisionTime(PrepareJob& job, bool starting) const;

  // Applies the time limit; then whether the encoder should stop: the job has
  // no lease any more or its lease was cancelled. A claim does not stop it:
  // the encoder goes on under the completion's lease.
  bool EncoderShouldStop(const PrepareJob& job);

  // The encoder returned `features` (REQUIRES: at most kMaxFeatureBytes).
  // Applies the time limit; a job still kPreparing or kConsuming with a
  // live lease keeps them (kPreparing becomes kReady); any other job becomes
  // kCancelled, unless it is kExpired.
  void EncoderSucceeded(PrepareJob& job, std::vector<float> features);

  // The encoder run failed. Applies the time limit; a job not already
  // kExpired or kCancelled becomes kCancelled when its lease was cancelled
  // and kFailed otherwise.
  void EncoderFailed(PrepareJob& job);

  // The encoder run is over, however it went: the frame is dropped, and an
  // unclaimed job lets its lease go (the service is free again; a kReady job
  // still keeps plain completions out).
  void EncoderEnded(PrepareJob& job);

  // --- Completions ---

  // Whether a plain completion must be refused: the current job's encoder has
  // not finished, or the job is kReady (it keeps plain completions out until
  // it is claimed, cancelled or expires).
  bool KeepsPlainCompletionsOut() const;

  // Applies the time limit, then claims the current job for the completion
  // keyed `request_key` that presents `reference`: the job becomes
  // kConsuming and takes a new lease for `request_key`, which is returned
  // (the caller makes it the service's lease); a running encoder goes on
  // under it. Throws ServiceRefusal kPreparedExpiredUnclaimed for a job that
  // expired unclaimed after its encoder run, and kPreparedInvalid for any
  // other reference that cannot be claimed (another instance, not the
  // current job, already claimed, not "PREPARING" or kReady).
  std::shared_ptr<InferenceLease> Claim(const PreparedRef& reference,
                                        const std::string& request_key);

  // For a prepared completion about to run under `lease`: the job it claimed,
  // with its encoder finished and its features present, and sets the
  // prepared fields of `metrics` (prepared_hit, the job's clock readings,
  // feature_bytes, prepared_vision_ms, prepared_wait_ms). The completion may
  // then read the job's features without the mutex. Throws
  // ServiceRefusal kPreparedInvalid otherwise, leaving `metrics` as it
  // was.
  std::shared_ptr<PrepareJob> ConsumableJob(const std::shared_ptr<InferenceLease>& lease,
                                            VlmMetrics& metrics) const;

  // Ends the job claimed by `lease` once its completion is over (or can never
  // start, with `cancel`, which also cancels the lease): kCancelled, features
  // and lease dropped. Does nothing when `lease` is not the claimed job's.
  void EndClaimed(const std::shared_ptr<InferenceLease>& lease, bool cancel);

  // --- Client queries ---

  // Applies the time limit; 1 while the job is kPreparing, kReady or
  // kConsuming, else 0.
  size_t Count();

  // Cancels the unclaimed job of `prepare_key`, whatever its state: it
  // becomes kCancelled, its features are dropped and a running encoder is
  // stopped. Returns whether there was one.
  bool Cancel(const std::string& prepare_key);

  // Applies the time limit; the reference of the job with `token` and
  // `prepare_key`. Throws ServiceRefusal kPreparedInvalid when there is none.
  PreparedRef Lookup(const std::string& token, const std::string& prepare_key);

  // Applies the time limit; where the job of `reference` stands. Throws
  // ServiceRefusal kPreparedInvalid when the reference is not the current
  // job's.
  PreparationStatus Status(const PreparedRef& reference);

 private:
  const Clock clock_;
  const std::string instance_id_;
  std::shared_ptr<PrepareJob> job_;  // the current job; null before the first
};

}  // namespace tarn

#endif  // VLM_SRC_SERVICE_PREPARE_JOB_H_
