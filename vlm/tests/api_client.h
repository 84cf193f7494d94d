// The service's own requests and answers for end-to-end tests: completion
// bodies with and without a request key, the identity headers, events of a
// completion stream parsed into name and data. Test-only; stateless.
#ifndef VLM_TESTS_API_CLIENT_H_
#define VLM_TESTS_API_CLIENT_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/http_client.h"

namespace tarn::testing {

inline constexpr char kPrompt[] = "What is in this picture?";

// A request key as a client sends it.
struct RequestKey {
  std::string session_id;
  std::string turn_id;
  int64_t generation = 0;

  nlohmann::json Json() const;
};

// A completion body: the prompt, the image data URL, "max_tokens" unless
// `max_tokens` is 0, and "key" when `key` is set.
std::string CompletionBody(const std::string& image, int max_tokens,
                           const std::optional<RequestKey>& key = std::nullopt,
                           const std::string& prompt = kPrompt);

// The four identity headers ("Name: value") matching `key`.
std::vector<std::string> IdentityHeaders(const RequestKey& key, const std::string& instance_id);

// POST /v1/vlm/completions with `body` and `headers`.
std::string CompletionRequest(std::string_view body, const std::vector<std::string>& headers = {});

// One event of a stream: "event: NAME\ndata: JSON" or the end marker
// "data: [DONE]" (name empty, data null).
struct StreamEvent {
  std::string name;
  std::string data_text;  // the data line's text as sent
  nlohmann::json data;    // parsed; null for the end marker
  bool end_marker = false;
};

// Parses one event as SplitEvents or StreamingExchange::NextEvent return it;
// throws std::runtime_error when it is neither form.
StreamEvent ParseStreamEvent(std::string_view text);

// GET `path` and the body parsed as JSON (null when it is not JSON).
nlohmann::json GetJson(int port, std::string_view path, HttpReply* reply = nullptr);

// Waits (at most 60 s) until /health says the service is not busy; whether
// it did.
bool WaitUntilIdle(int port);

// The instance identifier from /health.
std::string InstanceId(int port);

// The sorted member names of a JSON object.
std::vector<std::string> MemberNames(const nlohmann::json& object);

}  // namespace tarn::testing

#endif  // VLM_TESTS_API_CLIENT_H_
