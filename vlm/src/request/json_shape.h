// The shape every JSON document from a client must keep before it is
// parsed: how deep it nests and how many values it holds. A parsed document
// costs tens of bytes per value and a level of parser state per nesting
// level, so a 12 MiB body of "[[[[..." or "[[],[],..." would otherwise cost
// hundreds of MiB before any rule about its members could refuse it. No
// valid body of this service comes near either bound.
//
// Stateless; thread-safe.
#ifndef VLM_SRC_REQUEST_JSON_SHAPE_H_
#define VLM_SRC_REQUEST_JSON_SHAPE_H_

#include <cstddef>
#include <string_view>

namespace tarn {

// Arrays and objects inside one another, the outermost counting as 1.
inline constexpr int kMaxJsonDepth = 32;
// Arrays, objects and the commas between members and elements: at least the
// number of values less one.
inline constexpr size_t kMaxJsonValues = 65536;

// Scans `text` once, without allocating, and throws ProtocolError "JSON
// nests deeper than 32 levels" or "JSON holds more than 65536 values" when
// it breaks a bound. Text that is not JSON at all passes: the parser that
// follows refuses it with its own message. Brackets inside strings do not
// count.
void CheckJsonShape(std::string_view text);

}  // namespace tarn

#endif  // VLM_SRC_REQUEST_JSON_SHAPE_H_
