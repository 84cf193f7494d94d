// Read-only access to the tensors of a Hugging Face checkpoint in the
// safetensors format: one file, or the shards listed by a
// model.safetensors.index.json. Each file is mapped with mmap; opening
// validates the header completely (length bound, JSON, dtype, shape and byte
// count agreeing, offsets inside the data region and not overlapping), so
// that later reads never leave the mapping. Values are read as float32 from
// BF16, F16 or F32 tensors; tensors of other types are listed but cannot be
// read.
//
// The checkpoint owns its mappings; tensor records point into them and live
// as long as the checkpoint. Reading is const and thread-safe; Release is
// advice to the kernel and safe to call from any thread.
#ifndef VLM_TOOLS_SAFETENSORS_FILE_H_
#define VLM_TOOLS_SAFETENSORS_FILE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/npu/api/status.h"

namespace gemma4 {

enum class SafetensorsType { kBFloat16, kFloat16, kFloat32, kOther };

struct SafetensorsTensor {
  std::string name;
  std::string dtype;  // as the header spells it ("BF16")
  SafetensorsType type = SafetensorsType::kOther;
  std::vector<int64_t> shape;  // empty for a scalar
  const unsigned char* data = nullptr;
  uint64_t bytes = 0;

  int64_t Elements() const;
  // Rows and columns of the tensor seen as a matrix: the last dimension is
  // the columns (1 for a scalar).
  int64_t Columns() const { return shape.empty() ? 1 : shape.back(); }
  int64_t Rows() const { return Elements() / (Columns() == 0 ? 1 : Columns()); }
  // Converts `count` values from element `first` to float32. The caller keeps
  // inside the tensor and reads only BF16, F16 or F32 tensors.
  void Read(int64_t first, int64_t count, float* out) const;
};

class SafetensorsCheckpoint {
 public:
  // Opens DIR/model.safetensors.index.json and its shards if the index
  // exists, DIR/model.safetensors otherwise. kFileOpen, kBadFormat or
  // kTruncated with a sentence naming the file and what is wrong.
  static standin::Status Open(const std::string& dir, std::unique_ptr<SafetensorsCheckpoint>* out);
  // One file on its own.
  static standin::Status OpenFile(const std::string& path,
                                  std::unique_ptr<SafetensorsCheckpoint>* out);
  ~SafetensorsCheckpoint();
  SafetensorsCheckpoint(const SafetensorsCheckpoint&) = delete;
  SafetensorsCheckpoint& operator=(const SafetensorsCheckpoint&) = delete;

  // Null when absent.
  const SafetensorsTensor* Find(const std::string& name) const;
  const std::map<std::string, SafetensorsTensor>& tensors() const { return tensors_; }
  // Tells the kernel that the tensor's pages will not be read again, so a
  // conversion that streams through many gigabytes keeps a small footprint.
  void Release(const SafetensorsTensor& tensor) const { Release(tensor.data, tensor.bytes); }
  // The same for `bytes` bytes at `data` inside a tensor (pages partly
  // outside are dropped too: a later read faults them in again).
  void Release(const unsigned char* data, uint64_t bytes) const;

 private:
  struct Mapping {
    void* base = nullptr;
    size_t size = 0;
  };
  SafetensorsCheckpoint() = default;
  standin::Status AddFile(const std::string& path, const std::string& label);

  std::vector<Mapping> mappings_;
  std::map<std::string, SafetensorsTensor> tensors_;
};

}  // namespace gemma4

#endif  // VLM_TOOLS_SAFETENSORS_FILE_H_
