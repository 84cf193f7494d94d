// The graph kinds compiled into the runtime stand-in: the registry that
// nqDNNInitializeFromFiles loads model files with. It sits above every kind
// (kinds/, kinds/gemma4/), which know only the interface in
// kinds/graph_kind.h.
#ifndef VLM_PLATFORM_NPU_MODEL_BUILTIN_KINDS_H_
#define VLM_PLATFORM_NPU_MODEL_BUILTIN_KINDS_H_

#include "platform/npu/kinds/graph_kind.h"

namespace standin {

// Every built-in kind. Filled on first use (thread-safe), read-only and alive
// until the process exits.
const GraphKindRegistry& BuiltinKinds();

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_MODEL_BUILTIN_KINDS_H_
