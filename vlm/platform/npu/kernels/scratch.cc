/*
 * Hands out aligned float buffers kept per thread and slot, replacing one only when a request
 * exceeds its capacity.
 */
#include "platform/npu/kernels/scratch.h"

#include <cstdint>
#include <memory>

namespace npu::kernels {

namespace {

constexpr size_t kAlign = 64;

struct Buffer {
  std::unique_ptr<float[]> storage;
  size_t capacity = 0;  // usable aligned floats
  float* aligned = nullptr;
};

}  // namespace

float* ThreadScratch(ScratchSlot slot, size_t floats) {
  thread_local Buffer buffers[static_cast<size_t>(ScratchSlot::kCount)];
  Buffer& b = buffers[static_cast<size_t>(slot)];
  if (b.capacity < floats || b.aligned == nullptr) {
    const size_t pad = kAlign / sizeof(float);
    // For 100 floats the capacity is 100 + 50 + 16 = 166 and 182 are allocated; the extra 16 cover
    // the shift to a 64-byte boundary. Old contents are not copied.
    const size_t capacity = floats + floats / 2 + pad;  // grow geometrically
    b.storage = std::make_unique<float[]>(capacity + pad);
    const auto address = reinterpret_cast<uintptr_t>(b.storage.get());
    b.aligned = reinterpret_cast<float*>((address + kAlign - 1) & ~uintptr_t{kAlign - 1});
    b.capacity = capacity;
  }
  return b.aligned;
}

}  // namespace npu::kernels
