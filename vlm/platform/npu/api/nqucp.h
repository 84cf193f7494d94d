// C interface of the NPU task and device-memory runtime (libnqucp.so): cached
// device buffers, cache maintenance, and the submission of inference tasks.
// On the board the vendor's library of the same name provides these calls;
// this project ships a CPU stand-in with the same records and entry points.
//
// Every call returns 0 on success or a negative code; nqUCPGetErrorDesc gives
// its text. All calls are thread-safe.
#ifndef VLM_PLATFORM_NPU_API_NQUCP_H_
#define VLM_PLATFORM_NPU_API_NQUCP_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One device buffer. Records are plain values: copying one lets two tensors
// share a buffer; only nqUCPFree ends the buffer's life.
typedef struct nqUCPSysMem {
  uint64_t phys_addr;  // device (physical) address; unique per live buffer
  void* virt_addr;     // CPU address of the buffer
  uint64_t size;       // bytes
} nqUCPSysMem;

// An inference task created by nqDNNInferV2 / nqDNNInferV3. Opaque.
typedef struct nqUCPTask_* nqUCPTaskHandle;

// Scheduling parameters of nqUCPSubmitTask. The engine passes 0, 0, 128, 0.
typedef struct nqUCPSchedParam {
  uint64_t reserved0;
  uint64_t reserved1;
  uint64_t priority;  // 0..255, 128 is normal
  uint64_t reserved3;
} nqUCPSchedParam;

// Directions of nqUCPMemFlush.
enum {
  NQ_UCP_FLUSH_INVALIDATE = 1,  // make device writes visible to the CPU
  NQ_UCP_FLUSH_CLEAN = 2,       // write CPU writes out to the device
};

// Allocates a zero-filled cached buffer of `size` bytes (64-byte aligned).
// `flags` must be 0. On failure `*mem` is left untouched.
int32_t nqUCPMallocCached(nqUCPSysMem* mem, uint64_t size, int32_t flags);

// Frees a buffer from nqUCPMallocCached and clears the record. A buffer still
// used by a task that is not released stays alive until that task is released.
int32_t nqUCPFree(nqUCPSysMem* mem);

// Cache maintenance over [virt_addr, virt_addr + size) of a live buffer;
// `direction` is NQ_UCP_FLUSH_INVALIDATE or NQ_UCP_FLUSH_CLEAN.
int32_t nqUCPMemFlush(nqUCPSysMem* mem, int32_t direction);

// Queues a created task to run on the device. A task runs once.
int32_t nqUCPSubmitTask(nqUCPTaskHandle task, const nqUCPSchedParam* param);

// Waits until a submitted task has finished and returns the run's result.
// `timeout_ms` 0 waits without limit; a positive value gives up after that
// many milliseconds.
int32_t nqUCPWaitTaskDone(nqUCPTaskHandle task, int32_t timeout_ms);

// Releases a task (waiting first if it is queued or running). The handle is
// invalid afterwards.
int32_t nqUCPReleaseTask(nqUCPTaskHandle task);

// Text for a code returned by a call of this library; never null. The text
// may carry details of the calling thread's most recent failure with that
// code; it stays valid until the thread's next call into the library.
const char* nqUCPGetErrorDesc(int32_t code);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(nqUCPSysMem) == 24);
static_assert(offsetof(nqUCPSysMem, phys_addr) == 0);
static_assert(offsetof(nqUCPSysMem, virt_addr) == 8);
static_assert(offsetof(nqUCPSysMem, size) == 16);
static_assert(sizeof(nqUCPSchedParam) == 32);
#endif

#endif  // VLM_PLATFORM_NPU_API_NQUCP_H_
