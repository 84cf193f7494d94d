#include "src/api/request_identity.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace tarn {
namespace {

// The header values a key text stands for.
struct KeyHeaders {
  std::string session_id;
  std::string turn_id;
  std::string generation;  // plain decimal
};

// The key is a canonical key text made by the request parser; anything else
// is an internal fault and throws nlohmann::json::exception.
KeyHeaders HeadersOfKey(const std::string& key) {
  const nlohmann::json object = nlohmann::json::parse(key);
  return {object.at("session_id").get<std::string>(), object.at("turn_id").get<std::string>(),
          std::to_string(object.at("generation").get<uint64_t>())};
}

bool HeaderEquals(const HttpRequest& request, const char* name, const std::string& expected) {
  const auto it = request.headers.find(name);
  return it != request.headers.end() && it->second == expected;
}

}  // namespace

bool IdentityMatches(const HttpRequest& request, const std::string& key,
                     const std::string& instance_id) {
  // An anonymous request must not claim an instance.
  if (key.empty()) return !request.headers.contains("x-service-instance");
  const KeyHeaders expected = HeadersOfKey(key);
  return HeaderEquals(request, "x-service-instance", instance_id) &&
         HeaderEquals(request, "x-session-id", expected.session_id) &&
         HeaderEquals(request, "x-turn-id", expected.turn_id) &&
         HeaderEquals(request, "x-generation", expected.generation);
}

void ResponseIdentity(HttpResponse& response, const std::string& key,
                      const std::string& instance_id) {
  response.headers["X-Service-Instance"] = instance_id;
  if (key.empty()) return;
  KeyHeaders values = HeadersOfKey(key);
  response.headers["X-Session-Id"] = std::move(values.session_id);
  response.headers["X-Turn-Id"] = std::move(values.turn_id);
  response.headers["X-Generation"] = std::move(values.generation);
}

}  // namespace tarn
