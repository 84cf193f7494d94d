// Compact serialisation of JSON values that clients sent, bounded in size so
// that a deeply nested value can never exhaust the stack.
#ifndef TARN_SRC_COMPACT_JSON_H_
#define TARN_SRC_COMPACT_JSON_H_

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace tarn {

// Returns the compact JSON text of `value` (no white space, object members in
// ascending key order, UTF-8 unescaped) when it is at most `limit` bytes long,
// and nothing otherwise. The value's size is first estimated from below
// without recursion; only a value whose text can fit is serialised, so the
// serialiser never nests deeper than `limit` / 2 levels. Visits at most about
// `limit` elements of a larger value. Pure; thread-safe.
std::optional<std::string> CompactJsonWithin(const nlohmann::json& value, std::size_t limit);

}  // namespace tarn

#endif  // TARN_SRC_COMPACT_JSON_H_
