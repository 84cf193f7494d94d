// The answers the routes give when the service refuses (a ServiceRefusal, or
// no lease to be had): the native routes' table, decided by the refused
// operation and the refusal's reason, and the OpenAI-compatible chat
// completion's busy answer. Stateless and thread-safe.
#ifndef VLM_SRC_API_REFUSAL_RESPONSE_H_
#define VLM_SRC_API_REFUSAL_RESPONSE_H_

#include "src/http/http_response.h"
#include "src/service/service_refusal.h"

namespace tarn {

// Seconds a busy answer asks a client to wait before it tries again.
inline constexpr int kBusyRetryAfterSeconds = 1;

// The native operations a refusal can end; each words its refusals its own
// way.
enum class RefusedOperation {
  kCompletion,   // POST /v1/vlm/completions, at its reservation
  kPreparation,  // the preparation routes: prepare, status
};

// The native answer, always 409 {"error":{"code","message"}}:
//
//   operation     reason                      code                        message
//   completion    kServiceBusy                service_busy                inference is still active
//   completion    kPreparedExpiredUnclaimed   prepared_expired_unclaimed  preparation rejected
//   completion    kPreparedInvalid            prepared_invalid            preparation rejected
//   completion    kPrepareDisabled            prepared_invalid            preparation rejected
//   preparation   kServiceBusy                service_busy                preparation unavailable
//   preparation   kPrepareDisabled            prepare_disabled            capability disabled
//   preparation   kPreparedInvalid            prepared_invalid            preparation unavailable
//   preparation   kPreparedExpiredUnclaimed   prepared_invalid            preparation unavailable
//
// A completion names its preparation by reference, so a reference the
// service cannot use for any reason but expiry is simply invalid to it.
HttpResponse NativeRefusalResponse(RefusedOperation operation, RefusalReason reason);

// The OpenAI-compatible answer to a chat completion refused because the
// service is busy, the only refusal a chat completion meets (it names no
// preparation): 429 "rate_limit_error" "service_busy" "inference is still
// active; try again shortly" with Retry-After kBusyRetryAfterSeconds, the
// status the protocol's clients retry by themselves after waiting that long.
HttpResponse OpenAiBusyResponse();

}  // namespace tarn

#endif  // VLM_SRC_API_REFUSAL_RESPONSE_H_
