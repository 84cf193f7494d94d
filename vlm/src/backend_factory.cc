#include "src/backend_factory.h"

#include <stdexcept>

namespace tarn {

std::unique_ptr<VlmBackend> MakeBackend(const ModelPaths& /*paths*/) {
  // The Gemma 4 engine is not linked into this server yet.
  throw std::runtime_error("Gemma4 backend unavailable: model engine not built into this server");
}

}  // namespace tarn
