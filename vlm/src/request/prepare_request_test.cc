/*
 * Checks which preparation bodies are accepted and which exact message refuses the others. Bodies
 * start from the sample body with a few members changed, and RefusalOf turns the outcome into a
 * string: empty for success, the ProtocolError text otherwise. A table covers ordinary faults in
 * the order the parser meets them, and separate tests cover the parsed values, the two size limits
 * and deep nesting. The last test alters finished records instead of JSON, so that
 * ValidatePreparation is exercised without the parser in front of it.
 */
#include "src/request/prepare_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "src/base/protocol_error.h"
#include "src/image/sha256.h"
#include "src/image/testing/base64_encode.h"
#include "src/request/testing/preparation_samples.h"

namespace tarn {
namespace {

using nlohmann::json;
using testing::SampleBinding;
using testing::SamplePrepareBody;

// SHA-256 of TinyPng() and of TinyJpeg() followed by one zero byte.
const char kTinyPngSha256[] = "843ac23b1736b4487ec81cf7c07ddd9bb46ae5b7818c2c3843d99d62fa75f3c9";
// A well-formed hash that does not belong to the sample image: ReadBinding accepts it, so the
// refusal has to come from comparing digests.
const char kLongerJpegSha256[] = "e40889a738cbdd62605dd229bb6dcb4f669d7e75bbfc8a0ee1a780b1fa25d8e3";

// "" when `body` parses, else the ProtocolError message.
std::string RefusalOf(const std::string& body) {
  // Only ProtocolError is caught. A JSON library exception that leaked out of the parser would
  // escape from here and fail the test, which holds the parser to its promise to translate them.
  try {
    ParseVlmPrepareRequest(body);
    return "";
  } catch (const ProtocolError& error) {
    return error.what();
  }
}

// The sample body with its key replaced by one of these members.
json WithKey(const std::string& session_id, std::uint64_t generation, const std::string& turn_id) {
  // The binding stays as it is, so a well-formed key that differs from the sample's passes the key
  // rules and is refused only when it is compared with the key derived from the binding.
  return SamplePrepareBody(
      {{"key", {{"session_id", session_id}, {"generation", generation}, {"turn_id", turn_id}}}});
}

// A JPEG of `size` bytes, all but the signature filler.
std::vector<std::uint8_t> JpegOfSize(std::size_t size) {
  // Needs a size of at least 3, because the signature is written into the first three bytes
  // without a check.
  std::vector<std::uint8_t> image(size, 0x5A);
  image[0] = 0xFF;
  image[1] = 0xD8;
  image[2] = 0xFF;
  return image;
}

// The sample body carrying `image` with a binding that claims its true hash.
json WithImage(const std::string& data_url, const std::string& sha256) {
  // The key needs no change along with the image: it does not depend on the image hash, as
  // ImageSizeLimit shows by parsing a new image under the sample key.
  return SamplePrepareBody({{"image", data_url}, {"binding", {{"image_sha256", sha256}}}});
}

// The name becomes part of the GoogleTest test name, so it must be unique within the table and
// hold only letters, digits and underscores.
struct PrepareCase {
  std::string name;
  std::string body;
  std::string message;  // "" when the body parses
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PrepareCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.name; }

// The plain TEST cases further down can use the same suite name, because the table runs under the
// prefixed name Messages/PrepareRequestTest.
class PrepareRequestTest : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareRequestTest, Verdict) { EXPECT_EQ(RefusalOf(GetParam().body), GetParam().message); }

// The message for what surfaces as a JSON library exception: text that does not parse, a missing
// member or one of the wrong type.
const char kRequest[] = "invalid prepare request";
// The message ValidatePreparation gives when the parts are readable one by one but do not belong
// together.
const char kFit[] = "invalid preparation binding";
// Has the form of a real turn id, "prep-" and 32 lower-case hex digits, so it passes the key rules
// and fails only against a binding for another event.
const std::string kOtherEventTurn = "prep-e8bd59a71e7e467bb66d5c98314e26f7";  // event "ev-1"

// Some bodies carry two faults to pin which one is reported: KeyFourMembers also drops the
// binding, and BindingNineMembers also has a number as image. A null in the changes removes the
// member. A missing key is not a parse error: NoKey gets as far as the comparison with the derived
// key. The final generation must be the source plus one, so 43 fails against 41.
// BindingSourceTooLarge keeps that step of one, and is refused because 9007199254740992 is one
// above the largest number allowed.
INSTANTIATE_TEST_SUITE_P(
    Messages, PrepareRequestTest,
    ::testing::Values(
        PrepareCase{"Sample", SamplePrepareBody().dump(), ""},
        PrepareCase{"OtherMembersIgnored", SamplePrepareBody({{"note", {1, 2}}}).dump(), ""},
        PrepareCase{"NotJson", "{", kRequest}, PrepareCase{"Empty", "", kRequest},
        PrepareCase{"TrailingData", SamplePrepareBody().dump() + "{}", kRequest},
        PrepareCase{"InvalidUtf8", "{\"note\":\"\xff\"}", kRequest},
        PrepareCase{"Array", "[]", kRequest}, PrepareCase{"Null", "null", kRequest},
        PrepareCase{"NoBinding", SamplePrepareBody({{"binding", nullptr}}).dump(), kRequest},
        PrepareCase{"NoImage", SamplePrepareBody({{"image", nullptr}}).dump(), kRequest},
        PrepareCase{"ImageNumber", SamplePrepareBody({{"image", 1}}).dump(), kRequest},
        PrepareCase{"BindingArray", SamplePrepareBody({{"binding", {1, 2}}}).dump(),
                    "invalid binding"},
        // The key comes first.
        PrepareCase{"KeyFourMembers",
                    SamplePrepareBody({{"key", {{"extra", 1}}}, {"binding", nullptr}}).dump(),
                    "invalid request key"},
        PrepareCase{"KeyNotObject", SamplePrepareBody({{"key", "k"}}).dump(),
                    "invalid request key"},
        PrepareCase{"KeyNegativeGeneration",
                    SamplePrepareBody({{"key", {{"generation", -1}}}}).dump(),
                    "invalid generation"},
        PrepareCase{"KeyBadTurn", WithKey("s", 41, "prep/1").dump(), "invalid request identity"},
        // Then the binding.
        PrepareCase{"BindingNineMembers",
                    SamplePrepareBody({{"binding", {{"x", 1}}}, {"image", 5}}).dump(),
                    "invalid binding"},
        PrepareCase{"BindingEpochMisspelt",
                    SamplePrepareBody({{"binding", {{"epoch", nullptr}, {"epoc", 3}}}}).dump(),
                    kRequest},
        PrepareCase{"BindingSessionNumber",
                    SamplePrepareBody({{"binding", {{"session_id", 1}}}}).dump(), kRequest},
        PrepareCase{"BindingBadFrame",
                    SamplePrepareBody({{"binding", {{"frame_id", "f g"}}}}).dump(),
                    "invalid request identity"},
        PrepareCase{
            "BindingUpperCaseHash",
            SamplePrepareBody({{"binding", {{"image_sha256", std::string(64, 'A')}}}}).dump(),
            "invalid image hash"},
        PrepareCase{"BindingFinalPlusTwo",
                    SamplePrepareBody({{"binding", {{"final_generation", 43}}}}).dump(),
                    "invalid final generation"},
        PrepareCase{"BindingSourceTooLarge",
                    SamplePrepareBody({{"binding",
                                        {{"source_generation", 9007199254740991u},
                                         {"final_generation", 9007199254740992u}}}})
                        .dump(),
                    "invalid binding number"},
        // Then the image, whose refusals keep their messages.
        PrepareCase{"ImageGif", SamplePrepareBody({{"image", "data:image/gif;base64,R0lG"}}).dump(),
                    "image must be a JPEG or PNG data URL"},
        PrepareCase{"BindingBeforeImage",
                    SamplePrepareBody({{"image", "x"}, {"binding", {{"epoch", -1}}}}).dump(),
                    "invalid binding number"},
        // Then the fit of key and image to the binding, all recomputed.
        PrepareCase{"NoKey", SamplePrepareBody({{"key", nullptr}}).dump(), kFit},
        PrepareCase{"TurnOfOtherEvent", WithKey("s", 41, kOtherEventTurn).dump(), kFit},
        PrepareCase{"TurnUpperCase",
                    WithKey("s", 41, "prep-3F79BB7B435B05321651DAEFD374CDC6").dump(), kFit},
        PrepareCase{"TurnFullDigest",
                    WithKey("s", 41,
                            "prep-3f79bb7b435b05321651daefd374cdc681dc06faa65e374e38337b88ca046dea")
                        .dump(),
                    kFit},
        PrepareCase{"OtherSession", WithKey("t", 41, testing::kSampleTurnId).dump(), kFit},
        PrepareCase{"FinalGenerationAsKey", WithKey("s", 42, testing::kSampleTurnId).dump(), kFit},
        PrepareCase{"OtherEventInBinding",
                    SamplePrepareBody({{"binding", {{"event_id", "ev-1"}}}}).dump(), kFit},
        PrepareCase{"OtherEventInBoth",
                    SamplePrepareBody({{"binding", {{"event_id", "ev-1"}}},
                                       {"key", {{"turn_id", kOtherEventTurn}}}})
                        .dump(),
                    ""},
        PrepareCase{
            "Png", WithImage(testing::PngDataUrl(testing::TinyPng()), kTinyPngSha256).dump(), kFit},
        PrepareCase{"HashOfAnotherImage",
                    SamplePrepareBody({{"binding", {{"image_sha256", kLongerJpegSha256}}}}).dump(),
                    kFit},
        PrepareCase{"ImageNotTheHashed",
                    WithImage(testing::JpegDataUrl(JpegOfSize(7)), testing::kTinyJpegSha256).dump(),
                    kFit}),
    [](const ::testing::TestParamInfo<PrepareCase>& info) { return info.param.name; });

// The body is joined as text because a json object writes its members in sorted order, which would
// lose the turn_id-first order being tested.
TEST(PrepareRequestTest, ReadsKeyBindingAndImage) {
  // Key members in any order give the canonical key text.
  const std::string body = R"({"image":")" + testing::JpegDataUrl(testing::TinyJpeg()) +
                           R"(","key":{"turn_id":")" + testing::kSampleTurnId +
                           R"(","session_id":"s","generation":41},"binding":)" +
                           SampleBinding().dump() + "}";
  const VlmPrepareRequest request = ParseVlmPrepareRequest(body);
  // The stored key is text with the members sorted as generation, session_id, turn_id, whatever
  // order the body used.
  EXPECT_EQ(request.prepare_key, testing::kSamplePrepareKey);
  EXPECT_EQ(request.image.bytes, testing::TinyJpeg());
  EXPECT_EQ(request.image.extension, ".jpg");
  EXPECT_EQ(request.binding.session_id, "s");
  EXPECT_EQ(request.binding.event_id, "e");
  EXPECT_EQ(request.binding.frame_id, "f");
  EXPECT_EQ(request.binding.camera_instance_id, "c");
  EXPECT_EQ(request.binding.image_sha256, testing::kTinyJpegSha256);
  // The key's generation is this source generation, 41. The final one, 42, is refused as a key by
  // the FinalGenerationAsKey case.
  EXPECT_EQ(request.binding.source_generation, 41u);
  EXPECT_EQ(request.binding.final_generation, 42u);
  EXPECT_EQ(request.binding.epoch, 3u);
}

