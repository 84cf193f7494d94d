// SHA-256 digests of byte buffers, as used to bind frames to their content.
#ifndef VLM_SRC_IMAGE_SHA256_H_
#define VLM_SRC_IMAGE_SHA256_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

// Returns the SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
// Throws std::runtime_error "hash failed" if OpenSSL cannot compute it.
// Stateless and thread-safe.
std::string Sha256(const std::vector<std::uint8_t>& bytes);

}  // namespace tarn

#endif  // VLM_SRC_IMAGE_SHA256_H_
