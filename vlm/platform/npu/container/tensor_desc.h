// Description of one graph input or output as a model file declares it:
// dimensions, type code, strides in bytes (possibly padded) and the aligned
// byte size of its buffer. Value type; thread-compatible.
#ifndef VLM_PLATFORM_NPU_CONTAINER_TENSOR_DESC_H_
#define VLM_PLATFORM_NPU_CONTAINER_TENSOR_DESC_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/npu/api/dnn.h"
#include "platform/npu/api/status.h"

namespace standin {

inline constexpr int kMaxTensorDims = NQ_DNN_MAX_DIMS;
inline constexpr size_t kMaxTensorNameBytes = 39;  // fits nqDNNTensorProperties::name
inline constexpr int64_t kMaxTensorBytes = int64_t{1} << 40;

// Element size in bytes of a type code 2..13, or 0 for any other code.
int TensorTypeSize(int32_t type);
// Short name of a type code ("float32", "int8", ...), or "unknown".
const char* TensorTypeName(int32_t type);
// "[a, b, c]": dimensions as error details print them.
std::string DimsText(std::span<const int64_t> dims);

struct TensorDesc {
  std::string name;
  int32_t type = 0;              // NQ_DNN_TYPE_*
  std::vector<int64_t> dims;     // 1..10 entries, each 1..INT32_MAX
  std::vector<int64_t> strides;  // bytes, one per dimension
  int64_t aligned_bytes = 0;     // bytes of the buffer

  // A dense row-major layout of `dims`, its size rounded up to `alignment`.
  static TensorDesc Dense(std::string name, int32_t type, std::vector<int64_t> dims,
                          int64_t alignment = 64);
  // A layout whose dimension-0 rows are `row_stride` bytes apart (the inner
  // dimensions dense), aligned size rounded up to `alignment`.
  static TensorDesc PaddedRows(std::string name, int32_t type, std::vector<int64_t> dims,
                               int64_t row_stride, int64_t alignment = 64);

  int ElementSize() const { return TensorTypeSize(type); }
  int64_t ElementCount() const;
  // Bytes of the elements laid out densely (element size x element count).
  int64_t DenseBytes() const;
  // True if every stride equals the dense row-major stride.
  bool IsDenseLayout() const;

  // Checks the invariants: a known type, 1..10 dimensions each 1..INT32_MAX,
  // innermost stride == element size, each outer stride at least the extent of
  // the dimension inside it, and aligned_bytes in [dims[0] * strides[0], 2^40].
  Status Validate() const;

  // The runtime record of this description.
  nqDNNTensorProperties ToProperties() const;
  // True if `p` describes exactly this layout (name aside).
  bool SameLayout(const nqDNNTensorProperties& p) const;
};

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_CONTAINER_TENSOR_DESC_H_
