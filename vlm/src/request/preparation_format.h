// Records of the visual preparation wire format: the identity a prepared
// frame is bound to, the reference a completion presents to claim it and the
// status reported to clients; how a binding is read, which prepare key it
// implies, and the canonical JSON texts of all three.
#ifndef VLM_SRC_REQUEST_PREPARATION_FORMAT_H_
#define VLM_SRC_REQUEST_PREPARATION_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// Largest compact JSON text of a binding object, in bytes.
inline constexpr std::size_t kMaxBindingBytes = 4096;
// Largest number a binding carries (2^53 - 1); a source generation must stay
// below it so that its final generation fits as well.
inline constexpr std::uint64_t kMaxBindingNumber = 9007199254740991;
// Hexadecimal digits of a preparation token.
inline constexpr std::size_t kTokenDigits = 32;
// Hexadecimal digits of a SHA-256 digest.
inline constexpr std::size_t kSha256Digits = 64;

// Binds a frame to its session, wake event, frame, camera, content hash and
// the conversation's generation counter. Plain value type.
struct VisionBinding {
  std::string session_id;               // request identifier
  std::string event_id;                 // request identifier of the wake event
  std::string frame_id;                 // request identifier
  std::string camera_instance_id;       // request identifier
  std::string image_sha256;             // 64 lower-case hexadecimal digits
  std::uint64_t source_generation = 0;  // at most 2^53 - 2
  std::uint64_t final_generation = 0;   // source_generation + 1
  std::uint64_t epoch = 0;              // at most 2^53 - 1
};

// The reference to one preparation handed back to the client. Plain value
// type; references are compared by their canonical JSON text
// (PreparedRefJson), never field by field.
struct PreparedRef {
  std::string token;        // 32 lower-case hexadecimal digits
  std::string instance_id;  // 1 to 128 bytes: the service instance that made it
  std::string prepare_key;  // key text of the preparation: PrepareKey(binding)
  VisionBinding binding;
};

// The state of a preparation as reported to a client. Plain value type.
struct PreparationStatus {
  // "PREPARING", "READY", "CONSUMING", "EXPIRED", "CANCELLED" or "FAILED".
  std::string state;
  std::uint64_t feature_bytes = 0;              // size of the prepared features; 0 when none
  std::int64_t prepare_accepted_ns = 0;         // service clock at acceptance
  std::optional<std::int64_t> vision_start_ns;  // service clock, encoder start
  std::optional<std::int64_t> vision_end_ns;    // service clock, encoder end
  bool unclaimed = true;                        // no completion has claimed the preparation yet
};

// True when `text` is exactly `length` characters, each of "0"-"9", "a"-"f".
bool Hex(std::string_view text, std::size_t length);

// Reads and checks a binding object: exactly eight members and at most 4096
// bytes of compact text ("invalid binding"); the four identifiers ("invalid
// request identity"); the image hash ("invalid image hash"); the three
// numbers ("invalid binding number"); the final generation ("invalid final
// generation"). Throws ProtocolError with those messages in that order of
// checks, and nlohmann::json::exception when a member is missing or an
// identifier is not a string, which each caller turns into its own message.
// Pure; thread-safe.
VisionBinding ReadBinding(const nlohmann::json& value);

// The key text a preparation of `binding` must carry: the session, the
// source generation and the turn "prep-" + the first 32 hexadecimal digits of
// the SHA-256 of the event identifier. Throws ProtocolError when the binding
// breaks the request key's rules (never for a binding from ReadBinding).
std::string PrepareKey(const VisionBinding& binding);

// The binding as a JSON object of its eight members, numbers unsigned.
nlohmann::json BindingJson(const VisionBinding& binding);

// The canonical compact text of a reference: {"binding":...,"instance_id":
// ...,"prepare_key":{...},"token":...}, the prepare key written as an object.
// REQUIRES: reference.prepare_key is a key text (throws nlohmann's parse
// error otherwise).
std::string PreparedRefJson(const PreparedRef& reference);

// The compact status document: "feature_bytes", "prepare_accepted_ns",
// "prepared" (the reference as an object), "state", "unclaimed",
// "vision_end_ns" and "vision_start_ns" (null when unset).
// REQUIRES: as PreparedRefJson.
std::string PreparationStatusJson(const PreparedRef& reference, const PreparationStatus& status);

}  // namespace tarn

#endif  // VLM_SRC_REQUEST_PREPARATION_FORMAT_H_
