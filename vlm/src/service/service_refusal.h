// ServiceRefusal: the one exception type by which the service says no to a
// request for a reason of its own state (the lease is taken, the
// preparation named cannot be used, preparation is switched off), as
// opposed to a malformed request (ProtocolError) or a failure. The routes
// decide each reason's status and code by its RefusalReason; the text of a
// reason is written once, in RefusalText, and is what what() returns, so
// logs and a stream's error message read as they always have.
#ifndef VLM_SRC_SERVICE_SERVICE_REFUSAL_H_
#define VLM_SRC_SERVICE_SERVICE_REFUSAL_H_

#include <stdexcept>
#include <string_view>

namespace tarn {

// Why the service refused.
enum class RefusalReason {
  kServiceBusy,               // the lease, the encoder or the worker's slot is taken
  kPrepareDisabled,           // visual preparation is not enabled
  kPreparedInvalid,           // the preparation named cannot be used (any other reason)
  kPreparedExpiredUnclaimed,  // the preparation named expired unclaimed after its encoder run
};

// "service_busy", "prepare_disabled", "prepared_invalid" and
// "prepared_expired_unclaimed": the reason's text, also the error code the
// native routes send for it where they name it.
std::string_view RefusalText(RefusalReason reason);

// Thrown by the service, its worker and its preparation tracker. A
// std::runtime_error whose what() is RefusalText(reason()), so a caller that
// reports any std::exception reports a refusal as it always has. Immutable,
// thread-safe to read.
class ServiceRefusal : public std::runtime_error {
 public:
  explicit ServiceRefusal(RefusalReason reason);

  RefusalReason reason() const { return reason_; }

 private:
  RefusalReason reason_;
};

}  // namespace tarn

#endif  // VLM_SRC_SERVICE_SERVICE_REFUSAL_H_
