/*
 * Builds, checks and converts the layout of one graph tensor. Dense and PaddedRows derive strides
 * and buffer size by plain multiplication and leave all checking to Validate, which repeats the
 * arithmetic with an overflow guard. ToProperties turns a description into the C record that
 * callers receive, and SameLayout compares such a record with a description. The size calculations
 * rest on the type-code table near the top, where an unknown code has size 0.
 */
#include "platform/npu/container/tensor_desc.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace standin {
namespace {

int64_t RoundUp(int64_t value, int64_t alignment) {
  // Alignments of 1 or less leave the value alone, which also keeps the division below away from
  // zero. Otherwise 60 with alignment 64 gives (60 + 63) / 64 * 64 = 64, and 64 stays 64.
  if (alignment <= 1) return value;
  return (value + alignment - 1) / alignment * alignment;
}

// a * b, or -1 if the product leaves [0, kMaxTensorBytes].
int64_t CheckedMul(int64_t a, int64_t b) {
  // Refusing negatives lets the -1 of an earlier overflow pass through later calls as -1.
  if (a < 0 || b < 0) return -1;
  // Dividing the limit keeps the test itself from overflowing; a zero `a` skips the division.
  if (a != 0 && b > kMaxTensorBytes / a) return -1;
  return a * b;
}

}  // namespace

int TensorTypeSize(int32_t type) {
  static constexpr int kSizes[] = {1, 1, 2, 2, 2, 4, 4, 4, 8, 8, 8, 1};
  // Codes start at 2, so code 7 (float32) reads index 5 and gives 4.
  if (type < 2 || type > 13) return 0;
  return kSizes[type - 2];
}

const char* TensorTypeName(int32_t type) {
  static constexpr const char* kNames[] = {"int8",  "uint8",   "float16", "bfloat16",
                                           "int16", "float32", "int32",   "uint32",
                                           "int64", "uint64",  "float64", "bool"};
  if (type < 2 || type > 13) return "unknown";
  return kNames[type - 2];
}

std::string DimsText(std::span<const int64_t> dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

TensorDesc TensorDesc::Dense(std::string name, int32_t type, std::vector<int64_t> dims,
                             int64_t alignment) {
  TensorDesc d;
  d.name = std::move(name);
  d.type = type;
  d.dims = std::move(dims);
  d.strides.assign(d.dims.size(), 0);
  int64_t stride = TensorTypeSize(type);
  // Goes from the innermost dimension outward. For float32 {3, 5} the strides become {20, 4} and
  // `stride` ends as the dense size, 60, which rounds up to 64.
  for (size_t k = d.dims.size(); k-- > 0;) {
    d.strides[k] = stride;
    stride *= d.dims[k];
  }
  d.aligned_bytes = RoundUp(stride, alignment);
  return d;
}

TensorDesc TensorDesc::PaddedRows(std::string name, int32_t type, std::vector<int64_t> dims,
                                  int64_t row_stride, int64_t alignment) {
  TensorDesc d = Dense(std::move(name), type, std::move(dims), alignment);
  if (!d.dims.empty()) {
    // With float32 {3, 5} and row_stride 32 the strides are {32, 4}, and 32 * 3 = 96 bytes round
    // up to 128.
    d.strides[0] = row_stride;
    d.aligned_bytes = RoundUp(row_stride * d.dims[0], alignment);
  }
  return d;
}

int64_t TensorDesc::ElementCount() const {
  int64_t count = 1;
  for (int64_t dim : dims) count *= dim;
  return count;
}

int64_t TensorDesc::DenseBytes() const { return ElementCount() * ElementSize(); }

bool TensorDesc::IsDenseLayout() const {
  int64_t stride = ElementSize();
  for (size_t k = dims.size(); k-- > 0;) {
    if (strides[k] != stride) return false;
    stride *= dims[k];
  }
  return true;
}

Status TensorDesc::Validate() const {
  auto fail = [this](const std::string& why) {
    return Status(ErrorCode::kBadFormat, "tensor '" + name + "': " + why);
  };
  if (name.size() > kMaxTensorNameBytes) return fail("name longer than 39 bytes");
  const int size = TensorTypeSize(type);
  if (size == 0) return fail("unknown type code " + std::to_string(type));
  if (dims.empty() || dims.size() > static_cast<size_t>(kMaxTensorDims)) {
    return fail("dimension count " + std::to_string(dims.size()) + " outside 1..10");
  }
  if (strides.size() != dims.size()) return fail("stride count differs from dimension count");
  for (size_t k = 0; k < dims.size(); ++k) {
    // The upper bound lets ToProperties narrow each dimension to int32_t without changing it.
    if (dims[k] < 1 || dims[k] > INT32_MAX) {
      return fail("dimension " + std::to_string(k) + " is " + std::to_string(dims[k]));
    }
  }
  const size_t inner = dims.size() - 1;
  if (strides[inner] != size) return fail("innermost stride is not the element size");
  int64_t extent = CheckedMul(dims[inner], size);
  // `extent` is the byte span of dimension k + 1. A larger stride is padding; a smaller one would
  // make neighbouring rows overlap. An overflow in the last multiplication is caught after the
  // loop.
  for (size_t k = inner; k-- > 0;) {
    if (extent < 0 || strides[k] < extent) {
      return fail("stride " + std::to_string(k) + " smaller than the extent it spans");
    }
    extent = CheckedMul(dims[k], strides[k]);
  }
  if (extent < 0) return fail("size exceeds 2^40 bytes");
  if (aligned_bytes < extent || aligned_bytes > kMaxTensorBytes) {
    return fail("aligned size " + std::to_string(aligned_bytes) + " outside [" +
                std::to_string(extent) + ", 2^40]");
  }
  return Status::Ok();
}

nqDNNTensorProperties TensorDesc::ToProperties() const {
  nqDNNTensorProperties p;
  // Leaves unused dimensions at 0 and supplies the terminator after the copied name bytes.
  std::memset(&p, 0, sizeof(p));
  p.num_dims = static_cast<int32_t>(dims.size());
  p.type = type;
  for (size_t k = 0; k < dims.size() && k < static_cast<size_t>(kMaxTensorDims); ++k) {
    p.dims[k] = static_cast<int32_t>(dims[k]);
    p.strides[k] = strides[k];
  }
  std::memcpy(p.name, name.data(), std::min(name.size(), kMaxTensorNameBytes));
  p.aligned_byte_size = aligned_bytes;
  return p;
}

bool TensorDesc::SameLayout(const nqDNNTensorProperties& p) const {
  // The counts must agree before entries can be compared pairwise. The buffer size must match
  // exactly; a larger one is refused too.
  if (p.num_dims != static_cast<int32_t>(dims.size()) || p.type != type ||
      p.aligned_byte_size != aligned_bytes) {
    return false;
  }
  for (size_t k = 0; k < dims.size(); ++k) {
    if (p.dims[k] != dims[k] || p.strides[k] != strides[k]) return false;
  }
  return true;
}

}  // namespace standin
