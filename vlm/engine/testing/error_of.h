// What a call throws, as text, for tests that compare error messages.
#ifndef VLM_ENGINE_TESTING_ERROR_OF_H_
#define VLM_ENGINE_TESTING_ERROR_OF_H_

#include <exception>
#include <functional>
#include <string>

namespace gemma4::testing {

// The what() of the exception `f` throws, or "<no error>" if it returns.
inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace gemma4::testing

#endif  // VLM_ENGINE_TESTING_ERROR_OF_H_
