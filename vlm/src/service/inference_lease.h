// The single inference lease: whoever holds it may use the model. Shared by
// its holders (the completion stream, the worker task); the service keeps
// only a weak reference, so the lease is free as soon as the last holder
// lets go.
#ifndef VLM_SRC_SERVICE_INFERENCE_LEASE_H_
#define VLM_SRC_SERVICE_INFERENCE_LEASE_H_

#include <atomic>
#include <string>
#include <utility>

namespace tarn {

// `request_key` is fixed at creation; the two flags are atomics because they
// are read and set without the service mutex, from any thread. Neither flag
// is ever reset.
struct InferenceLease {
  explicit InferenceLease(std::string key) : request_key(std::move(key)) {}

  const std::string request_key;       // the holder's key text; empty when anonymous
  std::atomic<bool> cancelled{false};  // stop at the next probe question or piece
  std::atomic<bool> started{false};    // claimed once: a lease serves one inference
};

}  // namespace tarn

#endif  // VLM_SRC_SERVICE_INFERENCE_LEASE_H_
