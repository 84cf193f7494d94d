// The one visual preparation job of the inference service: a frame whose
// vision encoder runs ahead of the completion that will ask about it, the
// features it produced and where it stands. The service's operations on it
// (Prepare, RunPreparation, ExpireLocked, the claim and the consumption) are
// VlmService members, defined in prepare_job.cc.
#ifndef VLM_SRC_PREPARE_JOB_H_
#define VLM_SRC_PREPARE_JOB_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/data_url_image.h"
#include "src/inference_lease.h"
#include "src/preparation_format.h"

namespace tarn {

// The job's states, as reported in its status document.
inline constexpr char kJobPreparing[] = "PREPARING";  // accepted; the encoder has not ended
inline constexpr char kJobReady[] = "READY";          // features kept, waiting for its completion
inline constexpr char kJobConsuming[] = "CONSUMING";  // claimed by a completion
inline constexpr char kJobExpired[] = "EXPIRED";      // not claimed within the time limit
inline constexpr char kJobCancelled[] = "CANCELLED";  // cancelled, or consumed by its completion
inline constexpr char kJobFailed[] = "FAILED";        // the encoder run failed

// An unclaimed job in "PREPARING" or "READY" expires once its age reaches
// this many nanoseconds (30 s).
inline constexpr int64_t kJobTimeLimitNs = 30000000000;
// Largest encoder output a job keeps: 32 MiB of floats (8 388 608 values).
inline constexpr uint64_t kMaxFeatureBytes = 33554432;

// Held by shared ownership: by the service (`job_`) and by the encoder run
// working on it, so that a replaced job lives until its run is over. Every
// field is guarded by the service mutex, except that the encoder run reads
// `image` and the consuming completion reads `features` without it: nothing
// else touches those fields at those times.
struct PrepareJob {
  PreparedRef ref;                         // handed to the client; compared by its JSON text
  std::string state = kJobPreparing;       // one of the kJob* texts
  uint64_t feature_bytes = 0;              // bytes of `features`; 0 once they are dropped
  int64_t prepare_accepted_ns = 0;         // service clock when Prepare accepted the job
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

}  // namespace tarn

#endif  // VLM_SRC_PREPARE_JOB_H_
