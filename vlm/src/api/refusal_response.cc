/*
 * Turns a service refusal into its HTTP answer. Native refusals are decided first by the
 * operation, then by the reason, and differ only in code and message. The busy chat answer takes
 * the OpenAI error body and adds the retry header.
 */
#include "src/api/refusal_response.h"

#include <string>

#include "src/api/openai_format.h"

namespace tarn {
namespace {

// The native code of a refused completion. Expiry is worth telling apart: the
// client may prepare the frame again.
const char* CompletionRefusalCode(RefusalReason reason) {
  // There is no default label, so a compiler's switch warnings can point out a reason added later;
  // cases that break share the return below.
  switch (reason) {
    case RefusalReason::kServiceBusy:
      return "service_busy";
    case RefusalReason::kPreparedExpiredUnclaimed:
      return "prepared_expired_unclaimed";
    case RefusalReason::kPreparedInvalid:
    case RefusalReason::kPrepareDisabled:
      break;
  }
  return "prepared_invalid";
}

}  // namespace

HttpResponse NativeRefusalResponse(RefusedOperation operation, RefusalReason reason) {
  if (operation == RefusedOperation::kCompletion) {
    return ErrorResponse(409, CompletionRefusalCode(reason),
                         reason == RefusalReason::kServiceBusy ? "inference is still active"
                                                               : "preparation rejected");
  }
  // Here expiry is grouped with an invalid preparation, while a completion reports it under its
  // own code.
  switch (reason) {
    case RefusalReason::kServiceBusy:
      return ErrorResponse(409, "service_busy", "preparation unavailable");
    case RefusalReason::kPrepareDisabled:
      return ErrorResponse(409, "prepare_disabled", "capability disabled");
    case RefusalReason::kPreparedInvalid:
    case RefusalReason::kPreparedExpiredUnclaimed:
      break;
  }
  return ErrorResponse(409, "prepared_invalid", "preparation unavailable");
}

HttpResponse OpenAiBusyResponse() {
  HttpResponse busy = OpenAiErrorResponse(429, "rate_limit_error", "service_busy",
                                          "inference is still active; try again shortly");
  busy.headers["Retry-After"] = std::to_string(kBusyRetryAfterSeconds);
  return busy;
}

}  // namespace tarn
