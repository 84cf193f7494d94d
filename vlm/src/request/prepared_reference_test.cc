/*
 * Checks how the text of a prepared reference is read, refused and written back. The tables and
 * helpers change a few members of the sample reference, and RefusalOf reports the resulting
 * message, or an empty string for success. Nesting has its own test at two depths, one past the
 * shape check and one just inside it. The round-trip tests pair ParsePreparedRef with
 * PreparedRefJson and demand the same canonical bytes whatever the spacing of the input.
 */
#include "src/request/prepared_reference.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>

#include "src/base/protocol_error.h"
#include "src/request/testing/preparation_samples.h"

namespace tarn {
namespace {

using nlohmann::json;
using testing::SampleReference;

// "" when `text` parses, else the ProtocolError message.
std::string RefusalOf(const std::string& text) {
  // Lets other exceptions through, so a parse error that was not turned into a ProtocolError fails
  // the test instead of passing for a refusal.
  try {
    ParsePreparedRef(text);
    return "";
  } catch (const ProtocolError& error) {
    return error.what();
  }
}

// The sample reference text padded with white space to exactly `size` bytes.
std::string ReferenceOfSize(std::size_t size) {
  std::string text = SampleReference().dump();
  // The blanks go right after the opening brace, where JSON allows white space. They change
  // nothing in the parsed value but count towards the limit, which is checked on the raw text. A
  // size below the sample's own length would wrap around.
  return text.insert(1, std::string(size - text.size(), ' '));
}

struct ReferenceCase {
  std::string name;
  std::string text;
  std::string message;  // "" when the text parses
};

// Keeps failure output to the case name. It has to share the namespace of ReferenceCase for
// GoogleTest to find it.
void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

class ParsePreparedRefTest : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ParsePreparedRefTest, Verdict) { EXPECT_EQ(RefusalOf(GetParam().text), GetParam().message); }

// Given when the text parses but is not an object of exactly four members.
const char kReference[] = "invalid reference";
// Given last, once all four members have been read: the token, the instance length or the derived
// key does not fit.
const char kIdentity[] = "invalid reference identity";
// Given for JSON library exceptions, such as bad syntax or a member of the wrong type.
const char kPrepared[] = "invalid prepared reference";

// A null among the changes removes the member, and nested objects are merged into the sample's.
std::string Ref(const json& changes = json::object()) { return SampleReference(changes).dump(); }

// The member count is checked first, so a case for a missing member adds a stray one to stay at
// four: TokenMissing swaps "token" for "tok", whereas ThreeMembers only removes it and gets the
// other message. Cases with two faults pin the reading order: token, binding, prepare key, then
// identity. The instance id is bound only by its length, 1 to 128 bytes, so InstanceAnyBytes may
// hold a slash, a space and a non-ASCII letter.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParsePreparedRefTest,
    ::testing::Values(
        ReferenceCase{"Sample", Ref(), ""}, ReferenceCase{"Size4096", ReferenceOfSize(4096), ""},
        ReferenceCase{"Size4097", ReferenceOfSize(4097), "reference too large"},
        ReferenceCase{"TooLargeBeforeParsing", std::string(4097, '['), "reference too large"},
        ReferenceCase{"NotJson", "{", kPrepared}, ReferenceCase{"Empty", "", kPrepared},
        ReferenceCase{"InvalidUtf8", "\"\xff\"", kPrepared},
        ReferenceCase{"Array", "[1,2,3,4]", kReference},
        ReferenceCase{"String", R"("token")", kReference},
        ReferenceCase{"Null", "null", kReference},
        ReferenceCase{"ThreeMembers", Ref({{"token", nullptr}}), kReference},
        ReferenceCase{"FiveMembers", Ref({{"extra", 1}}), kReference},
        ReferenceCase{"TokenMissing", Ref({{"token", nullptr}, {"tok", "x"}}), kPrepared},
        ReferenceCase{"TokenNumber", Ref({{"token", 1}}), kPrepared},
        ReferenceCase{"InstanceNull", Ref({{"instance_id", nullptr}, {"i", ""}}), kPrepared},
        ReferenceCase{"InstanceArray", Ref({{"instance_id", {"a"}}}), kPrepared},
        ReferenceCase{"BindingMissing", Ref({{"binding", nullptr}, {"b", 1}}), kPrepared},
        ReferenceCase{"PrepareKeyMissing", Ref({{"prepare_key", nullptr}, {"k", 1}}), kPrepared},
        ReferenceCase{"TokenTypeBeforeBinding", Ref({{"token", 1}, {"binding", {{"x", 1}}}}),
                      kPrepared},
        // The binding's own messages.
        ReferenceCase{"BindingNineMembers", Ref({{"binding", {{"x", 1}}}}), "invalid binding"},
        ReferenceCase{"BindingEpochMisspelt", Ref({{"binding", {{"epoch", nullptr}, {"epoc", 1}}}}),
                      kPrepared},
        ReferenceCase{"BindingHashUpperCase",
                      Ref({{"binding", {{"image_sha256", std::string(64, 'F')}}}}),
                      "invalid image hash"},
        ReferenceCase{"BindingFinal", Ref({{"binding", {{"final_generation", 43}}}}),
                      "invalid final generation"},
        ReferenceCase{"BindingBeforeKey", Ref({{"binding", {{"epoch", -1}}}, {"prepare_key", "k"}}),
                      "invalid binding number"},
        // The prepare key's own messages.
        ReferenceCase{"PrepareKeyAsText", Ref({{"prepare_key", testing::kSamplePrepareKey}}),
                      "invalid request key"},
        ReferenceCase{"PrepareKeyFourMembers", Ref({{"prepare_key", {{"x", 1}}}}),
                      "invalid request key"},
        ReferenceCase{"PrepareKeyGeneration",
                      Ref({{"prepare_key", {{"generation", 9007199254740992u}}}}),
                      "invalid generation"},
        ReferenceCase{"PrepareKeyTurn", Ref({{"prepare_key", {{"turn_id", "prep 1"}}}}),
                      "invalid request identity"},
        ReferenceCase{"KeyBeforeIdentity",
                      Ref({{"prepare_key", {{"turn_id", "a b"}}}, {"token", "x"}}),
                      "invalid request identity"},
        // Identity, recomputed.
        ReferenceCase{"Token31", Ref({{"token", std::string(31, 'a')}}), kIdentity},
        ReferenceCase{"Token33", Ref({{"token", std::string(33, 'a')}}), kIdentity},
        ReferenceCase{"TokenUpperCase", Ref({{"token", std::string(32, 'A')}}), kIdentity},
        ReferenceCase{"InstanceEmpty", Ref({{"instance_id", ""}}), kIdentity},
        ReferenceCase{"Instance128", Ref({{"instance_id", std::string(128, 'i')}}), ""},
        ReferenceCase{"Instance129", Ref({{"instance_id", std::string(129, 'i')}}), kIdentity},
        ReferenceCase{"InstanceAnyBytes", Ref({{"instance_id", "inst/1 \xc3\xa9"}}), ""},
        ReferenceCase{
            "KeyOfOtherEvent",
            Ref({{"prepare_key", {{"turn_id", "prep-e8bd59a71e7e467bb66d5c98314e26f7"}}}}),
            kIdentity},
        ReferenceCase{"KeyOfOtherSession", Ref({{"prepare_key", {{"session_id", "t"}}}}),
                      kIdentity},
        ReferenceCase{"KeyOfFinalGeneration", Ref({{"prepare_key", {{"generation", 42}}}}),
                      kIdentity},
        ReferenceCase{"BindingOfOtherEvent", Ref({{"binding", {{"event_id", "ev-1"}}}}), kIdentity},
        ReferenceCase{
            "OtherEventInBoth",
            Ref({{"binding", {{"event_id", "ev-1"}}},
                 {"prepare_key", {{"turn_id", "prep-e8bd59a71e7e467bb66d5c98314e26f7"}}}}),
            ""}),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) { return info.param.name; });

