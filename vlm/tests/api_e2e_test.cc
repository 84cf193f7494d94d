// The API surface of the real server on the tiny synthetic model, without a
// completion ever running: the health document, the web assets, the route
// matrix, and every refusal a client can cause before the inference lease is
// taken. Each refusal leaves nothing behind: no image file, no metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "src/http/testing/socket_test_util.h"
#include "src/image/testing/base64_encode.h"
#include "tests/api_client.h"
#include "tests/http_client.h"
#include "tests/shared_tiny_server.h"

namespace tarn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kCorsTail[] =
    "Connection: close\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Access-Control-Allow-Methods: GET, POST\r\n"
    "\r\n";

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The exact bytes of a fixed answer without extra headers.
std::string FixedAnswer(const std::string& status_line, const std::string& content_type,
                        const std::string& body) {
  return status_line + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + kCorsTail + body;
}

std::string ErrorBody(const std::string& code, const std::string& message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

class ApiEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char name[] = "/tmp/tarn_web_root.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    web_root_ = new std::filesystem::path(name);
    WriteFile(*web_root_ / "index.html", "<!doctype html><title>t</title>\n");
    WriteFile(*web_root_ / "app.js", "console.log(\"\xC3\xA9\");\n");
    WriteFile(*web_root_ / "style.css", "body { margin: 0 }\n");
    WriteFile(*web_root_ / "secret.txt", "secret");
    server_ = &SharedTinyServer({"--web_root=" + web_root_->string()});
    instance_ = new std::string(InstanceId(server_->port()));
  }
  static void TearDownTestSuite() {
    delete instance_;
    if (web_root_ != nullptr) std::filesystem::remove_all(*web_root_);
    delete web_root_;
  }
  void TearDown() override {
    EXPECT_THAT(server_->ImageDirectoryEntries(), ElementsAre(".tarn-vlm.lock"));
  }

  static int port() { return server_->port(); }

  static TinyServer* server_;
  static std::string* instance_;
  static std::filesystem::path* web_root_;
};

TinyServer* ApiEndToEndTest::server_ = nullptr;
std::string* ApiEndToEndTest::instance_ = nullptr;
std::filesystem::path* ApiEndToEndTest::web_root_ = nullptr;

// Without --enable_visual_prepare: eleven members, no preparation members.
TEST_F(ApiEndToEndTest, HealthDocument) {
  HttpReply reply;
  const nlohmann::json health = GetJson(port(), "/health", &reply);
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.raw,
            FixedAnswer("HTTP/1.1 200 OK", "application/json; charset=utf-8", health.dump()));
  EXPECT_THAT(MemberNames(health),
              ElementsAre("busy", "context_length", "instance_id", "model", "pid", "platform",
                          "ready", "resident", "status", "text_load_ms", "vision_load_ms"));
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["ready"], true);
  EXPECT_EQ(health["busy"], false);
  EXPECT_EQ(health["resident"], true);
  EXPECT_EQ(health["model"], "Gemma4-E2B");
  EXPECT_EQ(health["platform"], "QX40");
  EXPECT_EQ(health["context_length"], 4096);
  EXPECT_EQ(health["pid"], server_->process().pid());
  EXPECT_TRUE(health["vision_load_ms"].is_number_float());
  EXPECT_TRUE(health["text_load_ms"].is_number_float());
  EXPECT_GT(health["vision_load_ms"].get<double>(), 0);
  EXPECT_GT(health["text_load_ms"].get<double>(), 0);
  const std::string instance = health["instance_id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(instance, std::regex("[0-9a-f]{1,8}-[0-9a-f]{1,8}-[0-9a-f]{1,8}")))
      << instance;
  // No leading zeros: each part is the plain hexadecimal of its value.
  EXPECT_FALSE(std::regex_search(instance, std::regex("(^|-)0[0-9a-f]"))) << instance;
  // Fixed for the life of the process.
  EXPECT_EQ(instance, *instance_);
}

