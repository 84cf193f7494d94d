/*
 * Checks the response builders, the status phrases, HttpError and WriteBody purely in memory,
 * without a socket. The builder tests compare whole serialised bodies, so a change in key order,
 * spacing or escaping fails them. The WriteBody test records what reaches a sink and checks the
 * returned result as well.
 */
#include "src/http/http_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn {
namespace {

TEST(ReasonPhraseTest, EveryKnownStatusAndTheDefault) {
  // 418, 201, 0 and -1 have no case in the switch, so they must all reach its default.
  const std::vector<std::pair<int32_t, std::string>> table = {
      {200, "OK"},
      {202, "Accepted"},
      {204, "No Content"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Payload Too Large"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {418, "Error"},
      {201, "Error"},
      {0, "Error"},
      {-1, "Error"},
  };
  for (const auto& [status, phrase] : table) EXPECT_EQ(ReasonPhrase(status), phrase) << status;
}

TEST(JsonResponseTest, CompactSortedUnescapedUtf8) {
  // Keys are given in descending order at both levels, so the expected text proves sorting in
  // nested objects too.
  const HttpResponse response =
      JsonResponse(201, {{"zeta", 1}, {"alpha", {{"b", true}, {"a", "gr\xC3\xBC\xC3\x9F"}}}});
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(response.body, "{\"alpha\":{\"a\":\"gr\xC3\xBC\xC3\x9F\",\"b\":true},\"zeta\":1}");
  EXPECT_FALSE(response.stream_writer);
  EXPECT_FALSE(response.on_abort);
  EXPECT_TRUE(response.headers.empty());
}

TEST(JsonResponseTest, InvalidUtf8Throws) {
  // The byte 0xFF never occurs in valid UTF-8; the json value accepts it, and dump() is what
  // throws.
  EXPECT_THROW(JsonResponse(200, {{"text", "\xFF"}}), nlohmann::json::type_error);
}

TEST(ErrorResponseTest, ErrorObjectShape) {
  const HttpResponse response = ErrorResponse(404, "not_found", "endpoint not found");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, R"({"error":{"code":"not_found","message":"endpoint not found"}})");
}

TEST(HttpErrorTest, CarriesStatusAndMessage) {
  try {
    throw HttpError(431, "HTTP headers exceed 64 KiB");
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "HTTP headers exceed 64 KiB");
    // Casting to a reference throws std::bad_cast if the caught object is not an HttpError.
    EXPECT_EQ(dynamic_cast<const HttpError&>(error).status, 431);
  }
}

TEST(WriteBodyTest, FixedBodyEmptyBodyAndStream) {
  std::vector<std::string> pieces;
  const BodySink sink = [&pieces](std::string_view piece) {
    // Copies the piece, since the view need not outlive the call.
    pieces.emplace_back(piece);
    return true;
  };

  HttpResponse fixed;
  fixed.body = "abc";
  EXPECT_TRUE(fixed.WriteBody(sink));
  EXPECT_EQ(pieces, std::vector<std::string>{"abc"});

  pieces.clear();
  HttpResponse empty;
  EXPECT_TRUE(empty.WriteBody(sink));
  EXPECT_TRUE(pieces.empty()) << "an empty body must not reach the sink";

  HttpResponse streamed;
  streamed.body = "ignored";
  // Both sends succeed, yet the writer returns false, so WriteBody must pass on the writer's own
  // result.
  streamed.stream_writer = [](const BodySink& s) { return s("one") && s("two") && false; };
  EXPECT_FALSE(streamed.WriteBody(sink));
  EXPECT_EQ(pieces, (std::vector<std::string>{"one", "two"}));

  const BodySink failing = [](std::string_view) { return false; };
  EXPECT_FALSE(fixed.WriteBody(failing));
}

}  // namespace
}  // namespace tarn
