// The prepared reference as a client presents it: the parser of its JSON
// text. (Whether a completion fits the reference it claims is checked with the
// completion, by ValidatePreparedCompletion in vlm_request.h.)
#ifndef VLM_SRC_REQUEST_PREPARED_REFERENCE_H_
#define VLM_SRC_REQUEST_PREPARED_REFERENCE_H_

#include <cstddef>
#include <string_view>

#include "src/request/preparation_format.h"

namespace tarn {

// Longest reference text, in bytes.
inline constexpr std::size_t kMaxReferenceBytes = 4096;

// Parses the JSON text of a reference, an object of exactly the members
// "binding", "instance_id", "prepare_key" (a key object) and "token". Throws
// ProtocolError: "reference too large" and those of CheckJsonShape (before
// parsing), "invalid reference",
// the messages of ReadBinding and ParseRequestKey, "invalid reference
// identity" (token, instance length, or a prepare key not derived from the
// binding) and "invalid prepared reference" for text that is not JSON, lacks
// a member or has one of the wrong type. Pure; thread-safe.
PreparedRef ParsePreparedRef(std::string_view text);

}  // namespace tarn

#endif  // VLM_SRC_REQUEST_PREPARED_REFERENCE_H_
