// "gemma4_text": the Gemma 4 text decoder (E2B structure) as one graph of
// the host's contract (platform/npu/gemma4_graph_contract.h): hidden states,
// token ids, positions, full and sliding masks and the int8 key/value caches
// in; int16 logits and the new int8 key/value rows out. Sizes come from the graph's configuration,
// so smaller models of the same structure run too. The configuration, the tensors and the weight
// names are documented in gemma4_text_kind.md.
#ifndef VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_TEXT_KIND_H_
#define VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_TEXT_KIND_H_

#include <memory>

#include "platform/npu/kinds/graph_kind.h"

namespace standin {

inline constexpr const char kGemma4TextKind[] = "gemma4_text";

// Validates the configuration, the tensors against it and every weight blob,
// and builds the kernel (which reads the weights in place).
Status CreateGemma4TextKernel(const GraphLoadContext& load, std::unique_ptr<GraphKernel>* kernel);

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_KINDS_GEMMA4_GEMMA4_TEXT_KIND_H_
