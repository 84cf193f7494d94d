// Per-thread scratch buffers for the kernels' packed panels and temporaries.
// Buffers grow on demand and are kept for the thread's lifetime, so kernels in
// steady state (every decode step, every prefill chunk) allocate nothing;
// repeated malloc / free of large blocks costs page faults and TLB shootdowns.
#ifndef VLM_PLATFORM_NPU_KERNELS_SCRATCH_H_
#define VLM_PLATFORM_NPU_KERNELS_SCRATCH_H_

#include <cstddef>

namespace npu::kernels {

// Slots of the per-thread scratch; buffers of different slots never overlap.
enum class ScratchSlot { kPanel, kQuery, kScores, kState, kPartials, kGemvInput, kCount };

// At least `floats` floats, 64-byte aligned, owned by the calling thread and
// valid until its next call with the same slot. Contents are unspecified.
float* ThreadScratch(ScratchSlot slot, size_t floats);

}  // namespace npu::kernels

#endif  // VLM_PLATFORM_NPU_KERNELS_SCRATCH_H_
