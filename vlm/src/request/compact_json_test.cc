/*
 * Checks CompactJsonWithin against the library's dump() and against its byte limit. The table of
 * small values sits at or next to the limit, where either the early size estimate or the written
 * text decides. The tests after it use very deep, very wide and invalid values, for which refusing
 * early, working without recursion and keeping member order matter.
 */
#include "src/request/compact_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace tarn {
namespace {

using nlohmann::json;

// `fits` says whether the compact text of the parsed value, not `text` itself, is at most `limit`
// bytes; white space and member order in `text` do not count.
struct WithinCase {
  std::string name;
  std::string text;  // parsed, then written out again
  std::size_t limit;
  bool fits;
};

void PrintTo(const WithinCase& c, std::ostream* os) { *os << c.name; }

class CompactJsonWithinTest : public ::testing::TestWithParam<WithinCase> {};

// The expected text comes from dump(), so a case needs to state only whether there is a result.
TEST_P(CompactJsonWithinTest, WritesExactlyTheCompactTextWhenItFits) {
  const json value = json::parse(GetParam().text);
  const std::optional<std::string> text = CompactJsonWithin(value, GetParam().limit);
  ASSERT_EQ(text.has_value(), GetParam().fits);
  if (text) {
    EXPECT_EQ(*text, value.dump());
  }
}

// FalseOver passes the estimate, which counts 4 bytes for any boolean, and is refused once the 5
// bytes are written. EscapedOver is estimated at 4 bytes, but each control character is written as
// 6, which makes 14 with the quotes. The last argument puts `name` into the test's name, so it may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Limits, CompactJsonWithinTest,
    ::testing::Values(
        // {"a":[1,true,null],"b":"x"} is 27 bytes.
        WithinCase{"ObjectAtLimit", R"({ "b" : "x", "a" : [1, true, null] })", 27, true},
        WithinCase{"ObjectOneOver", R"({ "b" : "x", "a" : [1, true, null] })", 26, false},
        WithinCase{"EmptyObject", "{}", 2, true}, WithinCase{"EmptyObjectOver", "{}", 1, false},
        WithinCase{"EmptyArray", "[]", 2, true}, WithinCase{"Null", "null", 4, true},
        WithinCase{"False", "false", 5, true}, WithinCase{"FalseOver", "false", 4, false},
        WithinCase{"LongNumber", "123456789", 9, true},
        WithinCase{"LongNumberOver", "123456789", 8, false}, WithinCase{"Float", "1.5", 3, true},
        // Escapes lengthen the text beyond the estimate; the written text decides.
        WithinCase{"EscapedAtLimit", R"("\u0001\u0002")", 14, true},
        WithinCase{"EscapedOver", R"("\u0001\u0002")", 13, false},
        WithinCase{"Utf8Unescaped", "\"\xc3\xa9\"", 4, true},
        WithinCase{"EscapedKeys", R"({"\n\"":{"\u00e9\u0001":[]}})", 100, true},
        WithinCase{"Floats", "[1e300,-0.0,0.1,1.5e-7,12345678.9]", 100, true},
        WithinCase{"Mixed", R"([{"b":[{},[]],"a":null},"x",[[1],[2,{"c":false}]]])", 100, true},
        WithinCase{"ArrayAtLimit", "[1, 2, 3]", 7, true},
        WithinCase{"ArrayOver", "[1, 2, 3]", 6, false}),
    [](const ::testing::TestParamInfo<WithinCase>& info) { return info.param.name; });

TEST(CompactJsonTest, RefusesDeepNestingWithoutRecursion) {
  // Deeper than any recursive serialiser's stack allows.
  const std::size_t depth = 1000000;
  const json arrays = json::parse(std::string(depth, '[') + std::string(depth, ']'));
  // The estimate adds 2 bytes per array, so it passes 4096 at the 2049th level and goes no deeper.
  EXPECT_FALSE(CompactJsonWithin(arrays, 4096).has_value());
  // The full text has 2,000,000 bytes, so with a limit one below that the walk reaches the
  // innermost array before it refuses.
  EXPECT_FALSE(CompactJsonWithin(arrays, 2 * depth - 1).has_value());
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "0" + std::string(depth, '}');
  EXPECT_FALSE(CompactJsonWithin(json::parse(objects), 4096).has_value());
}

TEST(CompactJsonTest, NestingThatFitsIsWritten) {
  // 2048 opening and 2048 closing brackets make exactly 4096 bytes, the limit used below.
  const std::string nested = std::string(2048, '[') + std::string(2048, ']');
  const std::optional<std::string> text = CompactJsonWithin(json::parse(nested), 4096);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, nested);
}

// The input has "b" before "a" at every level, but members are written in key order. Each "b" must
// therefore wait on the stack until all the nesting under "a" is written, 5000 of them at the
// deepest point. The text takes 60002 bytes, well within the limit.
TEST(CompactJsonTest, DeepObjectsThatFitAreWrittenInOrder) {
  std::string nested;
  for (int i = 0; i < 5000; ++i) nested += R"({"b":1,"a":)";
  nested += "[]" + std::string(5000, '}');
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += R"({"a":)";
  expected += "[]";
  for (int i = 0; i < 5000; ++i) expected += R"(,"b":1})";
  const std::optional<std::string> text = CompactJsonWithin(json::parse(nested), 100000);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, expected);
}

TEST(CompactJsonTest, StringsThatAreNotUtf8AreRefusedAsByDump) {
  // Built directly, since parsing would already refuse the invalid byte. The estimate only counts
  // bytes; the exception comes from writing the string, or the key in the next line.
  EXPECT_THROW(CompactJsonWithin(json::array({"\xff"}), 100), json::type_error);
  EXPECT_THROW(CompactJsonWithin(json::object({{"\xff", 1}}), 100), json::type_error);
}

TEST(CompactJsonTest, WideValuesAreRefusedEarly) {
  json wide = json::object();
  for (int i = 0; i < 100000; ++i) wide["member" + std::to_string(i)] = i;
  // The brackets and commas of 100000 members alone exceed the limit, so no member is visited.
  EXPECT_FALSE(CompactJsonWithin(wide, 4096).has_value());
  EXPECT_FALSE(CompactJsonWithin(json(std::string(1 << 20, 'x')), 4096).has_value());
}

}  // namespace
}  // namespace tarn
