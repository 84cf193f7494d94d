// The list of graph kinds compiled into the runtime stand-in. Add one line
// per kind.
#include "platform/npu/model/builtin_kinds.h"

#include "platform/npu/kinds/gemma4/gemma4_text_kind.h"
#include "platform/npu/kinds/gemma4/gemma4_vision_kind.h"
#include "platform/npu/kinds/test_elementwise_kind.h"

namespace standin {

const GraphKindRegistry& BuiltinKinds() {
  // Built once and never destroyed, so it stays valid for threads that still
  // load models while the process exits.
  static const GraphKindRegistry* registry = [] {
    auto* r = new GraphKindRegistry();
    r->Register(kGemma4VisionKind, &CreateGemma4VisionKernel);
    r->Register(kTestElementwiseKind, &CreateTestElementwiseKernel);
    r->Register(kGemma4TextKind, &CreateGemma4TextKernel);
    return r;
  }();
  return *registry;
}

}  // namespace standin
