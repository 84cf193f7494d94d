// The completion request: its parsed record, the parser of its JSON body and
// the check that a prepared completion fits the reference it claims.
#ifndef VLM_SRC_REQUEST_VLM_REQUEST_H_
#define VLM_SRC_REQUEST_VLM_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/image/data_url_image.h"
#include "src/request/chat_conversation.h"
#include "src/request/preparation_format.h"

namespace tarn {

// Largest completion body the routes accept, native or chat (12 MiB).
inline constexpr std::size_t kMaxCompletionBodyBytes = 12582912;
inline constexpr std::size_t kMaxPromptBytes = 2000;
inline constexpr int kMinMaxTokens = 1;
inline constexpr int kMaxMaxTokens = 256;
// Limits for requests that carry a key (identified requests).
inline constexpr std::size_t kMaxIdentifiedBodyBytes = 2097152;
inline constexpr std::size_t kMaxIdentifiedImageBytes = 1048576;

// One parsed completion request: a native completion (a prompt about the
// image), or a chat completion (a conversation holding the image). Copyable
// value type.
struct VlmRequest {
  // 1 to 2000 bytes of UTF-8, not all white space; empty for a chat completion
  std::string prompt;
  DecodedImage image;
  std::int32_t max_tokens = 0;  // 1 to 256
  std::string request_key;      // canonical key text; empty when anonymous
  // The prepared visual features the completion claims; when present the
  // request is keyed as the reference's final turn and carries its frame.
  std::optional<PreparedRef> prepared;
  // Set for a chat completion (ParseChatRequest), which is always anonymous
  // and never prepared: the model is given this conversation instead of one
  // user turn of the image and `prompt`.
  std::optional<ChatConversation> chat;
};

// Parses a completion body. `default_max_tokens` is the budget used when the
// body gives none (the router passes 128 for a keyed body, 64 otherwise).
// Throws ProtocolError with the message of the first failing check, including
// those of CheckJsonShape (before parsing), ParseRequestKey, DecodeImageDataUrl, and for a
// "prepared" member those of ParsePreparedRef and ValidatePreparedCompletion. Pure; thread-safe.
VlmRequest ParseVlmRequest(std::string_view body, int default_max_tokens);

// For a request with a prepared reference: checks that it is keyed as the
// turn of the binding's final generation in the binding's session, and that
// its image is the prepared JPEG frame itself. Throws ProtocolError
// "prepared completion mismatch"; does nothing without a reference.
// Pure; thread-safe.
void ValidatePreparedCompletion(const VlmRequest& request);

}  // namespace tarn

#endif  // VLM_SRC_REQUEST_VLM_REQUEST_H_
