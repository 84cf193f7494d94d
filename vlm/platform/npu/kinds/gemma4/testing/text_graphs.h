// Test and benchmark helper: the "gemma4_text" graphs of one model file, each
// built by the kind's factory directly rather than through the runtime's
// packed model, so that a test or benchmark runs the kernels on buffers and a
// thread pool of its own. Tests and benchmarks only; thread-compatible (a
// kernel runs one run at a time). Owns the file's weights, which outlive the
// kernels that read them in place.
#ifndef VLM_PLATFORM_NPU_KINDS_GEMMA4_TESTING_TEXT_GRAPHS_H_
#define VLM_PLATFORM_NPU_KINDS_GEMMA4_TESTING_TEXT_GRAPHS_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/npu/api/status.h"
#include "platform/npu/container/model_file.h"
#include "platform/npu/kinds/gemma4/gemma4_text_kind.h"
#include "platform/npu/kinds/graph_kind.h"
#include "platform/npu/kinds/weight_store.h"

namespace standin {

// One graph ready to run.
struct TextGraph {
  const GraphSpec* spec = nullptr;  // points into the weights' file
  std::unique_ptr<GraphKernel> kernel;
};

class TextGraphs {
 public:
  // Opens `path` and builds a kernel for each of its graphs; blob checksums
  // are verified if `verify_blob_checksums`. Returns the first failure: the
  // file's, or the kind's refusal with the graph's name as context.
  static Status Open(const std::string& path, bool verify_blob_checksums,
                     std::unique_ptr<TextGraphs>* out) {
    ModelFile::Options options;
    options.verify_blob_checksums = verify_blob_checksums;
    std::unique_ptr<ModelFile> file;
    STANDIN_RETURN_IF_ERROR(ModelFile::Open(path, options, &file));
    std::unique_ptr<TextGraphs> graphs(new TextGraphs());
    graphs->weights_ =
        std::make_shared<const WeightStore>(std::shared_ptr<const ModelFile>(std::move(file)));
    for (const GraphSpec& spec : graphs->weights_->file().manifest().graphs) {
      TextGraph& graph = graphs->graphs_[spec.name];
      graph.spec = &spec;
      const Status s =
          CreateGemma4TextKernel(GraphLoadContext{spec, graphs->weights_}, &graph.kernel);
      if (!s.ok()) return s.WithContext("graph '" + spec.name + "'");
    }
    *out = std::move(graphs);
    return Status::Ok();
  }

  // Null if the file has no graph of that name.
  TextGraph* Find(std::string_view name) {
    auto it = graphs_.find(name);
    return it == graphs_.end() ? nullptr : &it->second;
  }

 private:
  TextGraphs() = default;
  std::shared_ptr<const WeightStore> weights_;  // declared first: destroyed last
  std::map<std::string, TextGraph, std::less<>> graphs_;
};

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_KINDS_GEMMA4_TESTING_TEXT_GRAPHS_H_
