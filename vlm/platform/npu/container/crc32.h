// CRC-32 (the polynomial and conventions of zlib's crc32 and Python's
// zlib.crc32), used for the model file's header, manifest and blob checksums.
#ifndef VLM_PLATFORM_NPU_CONTAINER_CRC32_H_
#define VLM_PLATFORM_NPU_CONTAINER_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace standin {

// Continues a CRC-32 over `size` more bytes; start with crc = 0.
uint32_t Crc32(uint32_t crc, const void* data, size_t size);

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_CONTAINER_CRC32_H_
