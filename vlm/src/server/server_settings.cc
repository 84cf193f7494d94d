/*
 * Turns start-up values into checked or completed settings, keeping no state between calls. The
 * two range checks return a bool and leave the reaction to the caller, while the two Require
 * functions throw. ModelHome picks a directory, and ResolveModelPaths fills in from such a
 * directory the file paths whose flags are empty.
 */
#include "src/server/server_settings.h"

#include <stdexcept>

#include "platform/npu/gemma4_model_home.h"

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
  const gemma4::Gemma4ModelHome files(home);
  // With home "/d", an empty tok_embeddings becomes "/d/model/tok_embeddings.bin", while
  // "relative/e.bin" stays relative.
  const auto or_default = [](const std::string& value, const std::string& file) {
    return value.empty() ? file : value;
  };
  ModelPaths paths;
  paths.vision_nqm = or_default(flags.vision_nqm, files.vision_model);
  paths.text_nqm = or_default(flags.text_nqm, files.text_model);
  paths.tok_embeddings = or_default(flags.tok_embeddings, files.token_embeddings);
  paths.tokenizer_path = or_default(flags.tokenizer_path, files.tokenizer);
  // Gets no default, so an empty value stays empty even when home is kDefaultModelHome.
  paths.tokenizer_search_home = flags.tokenizer_search_home;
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