TEST_F(ApiEndToEndTest, NoMetricsBeforeACompletion) {
  const HttpReply reply = Exchange(port(), BuildRequest("GET", "/metrics/latest"));
  EXPECT_EQ(reply.raw, FixedAnswer("HTTP/1.1 404 Not Found", "application/json; charset=utf-8",
                                   ErrorBody("no_completed_request",
                                             "no request has completed successfully")));
}

struct AssetCase {
  std::string target;
  std::string content_type;
  std::string file;
};

TEST_F(ApiEndToEndTest, ServesTheThreeAssetsByteForByte) {
  const std::vector<AssetCase> cases = {
      {"/", "text/html; charset=utf-8", "index.html"},
      {"/app.js", "application/javascript; charset=utf-8", "app.js"},
      {"/app.js?v=3#x", "application/javascript; charset=utf-8", "app.js"},
      {"/style.css", "text/css; charset=utf-8", "style.css"},
  };
  for (const AssetCase& c : cases) {
    SCOPED_TRACE(c.target);
    std::ifstream in(*web_root_ / c.file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(Exchange(port(), BuildRequest("GET", c.target)).raw,
              FixedAnswer("HTTP/1.1 200 OK", c.content_type, content));
  }
}

// Files are read on every request: a changed, missing or unreadable file is
// seen at once.
TEST_F(ApiEndToEndTest, AssetRefusalsFollowTheFiles) {
  const std::filesystem::path style = *web_root_ / "style.css";
  const std::string unavailable =
      FixedAnswer("HTTP/1.1 404 Not Found", "application/json; charset=utf-8",
                  ErrorBody("static_unavailable", "requested Web asset is unavailable"));
  const std::string unreadable =
      FixedAnswer("HTTP/1.1 500 Internal Server Error", "application/json; charset=utf-8",
                  ErrorBody("static_read_failed", "requested Web asset could not be read"));
  std::filesystem::remove(style);
  EXPECT_EQ(Exchange(port(), BuildRequest("GET", "/style.css")).raw, unavailable);
  // A directory opens but cannot be read.
  std::filesystem::create_directory(style);
  EXPECT_EQ(Exchange(port(), BuildRequest("GET", "/style.css")).raw, unreadable);
  std::filesystem::remove(style);
  WriteFile(style, "p { color: red }\n");
  EXPECT_EQ(Exchange(port(), BuildRequest("GET", "/style.css")).raw,
            FixedAnswer("HTTP/1.1 200 OK", "text/css; charset=utf-8", "p { color: red }\n"));
}

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string code;
  std::string message;
};

const char kNotFoundLine[] = "HTTP/1.1 404 Not Found";
const char kNotAllowedLine[] = "HTTP/1.1 405 Method Not Allowed";

// Only the allow-listed paths and the API routes exist; wrong methods on
// health, cancel and metrics fall through to 404, on completions 405.
TEST_F(ApiEndToEndTest, RouteMatrix) {
  const std::string not_found = "endpoint not found";
  const std::string use_post = "use POST for /v1/vlm/completions";
  const std::vector<RouteCase> cases = {
      {"GET", "/nowhere", 404, "not_found", not_found},
      {"GET", "/index.html", 404, "not_found", not_found},
      {"GET", "/secret.txt", 404, "not_found", not_found},
      {"GET", "/../secret.txt", 404, "not_found", not_found},
      {"GET", "/app.js/", 404, "not_found", not_found},
      {"GET", "/health/", 404, "not_found", not_found},
      {"POST", "/", 404, "not_found", not_found},
      {"HEAD", "/", 404, "not_found", not_found},
      {"POST", "/health", 404, "not_found", not_found},
      {"DELETE", "/health", 404, "not_found", not_found},
      {"GET", "/v1/cancel", 404, "not_found", not_found},
      {"PUT", "/v1/cancel", 404, "not_found", not_found},
      {"POST", "/metrics/latest", 404, "not_found", not_found},
      {"GET", "/metrics", 404, "not_found", not_found},
      {"POST", "/v1/vlm/completions/", 404, "not_found", not_found},
      {"POST", "/V1/VLM/COMPLETIONS", 404, "not_found", not_found},
      {"GET", "/v1/vlm/completions", 405, "method_not_allowed", use_post},
      {"GET", "/v1/vlm/completions?x=1", 405, "method_not_allowed", use_post},
      {"PUT", "/v1/vlm/completions", 405, "method_not_allowed", use_post},
      {"DELETE", "/v1/vlm/completions", 405, "method_not_allowed", use_post},
      {"OPTIONS", "/v1/vlm/completions", 405, "method_not_allowed", use_post},
      // Methods are compared exactly as sent.
      {"post", "/v1/vlm/completions", 405, "method_not_allowed", use_post},
      {"get", "/health", 404, "not_found", not_found},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(Exchange(port(), BuildRequest(c.method, c.target)).raw,
              FixedAnswer(c.status == 404 ? kNotFoundLine : kNotAllowedLine,
                          "application/json; charset=utf-8", ErrorBody(c.code, c.message)));
  }
}

