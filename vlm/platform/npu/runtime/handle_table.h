// Maps the opaque handles of the C interface to the objects behind them.
// A handle is a 64-bit number (a tag for the handle's type in the top 16
// bits, a never-reused serial below), so a stale, forged or mistyped handle
// is refused instead of dereferenced. Thread-safe.
#ifndef VLM_PLATFORM_NPU_RUNTIME_HANDLE_TABLE_H_
#define VLM_PLATFORM_NPU_RUNTIME_HANDLE_TABLE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace standin {

template <typename T>
class HandleTable {
 public:
  explicit HandleTable(uint16_t tag) : tag_(tag) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  uint64_t Add(std::shared_ptr<T> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t handle = (uint64_t{tag_} << 48) | ++serial_;
    objects_.emplace(handle, std::move(object));
    return handle;
  }

  // Null for an unknown or removed handle.
  std::shared_ptr<T> Find(uint64_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }

  // Removes and returns the object; null if the handle was not live.
  std::shared_ptr<T> Remove(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  const uint16_t tag_;
  mutable std::mutex mutex_;
  uint64_t serial_ = 0;                                       // guarded by mutex_
  std::unordered_map<uint64_t, std::shared_ptr<T>> objects_;  // guarded by mutex_
};

template <typename Handle>
uint64_t HandleValue(Handle handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

template <typename Handle>
Handle MakeHandle(uint64_t value) {
  return reinterpret_cast<Handle>(static_cast<uintptr_t>(value));
}

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_RUNTIME_HANDLE_TABLE_H_
