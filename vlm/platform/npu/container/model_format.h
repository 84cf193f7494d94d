// The model file container ("nqm"), as documented in docs/model-format.md:
// a fixed 64-byte header, named 64-byte aligned weight blobs, and a JSON
// manifest of graphs and blobs. This header holds the on-disk constants and
// the decoded manifest; model_file.h reads files, model_writer.h writes them.
#ifndef VLM_PLATFORM_NPU_CONTAINER_MODEL_FORMAT_H_
#define VLM_PLATFORM_NPU_CONTAINER_MODEL_FORMAT_H_

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/npu/api/status.h"
#include "platform/npu/container/tensor_desc.h"

namespace standin {

inline constexpr std::array<char, 8> kModelMagic = {'T', 'A', 'R', 'N', 'N', 'Q', 'M', '\0'};
inline constexpr uint16_t kModelVersionMajor = 1;
inline constexpr uint16_t kModelVersionMinor = 0;
inline constexpr uint32_t kModelHeaderBytes = 64;
inline constexpr uint64_t kBlobAlignment = 64;
inline constexpr uint64_t kMaxManifestBytes = uint64_t{64} << 20;
inline constexpr size_t kMaxGraphs = 256;
inline constexpr size_t kMaxGraphTensors = 1024;
inline constexpr size_t kMaxBlobs = size_t{1} << 20;
inline constexpr size_t kMaxGraphNameBytes = 255;
inline constexpr size_t kMaxBlobNameBytes = 255;
inline constexpr int kMaxBlobDims = 8;

// The decoded fixed header (all fields little-endian on disk).
struct ModelHeader {
  uint16_t version_major = kModelVersionMajor;
  uint16_t version_minor = kModelVersionMinor;
  uint64_t file_size = 0;
  uint64_t manifest_offset = 0;
  uint64_t manifest_size = 0;
  uint32_t manifest_crc32 = 0;
  uint64_t data_offset = 0;  // first byte of the blob region
  uint64_t data_size = 0;    // bytes of the blob region
};

// 64 bytes of `header`, its checksum included.
std::array<unsigned char, kModelHeaderBytes> EncodeModelHeader(const ModelHeader& header);
// Decodes and checks the magic, version, header size, header checksum
// and that the regions lie inside a file of `actual_file_size` bytes.
Status DecodeModelHeader(const unsigned char* bytes, uint64_t actual_file_size,
                         ModelHeader* header);

// Element types of weight blobs.
enum class BlobType { kFloat32, kFloat16, kBFloat16, kInt8, kUInt8 };

// "f32", "f16", "bf16", "i8", "u8".
const char* BlobTypeName(BlobType type);
std::optional<BlobType> ParseBlobType(std::string_view name);
int BlobTypeSize(BlobType type);

// One weight blob as the manifest lists it. int8 blobs carry one float32 scale
// per row (rows = product of all dimensions but the last): value = int8 x scale.
struct BlobInfo {
  std::string name;
  BlobType type = BlobType::kFloat32;
  std::vector<int64_t> dims;  // 1..8 entries, each >= 1
  uint64_t offset = 0;        // absolute file offset, multiple of 64
  uint64_t size = 0;          // bytes: element count x element size
  uint32_t crc32 = 0;
  uint64_t scales_offset = 0;  // int8 only: absolute offset, multiple of 64
  uint64_t scales_size = 0;    // int8 only: rows x 4
  uint32_t scales_crc32 = 0;

  int64_t ElementCount() const;
  // Product of the dimensions but the last (1 for one dimension).
  int64_t Rows() const;
  // The last dimension.
  int64_t Cols() const { return dims.empty() ? 0 : dims.back(); }
};

// One graph: its name, the kind that executes it, the kind's own
// configuration (a JSON object) and its tensors in order.
struct GraphSpec {
  std::string name;
  std::string kind;
  nlohmann::json config = nlohmann::json::object();
  std::vector<TensorDesc> inputs;
  std::vector<TensorDesc> outputs;
};

struct Manifest {
  std::vector<GraphSpec> graphs;
  std::vector<BlobInfo> blobs;
  nlohmann::json metadata = nlohmann::json::object();  // free-form strings
};

// Parses and validates the manifest JSON of a file whose blob region is
// [data_offset, data_offset + data_size): names, tensor layouts, blob types,
// sizes, alignment, bounds and non-overlap.
Status ParseManifest(std::string_view text, uint64_t data_offset, uint64_t data_size,
                     Manifest* manifest);
// The manifest's JSON text (compact).
std::string SerializeManifest(const Manifest& manifest);

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_CONTAINER_MODEL_FORMAT_H_
