#include "src/prepared_reference.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/compact_json.h"
#include "src/protocol_error.h"
#include "src/request_key.h"
#include "src/sha256.h"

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

// The key text of the key object {"generation": `generation`, "session_id":
// `session_id`, "turn_id": `turn_id`}, made and checked by the key's parser.
std::string KeyTextOf(const std::string& session_id, std::uint64_t generation,
                      const std::string& turn_id) {
  json key = json::object();
  key["session_id"] = session_id;
  key["generation"] = generation;
  key["turn_id"] = turn_id;
  json body = json::object();
  body["key"] = std::move(key);
  // A session identifier that is not UTF-8 (only possible in a hand-made
  // record) is written with replacement characters, which the identifier
  // rule then refuses.
  return ParseRequestKey(body.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

PreparedRef ParsePreparedRef(std::string_view text) {
  if (text.size() > kMaxReferenceBytes) throw ProtocolError("reference too large");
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

void ValidatePreparedCompletion(const VlmRequest& request) {
  if (!request.prepared) return;
  const auto refuse = [] { throw ProtocolError("prepared completion mismatch"); };
  const VisionBinding& binding = request.prepared->binding;
  // The completion for a prepared frame is the turn numbered by the frame's
  // final generation.
  std::string expected_key;
  try {
    expected_key = KeyTextOf(binding.session_id, binding.final_generation,
                             std::to_string(binding.final_generation));
  } catch (const ProtocolError&) {
    refuse();  // a binding that cannot make a key fits no request
  }
  if (request.request_key != expected_key) refuse();
  if (request.image.extension != ".jpg") refuse();
  // The completion repeats the very frame that was prepared.
  if (Sha256(request.image.bytes) != binding.image_sha256) refuse();
}

}  // namespace tarn