struct InvalidCase {
  std::string name;
  std::string body;
  std::string message;
};

// A JPEG data URL whose payload is `bytes`.
std::string JpegUrl(const std::string& bytes) {
  return "data:image/jpeg;base64," +
         Base64Encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::string BodyWith(const nlohmann::json& members) {
  nlohmann::json body = {{"prompt", "What is it?"}, {"image", SampleImageDataUrl(".jpg")}};
  for (const auto& [name, value] : members.items()) {
    if (value.is_null()) {
      body.erase(name);
    } else {
      body[name] = value;
    }
  }
  return body.dump();
}

nlohmann::json Key(const nlohmann::json& generation, const std::string& session = "s",
                   const std::string& turn = "t") {
  return {{"generation", generation}, {"session_id", session}, {"turn_id", turn}};
}

std::vector<InvalidCase> InvalidCases() {
  const std::string blank = "prompt must contain 1 to 2000 non-blank UTF-8 bytes";
  const std::string budget = "max_tokens must be in [1, 256]";
  const std::string jpeg_signature = "JPEG signature does not match declared media type";
  const std::string png = "data:image/png;base64,";
  const std::string big_jpeg = JpegUrl("\xFF\xD8\xFF" + std::string(1048576 - 2, 'j'));
  std::vector<InvalidCase> cases = {
      // The request key is parsed first.
      {"NotJson", "this is not JSON", "invalid request key"},
      {"TruncatedJson", R"({"prompt":"a")", "invalid request key"},
      {"InvalidUtf8", "{\"prompt\":\"\xC3\x28\"}", "invalid request key"},
      {"KeyNotObject", BodyWith({{"key", 5}}), "invalid request key"},
      {"KeyFourMembers",
       BodyWith({{"key", {{"generation", 1}, {"session_id", "s"}, {"turn_id", "t"}, {"x", 1}}}}),
       "invalid request key"},
      {"KeyWithoutSession", BodyWith({{"key", {{"generation", 1}, {"turn_id", "t"}, {"x", "s"}}}}),
       "invalid request key"},
      {"GenerationFraction", BodyWith({{"key", Key(7.0)}}), "invalid request key"},
      {"GenerationString", BodyWith({{"key", Key("7")}}), "invalid request key"},
      {"GenerationNegative", BodyWith({{"key", Key(-1)}}), "invalid generation"},
      {"GenerationTooLarge", BodyWith({{"key", Key(9007199254740992ULL)}}), "invalid generation"},
      {"TurnWithSlash", BodyWith({{"key", Key(1, "s", "a/b")}}), "invalid request identity"},
      {"SessionTooLong", BodyWith({{"key", Key(1, std::string(129, 's'))}}),
       "invalid request identity"},
      {"SessionNonAscii", BodyWith({{"key", Key(1, "s\xC3\xA9")}}), "invalid request identity"},
      {"EmptyTurn", BodyWith({{"key", Key(1, "s", "")}}), "invalid request identity"},
      // Then the completion itself.
      {"Array", "[1,2]", "request body must be a JSON object"},
      {"String", R"("prompt")", "request body must be a JSON object"},
      {"NoPrompt", BodyWith({{"prompt", nullptr}}), "prompt must be a string"},
      {"PromptNumber", BodyWith({{"prompt", 3}}), "prompt must be a string"},
      {"NoImage", BodyWith({{"image", nullptr}}), "image must be a data URL string"},
      {"ImageObject", BodyWith({{"image", {{"url", "x"}}}}), "image must be a data URL string"},
      {"EmptyPrompt", BodyWith({{"prompt", ""}}), blank},
      {"BlankPrompt", BodyWith({{"prompt", " \t\r\n\v\f"}}), blank},
      {"LongPrompt", BodyWith({{"prompt", std::string(2001, 'a')}}), blank},
      {"BudgetFraction", BodyWith({{"max_tokens", 1.5}}), "max_tokens must be an integer"},
      {"BudgetString", BodyWith({{"max_tokens", "12"}}), "max_tokens must be an integer"},
      {"BudgetHuge", BodyWith({{"max_tokens", 4294967296LL}}), "max_tokens is out of range"},
      {"BudgetZero", BodyWith({{"max_tokens", 0}}), budget},
      {"Budget257", BodyWith({{"max_tokens", 257}}), budget},
      {"BudgetNegative", BodyWith({{"max_tokens", -1}}), budget},
      // The image.
      {"ImageGif", BodyWith({{"image", "data:image/gif;base64,R0lGODlh"}}),
       "image must be a JPEG or PNG data URL"},
      {"ImageJpgSpelling", BodyWith({{"image", "data:image/jpg;base64,/9j/"}}),
       "image must be a JPEG or PNG data URL"},
      {"ImageUpperCase", BodyWith({{"image", "DATA:IMAGE/PNG;BASE64,iVBORw0KGgo="}}),
       "image must be a JPEG or PNG data URL"},
      {"ImageEmptyPayload", BodyWith({{"image", png}}), "invalid base64 length"},
      {"ImageOddLength", BodyWith({{"image", png + "iVBORw0"}}), "invalid base64 length"},
      {"ImageBadCharacter", BodyWith({{"image", png + "iVBO Rw0"}}), "invalid base64 character"},
      {"ImageEarlyPadding", BodyWith({{"image", png + "A==="}}), "invalid base64 padding"},
      {"ImagePaddingNotLast", BodyWith({{"image", png + "AA==AAAA"}}), "invalid base64 padding"},
      {"ImagePaddingOrder", BodyWith({{"image", png + "AA=A"}}), "invalid base64 padding order"},
      {"PngDeclaredJpeg", BodyWith({{"image", JpegUrl(SampleImageBytes(".png"))}}), jpeg_signature},
      {"JpegDeclaredPng",
       BodyWith({{"image",
                  "data:image/png;base64," + SampleImageDataUrl(".jpg").substr(
                                                 std::string("data:image/jpeg;base64,").size())}}),
       "PNG signature does not match declared media type"},
      {"TwoByteJpeg", BodyWith({{"image", JpegUrl("\xFF\xD8")}}), jpeg_signature},
      // Size limits of identified requests.
      {"IdentifiedImageOverOneMebibyte", BodyWith({{"key", Key(1)}, {"image", big_jpeg}}),
       "identified image exceeds 1 MiB"},
  };
  // Prompts whose image placeholders would each become a 282-id image
  // block: refused from the count, before any model work. 13 of them still
  // fit (3957 ids); 14 do not; 500 (2,000 bytes) would be 141,291 ids.
  auto pictures = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "\xF0\x9F\x96\xBC";
    return text;
  };
  // Shapes no valid body has, refused before the JSON library parses them.
  cases.push_back({"NestedDeeperThan32Levels",
                   std::string(1 << 20, '[') + std::string(1 << 20, ']'),
                   "JSON nests deeper than 32 levels"});
  std::string flat = "[[]";
  for (int i = 0; i < 40000; ++i) flat += ",[]";
  cases.push_back({"MoreThan65536Values", flat + "]", "JSON holds more than 65536 values"});
  cases.push_back({"PromptJustOverTheContext", BodyWith({{"prompt", pictures(14)}}),
                   "prompt too long: 4239 tokens exceed the context of 4096"});
  cases.push_back({"PromptOfFiveHundredPictures", BodyWith({{"prompt", pictures(500)}}),
                   "prompt too long: 141291 tokens exceed the context of 4096"});
  // A keyed body one byte over 2 MiB, whatever its image.
  nlohmann::json big = nlohmann::json::parse(BodyWith({{"key", Key(1)}}));
  big["padding"] = "";
  big["padding"] = std::string(2097153 - big.dump().size(), 'p');
  cases.push_back(
      {"IdentifiedBodyOverTwoMebibytes", big.dump(), "identified request exceeds 2 MiB"});
  return cases;
}

