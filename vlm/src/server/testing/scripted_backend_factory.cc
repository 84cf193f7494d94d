// The backend factory of the test server: a scripted backend instead of the
// model, so that end-to-end tests run the real entry point without model
// files. Test-only.
#include <cstdlib>

#include "backend/testing/scripted_backend.h"
#include "src/server/backend_factory.h"

namespace tarn {

std::unique_ptr<VlmBackend> MakeBackend(const ModelPaths& /*paths*/) {
  testing::BackendScript script;
  script.pieces = {"A red", " apple\n", "."};
  // A test may make every run stall before one piece until it is cancelled,
  // to see the server's own limits end it.
  if (const char* block = std::getenv("TARN_SCRIPTED_BLOCK_BEFORE_PIECE")) {
    script.block_before_piece = std::atoi(block);
  }
  return std::make_unique<testing::ScriptedBackend>(script);
}

}  // namespace tarn