TEST(ParsePreparedRefTest, DeeplyNestedMembersWithinTheLimit) {
  // As deep as 4096 bytes allow: refused by the shape check before parsing.
  // Within the depth bound, each member still gets its own refusal.
  for (const std::size_t depth : {std::size_t{1500}, std::size_t{31}}) {
    // The reference object itself is one level, so 31 brackets make exactly the 32 levels allowed.
    // The 1500 take 3000 bytes, which leaves room for the other members within 4096.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    // Looks at the member alone, without the level of the enclosing object. It suits the two
    // depths used here, but a depth of exactly 32 would already make 33 levels.
    const bool deep = depth > 32;
    // At the shallow depth the key and the binding are refused by their own readers for not being
    // objects, while an array read as a string makes the JSON library throw, hence the general
    // message for the other two.
    const std::pair<const char*, const char*> placements[] = {
        {"prepare_key", deep ? "JSON nests deeper than 32 levels" : "invalid request key"},
        {"binding", deep ? "JSON nests deeper than 32 levels" : "invalid binding"},
        {"token", deep ? "JSON nests deeper than 32 levels" : kPrepared},
        {"instance_id", deep ? "JSON nests deeper than 32 levels" : kPrepared},
    };
    for (const auto& [member, message] : placements) {
      // The 0 marks the spot in the written text where the nested value is spliced in.
      std::string text = SampleReference({{member, 0}}).dump();
      const std::string plain = std::string("\"") + member + "\":0";
      text.replace(text.find(plain), plain.size(), std::string("\"") + member + "\":" + nested);
      // Keeps the size limit, which is tested first, from answering in place of the shape check.
      ASSERT_LE(text.size(), kMaxReferenceBytes) << member;
      EXPECT_EQ(RefusalOf(text), message) << member;
    }
  }
}

