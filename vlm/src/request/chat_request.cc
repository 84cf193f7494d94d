/*
 * Turns the text of a chat completion body into a ChatRequest, or throws a ChatRequestError that
 * carries the member at fault. The raw text is held to the JSON shape, parsed, and checked for
 * unsupported members before the messages, the budget, the stop texts and the flags are read in
 * turn. The first failing check throws, so this order decides which error a body with several
 * faults gets. The count of text bytes begun in the messages runs on into the stop texts, which
 * must therefore be read after them.
 */
#include "src/request/chat_request.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "src/image/data_url_image.h"
#include "src/request/json_shape.h"

namespace tarn {
namespace {

using Json = nlohmann::json;

// The character the model's chat format uses for the image; text carrying it
// would add image blocks that no image fills.
constexpr std::string_view kImagePlaceholder = "\xF0\x9F\x96\xBC";  // U+1F5BC

// A member that is absent or null counts as not given, as the protocol's
// clients send null for "use the default".
const Json* Given(const Json& document, const char* name) {
  // The returned pointer leads into `document`, so it holds only while that value lives unchanged.
  const auto member = document.find(name);
  if (member == document.end() || member->is_null()) return nullptr;
  return &*member;
}

// Text the model will read; also counts it against the conversation's bound.
std::string TakeText(const Json& value, const std::string& param, size_t& text_bytes) {
  // A value of the wrong type or with the placeholder is blamed on `param`; passing the byte bound
  // is blamed on "messages", since the sum of all texts is at fault and not this one.
  if (!value.is_string()) throw ChatRequestError(param, param + " must be a string");
  std::string text = value.get<std::string>();
  // A search over bytes is enough: in UTF-8 these four bytes cannot match across the borders of
  // other characters.
  if (text.find(kImagePlaceholder) != std::string::npos) {
    throw ChatRequestError(param, param + " must not contain U+1F5BC");
  }
  // The count is raised before it is compared, so a conversation of exactly 262144 bytes passes
  // and one byte more is refused.
  text_bytes += text.size();
  if (text_bytes > kMaxChatTextBytes) {
    throw ChatRequestError("messages", "conversation text exceeds 256 KiB");
  }
  return text;
}

// The image of an "image_url" part: only data URLs, never fetched.
DecodedImage TakeImage(const Json& part, const std::string& param) {
  // A missing member, a null and an "image_url" given directly as a string all leave `url` null
  // and get the same refusal.
  const Json* image_url = Given(part, "image_url");
  const Json* url = image_url && image_url->is_object() ? Given(*image_url, "url") : nullptr;
  if (url == nullptr || !url->is_string()) {
    throw ChatRequestError(param, param + ".image_url.url must be a string");
  }
  // Borrowed rather than copied, as the base64 text of an image can be long; the document outlives
  // this call.
  const std::string& text = url->get_ref<const std::string&>();
  if (!text.starts_with("data:")) {
    throw ChatRequestError(param,
                           "remote image URLs are not fetched: send the image as a data URL");
  }
  // The decoder's error knows nothing of the request member, so it is thrown again with `param`
  // added and its message kept.
  try {
    return DecodeImageDataUrl(text);
  } catch (const ProtocolError& error) {
    throw ChatRequestError(param, error.what());
  }
}

// What the walk over the messages gathers. `images` counts image parts and is raised before
// decoding; once TakeMessages returns it is 1 and `image` is set. `text_bytes` is handed on to
// TakeStop.
struct Conversation {
  std::vector<ChatMessage> messages;
  std::optional<DecodedImage> image;
  size_t images = 0;
  size_t text_bytes = 0;
};

// Appends the pieces of one message in their order. The caller must have set `message.role`, which
// decides whether an image is allowed. A plain string becomes a single text piece; an empty array
// adds none and is accepted.
void TakeContent(const Json& content, const std::string& param, ChatMessage& message,
                 Conversation& conversation) {
  if (content.is_string()) {
    message.content.push_back({false, TakeText(content, param, conversation.text_bytes)});
    return;
  }
  if (!content.is_array()) {
    throw ChatRequestError(param, param + " must be a string or an array of parts");
  }
  for (size_t i = 0; i < content.size(); ++i) {
    const Json& part = content[i];
    // The path an error reports, such as "messages[0].content[1]" for the second part of the first
    // message.
    const std::string part_param = param + "[" + std::to_string(i) + "]";
    const Json* type = part.is_object() ? Given(part, "type") : nullptr;
    if (type == nullptr || !type->is_string()) {
      throw ChatRequestError(part_param, part_param + " must be an object with a type");
    }
    if (*type == "text") {
      const Json* text = Given(part, "text");
      if (text == nullptr) throw ChatRequestError(part_param, part_param + ".text is missing");
      message.content.push_back(
          {false, TakeText(*text, part_param + ".text", conversation.text_bytes)});
    } else if (*type == "image_url") {
      if (message.role != "user") {
        throw ChatRequestError(part_param, "images are accepted in user messages only");
      }
      // Decoding a second image would only be thrown away.
      if (++conversation.images > 1) {
        throw ChatRequestError("messages", "the conversation must hold exactly one image");
      }
      conversation.image = TakeImage(part, part_param);
      // Only the place is recorded here; the decoded bytes stay in `conversation.image`.
      message.content.push_back({true, std::string()});
    } else {
      throw ChatRequestError(part_param, part_param + " has an unsupported type");
    }
  }
}

// Reads the turns in order and returns only when they hold exactly one image, which
// ParseChatRequest relies on when it dereferences `image`.
Conversation TakeMessages(const Json& document) {
  const Json* messages = Given(document, "messages");
  if (messages == nullptr || !messages->is_array() || messages->empty()) {
    throw ChatRequestError("messages", "messages must be a non-empty array");
  }
  Conversation conversation;
  for (size_t i = 0; i < messages->size(); ++i) {
    const Json& body = (*messages)[i];
    const std::string param = "messages[" + std::to_string(i) + "]";
    const Json* role = body.is_object() ? Given(body, "role") : nullptr;
    // The role is compared exactly, so "User" is refused, as is any role outside these three.
    if (role == nullptr || !role->is_string() ||
        (*role != "system" && *role != "user" && *role != "assistant")) {
      throw ChatRequestError(param + ".role",
                             param + ".role must be \"system\", \"user\" or \"assistant\"");
    }
    ChatMessage message;
    message.role = role->get<std::string>();
    const Json* content = Given(body, "content");
    // An assistant turn may come without content; nothing else may.
    if (content != nullptr) {
      TakeContent(*content, param + ".content", message, conversation);
    } else if (message.role != "assistant") {
      throw ChatRequestError(param + ".content", param + ".content is missing");
    }
    conversation.messages.push_back(std::move(message));
  }
  // A second image has already been refused in TakeContent, so this catches a conversation without
  // one.
  if (conversation.images != 1) {
    throw ChatRequestError("messages", "the conversation must hold exactly one image");
  }
  return conversation;
}

// Returns the answer's token budget, or the default when neither name is given. `name` follows the
// member that was read, so a refusal names the one the client sent. A null under the newer name
// falls back to the older.
int TakeBudget(const Json& document) {
  // The newer name wins when a client sends both.
  const char* name = "max_completion_tokens";
  const Json* budget = Given(document, name);
  if (budget == nullptr) {
    name = "max_tokens";
    budget = Given(document, name);
  }
  if (budget == nullptr) return kDefaultChatMaxTokens;
  // Read unsigned values as such: a huge one must not wrap into the range.
  const bool in_range = budget->is_number_unsigned()
                            ? budget->get<uint64_t>() >= uint64_t{kMinMaxTokens} &&
                                  budget->get<uint64_t>() <= uint64_t{kMaxMaxTokens}
                            : budget->is_number_integer() &&
                                  budget->get<int64_t>() >= kMinMaxTokens &&
                                  budget->get<int64_t>() <= kMaxMaxTokens;
  // Numbers written as fractions land here too: 1.5, but also 64.0, which the parser stores as
  // floating point and not as an integer.
  if (!in_range) {
    throw ChatRequestError(name, std::string(name) + " must be an integer in [1, 256]");
  }
  // The conversion to int does not check its range, so it has to follow the test above: 4294967297
  // would come out as 1 in a 32-bit int.
  return budget->get<int>();
}

// Continues the byte count of the messages in `text_bytes`, so stop texts use up the same 256 KiB.
// An absent member and an empty array both mean no stop texts.
std::vector<std::string> TakeStop(const Json& document, size_t& text_bytes) {
  const Json* stop = Given(document, "stop");
  if (stop == nullptr) return {};
  // A lone value is wrapped in an array so that both forms take the same path; one that is not a
  // string then fails the check in the loop.
  const Json list = stop->is_array() ? *stop : Json::array({*stop});
  if (list.size() > kMaxStopTexts) {
    throw ChatRequestError("stop", "stop must be a string or up to 4 strings");
  }
  std::vector<std::string> texts;
  for (const Json& text : list) {
    // The type is tested first because get_ref throws the library's own exception on a value that
    // is not a string.
    if (!text.is_string() || text.get_ref<const std::string&>().empty() ||
        text.get_ref<const std::string&>().size() > kMaxStopTextBytes) {
      throw ChatRequestError("stop", "each stop text must have 1 to 256 bytes");
    }
    texts.push_back(text.get<std::string>());
    text_bytes += texts.back().size();
    if (text_bytes > kMaxChatTextBytes) {
      throw ChatRequestError("messages", "conversation text exceeds 256 KiB");
    }
  }
  return texts;
}

// `param` is separate from `name` so that a nested flag can be reported by its full path. An
// absent or null flag is false.
bool TakeFlag(const Json& object, const char* name, const std::string& param) {
  const Json* flag = Given(object, name);
  if (flag == nullptr) return false;
  if (!flag->is_boolean()) throw ChatRequestError(param, param + " must be a boolean");
  return flag->get<bool>();
}

// What this model cannot do is refused rather than silently ignored, so that
// a client never mistakes an answer for one that honoured it.
void RefuseUnsupported(const Json& document) {
  // JSON numbers compare by value, so 1.0 passes as well, while the string "1" is refused.
  if (const Json* n = Given(document, "n"); n != nullptr && *n != 1) {
    throw ChatRequestError("n", "only n = 1 is supported");
  }
  for (const char* name : {"tools", "functions", "response_format"}) {
    if (Given(document, name) != nullptr) {
      throw ChatRequestError(name, std::string(name) + " is not supported");
    }
  }
  for (const char* name : {"logprobs", "top_logprobs"}) {
    const Json* value = Given(document, name);
    // Only false passes: a 0 is a number, which does not equal the boolean, and is refused.
    if (value != nullptr && *value != false) {
      throw ChatRequestError(name, std::string(name) + " is not supported");
    }
  }
}

}  // namespace

ChatRequest ParseChatRequest(std::string_view body) {
  try {
    // Runs on the raw text, so a body that nests too deeply is refused before the parser builds a
    // document from it.
    CheckJsonShape(body);
  } catch (const ProtocolError& error) {
    throw ChatRequestError("", error.what());
  }
  Json document;
  try {
    document = Json::parse(body);
  } catch (const Json::exception& error) {
    // Syntax errors, and numbers beyond a double (out_of_range 406).
    throw ChatRequestError("", std::string("invalid JSON body: ") + error.what());
  }
  if (!document.is_object()) throw ChatRequestError("", "request body must be a JSON object");
  // Comes before the messages are read, so that a body with "tools" is refused without decoding
  // its image.
  RefuseUnsupported(document);

  Conversation conversation = TakeMessages(document);
  ChatRequest request;
  request.completion.max_tokens = TakeBudget(document);
  // Has to follow TakeMessages, whose byte count it carries on.
  std::vector<std::string> stop = TakeStop(document, conversation.text_bytes);
  request.stream = TakeFlag(document, "stream", "stream");
  if (const Json* options = Given(document, "stream_options")) {
    if (!options->is_object()) {
      throw ChatRequestError("stream_options", "stream_options must be an object");
    }
    // The flag is read before `stream` is consulted, so a value that is not a boolean is refused
    // even without streaming; a true one counts only when streaming.
    request.include_usage =
        TakeFlag(*options, "include_usage", "stream_options.include_usage") && request.stream;
  }
  request.completion.image = std::move(*conversation.image);
  request.completion.chat = ChatConversation{std::move(conversation.messages), std::move(stop)};
  return request;
}

}  // namespace tarn
