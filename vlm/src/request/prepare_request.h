// The visual preparation request: its parsed record, the parser of its JSON
// body and the check that the frame fits the binding it claims.
#ifndef VLM_SRC_REQUEST_PREPARE_REQUEST_H_
#define VLM_SRC_REQUEST_PREPARE_REQUEST_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "src/image/data_url_image.h"
#include "src/request/preparation_format.h"

namespace tarn {

// Largest preparation body, in bytes (2 MiB).
inline constexpr std::size_t kMaxPrepareBodyBytes = 2097152;
// Largest frame a preparation accepts, in decoded bytes (1 MiB).
inline constexpr std::size_t kMaxPreparedImageBytes = 1048576;

// One parsed preparation request. Copyable value type.
struct VlmPrepareRequest {
  std::string prepare_key;  // key text of the body's "key": PrepareKey(binding)
  DecodedImage image;       // a JPEG of 1 to 1048576 bytes hashing to the binding's hash
  VisionBinding binding;
};

// Parses a preparation body: {"key": ..., "binding": ..., "image": ...},
// other members ignored, then checks it with ValidatePreparation. Throws
// ProtocolError: "prepare body too large" and those of CheckJsonShape (before
// parsing), the messages of ParseRequestKey, ReadBinding and DecodeImageDataUrl, "invalid
// preparation binding", and "invalid prepare request" for a body that is not JSON, lacks a member
// or has one of the wrong type. Pure; thread-safe.
VlmPrepareRequest ParseVlmPrepareRequest(std::string_view body);

// Checks that the request's key is the binding's prepare key and that its
// image is a JPEG of 1 to 1048576 bytes whose SHA-256 is the binding's hash
// ("invalid preparation binding"), then that the binding reads back from its
// own JSON (ReadBinding's messages). Pure; thread-safe.
void ValidatePreparation(const VlmPrepareRequest& request);

}  // namespace tarn

#endif  // VLM_SRC_REQUEST_PREPARE_REQUEST_H_
