// The prepared reference as a client presents it: the parser of its JSON
// text and the check that a completion fits the reference it claims.
#ifndef TARN_SRC_PREPARED_REFERENCE_H_
#define TARN_SRC_PREPARED_REFERENCE_H_

#include <cstddef>
#include <string_view>

#include "src/preparation_format.h"
#include "src/vlm_request.h"

namespace tarn {

// Longest reference text, in bytes.
inline constexpr std::size_t kMaxReferenceBytes = 4096;

// Parses the JSON text of a reference, an object of exactly the members
// "binding", "instance_id", "prepare_key" (a key object) and "token". Throws
// ProtocolError: "reference too large" (before parsing), "invalid reference",
// the messages of ReadBinding and ParseRequestKey, "invalid reference
// identity" (token, instance length, or a prepare key not derived from the
// binding) and "invalid prepared reference" for text that is not JSON, lacks
// a member or has one of the wrong type. Pure; thread-safe.
PreparedRef ParsePreparedRef(std::string_view text);

// For a request with a prepared reference: checks that it is keyed as the
// turn of the binding's final generation in the binding's session, and that
// its image is the prepared JPEG frame itself. Throws ProtocolError
// "prepared completion mismatch"; does nothing without a reference.
// Pure; thread-safe.
void ValidatePreparedCompletion(const VlmRequest& request);

}  // namespace tarn

#endif  // TARN_SRC_PREPARED_REFERENCE_H_