TEST_F(ApiEndToEndTest, InvalidRequestsAreRefusedWithTheParserMessage) {
  for (const InvalidCase& c : InvalidCases()) {
    SCOPED_TRACE(c.name);
    // Identity headers do not matter before the body is understood.
    const HttpReply reply = Exchange(port(), CompletionRequest(c.body));
    EXPECT_EQ(reply.raw, FixedAnswer("HTTP/1.1 400 Bad Request", "application/json; charset=utf-8",
                                     ErrorBody("invalid_request", c.message)));
  }
}

// The reader's limit comes first: refused from the declared length, before
// any body byte is sent.
TEST_F(ApiEndToEndTest, OversizeBodyIsRefusedBeforeItIsSent) {
  UniqueFd fd = ConnectLoopback(port());
  ASSERT_TRUE(
      WriteAll(fd.get(), "POST /v1/vlm/completions HTTP/1.1\r\nContent-Length: 12582913\r\n\r\n"));
  EXPECT_EQ(
      ParseHttpReply(ReadUntilClosed(fd.get(), 30000)).raw,
      FixedAnswer("HTTP/1.1 413 Payload Too Large", "application/json; charset=utf-8",
                  ErrorBody("invalid_http_request", "HTTP request body exceeds configured limit")));
}

struct StaleCase {
  std::string name;
  bool keyed;
  std::vector<std::string> headers;  // "$I" stands for the instance identifier
};

