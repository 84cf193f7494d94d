/*
 * Drives HandleRequest directly against a real service with a scripted backend, so routing,
 * parsing, identity checks and service state are tested together without a socket. The fixture
 * builds the service and a web directory per test; helpers build bodies and headers that belong to
 * one key. A completion answer is lazy: it holds the lease until Drain runs its writer, so tests
 * look at status and headers first, drain, and then inspect the metrics, the busy flag or the
 * backend's records. Refusals are compared as complete JSON bodies.
 */
#include "src/api/request_router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "backend/testing/scripted_backend.h"
#include "src/image/sha256.h"
#include "src/request/testing/preparation_samples.h"
#include "src/service/testing/service_test_util.h"

namespace tarn {
namespace {

using testing::BackendScript;
using testing::kKeyText;
using testing::ScratchDirectory;
using testing::ScriptedBackend;
using testing::ServiceUnderTest;

// "/9j/4A==" decodes to FF D8 FF E0: a JPEG signature.
constexpr char kImage[] = "data:image/jpeg;base64,/9j/4A==";
// A bare member without braces: it is either spliced into a completion body or wrapped in braces
// to form a cancel or preparation body.
constexpr char kKeyMember[] = R"("key":{"session_id":"s-1","turn_id":"t-1","generation":7})";

// Sets no token limit, so the recorded limit shows the router's default.
std::string CompletionBody(bool keyed) {
  return std::string(R"({"prompt":"Describe it","image":")") + kImage + "\"" +
         (keyed ? std::string(",") + kKeyMember : "") + "}";
}

HttpRequest Request(std::string method, std::string path, std::string body = "",
                    std::map<std::string, std::string> headers = {}) {
  // The members are filled by position, and headers come before the body there, unlike in this
  // function's parameters.
  return {std::move(method), std::move(path), std::move(headers), std::move(body)};
}

// Agrees with kKeyMember by default. The generation is a parameter so that a test can send text
// such as "07" or " 7x" against the same key.
std::map<std::string, std::string> IdentityHeaders(const std::string& instance,
                                                   std::string generation = "7") {
  return {{"x-service-instance", instance},
          {"x-session-id", "s-1"},
          {"x-turn-id", "t-1"},
          {"x-generation", std::move(generation)}};
}

std::string ErrorBody(const std::string& code, const std::string& message) {
  // The JSON library keeps object members sorted by name, so equal content gives equal text and
  // bodies can be compared as strings.
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// SetUp builds a service without preparation. A test that needs another configuration calls Build
// again, which replaces the service.
class RouterTest : public ::testing::Test {
 protected:
  // Destroys the previous service, so a reference obtained through service() or instance() before
  // this call must not be used after it.
  void Build(bool preparation, BackendScript script = {}) {
    images_ = std::make_unique<ScratchDirectory>();
    t_ = std::make_unique<ServiceUnderTest>(images_->path(), std::move(script), preparation);
  }
  void SetUp() override { Build(false); }

  VlmService& service() { return *t_->service; }
  const std::string& instance() { return service().instance_id(); }

  HttpResponse Route(const HttpRequest& request) {
    return HandleRequest(request, service(), web_.path());
  }

  // Runs a streamed answer to its end and returns everything it sent.
  static std::string Drain(HttpResponse& response) {
    std::string sent;
    // The sink accepts each piece and returns true. Nothing of the fixture is touched, which lets
    // a test drain on a second thread.
    response.WriteBody([&sent](std::string_view bytes) {
      sent += bytes;
      return true;
    });
    return sent;
  }

  void WriteAsset(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next request. An existing file is truncated.
    std::ofstream(std::filesystem::path(web_.path()) / name, std::ios::binary) << content;
  }

  // Members are destroyed in reverse order: the service goes first, then the image directory whose
  // path it was given.
  ScratchDirectory web_;
  std::unique_ptr<ScratchDirectory> images_;
  std::unique_ptr<ServiceUnderTest> t_;
};

// Checks go on after a failure, so one run shows each part that differs. An empty stream_writer
// proves that the refusal is a plain body; headers are left to the caller, because they depend on
// how far the request got.
void ExpectError(const HttpResponse& response, int status, const std::string& code,
                 const std::string& message, const std::string& context = "") {
  EXPECT_EQ(response.status, status) << context;
  EXPECT_EQ(response.content_type, "application/json; charset=utf-8") << context;
  EXPECT_EQ(response.body, ErrorBody(code, message)) << context;
  EXPECT_FALSE(response.stream_writer) << context;
}

TEST_F(RouterTest, HealthWithoutPreparationHasElevenMembers) {
  const HttpResponse response = Route(Request("GET", "/health"));
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.headers.empty());
  // Compared as a whole document, so an extra member fails as well as a missing one. The pid
  // matches because the router runs in the test process.
  const nlohmann::json expected = {{"status", "ok"},          {"ready", true},
                                   {"busy", false},           {"instance_id", instance()},
                                   {"model", "Scripted-VLM"}, {"platform", "TestBoard"},
                                   {"context_length", 4096},  {"vision_load_ms", 12.5},
                                   {"text_load_ms", 34.25},   {"resident", true},
                                   {"pid", ::getpid()}};
  EXPECT_EQ(response.body, expected.dump());
}

TEST_F(RouterTest, HealthWithPreparationHasThirteenMembers) {
  Build(true);
  const nlohmann::json health = nlohmann::json::parse(Route(Request("GET", "/health")).body);
  // The eleven members of the plain answer plus the two that describe preparation.
  EXPECT_EQ(health.size(), 13u);
  EXPECT_EQ(health["visual_prepare_version"], 1);
  EXPECT_EQ(health["prepared_count"], 0);
}

TEST_F(RouterTest, HealthReportsBusyWhileALeaseIsHeld) {
  std::shared_ptr<InferenceLease> lease = service().TryReserve(std::string());
  EXPECT_EQ(nlohmann::json::parse(Route(Request("GET", "/health")).body)["busy"], true);
  // Dropping the last reference gives the lease back; no other call is needed.
  lease.reset();
  EXPECT_EQ(nlohmann::json::parse(Route(Request("GET", "/health")).body)["busy"], false);
}

TEST_F(RouterTest, LatestMetricsBeforeAndAfterACompletion) {
  ExpectError(Route(Request("GET", "/metrics/latest")), 404, "no_completed_request",
              "no request has completed successfully");
  HttpResponse stream = Route(Request("POST", "/v1/vlm/completions", CompletionBody(false)));
  // Must stop here on a refusal, as Drain needs an answer with a stream writer.
  ASSERT_EQ(stream.status, 200);
  // The completion runs to its end here. Without draining there would be no finished request and
  // no metrics to read.
  Drain(stream);
  const HttpResponse metrics = Route(Request("GET", "/metrics/latest"));
  EXPECT_EQ(metrics.status, 200);
  EXPECT_TRUE(metrics.headers.empty());
  EXPECT_EQ(metrics.body, MetricsJson(*service().LatestMetrics()).dump());
  EXPECT_EQ(nlohmann::json::parse(metrics.body).size(), 17u);
}

TEST_F(RouterTest, WebAssetsAreServedByteForByte) {
  // The explicit length keeps the zero byte in the middle, where a conversion from a plain literal
  // would stop. 18 is the 17 bytes written out plus the literal's closing zero.
  const std::string page("<html>\0\xFF\r\n</html>", 18);
  WriteAsset("index.html", page);
  WriteAsset("app.js", "console.log(1);");
  // An empty file is a valid asset: the first read meets the end with no bytes, giving 200 and an
  // empty body, not an error.
  WriteAsset("style.css", "");
  struct Case {
    std::string path;
    std::string content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", page},
      {"/app.js", "application/javascript; charset=utf-8", "console.log(1);"},
      {"/style.css", "text/css; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    const HttpResponse response = Route(Request("GET", c.path));
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.content_type, c.content_type) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    EXPECT_TRUE(response.headers.empty()) << c.path;
  }
  // Read on every request: a changed file is served at once.
  WriteAsset("app.js", "v2");
  EXPECT_EQ(Route(Request("GET", "/app.js")).body, "v2");
}

TEST_F(RouterTest, NothingElseInTheWebRootIsEverServed) {
  WriteAsset("index.html", "page");
  // This file and the nested one really exist, so a 404 comes from the route table and not from a
  // missing file.
  WriteAsset("secret.txt", "secret");
  std::filesystem::create_directory(std::filesystem::path(web_.path()) / "sub");
  WriteAsset("sub/app.js", "nested");
  // Paths are compared as raw text. Nothing is decoded or normalised, so "/./app.js", "//app.js"
  // and "/%2e%2e/secret.txt" equal no table entry, and "/index.html" fails although "/" serves
  // that very file.
  const std::vector<std::string> paths = {
      "/index.html",
      "/secret.txt",
      "/sub/app.js",
      "/../secret.txt",
      "/./app.js",
      "//app.js",
      "/app.js/",
      "/APP.JS",
      "/%2e%2e/secret.txt",
      "/app.js%00",
      "app.js",
      "",
      "/style.css/../secret.txt",
  };
  for (const std::string& path : paths) {
    const HttpResponse response = Route(Request("GET", path));
    // The code must be not_found: static_unavailable would mean that the router had tried to open
    // a file.
    ExpectError(response, 404, "not_found", "endpoint not found", path);
    EXPECT_EQ(response.body.find("secret"), std::string::npos) << path;
  }
  ExpectError(Route(Request("POST", "/")), 404, "not_found", "endpoint not found");
  // HEAD is not treated as GET, so even an asset path falls through to the final 404.
  ExpectError(Route(Request("HEAD", "/app.js")), 404, "not_found", "endpoint not found");
}

TEST_F(RouterTest, AssetRefusals) {
  // Missing file.
  ExpectError(Route(Request("GET", "/style.css")), 404, "static_unavailable",
              "requested Web asset is unavailable");
  // A directory by that name opens but cannot be read.
  std::filesystem::create_directory(std::filesystem::path(web_.path()) / "app.js");
  // The failed read must give 500. Taking it for the end of the file would serve an empty script
  // with status 200.
  ExpectError(Route(Request("GET", "/app.js")), 500, "static_read_failed",
              "requested Web asset could not be read");
  // A web root that does not exist.
  ExpectError(HandleRequest(Request("GET", "/"), service(), web_.path() + "/none"), 404,
              "static_unavailable", "requested Web asset is unavailable");
}

TEST_F(RouterTest, NotFoundAndMethodNotAllowedMatrix) {
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  // Most routes test method and path together, so a wrong method falls through to 404. The
  // completions path is matched first and its method second, which is why "post" gives 405 there
  // while "get" on /health gives 404.
  const std::vector<Case> cases = {
      {"POST", "/health", 404},
      {"PUT", "/health", 404},
      {"GET", "/v1/cancel", 404},
      {"DELETE", "/v1/cancel", 404},
      {"POST", "/metrics/latest", 404},
      {"GET", "/nowhere", 404},
      {"POST", "/nowhere", 404},
      {"get", "/health", 404},  // methods are case-sensitive
      {"GET", "/health/", 404},
      {"GET", "/v1/vlm/completions/", 404},
      {"GET", "/v1/vlm/completions", 405},
      {"PUT", "/v1/vlm/completions", 405},
      {"DELETE", "/v1/vlm/completions", 405},
      {"post", "/v1/vlm/completions", 405},
  };
  for (const Case& c : cases) {
    const HttpResponse response = Route(Request(c.method, c.path));
    if (c.status == 404) {
      ExpectError(response, 404, "not_found", "endpoint not found", c.method + " " + c.path);
    } else {
      ExpectError(response, 405, "method_not_allowed", "use POST for /v1/vlm/completions",
                  c.method + " " + c.path);
    }
  }
}

TEST_F(RouterTest, CompletionStreamsWithIdentityHeaders) {
  HttpResponse response = Route(
      Request("POST", "/v1/vlm/completions", CompletionBody(true), IdentityHeaders(instance())));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/event-stream; charset=utf-8");
  const std::map<std::string, std::string> headers = {{"X-Generation", "7"},
                                                      {"X-Service-Instance", instance()},
                                                      {"X-Session-Id", "s-1"},
                                                      {"X-Turn-Id", "t-1"}};
  // An exact comparison of the map: these four headers and no others.
  EXPECT_EQ(response.headers, headers);
  EXPECT_TRUE(service().Busy());  // the answer holds the lease
  const std::string sent = Drain(response);
  EXPECT_THAT(sent, ::testing::HasSubstr("\"seq\":3"));
  EXPECT_THAT(sent, ::testing::EndsWith("data: [DONE]\n\n"));
  // The end of the stream released the lease, although the answer object still exists.
  EXPECT_FALSE(service().Busy());
  // The backend's records are shared state, so they are read under their mutex.
  std::lock_guard<std::mutex> lock(t_->shared->mutex);
  ASSERT_EQ(t_->shared->records.size(), 1u);
  EXPECT_EQ(t_->shared->records[0].max_tokens, 128);  // keyed default
  EXPECT_EQ(t_->shared->records[0].prompt, "Describe it");
}

TEST_F(RouterTest, AnonymousCompletionGetsTheSmallerDefaultBudget) {
  HttpResponse response = Route(Request("POST", "/v1/vlm/completions", CompletionBody(false)));
  ASSERT_EQ(response.status, 200);
  // Without a key there is no session, turn or generation to echo, just the instance.
  EXPECT_EQ(response.headers,
            (std::map<std::string, std::string>{{"X-Service-Instance", instance()}}));
  Drain(response);
  std::lock_guard<std::mutex> lock(t_->shared->mutex);
  // The body is the same as in the keyed test except for the key, so 64 instead of 128 comes from
  // the missing key.
  EXPECT_EQ(t_->shared->records.at(0).max_tokens, 64);
}

TEST_F(RouterTest, CompletionRefusals) {
  struct Case {
    std::string name;
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
    std::string code;
    std::string message;
  };
  // The instance identifier is known once the service exists, so the header is built at run time.
  auto with_instance = [this] {
    return std::map<std::string, std::string>{{"x-service-instance", instance()}};
  };
  // The cases also fix the order of the checks. BadKey has no prompt either, yet reports the
  // generation, because the key is parsed first. The 400 cases send no identity headers, and the
  // 409 cases have bodies that parse.
  const std::vector<Case> cases = {
      {"NotJson", "{", {}, 400, "invalid_request", "invalid request key"},
      {"NoPrompt",
       std::string(R"({"image":")") + kImage + "\"}",
       {},
       400,
       "invalid_request",
       "prompt must be a string"},
      {"BadImage",
       R"({"prompt":"x","image":"data:image/gif;base64,AAAA"})",
       {},
       400,
       "invalid_request",
       "image must be a JPEG or PNG data URL"},
      {"BadKey",
       R"({"key":{"session_id":"s","turn_id":"t","generation":-1}})",
       {},
       400,
       "invalid_request",
       "invalid generation"},
      {"AnonymousClaimingInstance", CompletionBody(false), with_instance(), 409, "stale_request",
       "request identity mismatch"},
      {"KeyedWithoutHeaders",
       CompletionBody(true),
       {},
       409,
       "stale_request",
       "request identity mismatch"},
      {"LeadingZeroGeneration", CompletionBody(true), IdentityHeaders(instance(), "07"), 409,
       "stale_request", "request identity mismatch"},
      {"OtherInstance", CompletionBody(true), IdentityHeaders("0-0-0"), 409, "stale_request",
       "request identity mismatch"},
  };
  for (const Case& c : cases) {
    const HttpResponse response = Route(Request("POST", "/v1/vlm/completions", c.body, c.headers));
    ExpectError(response, c.status, c.code, c.message, c.name);
    // None of these refusals gets past the identity check, so the answer must not echo an
    // identity.
    EXPECT_TRUE(response.headers.empty()) << c.name;
    // A refused request must leave no lease behind, or the following cases would meet a busy
    // service.
    EXPECT_FALSE(service().Busy()) << c.name;
  }
}

TEST_F(RouterTest, BodyOverTwelveMibIsRefused) {
  // One byte over the limit. Spaces are not valid JSON, so this body would be refused either way;
  // the code 413 shows that the size was judged first.
  const HttpResponse response =
      Route(Request("POST", "/v1/vlm/completions", std::string(kMaxCompletionBodyBytes + 1, ' ')));
  ExpectError(response, 413, "payload_too_large", "HTTP request body exceeds 12 MiB");
  // Exactly at the limit the body reaches the parsers.
  ExpectError(
      Route(Request("POST", "/v1/vlm/completions", std::string(kMaxCompletionBodyBytes, ' '))), 400,
      "invalid_request", "invalid request key");
}

TEST_F(RouterTest, BusyAnswersCarryTheInstance) {
  // Held until the end of the test, so both requests below meet an occupied service.
  std::shared_ptr<InferenceLease> lease = service().TryReserve(std::string());
  const HttpResponse anonymous =
      Route(Request("POST", "/v1/vlm/completions", CompletionBody(false)));
  ExpectError(anonymous, 409, "service_busy", "inference is still active");
  // Busy is decided after the identity check, so this refusal carries the identity, unlike the 400
  // and stale answers.
  EXPECT_EQ(anonymous.headers,
            (std::map<std::string, std::string>{{"X-Service-Instance", instance()}}));
  const HttpResponse keyed = Route(
      Request("POST", "/v1/vlm/completions", CompletionBody(true), IdentityHeaders(instance())));
  ExpectError(keyed, 409, "service_busy", "inference is still active");
  EXPECT_EQ(keyed.headers.size(), 4u);
  EXPECT_EQ(keyed.headers.at("X-Turn-Id"), "t-1");
}

TEST_F(RouterTest, CancelRoute) {
  const std::string key_body = std::string("{") + kKeyMember + "}";
  // An object without a key parses as anonymous, which the cancel route answers as stale, not as
  // malformed.
  ExpectError(Route(Request("POST", "/v1/cancel", "{}")), 409, "stale_request",
              "request identity mismatch");
  ExpectError(Route(Request("POST", "/v1/cancel", "not json")), 400, "invalid_request",
              "invalid key");
  // The key is well formed, but the identity headers are missing.
  ExpectError(Route(Request("POST", "/v1/cancel", key_body)), 409, "stale_request",
              "request identity mismatch");
  // Body and headers agree here, so the request reaches the service, which has nothing to cancel.
  // The refusal therefore carries all four headers.
  const HttpResponse idle =
      Route(Request("POST", "/v1/cancel", key_body, IdentityHeaders(instance())));
  ExpectError(idle, 409, "not_active", "request is not active");
  EXPECT_EQ(idle.headers.size(), 4u);
  EXPECT_EQ(idle.headers.at("X-Service-Instance"), instance());
}

// A running identified completion is cancelled by its key: the stream ends
// after the tokens already sent, without done event or end marker.
TEST_F(RouterTest, CancelEndsARunningStream) {
  BackendScript script;
  // Holds the backend after the first piece, so the stream has sent something but cannot finish by
  // itself.
  script.block_before_piece = 1;
  Build(false, script);
  HttpResponse stream = Route(
      Request("POST", "/v1/vlm/completions", CompletionBody(true), IdentityHeaders(instance())));
  ASSERT_EQ(stream.status, 200);
  // Draining blocks along with the backend, so it needs its own thread. The lambda refers to
  // stream, which must live until the future is done.
  auto sent = std::async(std::launch::async, [&stream] { return Drain(stream); });
  // Without this wait the cancel could arrive before the first token was sent, and the expected
  // text would depend on timing.
  ScriptedBackend::AwaitBlocked(*t_->shared);
  const HttpResponse cancel = Route(Request(
      "POST", "/v1/cancel", std::string("{") + kKeyMember + "}", IdentityHeaders(instance())));
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, R"({"cancelling":true})");
  EXPECT_EQ(cancel.headers.at("X-Generation"), "7");
  // Waits for the stream to end; the checks on the lease and the metrics below would race with it
  // otherwise.
  const std::string text = sent.get();
  EXPECT_THAT(text, ::testing::HasSubstr("\"seq\":1"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("event: done")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("[DONE]")));
  EXPECT_FALSE(service().Busy());
  // A cancelled completion does not count as a successful one, so there are still no metrics.
  ExpectError(Route(Request("GET", "/metrics/latest")), 404, "no_completed_request",
              "no request has completed successfully");
}

TEST_F(RouterTest, PreparationRoutesWhenDisabled) {
  const std::string key_body = std::string("{") + kKeyMember + "}";
  // The body holds a key and nothing to prepare. That is enough, because the disabled answer is
  // given before the rest of the body is parsed.
  const HttpResponse disabled =
      Route(Request("POST", "/v1/vlm/prepare", key_body, IdentityHeaders(instance())));
  ExpectError(disabled, 409, "prepare_disabled", "capability disabled");
  EXPECT_EQ(disabled.headers.size(), 4u);
  // Without the instance header the identity check fails first.
  auto headers = IdentityHeaders(instance());
  headers.erase("x-service-instance");
  const HttpResponse stale = Route(Request("POST", "/v1/vlm/prepare", key_body, headers));
  ExpectError(stale, 409, "stale_request", "request identity mismatch");
  // A stale answer leaves before the echo, while the disabled answer above carries all four
  // headers.
  EXPECT_TRUE(stale.headers.empty());
  // A GET takes its key from the headers.
  const HttpResponse get =
      Route(Request("GET", "/v1/vlm/prepared/abc", "", IdentityHeaders(instance())));
  ExpectError(get, 409, "prepare_disabled", "capability disabled");
  EXPECT_EQ(get.headers.at("X-Session-Id"), "s-1");
  ExpectError(Route(Request("POST", "/v1/vlm/prepare/cancel", "{}")), 409, "stale_request",
              "request identity mismatch");
  // Text that is not JSON fails while the key is being parsed, so it gives 400 even with the
  // feature off.
  ExpectError(Route(Request("POST", "/v1/vlm/prepare", "[")), 400, "invalid_request",
              "invalid preparation binding");
}

TEST_F(RouterTest, PreparationKeyFromGetHeaders) {
  Build(true);
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    int status;
    std::string code;
    std::string message;
    // Whether the answer echoes the identity: true when the key was read and matched the headers.
    bool identity;
  };
  auto without = [this](const char* name) {
    auto headers = IdentityHeaders(instance());
    headers.erase(name);
    return headers;
  };
  // The cases stop at different stages. "seven" and the overflow throw while the number is read,
  // so they count as an unusable preparation; -1 is a number but is rejected by the key parser,
  // hence 400; " 7x" becomes 7, yet the header differs from "7", hence stale.
  const std::vector<Case> cases = {
      // No job exists yet, so every lookup is refused.
      {"Matching", IdentityHeaders(instance()), 409, "prepared_invalid", "preparation unavailable",
       true},
      {"MissingTurn", without("x-turn-id"), 409, "prepared_invalid", "preparation unavailable",
       false},
      {"NoDigits", IdentityHeaders(instance(), "seven"), 409, "prepared_invalid",
       "preparation unavailable", false},
      {"Overflow", IdentityHeaders(instance(), "99999999999999999999"), 409, "prepared_invalid",
       "preparation unavailable", false},
      {"Negative", IdentityHeaders(instance(), "-1"), 400, "invalid_request",
       "invalid preparation binding", false},
      // Read as strtoll reads: white space and trailing text allowed, but
      // the identity check compares the header itself.
      {"TrailingText", IdentityHeaders(instance(), " 7x"), 409, "stale_request",
       "request identity mismatch", false},
      {"OtherInstance", IdentityHeaders("1-2-3"), 409, "stale_request", "request identity mismatch",
       false},
  };
  for (const Case& c : cases) {
    // The token was never issued, so even the matching case ends in a refusal, but one from the
    // lookup.
    const HttpResponse response = Route(Request("GET", "/v1/vlm/prepared/tok", "", c.headers));
    ExpectError(response, c.status, c.code, c.message, c.name);
    EXPECT_EQ(response.headers.size(), c.identity ? 4u : 0u) << c.name;
  }
}

