// Compact serialisation of JSON values that clients sent, bounded in size so
// that a deeply nested value can never exhaust the stack.
#ifndef VLM_SRC_REQUEST_COMPACT_JSON_H_
#define VLM_SRC_REQUEST_COMPACT_JSON_H_

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace tarn {

// Returns the compact JSON text of `value` (no white space, object members in
// ascending key order, UTF-8 unescaped) when it is at most `limit` bytes long,
// and nothing otherwise; the text is the same as nlohmann's dump(). Works
// without recursion, whatever the nesting, and visits at most about `limit`
// elements of a larger value. Throws nlohmann::json::type_error for a string
// that is not UTF-8, as dump() does. Pure; thread-safe.
std::optional<std::string> CompactJsonWithin(const nlohmann::json& value, std::size_t limit);

}  // namespace tarn

#endif  // VLM_SRC_REQUEST_COMPACT_JSON_H_
