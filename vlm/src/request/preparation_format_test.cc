/*
 * Compares the results of Hex, ReadBinding, PrepareKey and the JSON writers with literal verdicts,
 * messages and texts. Binding cases start from SampleBinding, whose argument lists members to
 * replace or add; a null there drops the member, as the SevenMembers case relies on. RefusalOf
 * folds the outcomes of ReadBinding into one string, so a single table covers acceptance, refusal
 * by rule and errors of the JSON library. The writer tests share SampleRef and the literal texts,
 * so a change of member order or spelling shows up in several of them.
 */
#include "src/request/preparation_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "src/base/protocol_error.h"
#include "src/request/testing/preparation_samples.h"

namespace tarn {
namespace {

using nlohmann::json;
using testing::SampleBinding;

// Marks a case that fails with nlohmann's access or type error.
const char kJsonError[] = "<json error>";

// "" when `value` reads as a binding, else the ProtocolError message or
// kJsonError.
std::string RefusalOf(const json& value) {
  // The binding itself is dropped, since only the verdict matters here. An empty result is
  // unambiguous because the refusals of ReadBinding all carry a text. Exceptions of other types
  // pass through and fail the test.
  try {
    ReadBinding(value);
    return "";
  } catch (const ProtocolError& error) {
    return error.what();
  } catch (const json::exception&) {
    return kJsonError;
  }
}

// The text is a std::string so that a case can hold a NUL byte: std::string("0123\0", 5) has five
// bytes and must fail on its last character, whereas the bare literal would end after four and
// fail on length.
struct HexCase {
  std::string text;
  std::size_t length;
  bool hex;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of HexCase; without it a failing parameter is shown as raw bytes.
void PrintTo(const HexCase& c, std::ostream* os) { *os << '"' << c.text << "\" " << c.length; }

class HexTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexTest, LowerCaseDigitsOfExactLength) {
  EXPECT_EQ(Hex(GetParam().text, GetParam().length), GetParam().hex) << GetParam().text;
}

// The empty text with length 0 passes because a check over no characters holds. The last case
// takes the neighbours of the accepted ranges in ASCII: "/" comes just before "0", ":" just after
// "9", the backquote just before "a" and "g" just after "f", so a comparison that is off by one at
// either end is caught.
INSTANTIATE_TEST_SUITE_P(Cases, HexTest,
                         ::testing::Values(HexCase{"0123456789abcdef", 16, true},
                                           HexCase{"", 0, true}, HexCase{"", 1, false},
                                           HexCase{"0123456789abcdef", 15, false},
                                           HexCase{"0123456789abcdef", 17, false},
                                           HexCase{"0123456789ABCDEF", 16, false},
                                           HexCase{"0123456789abcdeg", 16, false},
                                           HexCase{"01234567 9abcdef", 16, false},
                                           HexCase{std::string("0123\0", 5), 5, false},
                                           HexCase{"/:`g", 4, false}));

struct BindingCase {
  // Becomes part of the test's name through the lambda that closes the suite, so it must be unique
  // and free of spaces and punctuation, which GoogleTest rejects.
  std::string name;
  json value;
  std::string message;  // "" when the value reads
};

// Prints the name alone, which keeps bindings of 4 KiB out of the test output.
void PrintTo(const BindingCase& c, std::ostream* os) { *os << c.name; }

class ReadBindingTest : public ::testing::TestWithParam<BindingCase> {};

TEST_P(ReadBindingTest, Verdict) { EXPECT_EQ(RefusalOf(GetParam().value), GetParam().message); }

// These five follow the order of the checks in ReadBinding. A case that breaks two rules expects
// the message of the earlier one: IdentityBeforeHash has a bad frame_id and a bad hash and must
// report the identity.
const char kBinding[] = "invalid binding";
const char kIdentity[] = "invalid request identity";
const char kHash[] = "invalid image hash";
const char kNumber[] = "invalid binding number";
const char kFinal[] = "invalid final generation";

// A binding whose compact text is exactly `size` bytes, padded in
// "camera_instance_id" (which then breaks the identifier rule).
json BindingOfSize(std::size_t size) {
  // With the padded member empty, the dump measures everything except the padding.
  json binding = SampleBinding({{"camera_instance_id", ""}});
  // Each "c" adds one byte because it needs no escaping. The size must not be below that of the
  // unpadded text, or the unsigned subtraction wraps. At 4096 the size check passes and the
  // overlong identifier is refused instead; at 4097 the size check itself refuses.
  binding["camera_instance_id"] = std::string(size - binding.dump().size(), 'c');
  return binding;
}

// `depth` nested arrays. Such values are never copied in these tests: the
// library's copy is recursive.
std::string Deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Cases for a missing member drop one and add another, so the count stays at eight and the lookup
// is what fails. The sample's generations are 41 and 42, so finals of 40, 41 and 43 are all wrong.
// A value of 41.0 is refused because JSON floats are not integers, whole or not. At the top, a
// source of 2^53 - 2 is the last that works: with 2^53 - 1 the matching final breaks the number
// rule, and a final equal to the source breaks the final generation rule.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReadBindingTest,
    ::testing::Values(
        BindingCase{"Sample", SampleBinding(), ""},
        BindingCase{"Array", json::array({1, 2, 3, 4, 5, 6, 7, 8}), kBinding},
        BindingCase{"String", "binding", kBinding}, BindingCase{"Null", nullptr, kBinding},
        BindingCase{"SevenMembers", SampleBinding({{"epoch", nullptr}}), kBinding},
        BindingCase{"NineMembers", SampleBinding({{"extra", 1}}), kBinding},
        BindingCase{"Size4096", BindingOfSize(4096), kIdentity},
        BindingCase{"Size4097", BindingOfSize(4097), kBinding},
        BindingCase{"ShallowNestedMember", SampleBinding({{"epoch", json::parse(Deep(10))}}),
                    kNumber},
        BindingCase{"EpochMisspelt", SampleBinding({{"epoch", nullptr}, {"epoc", 3}}), kJsonError},
        BindingCase{"SessionMissing", SampleBinding({{"session_id", nullptr}, {"x", "s"}}),
                    kJsonError},
        BindingCase{"SessionNumber", SampleBinding({{"session_id", 5}}), kJsonError},
        BindingCase{"CameraNull", SampleBinding({{"camera_instance_id", nullptr}, {"y", 1}}),
                    kJsonError},
        BindingCase{"SessionSlash", SampleBinding({{"session_id", "a/b"}}), kIdentity},
        BindingCase{"SessionEmpty", SampleBinding({{"session_id", ""}}), kIdentity},
        BindingCase{"Session128", SampleBinding({{"session_id", std::string(128, 'A')}}), ""},
        BindingCase{"Session129", SampleBinding({{"session_id", std::string(129, 'A')}}),
                    kIdentity},
        BindingCase{"EventSpace", SampleBinding({{"event_id", "e 1"}}), kIdentity},
        BindingCase{"FrameNonAscii", SampleBinding({{"frame_id", "f\xc3\xa9"}}), kIdentity},
        BindingCase{"CameraPlus", SampleBinding({{"camera_instance_id", "c+1"}}), kIdentity},
        BindingCase{"AllowedBytes", SampleBinding({{"event_id", "-.09:AZ_az"}}), ""},
        BindingCase{"IdentityBeforeAccess",
                    SampleBinding({{"session_id", "a b"}, {"epoch", nullptr}, {"e2", 1}}),
                    kIdentity},
        BindingCase{"IdentityBeforeHash",
                    SampleBinding({{"frame_id", "f/1"}, {"image_sha256", "x"}}), kIdentity},
        BindingCase{"HashUpperCase",
                    SampleBinding({{"image_sha256",
                                    std::string(testing::kTinyJpegSha256).replace(0, 2, "FC")}}),
                    kHash},
        BindingCase{"Hash63", SampleBinding({{"image_sha256", std::string(63, 'a')}}), kHash},
        BindingCase{"Hash65", SampleBinding({{"image_sha256", std::string(65, 'a')}}), kHash},
        BindingCase{"HashNumber", SampleBinding({{"image_sha256", 12}}), kHash},
        BindingCase{"HashMissing", SampleBinding({{"image_sha256", nullptr}, {"h", "a"}}),
                    kJsonError},
        BindingCase{"HashBeforeNumbers",
                    SampleBinding({{"image_sha256", "A"}, {"source_generation", -1}}), kHash},
        BindingCase{"SourceNegative", SampleBinding({{"source_generation", -1}}), kNumber},
        BindingCase{"SourceFraction", SampleBinding({{"source_generation", 41.0}}), kNumber},
        BindingCase{"SourceString", SampleBinding({{"source_generation", "41"}}), kNumber},
        BindingCase{"SourceBool", SampleBinding({{"source_generation", true}}), kNumber},
        BindingCase{"FinalNegative", SampleBinding({{"final_generation", -42}}), kNumber},
        BindingCase{"EpochNegative", SampleBinding({{"epoch", -1}}), kNumber},
        BindingCase{"EpochLargest", SampleBinding({{"epoch", 9007199254740991u}}), ""},
        BindingCase{"EpochTooLarge", SampleBinding({{"epoch", 9007199254740992u}}), kNumber},
        BindingCase{"EpochUint64Max", SampleBinding({{"epoch", 18446744073709551615u}}), kNumber},
        BindingCase{"EpochMinInt64",
                    SampleBinding({{"epoch", std::numeric_limits<std::int64_t>::min()}}), kNumber},
        BindingCase{"NumberBeforeFinal", SampleBinding({{"final_generation", 40}, {"epoch", 1.5}}),
                    kNumber},
        BindingCase{"FinalPlusTwo", SampleBinding({{"final_generation", 43}}), kFinal},
        BindingCase{"FinalEqual", SampleBinding({{"final_generation", 41}}), kFinal},
        BindingCase{"FinalBelow", SampleBinding({{"final_generation", 40}}), kFinal},
        BindingCase{"LargestSource",
                    SampleBinding({{"source_generation", 9007199254740990u},
                                   {"final_generation", 9007199254740991u}}),
                    ""},
        BindingCase{"SourceTooLargeForFinal",
                    SampleBinding({{"source_generation", 9007199254740991u},
                                   {"final_generation", 9007199254740992u}}),
                    kNumber},
        BindingCase{"SourceAtLimitFinalEqual",
                    SampleBinding({{"source_generation", 9007199254740991u},
                                   {"final_generation", 9007199254740991u}}),
                    kFinal}),
    [](const ::testing::TestParamInfo<BindingCase>& info) { return info.param.name; });

TEST(ReadBindingTest, DeeplyNestedMemberIsRefusedWithoutRecursion) {
  // Dropping epoch leaves seven members; the splice after the opening brace restores the eighth,
  // so the count check passes and the size check has to refuse the value.
  std::string text = SampleBinding({{"epoch", nullptr}}).dump();
  text.insert(1, "\"epoch\":" + Deep(1000000) + ",");
  // The parsed value binds to a const reference and is not copied, which matters at a million
  // levels. Its two million brackets are far beyond the 4096 bytes allowed.
  EXPECT_EQ(RefusalOf(json::parse(text)), kBinding);
}

TEST(ReadBindingTest, ReadsEveryField) {
  // The new frame and camera identifiers differ from each other and from the session and event, so
  // a member read into the wrong field is noticed.
  const VisionBinding binding = ReadBinding(
      SampleBinding({{"frame_id", "frame-9"}, {"camera_instance_id", "cam:0"}, {"epoch", 0}}));
  EXPECT_EQ(binding.session_id, "s");
  EXPECT_EQ(binding.event_id, "e");
  EXPECT_EQ(binding.frame_id, "frame-9");
  EXPECT_EQ(binding.camera_instance_id, "cam:0");
  EXPECT_EQ(binding.image_sha256, testing::kTinyJpegSha256);
  EXPECT_EQ(binding.source_generation, 41u);
  EXPECT_EQ(binding.final_generation, 42u);
  EXPECT_EQ(binding.epoch, 0u);
}

VisionBinding Binding(const std::string& session_id, const std::string& event_id,
                      std::uint64_t source_generation) {
  // The fields are overwritten after ReadBinding has checked the sample, so the result may hold
  // values it would refuse, such as the session "a/b". The final generation stays 42 whatever the
  // source; PrepareKey does not read it.
  VisionBinding binding = ReadBinding(SampleBinding());
  binding.session_id = session_id;
  binding.event_id = event_id;
  binding.source_generation = source_generation;
  return binding;
}

struct PrepareKeyCase {
  std::string session_id;
  std::string event_id;
  std::uint64_t source_generation;
  // Compared byte for byte, so the members must stand in ascending order: generation, session_id,
  // turn_id.
  std::string key;
};

void PrintTo(const PrepareKeyCase& c, std::ostream* os) {
  *os << c.session_id << ' ' << c.event_id << ' ' << c.source_generation;
}

class PrepareKeyTest : public ::testing::TestWithParam<PrepareKeyCase> {};

TEST_P(PrepareKeyTest, TurnIsPrefixAndEventDigest) {
  const PrepareKeyCase& c = GetParam();
  const std::string key = PrepareKey(Binding(c.session_id, c.event_id, c.source_generation));
  EXPECT_EQ(key, c.key);
  const std::string turn_id = json::parse(key)["turn_id"];
  // Five characters of "prep-" plus 32 digits of the digest.
  EXPECT_EQ(turn_id.size(), 37u);
  EXPECT_TRUE(turn_id.starts_with("prep-"));
  EXPECT_TRUE(Hex(std::string_view(turn_id).substr(5), 32));
}

// The last two rows differ in session and generation but share the event "e", and so share the
// turn: the digest covers the event identifier alone. The generations include both ends of the
// range, 0 and 2^53 - 2.
INSTANTIATE_TEST_SUITE_P(
    Digests, PrepareKeyTest,
    ::testing::Values(PrepareKeyCase{"s", "e", 41, testing::kSamplePrepareKey},
                      PrepareKeyCase{"s", "ev-1", 41,
                                     R"({"generation":41,"session_id":"s",)"
                                     R"("turn_id":"prep-e8bd59a71e7e467bb66d5c98314e26f7"})"},
                      PrepareKeyCase{"session.A", "e", 0,
                                     R"({"generation":0,"session_id":"session.A",)"
                                     R"("turn_id":"prep-3f79bb7b435b05321651daefd374cdc6"})"},
                      PrepareKeyCase{"s", "e", 9007199254740990u,
                                     R"({"generation":9007199254740990,"session_id":"s",)"
                                     R"("turn_id":"prep-3f79bb7b435b05321651daefd374cdc6"})"}));

TEST(PrepareKeyTest, BindingThatBreaksTheKeyRulesIsRefused) {
  EXPECT_THROW(PrepareKey(Binding("a/b", "e", 1)), ProtocolError);
  // The byte 0xff is not valid UTF-8. It must end in a ProtocolError and not in the library's type
  // error, which depends on PrepareKey writing its text with replacement characters.
  EXPECT_THROW(PrepareKey(Binding("\xff", "e", 1)), ProtocolError);
  // This is 2^53, one above the largest number a binding carries.
  EXPECT_THROW(PrepareKey(Binding("s", "e", 9007199254740992u)), ProtocolError);
}

// The sample binding written canonically, members in ascending key order.
const char kSampleBindingText[] =
    R"({"camera_instance_id":"c","epoch":3,"event_id":"e","final_generation":42,)"
    R"("frame_id":"f","image_sha256":")"
    "fc16d7dcee9cae83ef3923222a81ccd8fe96c9d25fdb7f504d66f1011e0cd870"
    R"(","session_id":"s","source_generation":41})";