TEST_F(RouterTest, PreparationMethodsWhenEnabled) {
  Build(true);
  const std::string key_body = std::string("{") + kKeyMember + "}";
  const auto headers = IdentityHeaders(instance());
  // A method other than GET takes its key from the body. The identity passes, no operation fits,
  // and the 405 still carries the identity.
  const HttpResponse put = Route(Request("PUT", "/v1/vlm/prepare", key_body, headers));
  ExpectError(put, 405, "method_not_allowed", "invalid preparation method");
  EXPECT_EQ(put.headers.size(), 4u);
  ExpectError(Route(Request("POST", "/v1/vlm/prepared/tok", key_body, headers)), 405,
              "method_not_allowed", "invalid preparation method");
  // The body is empty because GET takes its key from the headers; the path and its key are fine
  // and the method is what fails.
  ExpectError(Route(Request("GET", "/v1/vlm/prepare/cancel", "", headers)), 405,
              "method_not_allowed", "invalid preparation method");
  const HttpResponse cancel = Route(Request("POST", "/v1/vlm/prepare/cancel", key_body, headers));
  EXPECT_EQ(cancel.status, 200);
  // Cancelling with no preparation present is not an error: the status is 200 and the flag says
  // that nothing was cancelled.
  EXPECT_EQ(cancel.body, R"({"cancelled":false})");
  EXPECT_EQ(cancel.headers.size(), 4u);
}

