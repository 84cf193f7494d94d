// A conversation as the backend's GenerateChat takes it: turns in order,
// each a role and its parts, one of which, somewhere, is the image. Plain
// copyable values; the image itself is a file beside the conversation, the
// part only marks where its block goes.
#ifndef VLM_BACKEND_CHAT_PROMPT_H_
#define VLM_BACKEND_CHAT_PROMPT_H_

#include <string>
#include <vector>

namespace tarn {

// One piece of a turn's content: text, or the place of the image.
struct ChatPart {
  bool image = false;
  std::string text;  // UTF-8; empty for the image part
};

struct ChatTurn {
  std::string role;  // "system", "user" or "assistant"
  std::vector<ChatPart> parts;
};

// What a chat completion asks of the model besides its image and budget.
struct ChatPrompt {
  std::vector<ChatTurn> turns;  // not empty; exactly one image part in all
  // The answer ends before the first occurrence of any of these (1 to 4
  // non-empty UTF-8 texts, or none); the match itself is never produced.
  std::vector<std::string> stop;
};

}  // namespace tarn

#endif  // VLM_BACKEND_CHAT_PROMPT_H_
