// A packed model: the model files loaded by one nqDNNInitializeFromFiles
// call, each graph validated and instantiated by its kind.
#ifndef VLM_PLATFORM_NPU_MODEL_PACKED_MODEL_H_
#define VLM_PLATFORM_NPU_MODEL_PACKED_MODEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/npu/api/status.h"
#include "platform/npu/container/model_file.h"
#include "platform/npu/kinds/graph_kind.h"
#include "platform/npu/kinds/weight_store.h"

namespace standin {

// One graph ready to run. Immutable after load (its kernel is only used by
// the runner thread). Holds its file's weights so that tasks created on the
// graph keep working after the packed model is released.
struct LoadedGraph {
  std::shared_ptr<const WeightStore> weights;  // declared first: destroyed last
  const GraphSpec* spec = nullptr;             // points into weights->file()
  std::unique_ptr<GraphKernel> kernel;
  uint64_t handle = 0;  // the graph's handle value
};

// Immutable after Load; thread-safe.
class PackedModel {
 public:
  // Loads `paths` with the kinds of `registry`. Blob checksums are verified
  // unless NQ_STANDIN_SKIP_BLOB_CHECKSUMS=1. Errors carry the file's path
  // and, for graph errors, the graph's name.
  static Status Load(const std::vector<std::string>& paths, const GraphKindRegistry& registry,
                     std::unique_ptr<PackedModel>* out);

  // Null if there is no graph of that name.
  std::shared_ptr<LoadedGraph> FindGraph(std::string_view name) const;
  const std::vector<std::shared_ptr<LoadedGraph>>& graphs() const { return graphs_; }

 private:
  PackedModel() = default;
  std::vector<std::shared_ptr<LoadedGraph>> graphs_;
};

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_MODEL_PACKED_MODEL_H_