// Identity headers for a key of the sample session.
std::map<std::string, std::string> SampleHeaders(const std::string& instance,
                                                 const std::string& turn,
                                                 const std::string& generation) {
  return {{"x-service-instance", instance},
          {"x-session-id", "s"},
          {"x-turn-id", turn},
          {"x-generation", generation}};
}

TEST_F(RouterTest, PreparationRoundTrip) {
  Build(true);
  // These headers go with the sample body and serve again for the status requests, as a
  // preparation is looked up by its own key and not by that of the later completion.
  const auto prepare_headers = SampleHeaders(instance(), testing::kSampleTurnId, "41");
  const HttpResponse accepted = Route(
      Request("POST", "/v1/vlm/prepare", testing::SamplePrepareBody().dump(), prepare_headers));
  // 202 and not 200: the work is accepted but may still be running, which is why the status is
  // polled below.
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.headers.at("X-Turn-Id"), testing::kSampleTurnId);
  const nlohmann::json reference = nlohmann::json::parse(accepted.body)["prepared"];
  EXPECT_EQ(reference["instance_id"], instance());
  EXPECT_EQ(reference["binding"], testing::SampleBinding());
  const std::string status_path = "/v1/vlm/prepared/" + reference["token"].get<std::string>();
  nlohmann::json status;
  // Polls without a pause until the state changes. A refused status request ends the test through
  // the assertion, so the loop does not spin on an error.
  do {
    const HttpResponse answer = Route(Request("GET", status_path, "", prepare_headers));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.headers.size(), 4u);
    status = nlohmann::json::parse(answer.body);
  } while (status["state"] == "PREPARING");
  EXPECT_EQ(status.size(), 7u);
  EXPECT_EQ(status["state"], "READY");
  // The status repeats the reference exactly as it was issued, so a client can pass on either
  // copy.
  EXPECT_EQ(status["prepared"], reference);
  EXPECT_EQ(nlohmann::json::parse(Route(Request("GET", "/health")).body)["prepared_count"], 1);

  // Refusals while the job is ready.
  struct Case {
    std::string name;
    HttpRequest request;
    int status;
    std::string code;
    std::string message;
  };
  // Another event needs a turn id to go with it: "prep-" and the first 32 hex digits of the
  // SHA-256 of "e2". With both changed the request is consistent, and the refusal comes from the
  // occupied service.
  nlohmann::json other_event = testing::SamplePrepareBody(
      {{"binding", {{"event_id", "e2"}}},
       {"key", {{"turn_id", "prep-" + Sha256(std::vector<uint8_t>{'e', '2'}).substr(0, 32)}}}});
  const std::string other_turn = other_event["key"]["turn_id"];
  // A ready preparation keeps the service occupied, even for a plain completion. OtherFrame
  // changes the binding under the same key and gets 400; OtherPreparation is a valid request that
  // comes too early and gets 409.
  const std::vector<Case> cases = {
      {"PlainCompletion", Request("POST", "/v1/vlm/completions", CompletionBody(false)), 409,
       "service_busy", "inference is still active"},
      {"OtherFrame",
       Request("POST", "/v1/vlm/prepare",
               testing::SamplePrepareBody({{"binding", {{"frame_id", "f2"}}}}).dump(),
               prepare_headers),
       400, "invalid_request", "invalid preparation binding"},
      {"OtherPreparation",
       Request("POST", "/v1/vlm/prepare", other_event.dump(),
               SampleHeaders(instance(), other_turn, "41")),
       409, "service_busy", "preparation unavailable"},
      {"UnknownToken",
       Request("GET", "/v1/vlm/prepared/" + std::string(32, '0'), "", prepare_headers), 409,
       "prepared_invalid", "preparation unavailable"},
  };
  for (const Case& c : cases) {
    ExpectError(Route(c.request), c.status, c.code, c.message, c.name);
  }

  // The prepared completion streams and reports the prepared features.
  const nlohmann::json completion = {{"prompt", "Describe it"},
                                     {"image", testing::JpegDataUrl(testing::TinyJpeg())},
                                     {"key", nlohmann::json::parse(testing::kSampleCompletionKey)},
                                     {"prepared", reference}};
  HttpResponse stream = Route(Request("POST", "/v1/vlm/completions", completion.dump(),
                                      SampleHeaders(instance(), "42", "42")));
  ASSERT_EQ(stream.status, 200) << stream.body;
  const std::string sent = Drain(stream);
  // Shows that the prepared features were used; the single vision call is reported with them.
  EXPECT_NE(sent.find(R"("prepared_hit":true)"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("vision_calls":1)"), std::string::npos) << sent;
  const HttpResponse after = Route(Request("GET", status_path, "", prepare_headers));
  // Once used, the job is no longer READY. The old key and token still find it, so the answer is a
  // status and not a refusal.
  EXPECT_EQ(nlohmann::json::parse(after.body)["state"], "CANCELLED");
  // Presenting the reference again is refused.
  HttpResponse again = Route(Request("POST", "/v1/vlm/completions", completion.dump(),
                                     SampleHeaders(instance(), "42", "42")));
  // The same code as for an unknown token, but with the wording for completions: "rejected" here,
  // "unavailable" on the preparation routes.
  ExpectError(again, 409, "prepared_invalid", "preparation rejected");
  // The echoed turn is that of the completion, 42, not that of the preparation it refers to.
  EXPECT_EQ(again.headers.at("X-Turn-Id"), "42");
}

}  // namespace
}  // namespace tarn