TEST_F(ApiEndToEndTest, StaleIdentityIsRefused) {
  const std::string stale = FixedAnswer("HTTP/1.1 409 Conflict", "application/json; charset=utf-8",
                                        ErrorBody("stale_request", "request identity mismatch"));
  const std::vector<StaleCase> cases = {
      {"NoHeaders", true, {}},
      {"NoInstance", true, {"X-Session-Id: s", "X-Turn-Id: t", "X-Generation: 7"}},
      {"NoSession", true, {"X-Service-Instance: $I", "X-Turn-Id: t", "X-Generation: 7"}},
      {"NoTurn", true, {"X-Service-Instance: $I", "X-Session-Id: s", "X-Generation: 7"}},
      {"NoGeneration", true, {"X-Service-Instance: $I", "X-Session-Id: s", "X-Turn-Id: t"}},
      {"OtherInstance",
       true,
       {"X-Service-Instance: 1-2-3", "X-Session-Id: s", "X-Turn-Id: t", "X-Generation: 7"}},
      {"OtherSession",
       true,
       {"X-Service-Instance: $I", "X-Session-Id: S", "X-Turn-Id: t", "X-Generation: 7"}},
      {"OtherTurn",
       true,
       {"X-Service-Instance: $I", "X-Session-Id: s", "X-Turn-Id: t2", "X-Generation: 7"}},
      {"OtherGeneration",
       true,
       {"X-Service-Instance: $I", "X-Session-Id: s", "X-Turn-Id: t", "X-Generation: 8"}},
      {"GenerationLeadingZero",
       true,
       {"X-Service-Instance: $I", "X-Session-Id: s", "X-Turn-Id: t", "X-Generation: 07"}},
      {"GenerationPlus",
       true,
       {"X-Service-Instance: $I", "X-Session-Id: s", "X-Turn-Id: t", "X-Generation: +7"}},
      {"GenerationDecimal",
       true,
       {"X-Service-Instance: $I", "X-Session-Id: s", "X-Turn-Id: t", "X-Generation: 7.0"}},
      // An anonymous request must not claim an instance, even this one.
      {"AnonymousWithInstance", false, {"X-Service-Instance: $I"}},
      {"AnonymousWithOtherInstance", false, {"x-service-instance: 1-2-3"}},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    for (std::string header : c.headers) {
      const size_t at = header.find("$I");
      if (at != std::string::npos) header.replace(at, 2, *instance_);
      headers.push_back(header);
    }
    const std::string body =
        c.keyed ? BodyWith({{"key", Key(7)}, {"max_tokens", 1}}) : BodyWith({{"max_tokens", 1}});
    EXPECT_EQ(Exchange(port(), CompletionRequest(body, headers)).raw, stale);
  }
}

