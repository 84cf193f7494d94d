// The work of one task created by nqDNNInferV2/V3: a run of one graph over
// the device copies of the buffers the caller named.
#ifndef VLM_PLATFORM_NPU_MODEL_GRAPH_RUN_H_
#define VLM_PLATFORM_NPU_MODEL_GRAPH_RUN_H_

#include <memory>
#include <vector>

#include "platform/npu/api/dnn.h"
#include "platform/npu/api/status.h"
#include "platform/npu/model/packed_model.h"
#include "platform/npu/runtime/device.h"

namespace standin {

// Immutable after Create except for the buffers' contents; Execute runs on
// the device's runner thread.
class GraphRun : public DeviceWork {
 public:
  // Checks that `inputs` (one record per graph input) carry the graph's
  // layouts (kTensorMismatch), that inputs and `outputs` carry live buffers
  // large enough for the graph's tensors (kBadBuffer), and keeps references
  // to the buffers.
  static Status Create(std::shared_ptr<LoadedGraph> graph, const nqDNNTensor* inputs,
                       const nqDNNTensor* outputs, DeviceMemory& memory,
                       std::unique_ptr<GraphRun>* out);

  Status Execute(ThreadPool& pool) override;

  const LoadedGraph& graph() const { return *graph_; }

 private:
  GraphRun() = default;

  std::shared_ptr<LoadedGraph> graph_;
  std::vector<BufferRef> inputs_;
  std::vector<BufferRef> outputs_;
};

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_MODEL_GRAPH_RUN_H_
