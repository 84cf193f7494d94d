// A conversation as a chat completion body gives it: messages in order, each
// a role and its content, one piece of which, somewhere, is the request's
// image, and the stop texts. Plain copyable values; the image's bytes travel
// beside the conversation (VlmRequest::image), the content piece only marks
// where it stands.
#ifndef VLM_SRC_REQUEST_CHAT_CONVERSATION_H_
#define VLM_SRC_REQUEST_CHAT_CONVERSATION_H_

#include <string>
#include <vector>

namespace tarn {

// One piece of a message's content: text, or the place of the image.
struct ChatContent {
  bool image = false;
  std::string text;  // UTF-8; empty for the image
};

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::vector<ChatContent> content;
};

struct ChatConversation {
  std::vector<ChatMessage> messages;  // not empty; exactly one image in all
  // The answer ends before the first occurrence of any of these (1 to 4
  // non-empty UTF-8 texts, or none).
  std::vector<std::string> stop;
};

}  // namespace tarn

#endif  // VLM_SRC_REQUEST_CHAT_CONVERSATION_H_
