// The calling thread's most recent failure in one library of the stand-in,
// so that the library's GetErrorDesc can add the details of that failure to
// its code's fixed text. Each library keeps its own LastError object.
#ifndef VLM_PLATFORM_NPU_RUNTIME_LAST_ERROR_H_
#define VLM_PLATFORM_NPU_RUNTIME_LAST_ERROR_H_

#include <cstdint>
#include <string>

#include "platform/npu/api/status.h"

namespace standin {

// Per-thread state, so no locking. Use one thread_local instance per library.
class LastError {
 public:
  // Remembers `status` (success clears nothing) and returns its code.
  int32_t Record(const Status& status) {
    if (!status.ok()) {
      code_ = status.raw_code();
      detail_ = status.detail();
    }
    return status.raw_code();
  }

  // The code's text, with the detail of the last failure if it had this code.
  // The pointer stays valid until this thread's next call of Record or
  // Describe on this object.
  const char* Describe(int32_t code) {
    if (code == code_ && code != 0 && !detail_.empty()) {
      text_ = std::string(ErrorCodeText(code)) + ": " + detail_;
      return text_.c_str();
    }
    return ErrorCodeText(code);
  }

 private:
  int32_t code_ = 0;
  std::string detail_;
  std::string text_;
};

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_RUNTIME_LAST_ERROR_H_
