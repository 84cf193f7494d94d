/*
 * Hands out zeroed host memory as device buffers, each paired with a made-up physical address, and
 * later checks records and raw addresses against the buffers still registered. Allocate adds an
 * entry keyed by CPU address, Free removes it, and Flush and Resolve find the entry at or below an
 * address and test that the range fits. One mutex guards the map, the byte count and the next
 * physical address. Host allocation in Allocate and copying in Flush run outside it.
 */
#include "platform/npu/runtime/device_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace standin {
namespace {

// aligned_alloc needs a size that is a multiple of this, which is why DeviceBuffer rounds its
// sizes up.
constexpr uint64_t kAlignment = 64;
// Allocations from this size on are anonymous mappings: page-aligned and
// zero without touching every page.
constexpr uint64_t kMapThreshold = uint64_t{64} << 10;

// Only the exact value "1" turns a flag on; unset, "0" or "true" leave it off.
bool EnvFlag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Read again on each Allocate. The variable counts only if the whole text parses as a decimal
// number, so "12k" falls back to the machine's physical memory.
uint64_t MemoryLimit() {
  if (const char* env = std::getenv("NQ_STANDIN_DEVICE_MEMORY_LIMIT")) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(env, &end, 10);
    if (end != env && *end == '\0') return value;
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // 16 GiB when the system cannot report its memory.
  if (pages <= 0 || page <= 0) return uint64_t{1} << 34;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

// Returns null on failure. The byte count picks between mmap and the heap, so Release must be
// given the same count.
unsigned char* AllocateZeroed(uint64_t bytes) {
  if (bytes >= kMapThreshold) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }
  void* p = std::aligned_alloc(kAlignment, bytes);
  if (p != nullptr) std::memset(p, 0, bytes);
  return static_cast<unsigned char*>(p);
}

void Release(unsigned char* p, uint64_t bytes) {
  if (p == nullptr) return;
  if (bytes >= kMapThreshold) {
    ::munmap(p, bytes);
  } else {
    std::free(p);
  }
}

}  // namespace

// The rounded size, not the requested one, selects the allocation path: 65472 bytes stay on the
// heap, while 65473 round up to 65536 and are mapped.
DeviceBuffer::DeviceBuffer(uint64_t phys, uint64_t size, bool strict)
    : phys_(phys), size_(size), mapped_bytes_((size + kAlignment - 1) / kAlignment * kAlignment) {
  host_ = AllocateZeroed(mapped_bytes_);
  // Outside strict mode both pointers are equal, and strict() relies on exactly that comparison.
  device_ = strict ? AllocateZeroed(mapped_bytes_) : host_;
}

DeviceBuffer::~DeviceBuffer() {
  // Without this test, shared memory would be released twice.
  if (device_ != host_) Release(device_, mapped_bytes_);
  Release(host_, mapped_bytes_);
}

Status DeviceMemory::Allocate(uint64_t size, int32_t flags, nqUCPSysMem* mem) {
  if (mem == nullptr) return Status(ErrorCode::kNullArgument, "nqUCPSysMem record");
  if (size == 0) return Status(ErrorCode::kInvalidArgument, "size 0");
  if (flags != 0) return Status(ErrorCode::kInvalidArgument, "flags must be 0");
  const uint64_t limit = MemoryLimit();
  std::unique_lock<std::mutex> lock(mutex_);
  // Testing size first keeps limit - size from wrapping. With a limit of 1000 and 600 live, a
  // request for 500 is refused because 600 > 500.
  if (size > limit || live_bytes_ > limit - size) {
    return Status(ErrorCode::kOutOfMemory, std::to_string(size) + " bytes requested, " +
                                               std::to_string(live_bytes_) + " of " +
                                               std::to_string(limit) + " in use");
  }
  // Both 1 byte and 4096 bytes advance the next address by 8192. Addresses are not reused, even
  // after a failed allocation.
  const uint64_t phys = next_phys_;
  // Leave a page between buffers so that no two ranges touch.
  next_phys_ += (size + 4095) / 4096 * 4096 + 4096;
  // Reserved before the lock is dropped, so that concurrent calls cannot together exceed the
  // limit.
  live_bytes_ += size;
  lock.unlock();
  auto buffer = std::make_shared<DeviceBuffer>(phys, size, EnvFlag("NQ_STANDIN_STRICT_COHERENCE"));
  lock.lock();
  if (!buffer->ok()) {
    // Gives back the reservation made above.
    live_bytes_ -= size;
    return Status(ErrorCode::kOutOfMemory,
                  "host allocation of " + std::to_string(size) + " bytes failed");
  }
  buffers_.emplace(reinterpret_cast<uintptr_t>(buffer->host()), buffer);
  mem->phys_addr = phys;
  mem->virt_addr = buffer->host();
  mem->size = size;
  return Status::Ok();
}