TEST_F(ApiEndToEndTest, CancelRefusals) {
  const RequestKey key{"s", "t", 7};
  const std::string key_body = nlohmann::json{{"key", key.Json()}}.dump();
  const std::string json = "application/json; charset=utf-8";
  EXPECT_EQ(
      Exchange(port(), BuildRequest("POST", "/v1/cancel", "nope")).raw,
      FixedAnswer("HTTP/1.1 400 Bad Request", json, ErrorBody("invalid_request", "invalid key")));
  EXPECT_EQ(
      Exchange(port(), BuildRequest("POST", "/v1/cancel", R"({"key":{"generation":7}})")).raw,
      FixedAnswer("HTTP/1.1 400 Bad Request", json, ErrorBody("invalid_request", "invalid key")));
  const std::string stale = FixedAnswer("HTTP/1.1 409 Conflict", json,
                                        ErrorBody("stale_request", "request identity mismatch"));
  EXPECT_EQ(Exchange(port(), BuildRequest("POST", "/v1/cancel", "{}")).raw, stale);
  // An empty body is not JSON, so its key is malformed.
  EXPECT_EQ(
      Exchange(port(), BuildRequest("POST", "/v1/cancel", "")).raw,
      FixedAnswer("HTTP/1.1 400 Bad Request", json, ErrorBody("invalid_request", "invalid key")));
  EXPECT_EQ(Exchange(port(), BuildRequest("POST", "/v1/cancel", key_body)).raw, stale);
  std::vector<std::string> wrong = IdentityHeaders(key, *instance_);
  wrong[3] = "X-Generation: 07";
  EXPECT_EQ(Exchange(port(), BuildRequest("POST", "/v1/cancel", key_body, wrong)).raw, stale);
  // A well-identified cancel with nothing running: refused, with identity.
  const HttpReply idle = Exchange(
      port(), BuildRequest("POST", "/v1/cancel", key_body, IdentityHeaders(key, *instance_)));
  const std::string body = ErrorBody("not_active", "request is not active");
  EXPECT_EQ(idle.raw, "HTTP/1.1 409 Conflict\r\nContent-Type: " + json +
                          "\r\nX-Generation: 7\r\nX-Service-Instance: " + *instance_ +
                          "\r\nX-Session-Id: s\r\nX-Turn-Id: t\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n" + kCorsTail + body);
}

// Runs last: nothing above ran a completion, so there are still no metrics.
TEST_F(ApiEndToEndTest, RefusalsLeftNoMetrics) {
  EXPECT_EQ(Exchange(port(), BuildRequest("GET", "/metrics/latest")).status, 404);
  EXPECT_EQ(GetJson(port(), "/health")["busy"], false);
}

}  // namespace
}  // namespace tarn::testing
