/*
 * Checks the parsing of completion bodies: which message refuses a body, which check wins when
 * several would fail, and what the parsed record holds. Small helpers build a valid body as JSON
 * and merge changes over it; text that this merging cannot produce is spliced in by hand
 * afterwards. Refusals are compared by their message, with the empty string standing for success.
 * Size and nesting limits are tried around their edges or far beyond them, and completions that
 * claim a prepared frame are tested twice, through the parser and on a record filled in directly.
 */
#include "src/request/vlm_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "src/base/protocol_error.h"
#include "src/image/testing/base64_encode.h"
#include "src/request/preparation_format.h"
#include "src/request/prepared_reference.h"
#include "src/request/request_key.h"
#include "src/request/testing/preparation_samples.h"

namespace tarn {
namespace {

using nlohmann::json;

// Sorted and without spaces, so it serves both as input and as the expected request_key.
const std::string kKey = R"({"generation":7,"session_id":"s","turn_id":"t"})";

// A valid anonymous body with `changes` merged over it (null removes a member).
std::string Body(const json& changes = json::object()) {
  json body = {{"prompt", "What is in the frame?"},
               {"image", testing::JpegDataUrl(testing::TinyJpeg())}};
  // A merge patch goes into nested objects and treats null as removal, so a null member or a
  // special number spelling cannot be put into a body this way.
  body.merge_patch(changes);
  return body.dump();
}

std::string Keyed(json changes = json::object()) {
  // Set after the caller's changes, so this key replaces one they hold.
  changes["key"] = json::parse(kKey);
  return Body(changes);
}

// "" when `body` parses, else the ProtocolError message.
std::string RefusalOf(const std::string& body, int default_max_tokens = 64) {
  try {
    ParseVlmRequest(body, default_max_tokens);
    return "";
  } catch (const ProtocolError& error) {
    return error.what();
  }
}

struct RequestCase {
  std::string name;
  std::string body;
  std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class VlmRequestRefusalTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(VlmRequestRefusalTest, Message) {
  EXPECT_EQ(RefusalOf(GetParam().body), GetParam().message);
}

const char kNotObject[] = "request body must be a JSON object";
const char kPrompt[] = "prompt must be a string";
const char kImage[] = "image must be a data URL string";
const char kBlank[] = "prompt must contain 1 to 2000 non-blank UTF-8 bytes";
const char kInteger[] = "max_tokens must be an integer";
const char kRange[] = "max_tokens is out of range";
const char kBudget[] = "max_tokens must be in [1, 256]";

std::string WithMaxTokens(const std::string& literal) {
  std::string body = Body();
  // Inserts right after the opening brace and leaves the literal as written: 12.0 gives
  // {"max_tokens":12.0, followed by the old members. The trailing comma is valid because the body
  // has further members.
  return body.insert(1, "\"max_tokens\":" + literal + ",");
}

// The budget rows separate three refusals. -2147483648 fits 32 bits and fails the 1 to 256 test;
// -2147483649 is out of range. 4294967296 would become 0 if cut to 32 bits, and
// 18446744073709551615 would become -1 if read as signed, so both must be stopped before a
// narrowing. 18446744073709551616 is held as a floating-point number and so counts as no integer.
// Rows with two faults fix the order: the types of prompt and image come first, then the prompt's
// content, the budget, the key and the decoding of the image.
INSTANTIATE_TEST_SUITE_P(
    Messages, VlmRequestRefusalTest,
    ::testing::Values(
        RequestCase{"Array", "[]", kNotObject}, RequestCase{"String", R"("a")", kNotObject},
        RequestCase{"Null", "null", kNotObject},
        RequestCase{"NoPrompt", Body({{"prompt", nullptr}}), kPrompt},
        RequestCase{"PromptNumber", Body({{"prompt", 1}}), kPrompt},
        RequestCase{"PromptArray", Body({{"prompt", {"a"}}}), kPrompt},
        RequestCase{"NoImage", Body({{"image", nullptr}}), kImage},
        RequestCase{"ImageObject", Body({{"image", {{"url", "x"}}}}), kImage},
        RequestCase{"ImageCheckedBeforePrompt", Body({{"prompt", ""}, {"image", 5}}), kImage},
        RequestCase{"EmptyPrompt", Body({{"prompt", ""}}), kBlank},
        RequestCase{"OneSpace", Body({{"prompt", " "}}), kBlank},
        RequestCase{"CLocaleBlanks", Body({{"prompt", " \t\n\v\f\r"}}), kBlank},
        RequestCase{"Prompt2001", Body({{"prompt", std::string(2001, 'a')}}), kBlank},
        RequestCase{"Prompt2001Utf8", Body({{"prompt", std::string(2000, 'a') + "\xc3\xa9"}}),
                    kBlank},
        RequestCase{"BudgetZero", Body({{"max_tokens", 0}}), kBudget},
        RequestCase{"Budget257", Body({{"max_tokens", 257}}), kBudget},
        RequestCase{"BudgetNegative", Body({{"max_tokens", -1}}), kBudget},
        RequestCase{"BudgetInt32Max", Body({{"max_tokens", 2147483647}}), kBudget},
        RequestCase{"BudgetInt32Min", WithMaxTokens("-2147483648"), kBudget},
        RequestCase{"BudgetInt32MaxPlusOne", WithMaxTokens("2147483648"), kRange},
        RequestCase{"BudgetInt32MinMinusOne", WithMaxTokens("-2147483649"), kRange},
        RequestCase{"Budget2To32", WithMaxTokens("4294967296"), kRange},
        RequestCase{"BudgetUint64Max", WithMaxTokens("18446744073709551615"), kRange},
        RequestCase{"BudgetString", WithMaxTokens(R"("12")"), kInteger},
        RequestCase{"BudgetFraction", WithMaxTokens("12.0"), kInteger},
        RequestCase{"BudgetExponent", WithMaxTokens("1e2"), kInteger},
        RequestCase{"BudgetBeyondUint64", WithMaxTokens("18446744073709551616"), kInteger},
        RequestCase{"BudgetNull", WithMaxTokens("null"), kInteger},
        RequestCase{"BudgetBool", WithMaxTokens("true"), kInteger},
        // Key failures come after the budget and before the image.
        RequestCase{"BadKey", Body({{"key", {{"session_id", "s"}}}}), "invalid request key"},
        RequestCase{"BadGeneration",
                    Body({{"key", {{"session_id", "s"}, {"turn_id", "t"}, {"generation", -1}}}}),
                    "invalid generation"},
        RequestCase{"BadIdentity",
                    Body({{"key", {{"session_id", "a/b"}, {"turn_id", "t"}, {"generation", 1}}}}),
                    "invalid request identity"},
        RequestCase{"BudgetBeforeKey", Body({{"max_tokens", 0}, {"key", {{"session_id", "s"}}}}),
                    kBudget},
        RequestCase{"KeyBeforeImage",
                    Body({{"key", {{"session_id", "s"}}}, {"image", "data:image/gif;base64,"}}),
                    "invalid request key"},
        // Image refusals propagate with their own messages.
        RequestCase{"ImageMediaType", Body({{"image", "data:image/gif;base64,R0lG"}}),
                    "image must be a JPEG or PNG data URL"},
        RequestCase{"ImageSignature", Body({{"image", "data:image/png;base64,/9j/"}}),
                    "PNG signature does not match declared media type"},
        RequestCase{"ImageCheckedLast", Body({{"image", "x"}, {"prompt", ""}}), kBlank}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST(VlmRequestTest, ParseErrorCarriesParserMessage) {
  // The shape check lets these bodies through, so the message comes from the JSON parser: empty
  // text, an open object, plain words, a byte that is not UTF-8, and two values in a row.
  for (const std::string body : {"", "{", "not json", "{\"prompt\":\"\xff\"}", "{} {}"}) {
    const std::string message = RefusalOf(body);
    EXPECT_TRUE(message.starts_with("invalid JSON body: ")) << message;
    EXPECT_GT(message.size(), std::string("invalid JSON body: ").size());
  }
}

TEST(VlmRequestTest, AnonymousRequestGetsTheDefaultBudget) {
  const VlmRequest request = ParseVlmRequest(Body({{"other", json::array({1, 2})}}), 64);
  EXPECT_EQ(request.prompt, "What is in the frame?");
  EXPECT_EQ(request.image.bytes, testing::TinyJpeg());
  EXPECT_EQ(request.image.extension, ".jpg");
  EXPECT_EQ(request.max_tokens, 64);
  EXPECT_EQ(request.request_key, "");
  EXPECT_FALSE(request.prepared.has_value());
}

TEST(VlmRequestTest, KeyedRequestCarriesCanonicalKeyText) {
  // The key's members are out of sorted order, so a match with kKey shows that the text was
  // rebuilt and not copied.
  const std::string body = R"({"key":{"turn_id":"t","generation":7,"session_id":"s"},)"
                           R"("prompt":" a ","image":")" +
                           testing::PngDataUrl(testing::TinyPng()) + "\"}";
  const VlmRequest request = ParseVlmRequest(body, 128);
  EXPECT_EQ(request.request_key, kKey);
  EXPECT_EQ(request.max_tokens, 128);
  EXPECT_EQ(request.prompt, " a ");
  EXPECT_EQ(request.image.extension, ".png");
}

TEST(VlmRequestTest, GivenBudgetReplacesDefault) {
  EXPECT_EQ(ParseVlmRequest(Body({{"max_tokens", 1}}), 64).max_tokens, 1);
  EXPECT_EQ(ParseVlmRequest(Body({{"max_tokens", 256}}), 64).max_tokens, 256);
  // A default outside the range is refused like a given one, unless replaced.
  EXPECT_EQ(RefusalOf(Body(), 0), kBudget);
  EXPECT_EQ(RefusalOf(Body(), 257), kBudget);
  EXPECT_EQ(ParseVlmRequest(Body({{"max_tokens", 5}}), 0).max_tokens, 5);
}

TEST(VlmRequestTest, PromptLimits) {
  EXPECT_EQ(ParseVlmRequest(Body({{"prompt", std::string(2000, 'a')}}), 64).prompt.size(), 2000u);
  std::string utf8;
  // Two bytes a character: 1000 of them fill the 2000-byte limit exactly, since the limit counts
  // bytes and not characters.
  for (int i = 0; i < 1000; ++i) utf8 += "\xc3\xa9";
  EXPECT_EQ(ParseVlmRequest(Body({{"prompt", utf8}}), 64).prompt, utf8);
  // Only C-locale white space counts as blank.
  EXPECT_EQ(ParseVlmRequest(Body({{"prompt", "\xc2\xa0"}}), 64).prompt, "\xc2\xa0");
}

// Pads `body` (a JSON object text) with an ignored member to exactly `size` bytes.
std::string PadTo(std::string body, std::size_t size) {
  const std::string opening = "{\"pad\":\"";
  const std::size_t overhead = opening.size() + 2;  // the closing quote and comma
  // The opening brace of `body` is replaced, hence the + 1. For {"a":1} (7 bytes) and size 20,
  // overhead is 8 + 2 = 10 and the padding 20 - 7 - 10 + 1 = 4, giving 8 + 4 + 2 + 6 = 20. The
  // size must be at least body.size() + 9, or the unsigned subtraction wraps; the body must have a
  // member, or the added comma breaks the JSON.
  body.replace(0, 1, opening + std::string(size - body.size() - overhead + 1, 'x') + "\",");
  return body;
}

TEST(VlmRequestTest, IdentifiedBodyLimit) {
  const std::string keyed = PadTo(Keyed(), kMaxIdentifiedBodyBytes);
  ASSERT_EQ(keyed.size(), 2097152u);
  EXPECT_EQ(ParseVlmRequest(keyed, 128).request_key, kKey);

  const std::string too_big = PadTo(Keyed(), kMaxIdentifiedBodyBytes + 1);
  ASSERT_EQ(too_big.size(), 2097153u);
  EXPECT_EQ(RefusalOf(too_big), "identified request exceeds 2 MiB");
  // The size is checked before the image is decoded.
  EXPECT_EQ(RefusalOf(PadTo(Keyed({{"image", "data:image/gif;base64,"}}), 2097153)),
            "identified request exceeds 2 MiB");

  // The same size without a key is accepted, because the limit is tied to identified requests.
  const std::string anonymous = PadTo(Body(), kMaxIdentifiedBodyBytes + 1);
  ASSERT_EQ(anonymous.size(), 2097153u);
  EXPECT_EQ(ParseVlmRequest(anonymous, 64).request_key, "");
}

TEST(VlmRequestTest, IdentifiedImageLimit) {
  // A JPEG signature and filler are enough here; the rest need not be a real picture. 1 MiB
  // becomes 1398104 base64 characters, which leaves the body under its 2 MiB limit, so the image
  // limit is the one that answers.
  std::vector<std::uint8_t> image(kMaxIdentifiedImageBytes, 0x11);
  image[0] = 0xFF;
  image[1] = 0xD8;
  image[2] = 0xFF;
  EXPECT_EQ(ParseVlmRequest(Keyed({{"image", testing::JpegDataUrl(image)}}), 128).image.bytes,
            image);
  image.push_back(0x22);
  EXPECT_EQ(RefusalOf(Keyed({{"image", testing::JpegDataUrl(image)}})),
            "identified image exceeds 1 MiB");
  EXPECT_EQ(ParseVlmRequest(Body({{"image", testing::JpegDataUrl(image)}}), 64).image.bytes.size(),
            1048577u);
}

// A completion for the sample's prepared frame with `changes` merged over it.
std::string PreparedBody(const json& changes = json::object()) {
  json body = json::parse(Body());
  body["key"] = json::parse(testing::kSampleCompletionKey);
  body["prepared"] = testing::SampleReference();
  // Merged last, so a case can alter or remove the key and the reference as well as the prompt or
  // image.
  body.merge_patch(changes);
  return body.dump();
}

TEST(VlmRequestTest, PreparedReferenceIsReadAndMatched) {
  const VlmRequest request = ParseVlmRequest(PreparedBody(), 128);
  EXPECT_EQ(request.request_key, testing::kSampleCompletionKey);
  ASSERT_TRUE(request.prepared.has_value());
  // Writing the parsed reference out again must give the compact, sorted text of the original, so
  // nothing was lost on the way in.
  EXPECT_EQ(PreparedRefJson(*request.prepared), testing::SampleReference().dump());
  EXPECT_EQ(request.prepared->prepare_key, testing::kSamplePrepareKey);
}

TEST(VlmRequestTest, PreparedReferenceRefusals) {
  const char kMismatch[] = "prepared completion mismatch";
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // SourceTurn merges to generation 42 with turn "41", a valid key that is not the final turn.
  // OtherFrame has a JPEG signature and gets as far as the hash comparison, while Png stops at the
  // extension. Null needs its text inserted by hand, since merging null removes the member.
  // BindingNineMembers adds `x` to the eight members of the sample binding. In the TooLarge rows
  // the 4096-byte string and its surroundings pass the limit, so the size is refused before the
  // reference's fields are read.
  const Case cases[] = {
      {"NoKey", PreparedBody({{"key", nullptr}}), kMismatch},
      {"SourceTurn", PreparedBody({{"key", {{"turn_id", "41"}}}}), kMismatch},
      {"PrepareKeyAsKey", PreparedBody({{"key", json::parse(testing::kSamplePrepareKey)}}),
       kMismatch},
      {"OtherFrame", PreparedBody({{"image", testing::JpegDataUrl({0xFF, 0xD8, 0xFF, 0x00})}}),
       kMismatch},
      {"Png", PreparedBody({{"image", testing::PngDataUrl(testing::TinyPng())}}), kMismatch},
      {"Null", PreparedBody({{"prepared", nullptr}}).insert(1, R"("prepared":null,)"),
       "invalid reference"},
      {"String", PreparedBody({{"prepared", "ref"}}), "invalid reference"},
      {"ShortToken", PreparedBody({{"prepared", {{"token", std::string(31, 'a')}}}}),
       "invalid reference identity"},
      {"TokenNumber", PreparedBody({{"prepared", {{"token", 7}}}}), "invalid prepared reference"},
      {"BindingNineMembers", PreparedBody({{"prepared", {{"binding", {{"x", 1}}}}}}),
       "invalid binding"},
      {"TooLarge", PreparedBody({{"prepared", {{"instance_id", std::string(4096, 'i')}}}}),
       "reference too large"},
      {"TooLargeAnonymous",
       PreparedBody({{"key", nullptr}, {"prepared", {{"pad", std::string(4096, 'p')}}}}),
       "reference too large"},
      // The rest of the request is checked first.
      {"ImageBeforeReference",
       PreparedBody({{"image", "data:image/gif;base64,R0lG"}, {"prepared", 1}}),
       "image must be a JPEG or PNG data URL"},
      {"KeyBeforeReference", PreparedBody({{"key", {{"generation", -1}}}, {"prepared", 1}}),
       "invalid generation"},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusalOf(c.body), c.message) << c.name;
}

TEST(VlmRequestTest, PreparedReferenceAtTheSizeLimit) {
  // White space inside the member does not count: it is measured compactly.
  json body = json::parse(PreparedBody());
  json& reference = body["prepared"];
  // Bytes left before the compact text reaches 4096. "instance-1" is already counted in it, so
  // appending `room` letters lands exactly on the limit and one more goes past it.
  const std::size_t room = 4096 - reference.dump().size();
  reference["instance_id"] = "instance-1" + std::string(room, 'i');
  // dump(4) indents the text, which takes the member as sent over 4096 bytes; it still passes the
  // size test and fails later, on the length of the identifier.
  EXPECT_EQ(RefusalOf(body.dump(4)), "invalid reference identity");  // 128 bytes at most
  reference["instance_id"] = "instance-1" + std::string(room + 1, 'i');
  EXPECT_EQ(RefusalOf(body.dump(4)), "reference too large");
}

TEST(VlmRequestTest, DeeplyNestedPreparedMemberIsRefusedBeforeParsing) {
  // Far deeper than a recursive serialiser survives, in an anonymous body
  // and in a keyed one within its 2 MiB: the shape check refuses it before
  // the JSON library builds anything.
  const std::size_t depth = 500000;
  // One million brackets, built as text, so the test itself does not make a JSON value this deep.
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  for (const json& key : {json(nullptr), json::parse(testing::kSampleCompletionKey)}) {
    std::string body = PreparedBody({{"prepared", nullptr}, {"key", key}});
    body.insert(1, "\"prepared\":" + nested + ",");
    EXPECT_EQ(RefusalOf(body), "JSON nests deeper than 32 levels") << key;
    std::string inside = PreparedBody({{"prepared", {{"binding", {{"epoch", 0}}}}}, {"key", key}});
    // The epoch was set to 0 to give a marker to search for; the 9 characters of "epoch":0 are
    // swapped for the nested value, inside the binding.
    inside.replace(inside.find("\"epoch\":0"), 9, "\"epoch\":" + nested);
    EXPECT_EQ(RefusalOf(inside), "JSON nests deeper than 32 levels") << key;
  }
}

// A completion claiming the sample reference: keyed as its final turn and
// carrying its frame.
VlmRequest PreparedCompletion() {
  // Filled in directly, so the validator is reached without the parser and a case can change
  // single fields of a matching record.
  VlmRequest request;
  request.prompt = "What is in the frame?";
  request.image.bytes = testing::TinyJpeg();
  request.image.extension = ".jpg";
  request.max_tokens = 128;
  request.request_key = testing::kSampleCompletionKey;
  request.prepared = ParsePreparedRef(testing::SampleReference().dump());
  return request;
}

TEST(ValidatePreparedCompletionTest, KeyAndFrameMustFitTheReference) {
  EXPECT_NO_THROW(ValidatePreparedCompletion(PreparedCompletion()));
  // Without a reference the validator returns at once, so the empty key and the PNG extension do
  // not matter.
  VlmRequest plain = PreparedCompletion();
  plain.prepared.reset();
  plain.request_key.clear();
  plain.image.extension = ".png";
  EXPECT_NO_THROW(ValidatePreparedCompletion(plain));

  struct Case {
    std::string name;
    std::function<void(VlmRequest&)> change;
  };
  // Keys are compared as text, so turn "042" differs from the expected "42" although the number is
  // equal. ReEncodedFrame adds one byte, which changes the SHA-256; ClaimedHashOfOtherFrame leaves
  // the image alone and changes the hash in the binding.
  const Case cases[] = {
      {"Anonymous", [](VlmRequest& r) { r.request_key.clear(); }},
      {"SourceTurn",
       [](VlmRequest& r) {
         r.request_key = R"({"generation":42,"session_id":"s","turn_id":"41"})";
       }},
      {"SourceGeneration",
       [](VlmRequest& r) {
         r.request_key = R"({"generation":41,"session_id":"s","turn_id":"42"})";
       }},
      {"PaddedTurn",
       [](VlmRequest& r) {
         r.request_key = R"({"generation":42,"session_id":"s","turn_id":"042"})";
       }},
      {"OtherSession",
       [](VlmRequest& r) {
         r.request_key = R"({"generation":42,"session_id":"t","turn_id":"42"})";
       }},
      {"PrepareKey", [](VlmRequest& r) { r.request_key = testing::kSamplePrepareKey; }},
      {"Png", [](VlmRequest& r) { r.image.extension = ".png"; }},
      {"ReEncodedFrame", [](VlmRequest& r) { r.image.bytes.push_back(0); }},
      {"ClaimedHashOfOtherFrame",
       [](VlmRequest& r) { r.prepared->binding.image_sha256 = std::string(64, '0'); }},
      {"SessionBreaksKeyRules",
       [](VlmRequest& r) {
         // The request key follows the binding here, so plain comparison would match. The refusal
         // comes from building the expected key: ParseRequestKey throws for the slash, and the
         // validator turns that into its own message.
         r.prepared->binding.session_id = "a/b";
         r.request_key = R"({"generation":42,"session_id":"a/b","turn_id":"42"})";
       }},
      {"FinalBeyondGenerations",
       [](VlmRequest& r) {
         // One above kMaxGeneration, with a request key to match: again building the expected key
         // fails, this time on the generation limit.
         r.prepared->binding.final_generation = 9007199254740992u;
         r.request_key = R"({"generation":9007199254740992,"session_id":"s",)"
                         R"("turn_id":"9007199254740992"})";
       }},
  };
  for (const Case& c : cases) {
    VlmRequest request = PreparedCompletion();
    c.change(request);
    try {
      ValidatePreparedCompletion(request);
      ADD_FAILURE() << c.name << " passed";
    } catch (const ProtocolError& error) {
      EXPECT_STREQ(error.what(), "prepared completion mismatch") << c.name;
    }
  }
}

TEST(VlmRequestTest, DeeplyNestedBodiesAreRefusedBeforeParsing) {
  // Well within the HTTP body limit; a recursive parser or destructor would
  // exhaust the stack long before this depth, and even an iterative one
  // costs tens of bytes per level. Wherever the nesting stands, even in a
  // member the parser would ignore, both parsers refuse it first.
  const std::size_t depth = 100000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  for (const std::string& member : {std::string("other"), std::string("key")}) {
    const std::string body = R"({"prompt":"a","image":")" +
                             testing::JpegDataUrl(testing::TinyJpeg()) + R"(",")" + member +
                             "\":" + nested + "}";
    EXPECT_EQ(RefusalOf(body), "JSON nests deeper than 32 levels") << member;
    try {
      // Called directly, since it does its own shape check and must not depend on ParseVlmRequest
      // having done one.
      ParseRequestKey(body);
      ADD_FAILURE() << member;
    } catch (const ProtocolError& error) {
      EXPECT_STREQ(error.what(), "JSON nests deeper than 32 levels");
    }
  }
  // These brackets are never closed, yet the nesting message comes instead of a syntax error, as
  // the shape check runs before the parser.
  EXPECT_EQ(RefusalOf(std::string(depth, '[')), "JSON nests deeper than 32 levels");
  // Within the bound, unknown members still parse and are ignored.
  const std::string within = std::string(30, '[') + std::string(30, ']');
  // Thirty arrays inside the body's own object make 31 levels, one below the bound.
  EXPECT_EQ(RefusalOf(R"({"prompt":"a","image":")" + testing::JpegDataUrl(testing::TinyJpeg()) +
                      R"(","other":)" + within + "}"),
            "");
}

}  // namespace
}  // namespace tarn