TEST(ParsePreparedRefTest, ReadsEveryField) {
  // The indented form shows that white space between members is accepted.
  const PreparedRef reference = ParsePreparedRef(SampleReference().dump(2));
  EXPECT_EQ(reference.token, testing::kSampleToken);
  EXPECT_EQ(reference.instance_id, "instance-1");
  // The reference carries the key as an object, but the record keeps it as canonical text, ready
  // to be compared with PrepareKey.
  EXPECT_EQ(reference.prepare_key, testing::kSamplePrepareKey);
  EXPECT_EQ(reference.binding.session_id, "s");
  EXPECT_EQ(reference.binding.event_id, "e");
  EXPECT_EQ(reference.binding.image_sha256, testing::kTinyJpegSha256);
  EXPECT_EQ(reference.binding.source_generation, 41u);
  EXPECT_EQ(reference.binding.final_generation, 42u);
  EXPECT_EQ(reference.binding.epoch, 3u);
}

class ReferenceRoundTripTest : public ::testing::TestWithParam<json> {};

TEST_P(ReferenceRoundTripTest, WrittenAndReadBackByteForByte) {
  // Whatever the client's spacing and member order, the reference reads as
  // the canonical text, which reads back to itself.
  const std::string canonical = GetParam().dump();
  const std::string spaced = GetParam().dump(3);
  const PreparedRef reference = ParsePreparedRef(spaced);
  EXPECT_EQ(PreparedRefJson(reference), canonical);
  // The second pass feeds the writer's own output back in, which shows that the canonical text is
  // stable and that no field is lost on the way.
  const PreparedRef again = ParsePreparedRef(PreparedRefJson(reference));
  EXPECT_EQ(PreparedRefJson(again), canonical);
  EXPECT_EQ(again.token, reference.token);
  EXPECT_EQ(again.instance_id, reference.instance_id);
  EXPECT_EQ(again.prepare_key, reference.prepare_key);
  EXPECT_EQ(again.binding.epoch, reference.binding.epoch);
}

// The largest number accepted is 9007199254740991, or 2^53 - 1. The final generation is the source
// plus one, so the source can only reach 9007199254740990.
json LargestNumbers() {
  json reference = SampleReference({{"binding",
                                     {{"source_generation", 9007199254740990u},
                                      {"final_generation", 9007199254740991u},
                                      {"epoch", 9007199254740991u}}}});
  // The key carries the source generation and must follow it, or the reference is refused for its
  // identity.
  reference["prepare_key"]["generation"] = 9007199254740990u;
  return reference;
}

json LongestIdentifiers() {
  // 128 bytes is the longest identifier. Five values of this length add 640 bytes, far below the
  // 4096 of a reference.
  const std::string id(128, 'z');
  // The sample event keeps the sample prepare key's turn.
  json reference = SampleReference(
      {{"binding", {{"session_id", id}, {"frame_id", id}, {"camera_instance_id", id}}},
       {"instance_id", std::string(128, '\x7f')}});
  // The session stands in both the binding and the key, and the derived key matches only if the
  // two change together.
  reference["prepare_key"]["session_id"] = id;
  return reference;
}

// The second reference puts a three-byte character, a quote, a backslash and a line break in the
// instance id, so that escaping has to survive both directions.
INSTANTIATE_TEST_SUITE_P(References, ReferenceRoundTripTest,
                         ::testing::Values(SampleReference(),
                                           SampleReference({{"instance_id", "\xe2\x82\xac\"\\\n"}}),
                                           LargestNumbers(), LongestIdentifiers()));

TEST(ReferenceRoundTripTest, CanonicalTextListsMembersInAscendingOrder) {
  const std::string text = PreparedRefJson(ParsePreparedRef(SampleReference().dump()));
  std::size_t previous = 0;
  // Each search starts just after the previous match, so a member out of order is not found. This
  // also tells the two "session_id" members apart: the first belongs to the binding, the second to
  // the prepare key.
  for (const char* member :
       {"\"binding\":{\"camera_instance_id\"", "\"epoch\"", "\"event_id\"", "\"final_generation\"",
        "\"frame_id\"", "\"image_sha256\"", "\"session_id\"", "\"source_generation\"",
        "\"instance_id\"", "\"prepare_key\":{\"generation\"", "\"session_id\"", "\"turn_id\"",
        "\"token\""}) {
    const std::size_t at = text.find(member, previous);
    ASSERT_NE(at, std::string::npos) << member;
    previous = at + 1;
  }
  // No value of the sample contains a space, so one found here could only come from formatting.
  EXPECT_EQ(text.find(' '), std::string::npos);
}

}  // namespace
}  // namespace tarn
