/*
 * Feeds texts to CheckJsonShape and to four parsers of client JSON and compares the refusal
 * message with the expected one. Nested and Flat build texts whose depth and value count are known
 * exactly, so each bound is tried at its last accepted and first refused size. ShapeError turns a
 * pass into an empty string, which lets one table hold both outcomes.
 */
#include "src/request/json_shape.h"

#include <gtest/gtest.h>

#include <string>

#include "src/base/protocol_error.h"
#include "src/request/prepare_request.h"
#include "src/request/prepared_reference.h"
#include "src/request/request_key.h"
#include "src/request/vlm_request.h"

namespace tarn {
namespace {

std::string Nested(int depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

// "[[],[],...]" with `count` inner arrays: count + 1 containers and count - 1
// commas.
std::string Flat(size_t count) {
  // The scan counts (count + 1) + (count - 1) = 2 * count values: 32768 inner arrays give 65536,
  // exactly the bound, and 32769 give 65538.
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) text += i == 0 ? "[]" : ",[]";
  return text + "]";
}

std::string ShapeError(const std::string& text) {
  try {
    CheckJsonShape(text);
  } catch (const ProtocolError& error) {
    return error.what();
  }
  return "";
}

TEST(JsonShapeTest, BoundsDepthAndValues) {
  const std::string deep = "JSON nests deeper than 32 levels";
  const std::string many = "JSON holds more than 65536 values";
  const struct {
    std::string name;
    std::string text;
    std::string error;  // empty: passes
  } cases[] = {
      {"empty", "", ""},
      {"not JSON", "this is not JSON ]]]] {{{", ""},
      {"scalar", "42", ""},
      {"a completion body", R"({"prompt":"What is it?","image":"data:,","key":{"a":1}})", ""},
      {"32 levels", Nested(32), ""},
      {"33 levels", Nested(33), deep},
      {"33 levels of objects", std::string(33, '{'), deep},
      {"brackets inside strings do not count", "[\"" + std::string(100, '[') + "\"]", ""},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(40, '[') + "\"]", ""},
      {"an escaped backslash ends before the quote", "[\"\\\\\"" + Nested(33) + "]", deep},
      {"closing brackets free depth", Nested(32) + Nested(32), ""},
      {"at the bound (65536)", Flat(32768), ""},
      {"over the bound", Flat(32769), many},
      {"commas of scalars count", "[" + std::string(65536, ',') + "]", many},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShapeError(c.text), c.error) << c.name;
  }
}

// Every parser of client JSON checks the shape before it parses.
TEST(JsonShapeTest, EveryClientParserChecksFirst) {
  // The object around the 40 arrays makes 41 levels. The text is well-formed JSON, so the library
  // alone would not refuse it, and the depth message shows that the shape check ran before any
  // rule about members.
  const std::string body = R"({"key":)" + Nested(40) + "}";
  const std::string deep = "JSON nests deeper than 32 levels";
  auto message = [](auto parse) {
    try {
      parse();
    } catch (const ProtocolError& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  EXPECT_EQ(message([&] { ParseRequestKey(body); }), deep);
  EXPECT_EQ(message([&] { ParseVlmRequest(body, 64); }), deep);
  EXPECT_EQ(message([&] { ParseVlmPrepareRequest(body); }), deep);
  EXPECT_EQ(message([&] { ParsePreparedRef(body); }), deep);
}

}  // namespace
}  // namespace tarn
