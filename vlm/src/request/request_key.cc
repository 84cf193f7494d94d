#include "src/request/request_key.h"

#include <nlohmann/json.hpp>

#include "src/base/protocol_error.h"
#include "src/request/json_shape.h"

namespace tarn {
namespace {

bool IsIdentifierByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

// Reads the string member `name` of `key` and applies the identifier rule.
const std::string& ReadKeyIdentifier(const nlohmann::json& key, const char* name) {
  const auto member = key.find(name);
  if (member == key.end() || !member->is_string()) throw ProtocolError("invalid request key");
  const std::string& value = member->get_ref<const std::string&>();
  if (!IsRequestIdentifier(value)) throw ProtocolError("invalid request identity");
  return value;
}

std::string CanonicalKey(const nlohmann::json& document) {
  if (!document.is_object()) return std::string();
  const auto key = document.find("key");
  if (key == document.end()) return std::string();
  if (!key->is_object() || key->size() != 3) throw ProtocolError("invalid request key");
  const auto generation_member = key->find("generation");
  if (generation_member == key->end() || !generation_member->is_number_integer()) {
    throw ProtocolError("invalid request key");
  }
  // A negative generation reads as a huge unsigned value and is refused here.
  const auto generation = generation_member->get<std::uint64_t>();
  if (generation > kMaxGeneration) throw ProtocolError("invalid generation");
  const std::string& session_id = ReadKeyIdentifier(*key, "session_id");
  const std::string& turn_id = ReadKeyIdentifier(*key, "turn_id");

  // nlohmann::json keeps object members in a sorted map and dump() without an
  // indent writes no white space, so this is the canonical text.
  nlohmann::json canonical = nlohmann::json::object();
  canonical["generation"] = generation;
  canonical["session_id"] = session_id;
  canonical["turn_id"] = turn_id;
  return canonical.dump();
}

}  // namespace

bool IsRequestIdentifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  for (char c : text) {
    if (!IsIdentifierByte(c)) return false;
  }
  return true;
}

std::string RequestKeyOf(const nlohmann::json& document) {
  try {
    return CanonicalKey(document);
  } catch (const nlohmann::json::exception&) {
    throw ProtocolError("invalid request key");
  }
}

std::string ParseRequestKey(std::string_view body) {
  CheckJsonShape(body);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    throw ProtocolError("invalid request key");
  }
  return RequestKeyOf(document);
}

}  // namespace tarn
