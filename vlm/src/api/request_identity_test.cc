/*
 * Checks the two identity functions by direct calls, with no service or connection behind them. A
 * table of cases starts from one matching header set, changes or removes a header, and compares
 * the verdict of IdentityMatches with the expected one. The last two tests compare the complete
 * header map after ResponseIdentity, so a stray or lost header fails as much as a wrong value.
 */
#include "src/api/request_identity.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tarn {
namespace {

// The generation is a JSON number here but text in the header, so a match needs 7 turned into "7".
constexpr char kKey[] = R"({"generation":7,"session_id":"s-1","turn_id":"t.2"})";
constexpr char kInstance[] = "1a2b-3c-4d5e";

HttpRequest WithHeaders(std::map<std::string, std::string> headers) {
  HttpRequest request;
  request.method = "POST";
  request.path = "/v1/vlm/completions";
  request.headers = std::move(headers);
  return request;
}

// Returned by value: a case can spoil its own copy without affecting the others.
std::map<std::string, std::string> Matching() {
  return {{"x-service-instance", kInstance},
          {"x-session-id", "s-1"},
          {"x-turn-id", "t.2"},
          {"x-generation", "7"}};
}

struct IdentityCase {
  std::string name;
  std::string key;
  std::map<std::string, std::string> headers;
  bool matches;
};

TEST(IdentityMatchesTest, Table) {
  // Starts from a full match, so a refusal can only come from the header named in the case.
  auto with = [](const char* name, const std::string& value) {
    auto headers = Matching();
    headers[name] = value;
    return headers;
  };
  auto without = [](const char* name) {
    auto headers = Matching();
    headers.erase(name);
    return headers;
  };
  auto extra = Matching();
  extra["x-other"] = "anything";
  // "07", "+7" and "7a" would all read as 7 with strtoll. Expecting false for them pins a
  // comparison of text, not of numbers.
  const std::vector<IdentityCase> cases = {
      {"AnonymousWithoutHeaders", "", {}, true},
      {"AnonymousIgnoresOtherIdentityHeaders",
       "",
       {{"x-session-id", "s"}, {"x-generation", "x"}},
       true},
      {"AnonymousClaimingInstance", "", {{"x-service-instance", kInstance}}, false},
      {"AnonymousClaimingEmptyInstance", "", {{"x-service-instance", ""}}, false},
      {"AllFourMatch", kKey, Matching(), true},
      {"ExtraHeadersDoNotMatter", kKey, extra, true},
      {"LeadingZeroGeneration", kKey, with("x-generation", "07"), false},
      {"PlusSignGeneration", kKey, with("x-generation", "+7"), false},
      {"TrailingTextGeneration", kKey, with("x-generation", "7a"), false},
      {"OtherGeneration", kKey, with("x-generation", "8"), false},
      {"OtherInstance", kKey, with("x-service-instance", "1a2b-3c-4d5f"), false},
      {"OtherSession", kKey, with("x-session-id", "s-2"), false},
      {"SessionDiffersInCase", kKey, with("x-session-id", "S-1"), false},
      {"OtherTurn", kKey, with("x-turn-id", "t.3"), false},
      {"MissingInstance", kKey, without("x-service-instance"), false},
      {"MissingSession", kKey, without("x-session-id"), false},
      {"MissingTurn", kKey, without("x-turn-id"), false},
      {"MissingGeneration", kKey, without("x-generation"), false},
      {"NoHeadersAtAll", kKey, {}, false},
  };
  for (const IdentityCase& c : cases) {
    EXPECT_EQ(IdentityMatches(WithHeaders(c.headers), c.key, kInstance), c.matches) << c.name;
  }
}

// 9007199254740991 is 2^53 - 1. It must come out digit for digit, with no rounding and no
// exponent.
TEST(IdentityMatchesTest, LargestGenerationInDecimal) {
  const std::string key = R"({"generation":9007199254740991,"session_id":"a","turn_id":"b"})";
  auto headers = std::map<std::string, std::string>{{"x-service-instance", kInstance},
                                                    {"x-session-id", "a"},
                                                    {"x-turn-id", "b"},
                                                    {"x-generation", "9007199254740991"}};
  EXPECT_TRUE(IdentityMatches(WithHeaders(headers), key, kInstance));
  // The same number in exponent form is different text, so it is refused.
  headers["x-generation"] = "9.007199254740991e15";
  EXPECT_FALSE(IdentityMatches(WithHeaders(headers), key, kInstance));
}

TEST(ResponseIdentityTest, AnonymousGetsOnlyTheInstance) {
  HttpResponse response;
  response.headers["X-Service-Instance"] = "old";
  ResponseIdentity(response, "", kInstance);
  // The whole map is compared: "old" must be gone and no session, turn or generation header may
  // appear.
  const std::map<std::string, std::string> expected = {{"X-Service-Instance", kInstance}};
  EXPECT_EQ(response.headers, expected);
}

TEST(ResponseIdentityTest, KeyedGetsAllFourReplacingOldValues) {
  HttpResponse response;
  // Replaced by "7" from the key, while the unrelated X-Other has to survive.
  response.headers["X-Generation"] = "99";
  response.headers["X-Other"] = "kept";
  ResponseIdentity(response, kKey, kInstance);
  const std::map<std::string, std::string> expected = {{"X-Generation", "7"},
                                                       {"X-Other", "kept"},
                                                       {"X-Service-Instance", kInstance},
                                                       {"X-Session-Id", "s-1"},
                                                       {"X-Turn-Id", "t.2"}};
  EXPECT_EQ(response.headers, expected);
}

}  // namespace
}  // namespace tarn