// The key literal belongs to session "s", event "e" and generation 41, the same values the sample
// binding holds, so the reference is consistent in itself.
PreparedRef SampleRef() {
  PreparedRef reference;
  reference.token = testing::kSampleToken;
  reference.instance_id = "instance-1";
  reference.prepare_key = testing::kSamplePrepareKey;
  reference.binding = ReadBinding(SampleBinding());
  return reference;
}

// The binding and the key are spliced in without quotes because both are nested objects in the
// canonical text. The first literal is wrapped in std::string since two character arrays cannot be
// joined with a plus.
const std::string kSampleRefText = std::string(R"({"binding":)") + kSampleBindingText +
                                   R"(,"instance_id":"instance-1","prepare_key":)" +
                                   testing::kSamplePrepareKey +
                                   R"(,"token":"0123456789abcdef0123456789abcdef"})";

TEST(PreparationJsonTest, BindingIsWrittenInCanonicalOrder) {
  EXPECT_EQ(BindingJson(ReadBinding(SampleBinding())).dump(), kSampleBindingText);
  // Large numbers are written as plain unsigned integers.
  VisionBinding binding = ReadBinding(SampleBinding());
  binding.epoch = 9007199254740991u;
  // A floating-point value would not print as bare digits, so this catches a detour through
  // double.
  EXPECT_EQ(BindingJson(binding)["epoch"].dump(), "9007199254740991");
  // A positive signed integer prints the same digits, so the text alone cannot tell the types
  // apart.
  EXPECT_TRUE(BindingJson(binding)["epoch"].is_number_unsigned());
}

