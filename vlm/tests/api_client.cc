#include "tests/api_client.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tarn::testing {

nlohmann::json RequestKey::Json() const {
  return {{"session_id", session_id}, {"turn_id", turn_id}, {"generation", generation}};
}

std::string CompletionBody(const std::string& image, int max_tokens,
                           const std::optional<RequestKey>& key, const std::string& prompt) {
  nlohmann::json body = {{"prompt", prompt}, {"image", image}};
  if (max_tokens != 0) body["max_tokens"] = max_tokens;
  if (key) body["key"] = key->Json();
  return body.dump();
}

std::vector<std::string> IdentityHeaders(const RequestKey& key, const std::string& instance_id) {
  return {"X-Service-Instance: " + instance_id, "X-Session-Id: " + key.session_id,
          "X-Turn-Id: " + key.turn_id, "X-Generation: " + std::to_string(key.generation)};
}

std::string CompletionRequest(std::string_view body, const std::vector<std::string>& headers) {
  return BuildRequest("POST", "/v1/vlm/completions", body, headers);
}

StreamEvent ParseStreamEvent(std::string_view text) {
  StreamEvent event;
  if (text == "data: [DONE]") {
    event.end_marker = true;
    return event;
  }
  constexpr std::string_view kEvent = "event: ";
  constexpr std::string_view kData = "\ndata: ";
  const size_t data = text.find(kData);
  if (!text.starts_with(kEvent) || data == std::string_view::npos) {
    throw std::runtime_error("not an event: " + std::string(text));
  }
  event.name = std::string(text.substr(kEvent.size(), data - kEvent.size()));
  event.data_text = std::string(text.substr(data + kData.size()));
  event.data = nlohmann::json::parse(event.data_text);
  return event;
}

nlohmann::json GetJson(int port, std::string_view path, HttpReply* reply) {
  HttpReply answer = Exchange(port, BuildRequest("GET", path));
  nlohmann::json document = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) document = nullptr;
  if (reply != nullptr) *reply = std::move(answer);
  return document;
}

bool WaitUntilIdle(int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (GetJson(port, "/health")["busy"] == false) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string InstanceId(int port) {
  return GetJson(port, "/health").at("instance_id").get<std::string>();
}

std::vector<std::string> MemberNames(const nlohmann::json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

}  // namespace tarn::testing
