// Result codes of the NPU runtime stand-in and the Status value its internals
// pass around. The codes are the ones the C calls of dnn.h and nqucp.h return.
#ifndef VLM_PLATFORM_NPU_API_STATUS_H_
#define VLM_PLATFORM_NPU_API_STATUS_H_

#include <cstdint>
#include <string>
#include <utility>

namespace standin {

// Every failure code of the stand-in. Values are stable: they are part of the
// C interface and appear in the engine's error messages.
enum class ErrorCode : int32_t {
  kOk = 0,
  kNullArgument = -1,
  kInvalidArgument = -2,
  kInvalidHandle = -3,
  kIndexOutOfRange = -4,
  kOutOfMemory = -5,
  kFileOpen = -6,
  kFileRead = -7,
  kBadFormat = -8,
  kTruncated = -9,
  kChecksumMismatch = -10,
  kUnsupportedVersion = -11,
  kUnknownGraph = -12,
  kUnknownKind = -13,
  kGraphRejected = -14,
  kDuplicateGraph = -15,
  kBadBuffer = -16,
  kTensorMismatch = -17,
  kTaskState = -18,
  kTimeout = -19,
  kRunFailed = -20,
  kInternal = -21,
};

// Fixed text of a code ("unknown error code" for values not listed above).
const char* ErrorCodeText(int32_t code);

// A result: a code and, on failure, a detail sentence for the reader.
// Value type; thread-compatible.
class Status {
 public:
  Status() = default;
  Status(ErrorCode code, std::string detail) : code_(code), detail_(std::move(detail)) {}

  static Status Ok() { return Status(); }

  bool ok() const { return code_ == ErrorCode::kOk; }
  ErrorCode code() const { return code_; }
  int32_t raw_code() const { return static_cast<int32_t>(code_); }
  const std::string& detail() const { return detail_; }

  // The code's text, then ": " and the detail if there is one.
  std::string ToString() const;

  // Returns a copy whose detail starts with `context` + ": ".
  Status WithContext(const std::string& context) const;

 private:
  ErrorCode code_ = ErrorCode::kOk;
  std::string detail_;
};

}  // namespace standin

#define STANDIN_RETURN_IF_ERROR(expr)                  \
  do {                                                 \
    ::standin::Status standin_status_ = (expr);        \
    if (!standin_status_.ok()) return standin_status_; \
  } while (0)

#endif  // VLM_PLATFORM_NPU_API_STATUS_H_
