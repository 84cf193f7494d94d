// The small model of test graphs that `gemma4_model_tool test-model` writes,
// for tests of the runtime stand-in and of the engine's model I/O. Every graph
// is of kind "test_elementwise" (platform/npu/kinds/test_elementwise_kind.h):
//
//   "scale"   float32 [3, 5], input rows 32 bytes apart (padded), output dense:
//             y = 2 x + 1 + bias[c], bias = {0.5, 1, 1.5, 2, 2.5} (blob "scale.bias")
//   "copy16"  int16 [3, 5] -> int16 [3, 5], both with 16-byte rows: y = x
//   "multi"   inputs a, b float32 [4]; outputs a + 1 float32 [4], zeros float32 [2],
//             -b float32 [4]
//   "fail"    float32 [2] -> float32 [2], y = x; a run whose input starts with
//             -1 fails
//   "prefill", "decode"  the tensor layouts of the text decoder's graphs with
//             256 and 1 rows (35 inputs including the int8 K/V caches of
//             head sizes 256 and 512 of the text decoder, 31 outputs, key/value output rows padded
//             to head dim + 32 bytes, logits of kTestVocab columns); outputs are zero-filled.
#ifndef VLM_PLATFORM_NPU_TESTING_TEST_MODEL_H_
#define VLM_PLATFORM_NPU_TESTING_TEST_MODEL_H_

#include <string>

#include "platform/npu/api/status.h"

namespace standin {

inline constexpr int kTestVocab = 64;

// Writes the test model to `path`.
Status WriteTestModel(const std::string& path);

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_TESTING_TEST_MODEL_H_
