// The documents of the OpenAI-compatible routes: error bodies, the model
// list, and the chat completion in its two forms (one object, or a stream of
// chunks). Every builder writes compact JSON; text that is not valid UTF-8 is
// written with U+FFFD in place of the bad bytes, never refused, so that a
// model's odd piece cannot break an answer. Stateless and thread-safe.
#ifndef VLM_SRC_API_OPENAI_FORMAT_H_
#define VLM_SRC_API_OPENAI_FORMAT_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backend/vlm_backend.h"
#include "src/http/http_response.h"
#include "src/service/vlm_metrics.h"

namespace tarn {

// What one answer carries in every object or chunk: one id and one creation
// time for the whole answer, and the model's id. Plain value.
struct ChatAnswerIdentity {
  std::string id;       // "chatcmpl-" and 24 random lower-case hex digits
  int64_t created = 0;  // Unix time in seconds
  std::string model;
};

// A new identity for an answer of `model`, created now.
ChatAnswerIdentity NewChatAnswerIdentity(std::string model);

// The stable id of the served model: its name in lower case ("gemma4-e2b").
std::string ModelId(const BackendInfo& info);

// {"data":[model object],"object":"list"} with the one model.
nlohmann::json ModelListJson(const BackendInfo& info);
// {"created":0,"id":...,"object":"model","owned_by":"tarn"}.
nlohmann::json ModelJson(const BackendInfo& info);

// A JSON answer {"error":{"code":code,"message":message,"param":param or
// null when empty,"type":type}}.
HttpResponse OpenAiErrorResponse(int32_t status, const std::string& type, const std::string& code,
                                 const std::string& message, const std::string& param = "");

// The protocol's finish reason for the backend's: "length" stays, anything
// else ("stop", or an engine that stopped for another reason) is "stop".
std::string_view ChatFinishReason(const std::string& finish_reason);

// {"completion_tokens","prompt_tokens","total_tokens"} of `metrics`.
nlohmann::json UsageJson(const VlmMetrics& metrics);

// The whole answer as one "chat.completion" object.
std::string ChatCompletionJson(const ChatAnswerIdentity& identity, std::string_view content,
                               const VlmMetrics& metrics);

// Server-Sent Events of a streamed answer, each "data: <json>\n\n". Chunks
// carry "usage": null when `include_usage`, as the protocol asks, so that
// the usage chunk is the only one with a value.
// The first chunk: the role, and empty content.
std::string RoleChunk(const ChatAnswerIdentity& identity, bool include_usage);
std::string ContentChunk(const ChatAnswerIdentity& identity, std::string_view content,
                         bool include_usage);
// The last chunk of the choice: an empty delta and the finish reason.
std::string FinishChunk(const ChatAnswerIdentity& identity, std::string_view finish_reason,
                        bool include_usage);
// After the last chunk, when asked for: no choices, the usage.
std::string UsageChunk(const ChatAnswerIdentity& identity, const VlmMetrics& metrics);
// A failure after the stream began, as the protocol's clients read it.
std::string ErrorChunk(const std::string& type, const std::string& code, std::string_view message);
// Closes a streamed answer.
inline constexpr std::string_view kChatStreamEnd = "data: [DONE]\n\n";

}  // namespace tarn

#endif  // VLM_SRC_API_OPENAI_FORMAT_H_
