// "test_elementwise": a small graph kind for the runtime's own tests and for
// engine tests that need graphs of given shapes. Each op of its configuration
// reads one input and writes one output of the same dimensions (any layouts,
// padding included):
//   out[..., c] = in[..., c] * scale + offset + bias[c]
// computed in double and stored in the output's type (integers rounded half
// away from zero and saturated; float16/bfloat16 rounded to nearest even).
// Outputs no op writes are zero-filled over their elements.
//
// Configuration (JSON object):
//   "ops": [{"input": i, "output": o, "scale": 1.0, "offset": 0.0,
//            "bias": "<f32 blob of [last dim]>" (optional)}, ...]
//   "fail_marker": x (optional): a run whose op input starts with the value x
//                  fails with kRunFailed, to exercise failure paths.
// Supported element types: int8, uint8, float16, bfloat16, int16, float32,
// int32, int64.
#ifndef VLM_PLATFORM_NPU_KINDS_TEST_ELEMENTWISE_KIND_H_
#define VLM_PLATFORM_NPU_KINDS_TEST_ELEMENTWISE_KIND_H_

#include <memory>

#include "platform/npu/kinds/graph_kind.h"

namespace standin {

inline constexpr const char kTestElementwiseKind[] = "test_elementwise";

Status CreateTestElementwiseKernel(const GraphLoadContext& load,
                                   std::unique_ptr<GraphKernel>* kernel);

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_KINDS_TEST_ELEMENTWISE_KIND_H_
