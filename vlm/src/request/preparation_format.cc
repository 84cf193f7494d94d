#include "src/request/preparation_format.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "src/base/protocol_error.h"
#include "src/image/sha256.h"
#include "src/request/compact_json.h"
#include "src/request/request_key.h"

namespace tarn {
namespace {

using nlohmann::json;

// The turn of a prepare key is "prep-" and this many digits of the digest of
// the event identifier.
constexpr std::size_t kPrepareTurnDigits = 32;

// Reads the identifier member `name`. A missing or non-string member throws
// nlohmann's access or type error; the caller names the failure.
std::string ReadBindingIdentifier(const json& binding, const char* name) {
  const std::string& value = binding.at(name).get_ref<const std::string&>();
  if (!IsRequestIdentifier(value)) throw ProtocolError("invalid request identity");
  return value;
}

// Reads the number member `name`: a JSON integer from 0 to 2^53 - 1. A
// missing member throws nlohmann's access error.
std::uint64_t ReadNumber(const json& binding, const char* name) {
  const json& member = binding.at(name);
  if (!member.is_number_integer()) throw ProtocolError("invalid binding number");
  std::uint64_t number = 0;
  if (member.is_number_unsigned()) {
    number = member.get<std::uint64_t>();
  } else {
    const auto signed_number = member.get<std::int64_t>();
    if (signed_number < 0) throw ProtocolError("invalid binding number");
    number = static_cast<std::uint64_t>(signed_number);
  }
  if (number > kMaxBindingNumber) throw ProtocolError("invalid binding number");
  return number;
}

// The reference as a JSON object; PreparedRefJson writes it and the status
// document embeds it.
json PreparedRefObject(const PreparedRef& reference) {
  json object = json::object();
  object["binding"] = BindingJson(reference.binding);
  object["instance_id"] = reference.instance_id;
  // Written as an object, not as a string holding the key text.
  object["prepare_key"] = json::parse(reference.prepare_key);
  object["token"] = reference.token;
  return object;
}

}  // namespace

bool Hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

VisionBinding ReadBinding(const json& value) {
  // Measured without recursion: a client may nest a member far deeper than
  // the stack allows a recursive serialiser to go.
  if (!value.is_object() || value.size() != 8 || !CompactJsonWithin(value, kMaxBindingBytes)) {
    throw ProtocolError("invalid binding");
  }
  VisionBinding binding;
  binding.session_id = ReadBindingIdentifier(value, "session_id");
  binding.event_id = ReadBindingIdentifier(value, "event_id");
  binding.frame_id = ReadBindingIdentifier(value, "frame_id");
  binding.camera_instance_id = ReadBindingIdentifier(value, "camera_instance_id");

  const json& hash = value.at("image_sha256");
  if (!hash.is_string() || !Hex(hash.get_ref<const std::string&>(), kSha256Digits)) {
    throw ProtocolError("invalid image hash");
  }
  binding.image_sha256 = hash.get<std::string>();

  binding.source_generation = ReadNumber(value, "source_generation");
  binding.final_generation = ReadNumber(value, "final_generation");
  binding.epoch = ReadNumber(value, "epoch");
  // The final generation must itself be a valid generation.
  if (binding.source_generation >= kMaxBindingNumber ||
      binding.final_generation != binding.source_generation + 1) {
    throw ProtocolError("invalid final generation");
  }
  return binding;
}

std::string PrepareKey(const VisionBinding& binding) {
  const std::string digest =
      Sha256(std::vector<std::uint8_t>(binding.event_id.begin(), binding.event_id.end()));
  json key = json::object();
  key["session_id"] = binding.session_id;
  key["generation"] = binding.source_generation;
  key["turn_id"] = "prep-" + digest.substr(0, kPrepareTurnDigits);
  json body = json::object();
  body["key"] = std::move(key);
  // The key's own parser applies every rule of a request key and writes the
  // canonical text. A session identifier that is not UTF-8 is written with
  // replacement characters, which the identifier rule then refuses.
  return ParseRequestKey(body.dump(-1, ' ', false, json::error_handler_t::replace));
}

json BindingJson(const VisionBinding& binding) {
  // Objects keep their members sorted, so the text lists them in ascending
  // key order whatever the order of these assignments.
  json object = json::object();
  object["camera_instance_id"] = binding.camera_instance_id;
  object["epoch"] = binding.epoch;
  object["event_id"] = binding.event_id;
  object["final_generation"] = binding.final_generation;
  object["frame_id"] = binding.frame_id;
  object["image_sha256"] = binding.image_sha256;
  object["session_id"] = binding.session_id;
  object["source_generation"] = binding.source_generation;
  return object;
}

std::string PreparedRefJson(const PreparedRef& reference) {
  return PreparedRefObject(reference).dump();
}

std::string PreparationStatusJson(const PreparedRef& reference, const PreparationStatus& status) {
  const auto optional_time = [](const std::optional<std::int64_t>& ns) {
    return ns ? json(*ns) : json(nullptr);
  };
  json object = json::object();
  object["feature_bytes"] = status.feature_bytes;
  object["prepare_accepted_ns"] = status.prepare_accepted_ns;
  object["prepared"] = PreparedRefObject(reference);
  object["state"] = status.state;
  object["unclaimed"] = status.unclaimed;
  object["vision_end_ns"] = optional_time(status.vision_end_ns);
  object["vision_start_ns"] = optional_time(status.vision_start_ns);
  return object.dump();
}

}  // namespace tarn
