// Builds the model backend the server runs, from the model file paths. Kept
// apart from the entry point so that the choice of backend is one function.
#ifndef VLM_SRC_SERVER_BACKEND_FACTORY_H_
#define VLM_SRC_SERVER_BACKEND_FACTORY_H_

#include <memory>

#include "backend/vlm_backend.h"
#include "src/server/server_settings.h"

namespace tarn {

// Loads every model file; may take long. Never returns null: throws a
// standard exception whose message the server reports after "ERROR: ".
std::unique_ptr<VlmBackend> MakeBackend(const ModelPaths& paths);

}  // namespace tarn

#endif  // VLM_SRC_SERVER_BACKEND_FACTORY_H_
