// Faults injected into the stand-in's runtime calls on request, so that tests
// of the engine and the service can see how they cope with a runtime call
// that fails or hangs. Configured once per process from the environment
// variable NQ_STANDIN_FAULT (docs/npu-stand-in.md):
//
//   NQ_STANDIN_FAULT=PLAN[,PLAN...]   PLAN = POINT[:after=N][:times=K][:stall_ms=MS]
//
// POINT is load, malloc, infer, submit, wait or flush, each named at most
// once. The first N calls at that point pass (default 0); the next K calls
// (default 1; 0 means every later call) fail with the point's code and a
// detail beginning "injected fault", or, with stall_ms, sleep MS
// milliseconds and then proceed normally. Thread-safe.
#ifndef VLM_PLATFORM_NPU_RUNTIME_FAULT_INJECTION_H_
#define VLM_PLATFORM_NPU_RUNTIME_FAULT_INJECTION_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/npu/api/status.h"

namespace standin {

// The runtime calls a fault can be injected into.
enum class FaultPoint {
  kLoad,    // nqDNNInitializeFromFiles: kFileRead
  kMalloc,  // nqUCPMallocCached: kOutOfMemory
  kInfer,   // nqDNNInferV2 / nqDNNInferV3: kInternal
  kSubmit,  // nqUCPSubmitTask: kTaskState
  kWait,    // nqUCPWaitTaskDone: kRunFailed
  kFlush,   // nqUCPMemFlush: kInternal
};

// One parsed NQ_STANDIN_FAULT value.
struct FaultPlan {
  FaultPoint point = FaultPoint::kLoad;
  uint64_t after = 0;
  uint64_t times = 1;    // 0: unlimited
  int64_t stall_ms = 0;  // 0: fail instead of stalling
};

// Parses one PLAN; empty for a malformed one.
std::optional<FaultPlan> ParseFaultPlan(std::string_view text);

// Parses a whole NQ_STANDIN_FAULT value; empty for a malformed one or one
// that names a point twice.
std::optional<std::vector<FaultPlan>> ParseFaultPlans(std::string_view text);

// Called at the start of each runtime call of `point`: OK, or the injected
// failure (after a stall, OK). The plans are read from the environment on the
// first call in the process; a malformed value is reported once on standard
// error and injects nothing.
Status InjectFault(FaultPoint point);

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_RUNTIME_FAULT_INJECTION_H_
