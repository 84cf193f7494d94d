/*
 * Builds the JSON bodies and event texts of the chat and model answers. The streamed chunks are
 * nested: Choice wraps a delta, Chunk puts the identity fields around it, and Event frames the
 * serialized result as one server-sent event. The model and usage builders return JSON values to
 * be embedded or serialized by a caller. Nothing is remembered between calls, so a caller must
 * pass the same identity for each chunk of one answer.
 */
#include "src/api/openai_format.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>

namespace tarn {
namespace {

using Json = nlohmann::json;

std::string Dump(const Json& value) {
  // Indent -1 keeps the text on one line, which Event needs because a raw line break would end its
  // data field early; breaks inside strings are escaped. The replace handler matters because the
  // default one throws on invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Event(const Json& data) { return "data: " + Dump(data) + "\n\n"; }

Json Chunk(const ChatAnswerIdentity& identity, Json choices, bool include_usage) {
  Json chunk = {{"choices", std::move(choices)},
                {"created", identity.created},
                {"id", identity.id},
                {"model", identity.model},
                {"object", "chat.completion.chunk"}};
  // Assigning nullptr writes an explicit JSON null; without the flag the key is absent altogether.
  if (include_usage) chunk["usage"] = nullptr;
  return chunk;
}

Json Choice(Json delta, Json finish_reason) {
  // The inner list becomes an object because each of its elements is a pair that starts with a
  // string; Json::array keeps the wrapper an array of that one choice.
  return Json::array({{{"delta", std::move(delta)},
                       {"finish_reason", std::move(finish_reason)},
                       {"index", 0},
                       {"logprobs", nullptr}}});
}

}  // namespace

ChatAnswerIdentity NewChatAnswerIdentity(std::string model) {
  std::random_device device;
  char id[40];
  // The prefix has 9 characters and each draw gives 8 hex digits, so the text takes 33 characters
  // and a terminator, within the 40 of the buffer.
  std::snprintf(id, sizeof(id), "chatcmpl-%08x%08x%08x", device(), device(), device());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return {id, std::chrono::duration_cast<std::chrono::seconds>(now).count(), std::move(model)};
}

std::string ModelId(const BackendInfo& info) {
  std::string id = info.model;
  // tolower is undefined for negative values, which a plain char may hold for non-ASCII bytes,
  // hence the cast to unsigned char first.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

Json ModelJson(const BackendInfo& info) {
  return {{"created", 0}, {"id", ModelId(info)}, {"object", "model"}, {"owned_by", "tarn"}};
}

Json ModelListJson(const BackendInfo& info) {
  return {{"data", Json::array({ModelJson(info)})}, {"object", "list"}};
}

HttpResponse OpenAiErrorResponse(int32_t status, const std::string& type, const std::string& code,
                                 const std::string& message, const std::string& param) {
  HttpResponse response;
  response.status = status;
  response.content_type = "application/json; charset=utf-8";
  response.body = Dump({{"error",
                         {{"code", code},
                          {"message", message},
                          {"param", param.empty() ? Json(nullptr) : Json(param)},
                          {"type", type}}}});
  return response;
}

std::string_view ChatFinishReason(const std::string& finish_reason) {
  // Returns views of string literals, so the result stays valid after the argument is gone.
  return finish_reason == "length" ? "length" : "stop";
}

Json UsageJson(const VlmMetrics& metrics) {
  // The first count is widened before the addition, so the sum is made in 64 bits: 2000000000 +
  // 2000000000 gives 4000000000 instead of overflowing 32 bits.
  return {{"completion_tokens", metrics.completion_tokens},
          {"prompt_tokens", metrics.prompt_tokens},
          {"total_tokens", int64_t{metrics.prompt_tokens} + metrics.completion_tokens}};
}

std::string ChatCompletionJson(const ChatAnswerIdentity& identity, std::string_view content,
                               const VlmMetrics& metrics) {
  const Json choice = {
      {"finish_reason", ChatFinishReason(metrics.finish_reason)},
      {"index", 0},
      {"logprobs", nullptr},
      {"message",
       {{"content", std::string(content)}, {"refusal", nullptr}, {"role", "assistant"}}}};
  return Dump({{"choices", Json::array({choice})},
               {"created", identity.created},
               {"id", identity.id},
               {"model", identity.model},
               {"object", "chat.completion"},
               {"usage", UsageJson(metrics)}});
}

std::string RoleChunk(const ChatAnswerIdentity& identity, bool include_usage) {
  return Event(
      Chunk(identity, Choice({{"content", ""}, {"role", "assistant"}}, nullptr), include_usage));
}

std::string ContentChunk(const ChatAnswerIdentity& identity, std::string_view content,
                         bool include_usage) {
  return Event(
      Chunk(identity, Choice({{"content", std::string(content)}}, nullptr), include_usage));
}

std::string FinishChunk(const ChatAnswerIdentity& identity, std::string_view finish_reason,
                        bool include_usage) {
  // Json::object() writes the empty delta as {}; a default-constructed Json would write null.
  return Event(Chunk(identity, Choice(Json::object(), std::string(finish_reason)), include_usage));
}

std::string UsageChunk(const ChatAnswerIdentity& identity, const VlmMetrics& metrics) {
  // Passes false because the real usage is set right below, so a null placeholder would only be
  // overwritten.
  Json chunk = Chunk(identity, Json::array(), false);
  chunk["usage"] = UsageJson(metrics);
  return Event(chunk);
}

std::string ErrorChunk(const std::string& type, const std::string& code, std::string_view message) {
  return Event(
      {{"error",
        {{"code", code}, {"message", std::string(message)}, {"param", nullptr}, {"type", type}}}});
}

}  // namespace tarn
