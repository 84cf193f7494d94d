// The list of graph kinds compiled into the runtime stand-in. Add one line
// per kind.
#include "platform/npu/kinds/gemma4/gemma4_text_kind.h"
#include "platform/npu/kinds/gemma4/gemma4_vision_kind.h"
#include "platform/npu/kinds/graph_kind.h"
#include "platform/npu/kinds/test_elementwise_kind.h"

namespace standin {

void RegisterBuiltinKinds(GraphKindRegistry& registry) {
  registry.Register(kGemma4VisionKind, &CreateGemma4VisionKernel);
  registry.Register(kTestElementwiseKind, &CreateTestElementwiseKernel);
  registry.Register(kGemma4TextKind, &CreateGemma4TextKernel);
}

}  // namespace standin