// upper_bound yields the first buffer starting after the address, so the one before it is the only
// candidate.
Status DeviceMemory::Find(const nqUCPSysMem& mem, BufferRef* out) const {
  const auto address = reinterpret_cast<uintptr_t>(mem.virt_addr);
  auto it = buffers_.upper_bound(address);
  if (mem.virt_addr == nullptr || it == buffers_.begin()) {
    return Status(ErrorCode::kBadBuffer, "record does not describe a live buffer");
  }
  --it;
  const DeviceBuffer& b = *it->second;
  const uint64_t offset = address - it->first;
  // The offset is checked first so that the subtraction cannot wrap. In a 256-byte buffer, offset
  // 192 allows a size of 64 but not 65. The physical address must be shifted by the same offset as
  // the CPU address.
  if (offset >= b.size() || mem.size > b.size() - offset || b.phys() + offset != mem.phys_addr) {
    return Status(ErrorCode::kBadBuffer, "record does not describe a range of a live buffer");
  }
  out->buffer = it->second;
  out->offset = offset;
  return Status::Ok();
}

Status DeviceMemory::Free(nqUCPSysMem* mem) {
  if (mem == nullptr) return Status(ErrorCode::kNullArgument, "nqUCPSysMem record");
  std::lock_guard<std::mutex> lock(mutex_);
  BufferRef ref;
  STANDIN_RETURN_IF_ERROR(Find(*mem, &ref));
  // Find also accepts ranges inside a buffer, but only a whole buffer can be freed.
  if (ref.offset != 0 || mem->size != ref.buffer->size()) {
    return Status(ErrorCode::kBadBuffer, "record is not a whole buffer");
  }
  // The bytes stop counting now, even if another BufferRef keeps the memory itself alive.
  live_bytes_ -= ref.buffer->size();
  buffers_.erase(reinterpret_cast<uintptr_t>(ref.buffer->host()));
  *mem = nqUCPSysMem{0, nullptr, 0};
  return Status::Ok();
}

Status DeviceMemory::Flush(const nqUCPSysMem& mem, int32_t direction) {
  if (direction != NQ_UCP_FLUSH_INVALIDATE && direction != NQ_UCP_FLUSH_CLEAN) {
    return Status(ErrorCode::kInvalidArgument, "flush direction " + std::to_string(direction));
  }
  BufferRef ref;
  {
    // The lock covers only the lookup; ref keeps the buffer alive during the copy.
    std::lock_guard<std::mutex> lock(mutex_);
    STANDIN_RETURN_IF_ERROR(Find(mem, &ref));
  }
  DeviceBuffer& b = *ref.buffer;
  if (!b.strict() || mem.size == 0) return Status::Ok();
  if (direction == NQ_UCP_FLUSH_CLEAN) {
    std::memcpy(b.device() + ref.offset, b.host() + ref.offset, mem.size);
  } else {
    std::memcpy(b.host() + ref.offset, b.device() + ref.offset, mem.size);
  }
  return Status::Ok();
}

// Like Find, but takes the lock itself and has no physical address to compare. An address just
// past the end is refused even for 0 bytes.
Status DeviceMemory::Resolve(const void* address, uint64_t bytes, BufferRef* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto a = reinterpret_cast<uintptr_t>(address);
  auto it = buffers_.upper_bound(a);
  if (address == nullptr || it == buffers_.begin()) {
    return Status(ErrorCode::kBadBuffer, "address is not in a live buffer");
  }
  --it;
  const uint64_t offset = a - it->first;
  if (offset >= it->second->size() || bytes > it->second->size() - offset) {
    return Status(ErrorCode::kBadBuffer,
                  "range of " + std::to_string(bytes) + " bytes does not fit in a live buffer");
  }
  out->buffer = it->second;
  out->offset = offset;
  return Status::Ok();
}

uint64_t DeviceMemory::LiveBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_bytes_;
}

}  // namespace standin