// Both images get past the body limit, so the image limit alone decides. Base64 turns each started
// group of 3 bytes into 4 characters: 1048576 and 1048577 bytes both make 349526 groups, or
// 1398104 characters, well under the 2097152 bytes of a body.
TEST(PrepareRequestTest, ImageSizeLimit) {
  const std::vector<std::uint8_t> largest = JpegOfSize(kMaxPreparedImageBytes);
  const VlmPrepareRequest request =
      ParseVlmPrepareRequest(WithImage(testing::JpegDataUrl(largest), Sha256(largest)).dump());
  EXPECT_EQ(request.image.bytes, largest);
  // One byte over the limit but still a JPEG with its true hash, which leaves the size as the only
  // fault.
  const std::vector<std::uint8_t> too_large = JpegOfSize(kMaxPreparedImageBytes + 1);
  EXPECT_EQ(RefusalOf(WithImage(testing::JpegDataUrl(too_large), Sha256(too_large)).dump()), kFit);
}

// Pads `body` (a JSON object text) with an ignored member to exactly `size` bytes.
std::string PadTo(std::string body, std::size_t size) {
  const std::string opening = "{\"pad\":\"";
  // The opening has 8 characters and replaces the brace, and the closing quote and comma add 2, so
  // the filler is size - body - 9. A body of 150 padded to 200 gets 41: 150 - 1 + 8 + 41 + 2 =
  // 200. The body must have at least one member, for the comma, and be at least 9 bytes shorter
  // than size, or the unsigned subtraction wraps.
  body.replace(0, 1, opening + std::string(size - body.size() - opening.size() - 1, 'x') + "\",");
  return body;
}

