// The C entry points of libnqucp.so.
#include <exception>
#include <new>

#include "platform/npu/api/nqucp.h"
#include "platform/npu/runtime/device.h"
#include "platform/npu/runtime/fault_injection.h"
#include "platform/npu/runtime/last_error.h"

namespace {

using standin::Device;
using standin::ErrorCode;
using standin::Status;

// Kept per thread, so nqUCPGetErrorDesc describes failures recorded by calls on the same thread
// and another thread's failure cannot replace the text.
thread_local standin::LastError last_error;

int32_t Report(const Status& status) { return last_error.Record(status); }

// Runs `body`, turning an escaping exception (out of host memory inside the
// standard library, most likely) into a code instead of unwinding into C.
template <typename Body>
int32_t Guarded(Body body) {
  // bad_alloc derives from std::exception, so its handler has to come first; otherwise exhausted
  // host memory would be reported as kInternal.
  try {
    return Report(body());
  } catch (const std::bad_alloc&) {
    return Report(Status(ErrorCode::kOutOfMemory, "host memory exhausted"));
  } catch (const std::exception& e) {
    return Report(Status(ErrorCode::kInternal, e.what()));
  }
}

}  // namespace

extern "C" {

int32_t nqUCPMallocCached(nqUCPSysMem* mem, uint64_t size, int32_t flags) {
  return Guarded([&] {
    // An injected fault returns before Allocate sees the arguments, so it leaves the record
    // untouched and takes precedence over a bad size or flag.
    STANDIN_RETURN_IF_ERROR(standin::InjectFault(standin::FaultPoint::kMalloc));
    return Device::Get().memory().Allocate(size, flags, mem);
  });
}

int32_t nqUCPFree(nqUCPSysMem* mem) {
  return Guarded([&] { return Device::Get().memory().Free(mem); });
}

int32_t nqUCPMemFlush(nqUCPSysMem* mem, int32_t direction) {
  return Guarded([&] {
    // Flush takes the record by reference, so null has to be refused before the dereference. Free
    // is handed the pointer itself.
    if (mem == nullptr) return Status(ErrorCode::kNullArgument, "nqUCPSysMem record");
    STANDIN_RETURN_IF_ERROR(standin::InjectFault(standin::FaultPoint::kFlush));
    return Device::Get().memory().Flush(*mem, direction);
  });
}

int32_t nqUCPSubmitTask(nqUCPTaskHandle task, const nqUCPSchedParam* param) {
  return Guarded([&] {
    if (param == nullptr) return Status(ErrorCode::kNullArgument, "scheduling parameters");
    // 255 is still accepted and 256 is refused. Both parameter checks come before the handle is
    // looked at, so a bad handle with null parameters reports kNullArgument.
    if (param->priority > 255) {
      return Status(ErrorCode::kInvalidArgument, "priority above 255");
    }
    STANDIN_RETURN_IF_ERROR(standin::InjectFault(standin::FaultPoint::kSubmit));
    return Device::Get().Submit(task);
  });
}

int32_t nqUCPWaitTaskDone(nqUCPTaskHandle task, int32_t timeout_ms) {
  return Guarded([&] {
    STANDIN_RETURN_IF_ERROR(standin::InjectFault(standin::FaultPoint::kWait));
    return Device::Get().Wait(task, timeout_ms);
  });
}

int32_t nqUCPReleaseTask(nqUCPTaskHandle task) {
  return Guarded([&] { return Device::Get().Release(task); });
}

const char* nqUCPGetErrorDesc(int32_t code) { return last_error.Describe(code); }

}  // extern "C"
