// The stand-in's device memory: every buffer handed out by nqUCPMallocCached,
// with its fake physical address. In strict coherence mode (environment
// variable NQ_STANDIN_STRICT_COHERENCE=1 when the buffer is allocated) a
// buffer has a device copy apart from its CPU copy: runs read and write the
// device copy, a clean flush copies CPU to device and an invalidate flush
// copies device to CPU, so a missing flush gives wrong results as on the
// board. Otherwise both copies are the same memory.
#ifndef VLM_PLATFORM_NPU_RUNTIME_DEVICE_MEMORY_H_
#define VLM_PLATFORM_NPU_RUNTIME_DEVICE_MEMORY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/npu/api/nqucp.h"
#include "platform/npu/api/status.h"

namespace standin {

// One buffer. Owned through shared_ptr by the registry while live and by
// every task that uses it, so a buffer freed while a task holds it stays
// valid until the task is released. Not copyable.
class DeviceBuffer {
 public:
  // Zero-filled; null data() on failure.
  DeviceBuffer(uint64_t phys, uint64_t size, bool strict);
  ~DeviceBuffer();
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  bool ok() const { return host_ != nullptr && device_ != nullptr; }
  uint64_t phys() const { return phys_; }
  uint64_t size() const { return size_; }
  bool strict() const { return device_ != host_; }
  unsigned char* host() const { return host_; }
  unsigned char* device() const { return device_; }

 private:
  uint64_t phys_;
  uint64_t size_;
  uint64_t mapped_bytes_;  // bytes of each copy as allocated
  unsigned char* host_ = nullptr;
  unsigned char* device_ = nullptr;
};

// A byte range inside a live buffer.
struct BufferRef {
  std::shared_ptr<DeviceBuffer> buffer;
  uint64_t offset = 0;
  unsigned char* DeviceData() const { return buffer->device() + offset; }
};

// Registry of live buffers. Thread-safe.
class DeviceMemory {
 public:
  DeviceMemory() = default;
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;

  // kInvalidArgument for size 0 or nonzero flags; kOutOfMemory beyond the
  // limit (NQ_STANDIN_DEVICE_MEMORY_LIMIT bytes of live buffers if set, else
  // the machine's physical memory) or when the host has no memory.
  Status Allocate(uint64_t size, int32_t flags, nqUCPSysMem* mem);
  // `mem` must describe a live buffer from its start (kBadBuffer otherwise);
  // clears *mem.
  Status Free(nqUCPSysMem* mem);
  // `mem` must describe a range inside one live buffer, with the matching
  // physical address.
  Status Flush(const nqUCPSysMem& mem, int32_t direction);
  // The live buffer holding [address, address + bytes); kBadBuffer if none.
  Status Resolve(const void* address, uint64_t bytes, BufferRef* out) const;

  // Bytes of live buffers.
  uint64_t LiveBytes() const;

 private:
  Status Find(const nqUCPSysMem& mem, BufferRef* out) const;  // REQUIRES: mutex_ held

  mutable std::mutex mutex_;
  std::map<uintptr_t, std::shared_ptr<DeviceBuffer>> buffers_;  // by CPU address; guarded
  uint64_t next_phys_ = uint64_t{1} << 32;                      // guarded by mutex_
  uint64_t live_bytes_ = 0;                                     // guarded by mutex_
};

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_RUNTIME_DEVICE_MEMORY_H_