TEST(PrepareRequestTest, BodySizeLimit) {
  const std::string largest = PadTo(SamplePrepareBody().dump(), kMaxPrepareBodyBytes);
  // Guards the arithmetic of PadTo: if the padding were off by one, the verdicts below would say
  // nothing about the exact limit.
  ASSERT_EQ(largest.size(), 2097152u);
  EXPECT_EQ(RefusalOf(largest), "");
  const std::string too_large = PadTo(SamplePrepareBody().dump(), kMaxPrepareBodyBytes + 1);
  ASSERT_EQ(too_large.size(), 2097153u);
  EXPECT_EQ(RefusalOf(too_large), "prepare body too large");
  // Refused before parsing.
  EXPECT_EQ(RefusalOf(std::string(kMaxPrepareBodyBytes + 1, '{')), "prepare body too large");
}

TEST(PrepareRequestTest, DeeplyNestedMembersAreRefusedBeforeParsing) {
  // Within the body limit, far deeper than a recursive serialiser survives:
  // wherever it stands, the shape check refuses it first.
  const std::size_t depth = 500000;
  // Takes 1000000 bytes, less than half of the body limit.
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  struct Placement {
    std::string name;
    std::string body;
    std::string message;
  };
  // The nested value goes in as text after dump(), since dump() recurses and could overflow the
  // stack on it. The 0 is a placeholder, and the 9 replaced characters are the member name with
  // its quotes, the colon and that 0.
  std::string in_binding = SamplePrepareBody({{"binding", {{"epoch", 0}}}}).dump();
  in_binding.replace(in_binding.find("\"epoch\":0"), 9, "\"epoch\":" + nested);
  std::string in_image = SamplePrepareBody({{"image", 0}}).dump();
  in_image.replace(in_image.find("\"image\":0"), 9, "\"image\":" + nested);
  // The four places are a member of the binding, the image, a member the parser ignores and the
  // key. The last two are spliced in right after the opening brace, so they come first in the
  // text.
  const Placement placements[] = {
      {"binding", in_binding, "JSON nests deeper than 32 levels"},
      {"image", in_image, "JSON nests deeper than 32 levels"},
      {"ignored", "{\"other\":" + nested + SamplePrepareBody().dump().replace(0, 1, ","),
       "JSON nests deeper than 32 levels"},
      {"key", SamplePrepareBody({{"key", nullptr}}).dump().insert(1, "\"key\":" + nested + ","),
       "JSON nests deeper than 32 levels"},
  };
  for (const Placement& placement : placements) {
    // The body limit is checked before the shape, so a longer body would be refused with the wrong
    // message and never reach the check under test.
    ASSERT_LE(placement.body.size(), kMaxPrepareBodyBytes) << placement.name;
    EXPECT_EQ(RefusalOf(placement.body), placement.message) << placement.name;
  }
}

