/*
 * Builds rejection statuses and keeps the kind factories in one ordered map, which gives sorted
 * names and lookups by string_view without a copy.
 */
#include "platform/npu/kinds/graph_kind.h"

namespace standin {

Status RejectGraph(const std::string& why) { return Status(ErrorCode::kGraphRejected, why); }

void GraphKindRegistry::Register(std::string kind, GraphKindFactory factory) {
  factories_[std::move(kind)] = std::move(factory);
}

// The pointer is into the map's own entry, so registering other kinds leaves it valid.
const GraphKindFactory* GraphKindRegistry::Find(std::string_view kind) const {
  auto it = factories_.find(kind);
  return it == factories_.end() ? nullptr : &it->second;
}

std::string GraphKindRegistry::KindNames() const {
  std::string names;
  for (const auto& entry : factories_) {
    if (!names.empty()) names += ", ";
    names += entry.first;
  }
  return names;
}

}  // namespace standin
