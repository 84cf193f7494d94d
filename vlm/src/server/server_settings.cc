#include "src/server/server_settings.h"

#include <stdexcept>

namespace tarn {

bool PortInRange(int port) { return port >= 1 && port <= 65535; }

bool SendLimitInRange(int milliseconds) {
  return milliseconds >= 1000 && milliseconds <= 3600000;
}

std::string ModelHome(const char* gemma4_home_env) {
  if (gemma4_home_env != nullptr && gemma4_home_env[0] != '\0') return gemma4_home_env;
  return kDefaultModelHome;
}

ModelPaths ResolveModelPaths(const std::string& home, const ModelPaths& flags) {
  const auto or_default = [&home](const std::string& value, const char* suffix) {
    return value.empty() ? home + suffix : value;
  };
  ModelPaths paths;
  paths.vision_nqm = or_default(flags.vision_nqm, "/model/gemma4-e2b_vit_ptq.nqm");
  paths.text_nqm = or_default(flags.text_nqm, "/model/gemma4-e2b_lm_chunk_256_cache_4096_ptq.nqm");
  paths.tok_embeddings = or_default(flags.tok_embeddings, "/model/tok_embeddings.bin");
  paths.tokenizer_path = or_default(flags.tokenizer_path, "/tokenizer/tokenizer.json");
  return paths;
}

void RequireNumericLoopback(const std::string& host) {
  // Only the literal loopback addresses: a name could resolve elsewhere and a
  // wildcard would expose the service beyond this machine.
  if (host != "127.0.0.1" && host != "::1") {
    throw std::runtime_error("model service must bind numeric loopback");
  }
}

void RequirePrivateImageDirectory(const std::string& temp_dir) {
  if (temp_dir != kPrivateImageDirectory) {
    throw std::runtime_error("model service requires its private /run image directory");
  }
}

}  // namespace tarn