TEST(PreparationJsonTest, ReferenceIsCanonical) {
  EXPECT_EQ(PreparedRefJson(SampleRef()), kSampleRefText);
  // Non-ASCII text is written as UTF-8, not escaped.
  PreparedRef reference = SampleRef();
  reference.instance_id = "inst\xc3\xa9";
  // Looks for the two raw UTF-8 bytes between the quotes; an escaped form would not match.
  EXPECT_NE(PreparedRefJson(reference).find("\"instance_id\":\"inst\xc3\xa9\""), std::string::npos);
}

TEST(PreparationJsonTest, StatusDocument) {
  // Fields left unset show the defaults in the document: no feature bytes, unclaimed, and null for
  // both vision times.
  PreparationStatus status;
  status.state = "PREPARING";
  status.prepare_accepted_ns = 1000;
  EXPECT_EQ(PreparationStatusJson(SampleRef(), status),
            R"({"feature_bytes":0,"prepare_accepted_ns":1000,"prepared":)" + kSampleRefText +
                R"(,"state":"PREPARING","unclaimed":true,"vision_end_ns":null,)"
                R"("vision_start_ns":null})");

  // The second document gives every field a value other than its default. A negative acceptance
  // time must keep its sign, and the largest 64-bit signed end time must come out digit for digit.
  // The end time is written before the start time because members are sorted by name.
  status.state = "CANCELLED";
  status.feature_bytes = 1720320;
  status.prepare_accepted_ns = -5;
  status.vision_start_ns = 7;
  status.vision_end_ns = 9223372036854775807;
  status.unclaimed = false;
  EXPECT_EQ(PreparationStatusJson(SampleRef(), status),
            R"({"feature_bytes":1720320,"prepare_accepted_ns":-5,"prepared":)" + kSampleRefText +
                R"(,"state":"CANCELLED","unclaimed":false,"vision_end_ns":9223372036854775807,)"
                R"("vision_start_ns":7})");
}

}  // namespace
}  // namespace tarn
