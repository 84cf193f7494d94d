// Read access for graph kinds to the named weight blobs of the model file
// their graph came from. Blob bytes are the read-only mapping of the file:
// 64-byte aligned, never copied, valid as long as the WeightStore (which the
// runtime keeps alive for as long as any graph or task of the file exists).
#ifndef VLM_PLATFORM_NPU_KINDS_WEIGHT_STORE_H_
#define VLM_PLATFORM_NPU_KINDS_WEIGHT_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/npu/api/status.h"
#include "platform/npu/container/model_file.h"

namespace standin {

// One blob: its manifest entry and its mapped bytes.
struct BlobView {
  const BlobInfo* info = nullptr;  // name, type, dims
  const void* data = nullptr;      // info->size bytes
  const float* scales = nullptr;   // i8 blobs: info->Rows() floats; else null

  template <typename T>
  const T* As() const {
    return static_cast<const T*>(data);
  }
  // For f16/bf16 blobs the elements are uint16_t bit patterns (runtime/half.h).
};

// Immutable; thread-safe. Not copyable.
class WeightStore {
 public:
  explicit WeightStore(std::shared_ptr<const ModelFile> file) : file_(std::move(file)) {}
  WeightStore(const WeightStore&) = delete;
  WeightStore& operator=(const WeightStore&) = delete;

  // The blob `name`, if the file holds one.
  bool Find(std::string_view name, BlobView* out) const;

  // The blob `name`, checked to have `type` and exactly `dims`. Failure is
  // kGraphRejected with a detail naming the blob and what differs, suitable
  // to return from a kind's factory as is.
  Status Require(std::string_view name, BlobType type, std::span<const int64_t> dims,
                 BlobView* out) const;
  Status Require(std::string_view name, BlobType type, std::initializer_list<int64_t> dims,
                 BlobView* out) const {
    return Require(name, type, std::span<const int64_t>(dims.begin(), dims.size()), out);
  }

  // Every blob of the file, in manifest order.
  const std::vector<BlobInfo>& blobs() const { return file_->manifest().blobs; }
  const ModelFile& file() const { return *file_; }

  // Data derived from the weights once and shared by every graph of the
  // file (for example weights repacked for the CPU kernels, used by both a
  // "prefill" and a "decode" graph): the first call with `key` runs `make`,
  // later calls return the same object. A key always names one type T;
  // `make` must not call Shared itself.
  // Thread-safe.
  template <typename T, typename Make>
  std::shared_ptr<T> Shared(const std::string& key, Make make) const {
    std::lock_guard<std::mutex> lock(shared_mutex_);
    auto it = shared_.find(key);
    if (it != shared_.end()) return std::static_pointer_cast<T>(it->second);
    std::shared_ptr<T> made = make();
    shared_.emplace(key, made);
    return made;
  }

 private:
  std::shared_ptr<const ModelFile> file_;
  mutable std::mutex shared_mutex_;
  mutable std::map<std::string, std::shared_ptr<void>> shared_;  // guarded by shared_mutex_
};

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_KINDS_WEIGHT_STORE_H_
