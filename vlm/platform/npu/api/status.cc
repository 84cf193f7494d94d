/*
 * Turns result codes into readable text and builds the messages that carry them. ErrorCodeText
 * supplies the fixed part, ToString appends the detail, and WithContext lets each caller on the
 * way up prefix where the failure happened.
 */
#include "platform/npu/api/status.h"

namespace standin {

const char* ErrorCodeText(int32_t code) {
  // The enum has a fixed underlying type, so casting an unlisted number is well defined; it
  // matches no case and reaches the return after the switch. Results are string literals, so
  // callers never free them.
  switch (static_cast<ErrorCode>(code)) {
    case ErrorCode::kOk:
      return "success";
    case ErrorCode::kNullArgument:
      return "null argument";
    case ErrorCode::kInvalidArgument:
      return "invalid argument";
    case ErrorCode::kInvalidHandle:
      return "invalid or released handle";
    case ErrorCode::kIndexOutOfRange:
      return "index out of range";
    case ErrorCode::kOutOfMemory:
      return "out of device memory";
    case ErrorCode::kFileOpen:
      return "cannot open model file";
    case ErrorCode::kFileRead:
      return "cannot read model file";
    case ErrorCode::kBadFormat:
      return "bad model file format";
    case ErrorCode::kTruncated:
      return "model file truncated";
    case ErrorCode::kChecksumMismatch:
      return "model file checksum mismatch";
    case ErrorCode::kUnsupportedVersion:
      return "unsupported model file version";
    case ErrorCode::kUnknownGraph:
      return "unknown graph name";
    case ErrorCode::kUnknownKind:
      return "unknown graph kind";
    case ErrorCode::kGraphRejected:
      return "graph rejected by its kind";
    case ErrorCode::kDuplicateGraph:
      return "duplicate graph name";
    case ErrorCode::kBadBuffer:
      return "not a live device buffer of sufficient size";
    case ErrorCode::kTensorMismatch:
      return "tensor properties do not match the graph";
    case ErrorCode::kTaskState:
      return "task is not in a state that allows this call";
    case ErrorCode::kTimeout:
      return "wait timed out";
    case ErrorCode::kRunFailed:
      return "graph run failed";
    case ErrorCode::kInternal:
      return "internal runtime error";
  }
  return "unknown error code";
}

std::string Status::ToString() const {
  std::string text = ErrorCodeText(raw_code());
  // kFileOpen with detail "a.nqm" reads "cannot open model file: a.nqm"; without a detail no
  // separator is added.
  if (!detail_.empty()) {
    text += ": ";
    text += detail_;
  }
  return text;
}

Status Status::WithContext(const std::string& context) const {
  if (ok()) return *this;
  // The code is kept and the newest context goes first: detail "x" wrapped with "inner" and then
  // "outer" becomes "outer: inner: x". An empty detail takes the context alone, avoiding a
  // dangling colon.
  return Status(code_, detail_.empty() ? context : context + ": " + detail_);
}

}  // namespace standin
