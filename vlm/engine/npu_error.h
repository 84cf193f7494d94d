// Errors of NPU runtime calls: a failed call becomes a std::runtime_error
// "DNN error <code>: <runtime's description> (<label>)" for libdnn calls, or
// "UCP error <code>: ... (<label>)" for libnqucp calls.
#ifndef VLM_ENGINE_NPU_ERROR_H_
#define VLM_ENGINE_NPU_ERROR_H_

#include <cstdint>
#include <string>

namespace gemma4 {

std::string DnnErrorMessage(int32_t code, const std::string& label);
std::string UcpErrorMessage(int32_t code, const std::string& label);

// Throw std::runtime_error with the message above if `code` is not 0.
void CheckDnn(int32_t code, const std::string& label);
void CheckUcp(int32_t code, const std::string& label);

// Element size in bytes of a tensor type code 2..13; any other code throws
// std::runtime_error "unsupported tensor type <code>".
int TensorElementSize(int32_t type);

}  // namespace gemma4

#endif  // VLM_ENGINE_NPU_ERROR_H_
