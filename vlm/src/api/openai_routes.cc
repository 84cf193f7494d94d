/*
 * Answers the chat completion and model routes, stopping at the first check that refuses. A chat
 * request passes the method, size, parse and prompt-length checks, then takes the inference lease,
 * and lease and parsed request move together into the answer. Model requests take no lease: they
 * read the service's info and compare ids made by ModelId, which also names the model in chat
 * answers.
 */
#include "src/api/openai_routes.h"

#include <memory>
#include <string>
#include <utility>

#include "src/api/chat_completion.h"
#include "src/api/openai_format.h"
#include "src/api/refusal_response.h"
#include "src/base/protocol_error.h"
#include "src/request/chat_request.h"

namespace tarn {
namespace {

HttpResponse MethodNotAllowed(std::string_view path, const char* method) {
  return OpenAiErrorResponse(405, "invalid_request_error", "method_not_allowed",
                             "use " + std::string(method) + " for " + std::string(path));
}

}  // namespace

HttpResponse HandleChatCompletions(const HttpRequest& request, VlmService& service) {
  if (request.method != "POST") return MethodNotAllowed(kChatCompletionsPath, "POST");
  // Checked before parsing, so an oversized body costs no JSON work; a body of exactly the limit
  // passes.
  if (request.body.size() > kMaxCompletionBodyBytes) {
    return OpenAiErrorResponse(413, "invalid_request_error", "payload_too_large",
                               "HTTP request body exceeds 12 MiB");
  }
  ChatRequest parsed;
  try {
    parsed = ParseChatRequest(request.body);
  } catch (const ChatRequestError& error) {
    return OpenAiErrorResponse(400, "invalid_request_error", "invalid_request", error.what(),
                               error.param());
  }
  // Counted before anything is reserved or run: a conversation that cannot
  // fit costs no model work at all.
  try {
    service.CheckPromptFits(parsed.completion);
  } catch (const ProtocolError& error) {
    return OpenAiErrorResponse(400, "invalid_request_error", "context_length_exceeded",
                               error.what(), "messages");
  }
  // Taken after the other checks, so a request refused by them never occupies the lease.
  std::shared_ptr<InferenceLease> lease = service.TryReserve(parsed.completion);
  if (!lease) return OpenAiBusyResponse();
  return ChatCompletionResponse(service, std::move(lease), std::move(parsed),
                                NewChatAnswerIdentity(ModelId(service.Info())));
}

HttpResponse HandleModels(const HttpRequest& request, const VlmService& service) {
  if (request.method != "GET") return MethodNotAllowed(request.path, "GET");
  const BackendInfo info = service.Info();
  if (request.path == kModelsPath) return JsonResponse(200, ModelListJson(info));
  // Drops the prefix and its slash: "/v1/models/gemma4-e2b" gives "gemma4-e2b". The path must have
  // at least 11 characters here, or substr throws std::out_of_range.
  const std::string id = request.path.substr(kModelsPath.size() + 1);
  // The comparison is case-sensitive and ModelId is lower case, so "Gemma4-E2B" is answered with
  // 404.
  if (id != ModelId(info)) {
    return OpenAiErrorResponse(404, "invalid_request_error", "model_not_found",
                               "the model '" + id + "' does not exist", "model");
  }
  return JsonResponse(200, ModelJson(info));
}

}  // namespace tarn
