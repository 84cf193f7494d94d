/*
 * Turns status codes of the NPU runtime into exceptions that carry the code, the runtime's own
 * description and the caller's label, and looks up element sizes by tensor type code.
 */
#include "engine/npu_error.h"

#include <stdexcept>

#include "platform/npu/api/dnn.h"
#include "platform/npu/api/nqucp.h"

namespace gemma4 {
namespace {

// Building a std::string from a null pointer is undefined, so a missing description is replaced
// before the messages are joined.
std::string Describe(const char* text) { return text == nullptr ? "(no description)" : text; }

}  // namespace

std::string DnnErrorMessage(int32_t code, const std::string& label) {
  return "DNN error " + std::to_string(code) + ": " + Describe(nqDNNGetErrorDesc(code)) + " (" +
         label + ")";
}

std::string UcpErrorMessage(int32_t code, const std::string& label) {
  return "UCP error " + std::to_string(code) + ": " + Describe(nqUCPGetErrorDesc(code)) + " (" +
         label + ")";
}

void CheckDnn(int32_t code, const std::string& label) {
  if (code != 0) throw std::runtime_error(DnnErrorMessage(code, label));
}

void CheckUcp(int32_t code, const std::string& label) {
  if (code != 0) throw std::runtime_error(UcpErrorMessage(code, label));
}

int TensorElementSize(int32_t type) {
  // Indexed by type - 2: code 4 reads kSizes[2], 2 bytes, and code 13 reads the last entry, 1
  // byte.
  static constexpr int kSizes[] = {1, 1, 2, 2, 2, 4, 4, 4, 8, 8, 8, 1};
  if (type < 2 || type > 13) {
    throw std::runtime_error("unsupported tensor type " + std::to_string(type));
  }
  return kSizes[type - 2];
}

}  // namespace gemma4
