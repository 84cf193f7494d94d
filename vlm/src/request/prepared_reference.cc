#include "src/request/prepared_reference.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/base/protocol_error.h"
#include "src/request/compact_json.h"
#include "src/request/json_shape.h"
#include "src/request/request_key.h"

namespace tarn {
namespace {

using nlohmann::json;

// The key text of `key` read as a body's "key" member. The member is written
// without recursion and not copied: within a reference's 4096 bytes a client
// can still nest it two thousand levels deep.
std::string KeyTextOf(const json& key) {
  const std::optional<std::string> text = CompactJsonWithin(key, kMaxReferenceBytes);
  if (!text) throw ProtocolError("invalid request key");  // longer than a key can be
  return ParseRequestKey("{\"key\":" + *text + "}");
}

}  // namespace

PreparedRef ParsePreparedRef(std::string_view text) {
  if (text.size() > kMaxReferenceBytes) throw ProtocolError("reference too large");
  CheckJsonShape(text);
  // Parse errors, missing members and members of the wrong type surface as
  // nlohmann exceptions; other exceptions are faults of the service.
  try {
    const json document = json::parse(text);
    if (!document.is_object() || document.size() != 4) throw ProtocolError("invalid reference");
    PreparedRef reference;
    reference.token = document.at("token").get<std::string>();
    reference.instance_id = document.at("instance_id").get<std::string>();
    reference.binding = ReadBinding(document.at("binding"));
    reference.prepare_key = KeyTextOf(document.at("prepare_key"));
    // The prepare key is derived from the binding, never taken on trust.
    if (!Hex(reference.token, kTokenDigits) || reference.instance_id.empty() ||
        reference.instance_id.size() > kMaxIdentifierBytes ||
        PrepareKey(reference.binding) != reference.prepare_key) {
      throw ProtocolError("invalid reference identity");
    }
    return reference;
  } catch (const json::exception&) {
    throw ProtocolError("invalid prepared reference");
  }
}

}  // namespace tarn
