/*
 * Opens each model file in turn and asks the kind registry to build a kernel for each graph in it.
 * The graphs of one file share a single WeightStore, which also owns the specs they point to. The
 * first error ends the load, and the partly built model is discarded without reaching the caller.
 */
#include "platform/npu/model/packed_model.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>

namespace standin {
namespace {

// Only the exact value "1" turns verification off; unset, empty or "true" leaves it on.
bool SkipBlobChecksums() {
  const char* value = std::getenv("NQ_STANDIN_SKIP_BLOB_CHECKSUMS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

Status PackedModel::Load(const std::vector<std::string>& paths, const GraphKindRegistry& registry,
                         std::unique_ptr<PackedModel>* out) {
  std::unique_ptr<PackedModel> model(new PackedModel());
  // Spans all paths, because FindGraph searches by name alone and needs names to be unique across
  // the model.
  std::set<std::string> names;
  ModelFile::Options options;
  options.verify_blob_checksums = !SkipBlobChecksums();
  for (const std::string& path : paths) {
    std::unique_ptr<ModelFile> file;
    STANDIN_RETURN_IF_ERROR(ModelFile::Open(path, options, &file));
    auto weights =
        std::make_shared<const WeightStore>(std::shared_ptr<const ModelFile>(std::move(file)));
    for (const GraphSpec& spec : weights->file().manifest().graphs) {
      const std::string where = path + ": graph '" + spec.name + "'";
      if (!names.insert(spec.name).second) {
        return Status(ErrorCode::kDuplicateGraph, where + " also appears in an earlier file");
      }
      const GraphKindFactory* factory = registry.Find(spec.kind);
      if (factory == nullptr) {
        return Status(ErrorCode::kUnknownKind, where + ": kind '" + spec.kind +
                                                   "' (known kinds: " + registry.KindNames() + ")");
      }
      auto graph = std::make_shared<LoadedGraph>();
      graph->weights = weights;
      // Points into the manifest held by weights, which is why the loop takes spec by reference:
      // the address of a copy would dangle.
      graph->spec = &spec;
      Status status;
      try {
        status = (*factory)(GraphLoadContext{spec, weights}, &graph->kernel);
      } catch (const std::exception& e) {
        status = Status(ErrorCode::kGraphRejected, std::string("exception: ") + e.what());
      }
      // Catches a factory that reports success without a kernel, since GraphRun::Execute calls
      // through the pointer unchecked.
      if (status.ok() && graph->kernel == nullptr) {
        status = Status(ErrorCode::kInternal, "the kind's factory returned no kernel");
      }
      if (!status.ok()) return status.WithContext(where);
      model->graphs_.push_back(std::move(graph));
    }
  }
  *out = std::move(model);
  return Status::Ok();
}

// The returned pointer shares ownership, so the graph stays usable after the model is gone.
std::shared_ptr<LoadedGraph> PackedModel::FindGraph(std::string_view name) const {
  for (const auto& graph : graphs_) {
    if (graph->spec->name == name) return graph;
  }
  return nullptr;
}

}  // namespace standin
