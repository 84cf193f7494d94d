// The request key that identifies a request of a conversation, and its
// canonical key text.
#ifndef VLM_SRC_REQUEST_REQUEST_KEY_H_
#define VLM_SRC_REQUEST_REQUEST_KEY_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tarn {

// Largest generation a key may carry (2^53 - 1).
inline constexpr std::uint64_t kMaxGeneration = 9007199254740991;

// Longest identifier, in bytes.
inline constexpr std::size_t kMaxIdentifierBytes = 128;

// True when `text` is 1 to 128 bytes, each one of "-", ".", "0"-"9", ":",
// "A"-"Z", "_", "a"-"z".
bool IsRequestIdentifier(std::string_view text);

// Returns the canonical key text of the body's "key" member, for example
// {"generation":7,"session_id":"s","turn_id":"t"}, or the empty text when the
// body is a JSON value other than an object or has no "key" member.
// Throws ProtocolError: those of CheckJsonShape (before parsing), "invalid
// request key" (also for a body that is not JSON), "invalid generation" or
// "invalid request identity".
// A pure function of its input; thread-safe.
std::string ParseRequestKey(std::string_view body);

// The same for an already parsed body.
std::string RequestKeyOf(const nlohmann::json& document);

}  // namespace tarn

#endif  // VLM_SRC_REQUEST_REQUEST_KEY_H_
