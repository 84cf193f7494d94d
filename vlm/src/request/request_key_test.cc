/*
 * Checks how a request body turns into canonical key text and how bad keys are refused. A table of
 * named bodies runs through one parameterised test, which compares a single string: the key text
 * on success, or the refusal message behind a prefix. Two plain tests follow: one feeds canonical
 * text back through the parser, the other tries the identifier rule on lengths and on single
 * bytes. The cases share constants but change no state, so their order does not matter.
 */
#include "src/request/request_key.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "src/base/protocol_error.h"

namespace tarn {
namespace {

// The key text of `body`, or "error: " + the ProtocolError message.
std::string Outcome(const std::string& body) {
  // Just ProtocolError is caught, so another exception type, such as one from the JSON library
  // that slipped past the parser's own handler, fails the test instead of passing for a refusal.
  try {
    return ParseRequestKey(body);
  } catch (const ProtocolError& error) {
    // The prefix keeps a refusal apart from a key text and from the empty text of an anonymous
    // body.
    return std::string("error: ") + error.what();
  }
}

// Takes the members without their braces and as raw text, so a case controls their order, spacing
// and number spelling: 7.0 reaches the parser as written.
std::string KeyBody(const std::string& members) { return R"({"key":{)" + members + "}}"; }

struct KeyCase {
  std::string name;
  std::string body;
  std::string outcome;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class RequestKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RequestKeyTest, Outcome) { EXPECT_EQ(Outcome(GetParam().body), GetParam().outcome); }

// Members stand in sorted order without spaces; the parser's output is compared with this byte by
// byte.
const std::string kKey7 = R"({"generation":7,"session_id":"s","turn_id":"t"})";
const std::string kBadKey = "error: invalid request key";
const std::string kBadGeneration = "error: invalid generation";
const std::string kBadIdentity = "error: invalid request identity";
// The two lengths on either side of the identifier limit: 128 bytes pass, 129 do not.
const std::string k128(128, 'a');
const std::string k129(129, 'a');

// Neighbouring rows can differ by the check that stops them. 18446744073709551615 still fits an
// unsigned 64-bit integer, so it is read and refused as above kMaxGeneration; one more is held by
// the JSON library as a floating-point number, fails the integer type test and gives the key
// message instead. TwoMembers fails the member count, while NoGeneration has three members and
// fails at the lookup. The last rows hold two faults each, and the message shows which check ran
// first. Row names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestKeyTest,
    ::testing::Values(
        // Anonymous: no key member, or not an object at all.
        KeyCase{"EmptyObject", "{}", ""}, KeyCase{"OtherMembers", R"({"prompt":"a"})", ""},
        KeyCase{"Array", R"([{"key":1}])", ""}, KeyCase{"String", R"("key")", ""},
        KeyCase{"Number", "42", ""}, KeyCase{"Null", "null", ""},
        // Not JSON.
        KeyCase{"Empty", "", kBadKey}, KeyCase{"Text", "not json", kBadKey},
        KeyCase{"Truncated", R"({"key":)", kBadKey}, KeyCase{"TrailingGarbage", "{} x", kBadKey},
        KeyCase{"Comment", "{/* c */}", kBadKey},
        KeyCase{"InvalidUtf8", "{\"a\":\"\xff\"}", kBadKey},
        KeyCase{"LoneSurrogate", R"({"a":"\ud800"})", kBadKey},
        // Canonical texts.
        KeyCase{"Canonical", KeyBody(R"("session_id":"s","turn_id":"t","generation":7)"), kKey7},
        KeyCase{"OtherOrder", KeyBody(R"("turn_id":"t","generation":7,"session_id":"s")"), kKey7},
        KeyCase{"WhiteSpace",
                "\n{ \"key\" : {\t\"generation\" : 7 ,\r\n \"turn_id\":\"t\", "
                "\"session_id\" : \"s\" } }\n",
                kKey7},
        KeyCase{"EscapedIdentifier",
                KeyBody(R"("session_id":"\u0073","turn_id":"t","generation":7)"), kKey7},
        KeyCase{"GenerationZero", KeyBody(R"("session_id":"s","turn_id":"t","generation":0)"),
                R"({"generation":0,"session_id":"s","turn_id":"t"})"},
        KeyCase{"AllIdentifierBytes",
                KeyBody(R"("session_id":"-.09:AZ_az","turn_id":"x","generation":1)"),
                R"({"generation":1,"session_id":"-.09:AZ_az","turn_id":"x"})"},
        KeyCase{"IdentifierOf128",
                KeyBody(R"("session_id":"s","turn_id":")" + k128 + R"(","generation":1)"),
                R"({"generation":1,"session_id":"s","turn_id":")" + k128 + "\"}"},
        // Generation.
        KeyCase{"GenerationMax",
                KeyBody(R"("session_id":"s","turn_id":"t","generation":9007199254740991)"),
                R"({"generation":9007199254740991,"session_id":"s","turn_id":"t"})"},
        KeyCase{"GenerationMaxPlusOne",
                KeyBody(R"("session_id":"s","turn_id":"t","generation":9007199254740992)"),
                kBadGeneration},
        KeyCase{"GenerationMinusOne", KeyBody(R"("session_id":"s","turn_id":"t","generation":-1)"),
                kBadGeneration},
        KeyCase{"GenerationUint64Max",
                KeyBody(R"("session_id":"s","turn_id":"t","generation":18446744073709551615)"),
                kBadGeneration},
        KeyCase{"GenerationBeyondUint64",
                KeyBody(R"("session_id":"s","turn_id":"t","generation":18446744073709551616)"),
                kBadKey},
        KeyCase{"GenerationFraction", KeyBody(R"("session_id":"s","turn_id":"t","generation":7.0)"),
                kBadKey},
        KeyCase{"GenerationExponent", KeyBody(R"("session_id":"s","turn_id":"t","generation":7e0)"),
                kBadKey},
        KeyCase{"GenerationString", KeyBody(R"("session_id":"s","turn_id":"t","generation":"7")"),
                kBadKey},
        KeyCase{"GenerationBool", KeyBody(R"("session_id":"s","turn_id":"t","generation":true)"),
                kBadKey},
        KeyCase{"GenerationNull", KeyBody(R"("session_id":"s","turn_id":"t","generation":null)"),
                kBadKey},
        // Shape of the key object.
        KeyCase{"FourthMember",
                KeyBody(R"("session_id":"s","turn_id":"t","generation":7,"extra":1)"), kBadKey},
        KeyCase{"TwoMembers", KeyBody(R"("session_id":"s","generation":7)"), kBadKey},
        KeyCase{"NoGeneration", KeyBody(R"("session_id":"s","turn_id":"t","gen":7)"), kBadKey},
        KeyCase{"NoTurnId", KeyBody(R"("session_id":"s","turn":"t","generation":7)"), kBadKey},
        KeyCase{"KeyArray", R"({"key":["s","t",7]})", kBadKey},
        KeyCase{"KeyNull", R"({"key":null})", kBadKey},
        KeyCase{"KeyString", R"({"key":"s"})", kBadKey},
        KeyCase{"SessionNotString", KeyBody(R"("session_id":1,"turn_id":"t","generation":7)"),
                kBadKey},
        KeyCase{"TurnNotString", KeyBody(R"("session_id":"s","turn_id":["t"],"generation":7)"),
                kBadKey},
        // Identifiers.
        KeyCase{"EmptySession", KeyBody(R"("session_id":"","turn_id":"t","generation":7)"),
                kBadIdentity},
        KeyCase{"TurnOf129",
                KeyBody(R"("session_id":"s","turn_id":")" + k129 + R"(","generation":7)"),
                kBadIdentity},
        KeyCase{"Slash", KeyBody(R"("session_id":"s","turn_id":"a/b","generation":7)"),
                kBadIdentity},
        KeyCase{"Space", KeyBody(R"("session_id":"a b","turn_id":"t","generation":7)"),
                kBadIdentity},
        KeyCase{"NonAscii", KeyBody(R"("session_id":"s","turn_id":"caf\u00e9","generation":7)"),
                kBadIdentity},
        KeyCase{"Nul", KeyBody(R"("session_id":"s\u0000","turn_id":"t","generation":7)"),
                kBadIdentity},
        // Order of the checks.
        KeyCase{"GenerationBeforeIdentity",
                KeyBody(R"("session_id":"/","turn_id":"t","generation":-1)"), kBadGeneration},
        KeyCase{"SessionTypeBeforeTurnIdentity",
                KeyBody(R"("session_id":1,"turn_id":"/","generation":7)"), kBadKey},
        KeyCase{"SessionIdentityBeforeTurnType",
                KeyBody(R"("session_id":"/","turn_id":1,"generation":7)"), kBadIdentity}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// Canonical text is a fixed point: wrapped as a key and parsed again it must come out unchanged,
// so two spellings of one key can be compared by their text.
TEST(RequestKeyTextTest, KeyTextParsesBackToItself) {
  for (const std::string& text :
       {kKey7,
        std::string(R"({"generation":9007199254740991,"session_id":"a.b","turn_id":"c:d"})")}) {
    EXPECT_EQ(ParseRequestKey(R"({"key":)" + text + "}"), text);
  }
}

TEST(RequestIdentifierTest, Rule) {
  EXPECT_TRUE(IsRequestIdentifier("a"));
  EXPECT_TRUE(IsRequestIdentifier(k128));
  EXPECT_FALSE(IsRequestIdentifier(""));
  EXPECT_FALSE(IsRequestIdentifier(k129));
  // The counter is an int because an 8-bit char could not reach 256 and end the loop. Byte 0 is
  // tested as a one-byte string, so the byte rule refuses it, not the empty check.
  for (int c = 0; c < 256; ++c) {
    // Spelled out again here rather than taken from the code under test, so a change to the
    // accepted set must be made in both places.
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                         (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == ':' || c == '_';
    EXPECT_EQ(IsRequestIdentifier(std::string(1, static_cast<char>(c))), allowed) << c;
  }
}

}  // namespace
}  // namespace tarn
