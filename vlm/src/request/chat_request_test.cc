/*
 * Checks ParseChatRequest through its public result alone: what an accepted body becomes, and
 * which member and message a refused one reports. Most bodies come from Body, which lays a small
 * change over a valid request, so that a case differs from an acceptable body only in what it is
 * about. The accepting tests read the parsed record, the parameterised suite pins one refusal per
 * case, and the last two tests cover text that is refused before any member is looked at.
 */
#include "src/request/chat_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "src/image/testing/base64_encode.h"

namespace tarn {
namespace {

using nlohmann::json;

// Carries the bytes of TinyJpeg, which the conversation test expects to get back unchanged after
// decoding.
json ImagePart() {
  return {{"type", "image_url"},
          {"image_url", {{"url", testing::JpegDataUrl(testing::TinyJpeg())}}}};
}

// A valid body: a system turn, then a user turn of text and the image.
json ValidBody() {
  // The JSON library reads a braced list as an object when every element is a pair that starts
  // with a string, and as an array otherwise. This is how the same braces give objects for the
  // turns and arrays for "messages" and "content".
  return {{"model", "gemma4-e2b"},
          {"messages",
           {{{"role", "system"}, {"content", "Be brief."}},
            {{"role", "user"},
             {"content", {{{"type", "text"}, {"text", "What is here?"}}, ImagePart()}}}}}};
}

// ValidBody with `changes` merged over it (null removes a member).
std::string Body(const json& changes) {
  json body = ValidBody();
  // A merge patch goes into objects member by member but replaces arrays whole, so a change to
  // "messages" drops both valid turns, image included, and has to bring its own.
  body.merge_patch(changes);
  return body.dump();
}

// Four turns in three roles, with the image ahead of the text in its message, so that a parser
// which reordered turns or parts would be caught.
TEST(ChatRequestTest, ConversationKeepsTurnsPartsAndTheImagePlace) {
  const ChatRequest request = ParseChatRequest(
      Body({{"messages",
             {{{"role", "system"}, {"content", "Be brief."}},
              {{"role", "user"}, {"content", {ImagePart(), {{"type", "text"}, {"text", "Door?"}}}}},
              {{"role", "assistant"}, {"content", "Closed."}},
              {{"role", "user"}, {"content", "Sure?"}}}}}));
  // Asserted rather than expected, as the next line dereferences it; the size checks below guard
  // the indexing in the same way.
  ASSERT_TRUE(request.completion.chat);
  const ChatConversation& chat = *request.completion.chat;
  ASSERT_EQ(chat.messages.size(), 4u);
  EXPECT_EQ(chat.messages[0].role, "system");
  EXPECT_EQ(chat.messages[0].content[0].text, "Be brief.");
  ASSERT_EQ(chat.messages[1].content.size(), 2u);
  // The image piece keeps its position 0, before the text "Door?" that follows it in the body.
  EXPECT_TRUE(chat.messages[1].content[0].image);
  EXPECT_EQ(chat.messages[1].content[1].text, "Door?");
  EXPECT_EQ(chat.messages[2].role, "assistant");
  EXPECT_EQ(chat.messages[3].content[0].text, "Sure?");
  EXPECT_EQ(request.completion.image.extension, ".jpg");
  // Decoding has to give back exactly the bytes that ImagePart encoded.
  EXPECT_EQ(request.completion.image.bytes, testing::TinyJpeg());
  // A chat completion leaves the fields of a native request unset: no prompt, no key, no prepared
  // reference.
  EXPECT_TRUE(request.completion.prompt.empty());
  EXPECT_TRUE(request.completion.request_key.empty());
  EXPECT_FALSE(request.completion.prepared);
}

// The sampling members are accepted without effect, while "n" and "logprobs" pass because they
// hold the one value the parser allows. No budget, stream or stop is given, so the record shows
// the defaults.
TEST(ChatRequestTest, DefaultsAndIgnoredSamplingMembers) {
  const ChatRequest request =
      ParseChatRequest(Body({{"temperature", 0.7},
                             {"top_p", 0.9},
                             {"seed", 3},
                             {"user", "cam-1"},
                             {"n", 1},
                             {"logprobs", false},
                             {"tools", nullptr},
                             {"stream_options", {{"include_usage", true}}}}));
  EXPECT_EQ(request.completion.max_tokens, kDefaultChatMaxTokens);
  EXPECT_FALSE(request.stream);
  EXPECT_FALSE(request.include_usage);  // usage chunks belong to streams only
  EXPECT_TRUE(request.completion.chat->stop.empty());
}

// The first body gives its stop texts as an array and sets both stream flags, so include_usage
// survives here, unlike in the test before.
TEST(ChatRequestTest, BudgetStreamAndStop) {
  ChatRequest request = ParseChatRequest(Body({{"max_tokens", 9},
                                               {"stream", true},
                                               {"stream_options", {{"include_usage", true}}},
                                               {"stop", {"\n", "END"}}}));
  EXPECT_EQ(request.completion.max_tokens, 9);
  EXPECT_TRUE(request.stream);
  EXPECT_TRUE(request.include_usage);
  EXPECT_EQ(request.completion.chat->stop, (std::vector<std::string>{"\n", "END"}));

  // Here both budget names are present, 256 is the highest value still allowed, and the lone stop
  // string has to become a list of one.
  request =
      ParseChatRequest(Body({{"max_tokens", 9}, {"max_completion_tokens", 256}, {"stop", "."}}));
  EXPECT_EQ(request.completion.max_tokens, 256);  // the newer name wins
  EXPECT_EQ(request.completion.chat->stop, std::vector<std::string>{"."});
}

// One refused body with the exact `param` and message its error must carry; `name` only labels the
// case in the output.
struct RefusalCase {
  std::string name;
  std::string body;
  std::string param;
  std::string message;
};

// GoogleTest finds this overload by the argument's type and prints the label in place of the raw
// bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ChatRequestRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Only ChatRequestError is caught. Any other exception, a plain ProtocolError included, leaves the
// body and fails the test, so an error that lost its `param` cannot pass.
TEST_P(ChatRequestRefusalTest, ParamAndMessage) {
  try {
    ParseChatRequest(GetParam().body);
    // Reached only when the parser returned normally; without it an accepted body would pass
    // unnoticed.
    ADD_FAILURE() << "accepted";
  } catch (const ChatRequestError& error) {
    EXPECT_EQ(error.param(), GetParam().param);
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
}

// Passing a string gives plain text content, passing a braced list gives an array of parts.
json UserTurn(json content) { return {{"role", "user"}, {"content", std::move(content)}}; }

// The same four bytes the parser looks for, repeated here because its constant is local to its
// source file. A std::string, so that it can be appended to a literal.
const std::string kPlaceholder = "\xF0\x9F\x96\xBC";

// The expected `param` shows how closely a fault is located: "messages" for the conversation as a
// whole, "messages[0].content[0]" for a part, and a trailing ".text" for the text inside one.
// Budgets 0 and 257 lie just outside the range. 18446744073709551615 is the largest unsigned
// 64-bit value and would turn into -1 if read as signed, which is why the parser tests unsigned
// numbers separately. The suite gives no name generator, so the labels may contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatRequestRefusalTest,
    ::testing::Values(
        RefusalCase{"not an object", "[]", "", "request body must be a JSON object"},
        RefusalCase{"no messages", Body({{"messages", nullptr}}), "messages",
                    "messages must be a non-empty array"},
        RefusalCase{"empty messages", Body({{"messages", json::array()}}), "messages",
                    "messages must be a non-empty array"},
        RefusalCase{"unknown role", Body({{"messages", {{{"role", "tool"}, {"content", "x"}}}}}),
                    "messages[0].role",
                    "messages[0].role must be \"system\", \"user\" or \"assistant\""},
        RefusalCase{"no image", Body({{"messages", {UserTurn("hi")}}}), "messages",
                    "the conversation must hold exactly one image"},
        RefusalCase{"two images", Body({{"messages", {UserTurn({ImagePart(), ImagePart()})}}}),
                    "messages", "the conversation must hold exactly one image"},
        RefusalCase{"remote image",
                    Body({{"messages",
                           {UserTurn({{{"type", "image_url"},
                                       {"image_url", {{"url", "https://example.com/a.jpg"}}}}})}}}),
                    "messages[0].content[0]",
                    "remote image URLs are not fetched: send the image as a data URL"},
        RefusalCase{
            "gif data url",
            Body({{"messages",
                   {UserTurn({{{"type", "image_url"},
                               {"image_url", {{"url", "data:image/gif;base64,R0lG"}}}}})}}}),
            "messages[0].content[0]", "image must be a JPEG or PNG data URL"},
        RefusalCase{
            "image in a system turn",
            Body({{"messages", {{{"role", "system"}, {"content", json::array({ImagePart()})}}}}}),
            "messages[0].content[0]", "images are accepted in user messages only"},
        RefusalCase{"audio part", Body({{"messages", {UserTurn({{{"type", "input_audio"}}})}}}),
                    "messages[0].content[0]", "messages[0].content[0] has an unsupported type"},
        RefusalCase{
            "placeholder character in text",
            Body({{"messages",
                   {UserTurn({ImagePart(), {{"type", "text"}, {"text", "a" + kPlaceholder}}})}}}),
            "messages[0].content[1].text", "messages[0].content[1].text must not contain U+1F5BC"},
        RefusalCase{"user without content", Body({{"messages", {{{"role", "user"}}}}}),
                    "messages[0].content", "messages[0].content is missing"},
        RefusalCase{"budget zero", Body({{"max_tokens", 0}}), "max_tokens",
                    "max_tokens must be an integer in [1, 256]"},
        RefusalCase{"budget 257", Body({{"max_completion_tokens", 257}}), "max_completion_tokens",
                    "max_completion_tokens must be an integer in [1, 256]"},
        RefusalCase{"budget past 64 bits", Body({{"max_tokens", 18446744073709551615ULL}}),
                    "max_tokens", "max_tokens must be an integer in [1, 256]"},
        RefusalCase{"budget negative", Body({{"max_tokens", -3}}), "max_tokens",
                    "max_tokens must be an integer in [1, 256]"},
        RefusalCase{"budget fraction", Body({{"max_tokens", 1.5}}), "max_tokens",
                    "max_tokens must be an integer in [1, 256]"},
        RefusalCase{"five stops", Body({{"stop", {"a", "b", "c", "d", "e"}}}), "stop",
                    "stop must be a string or up to 4 strings"},
        RefusalCase{"empty stop", Body({{"stop", ""}}), "stop",
                    "each stop text must have 1 to 256 bytes"},
        RefusalCase{"stream not a boolean", Body({{"stream", "yes"}}), "stream",
                    "stream must be a boolean"},
        RefusalCase{"n of 2", Body({{"n", 2}}), "n", "only n = 1 is supported"},
        RefusalCase{"tools", Body({{"tools", json::array({{{"type", "function"}}})}}), "tools",
                    "tools is not supported"},
        RefusalCase{"response format", Body({{"response_format", {{"type", "json_object"}}}}),
                    "response_format", "response_format is not supported"},
        RefusalCase{"logprobs", Body({{"logprobs", true}}), "logprobs",
                    "logprobs is not supported"}));

TEST(ChatRequestTest, BodyKeepsTheShapeOfClientJson) {
  try {
    // 33 levels are one more than allowed. The text is valid JSON whose top value is an array, so
    // without the shape check it would be refused as not being an object; the message shows that
    // the shape is checked first.
    ParseChatRequest(std::string(33, '[') + std::string(33, ']'));
    FAIL() << "accepted";
  } catch (const ChatRequestError& error) {
    EXPECT_STREQ(error.what(), "JSON nests deeper than 32 levels");
    EXPECT_EQ(error.param(), "");
  }
}

TEST(ChatRequestTest, InvalidJsonNamesTheParserError) {
  // Broken syntax, and a number no double holds (which the JSON library
  // reports as out of range, not as a syntax error).
  for (const char* body : {"{", R"({"messages":[],"max_tokens":1e999})"}) {
    // The second body also has an empty "messages" array, but parsing fails before that is
    // examined.
    try {
      ParseChatRequest(body);
      // Records the failure without leaving the loop, so the other body is still tried.
      ADD_FAILURE() << "accepted " << body;
    } catch (const ChatRequestError& error) {
      // Only the prefix is fixed by the parser of the request; the rest is the JSON library's own
      // wording.
      EXPECT_TRUE(std::string(error.what()).starts_with("invalid JSON body: ")) << error.what();
    }
  }
}

}  // namespace
}  // namespace tarn
