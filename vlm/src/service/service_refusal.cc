#include "src/service/service_refusal.h"

#include <string>

namespace tarn {

std::string_view RefusalText(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::kServiceBusy:
      return "service_busy";
    case RefusalReason::kPrepareDisabled:
      return "prepare_disabled";
    case RefusalReason::kPreparedInvalid:
      return "prepared_invalid";
    case RefusalReason::kPreparedExpiredUnclaimed:
      return "prepared_expired_unclaimed";
  }
  // Not reached for a valid enumerator; keeps the compiler's return check
  // satisfied without a default label that would hide a new reason.
  return "prepared_invalid";
}

ServiceRefusal::ServiceRefusal(RefusalReason reason)
    : std::runtime_error(std::string(RefusalText(reason))), reason_(reason) {}

}  // namespace tarn
