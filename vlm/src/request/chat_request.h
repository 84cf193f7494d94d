// The body of an OpenAI-style chat completion (POST /v1/chat/completions):
// the parsed record and its parser. The conversation, image and budget end up
// in a VlmRequest, so that the service runs a chat completion under the same
// lease, limits and metrics as a native one.
#ifndef VLM_SRC_REQUEST_CHAT_REQUEST_H_
#define VLM_SRC_REQUEST_CHAT_REQUEST_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/protocol_error.h"
#include "src/request/vlm_request.h"

namespace tarn {

// Budget of a chat completion that names none: that of an anonymous native
// completion.
inline constexpr int kDefaultChatMaxTokens = 64;
// Most "stop" texts a request may give, and most bytes in one: the stop rule
// compares the end of the streamed text with each, once per piece.
inline constexpr std::size_t kMaxStopTexts = 4;
inline constexpr std::size_t kMaxStopTextBytes = 256;
// Most bytes of text (all parts and stop texts together) a conversation may
// carry; far more than fits the model's context, and a bound on the work of
// counting its tokens.
inline constexpr std::size_t kMaxChatTextBytes = 262144;

// A refusal of a chat body that names the request member at fault ("param"
// of the protocol's error body; empty when no single member is).
class ChatRequestError : public ProtocolError {
 public:
  ChatRequestError(std::string param, const std::string& message)
      : ProtocolError(message), param_(std::move(param)) {}

  const std::string& param() const { return param_; }

 private:
  std::string param_;
};

// One parsed chat completion body. Copyable value type.
struct ChatRequest {
  // Anonymous, not prepared, `prompt` empty, `chat` set; `image` is the one
  // image of the conversation.
  VlmRequest completion;
  bool stream = false;
  bool include_usage = false;  // stream_options.include_usage
};

// Parses a chat completion body, first held to the shape every client JSON
// keeps (json_shape.h). Members "temperature", "top_p", "seed",
// "user", "model" and any the route does not know are accepted and ignored
// (decoding is greedy); "n" other than 1, "tools", "response_format" and
// "logprobs" are refused. Throws ChatRequestError with the first failing
// check; a data URL that DecodeImageDataUrl refuses keeps its message.
// Pure; thread-safe.
ChatRequest ParseChatRequest(std::string_view body);

}  // namespace tarn

#endif  // VLM_SRC_REQUEST_CHAT_REQUEST_H_