VlmPrepareRequest SampleRequest() { return ParseVlmPrepareRequest(SamplePrepareBody().dump()); }

TEST(ValidatePreparationTest, HandMadeRequestsMeetTheSameRules) {
  // The unchanged sample must pass first. Otherwise a refusal below could not be put down to the
  // change made by its case.
  EXPECT_NO_THROW(ValidatePreparation(SampleRequest()));
  struct Case {
    std::string name;
    std::function<void(VlmPrepareRequest&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"EmptyImage",
       [](VlmPrepareRequest& r) {
         // The hash is changed together with the bytes to the SHA-256 of no input, so the digests
         // agree and only the check for an empty image can refuse.
         r.image.bytes.clear();
         r.binding.image_sha256 =
             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
       },
       kFit},
      {"PngExtension", [](VlmPrepareRequest& r) { r.image.extension = ".png"; }, kFit},
      {"KeyText", [](VlmPrepareRequest& r) { r.prepare_key += " "; }, kFit},
      {"SessionBreaksKeyRules",
       [](VlmPrepareRequest& r) {
         // The key text below is written to agree with this session, so comparing texts would find
         // no difference. The refusal comes from PrepareKey, which throws on such a session, and
         // its own message is replaced by the general one.
         r.binding.session_id = "a/b";
         r.prepare_key = R"({"generation":41,"session_id":"a/b","turn_id":")" +
                         std::string(testing::kSampleTurnId) + "\"}";
       },
       kFit},
      // The remaining faults leave key and image fitting; reading the binding
      // back from its JSON finds them.
      {"FinalGeneration", [](VlmPrepareRequest& r) { r.binding.final_generation = 43; },
       "invalid final generation"},
      {"EpochTooLarge", [](VlmPrepareRequest& r) { r.binding.epoch = 9007199254740992u; },
       "invalid binding number"},
      {"FrameNotIdentifier", [](VlmPrepareRequest& r) { r.binding.frame_id = ""; },
       "invalid request identity"},
      {"CameraNotUtf8", [](VlmPrepareRequest& r) { r.binding.camera_instance_id = "\xff"; }, kFit},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh request, so that changes do not add up from one case to the
    // next.
    VlmPrepareRequest request = SampleRequest();
    c.change(request);
    try {
      ValidatePreparation(request);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.name << " passed";
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.what(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarn
