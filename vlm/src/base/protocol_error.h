// ProtocolError: the exception by which every parser refuses what a client
// sent. The router answers it with 400 "invalid_request" and its message.
#ifndef VLM_SRC_BASE_PROTOCOL_ERROR_H_
#define VLM_SRC_BASE_PROTOCOL_ERROR_H_

#include <stdexcept>

namespace tarn {

// Carries one of the fixed messages of the request formats; adds nothing to
// std::runtime_error so that what() is exactly the client-visible message.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarn

#endif  // VLM_SRC_BASE_PROTOCOL_ERROR_H_
