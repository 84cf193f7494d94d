/*
 * Pins the exact status, headers and body of the refusal answers. The first test walks a table of
 * operation and reason pairs and also checks the refusal's own text; the second checks the busy
 * chat answer. Bodies are compared as strings, so a change in wording, key order or spacing fails
 * too.
 */
#include "src/api/refusal_response.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarn {
namespace {

// Every refusal reason, as each native operation has always answered it, and
// the text a refusal's what() keeps for logs and stream error messages.
TEST(RefusalResponseTest, NativeAnswersByOperationAndReason) {
  // `what` depends on the reason alone, while `code` and `message` depend on the operation too:
  // kPrepareDisabled keeps the text "prepare_disabled", yet a completion answers it with
  // "prepared_invalid".
  struct Case {
    RefusedOperation operation;
    RefusalReason reason;
    std::string what;
    std::string code;
    std::string message;
  };
  using enum RefusalReason;
  // Two operations times four reasons make eight rows. Nothing checks that the table is complete,
  // so a new reason needs its two rows added by hand.
  const std::vector<Case> cases = {
      {RefusedOperation::kCompletion, kServiceBusy, "service_busy", "service_busy",
       "inference is still active"},
      {RefusedOperation::kCompletion, kPreparedExpiredUnclaimed, "prepared_expired_unclaimed",
       "prepared_expired_unclaimed", "preparation rejected"},
      {RefusedOperation::kCompletion, kPreparedInvalid, "prepared_invalid", "prepared_invalid",
       "preparation rejected"},
      {RefusedOperation::kCompletion, kPrepareDisabled, "prepare_disabled", "prepared_invalid",
       "preparation rejected"},
      {RefusedOperation::kPreparation, kServiceBusy, "service_busy", "service_busy",
       "preparation unavailable"},
      {RefusedOperation::kPreparation, kPrepareDisabled, "prepare_disabled", "prepare_disabled",
       "capability disabled"},
      {RefusedOperation::kPreparation, kPreparedInvalid, "prepared_invalid", "prepared_invalid",
       "preparation unavailable"},
      {RefusedOperation::kPreparation, kPreparedExpiredUnclaimed, "prepared_expired_unclaimed",
       "prepared_invalid", "preparation unavailable"},
  };
  for (const Case& c : cases) {
    // Both operations can share a label, such as "service_busy -> service_busy"; the message in a
    // failing body then tells the rows apart.
    SCOPED_TRACE(c.what + " -> " + c.code);
    EXPECT_EQ(ServiceRefusal(c.reason).what(), c.what);
    EXPECT_EQ(RefusalText(c.reason), c.what);
    const HttpResponse answer = NativeRefusalResponse(c.operation, c.reason);
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
    EXPECT_TRUE(answer.headers.empty());
    // nlohmann::json sorts object keys by default, so "code" comes before "message" whatever the
    // order written here.
    EXPECT_EQ(answer.body,
              nlohmann::json({{"error", {{"code", c.code}, {"message", c.message}}}}).dump());
  }
}

TEST(RefusalResponseTest, OpenAiBusyAsksTheClientToRetry) {
  const HttpResponse busy = OpenAiBusyResponse();
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.content_type, "application/json; charset=utf-8");
  // The whole map is compared, so an extra header fails as well. The "1" is written out, so a
  // changed kBusyRetryAfterSeconds shows up here.
  EXPECT_EQ(busy.headers, (std::map<std::string, std::string>{{"Retry-After", "1"}}));
  EXPECT_EQ(busy.body,
            R"({"error":{"code":"service_busy","message":"inference is still active; try again )"
            R"(shortly","param":null,"type":"rate_limit_error"}})");
}

}  // namespace
}  // namespace tarn
