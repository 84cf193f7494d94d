// What a call throws, as text, for tests that compare refusal messages.
#ifndef VLM_SRC_BASE_TESTING_REFUSAL_H_
#define VLM_SRC_BASE_TESTING_REFUSAL_H_

#include <exception>
#include <string>

namespace tarn::testing {

// The what() of the exception `action` throws, or "no exception".
template <typename Action>
std::string Refusal(Action action) {
  try {
    action();
    return "no exception";
  } catch (const std::exception& error) {
    return error.what();
  }
}

}  // namespace tarn::testing

#endif  // VLM_SRC_BASE_TESTING_REFUSAL_H_
