/*
 * Hands Gemma4Backend the four model file paths and the tokenizer search home; whatever its
 * constructor throws reaches the caller.
 */
#include "src/server/backend_factory.h"

#include "backend/gemma4_backend.h"

namespace tarn {

std::unique_ptr<VlmBackend> MakeBackend(const ModelPaths& paths) {
  return std::make_unique<Gemma4Backend>(paths.vision_nqm, paths.text_nqm, paths.tok_embeddings,
                                         paths.tokenizer_path, paths.tokenizer_search_home);
}

}  // namespace tarn
