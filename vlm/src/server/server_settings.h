// Settings fixed at start-up: the start-up rules on the listen address, port
// and image directory, and where the model files are found. Pure functions;
// thread-safe.
#ifndef VLM_SRC_SERVER_SERVER_SETTINGS_H_
#define VLM_SRC_SERVER_SERVER_SETTINGS_H_

#include <string>

namespace tarn {

// The only image directory the server accepts: private, on tmpfs.
inline constexpr char kPrivateImageDirectory[] = "/run/qx40-mimic-vlm/images";
// Model home when GEMMA4_HOME is unset or empty.
inline constexpr char kDefaultModelHome[] = "/root/gemma4_e2b";

// Paths of the model files the backend loads.
struct ModelPaths {
  std::string vision_nqm;
  std::string text_nqm;
  std::string tok_embeddings;
  std::string tokenizer_path;
  // Where the tokenizer is looked for when tokenizer_path holds none: the
  // GEMMA4_HOME value as set, empty when it is unset (the default home is
  // not searched again). See gemma4::TokenizerBridge. Initialized so that
  // the four paths alone may be listed.
  std::string tokenizer_search_home = {};
};

// True for a TCP port the server can listen on: 1 to 65535.
bool PortInRange(int port);

// True for a limit on sending one response (--send_limit_ms; the default is
// ConnectionLimits') the server accepts: 1 s to 1 h. Longer than the default
// is for slow hosts, such as the board's build under user-mode emulation,
// where one completion takes minutes.
bool SendLimitInRange(int milliseconds);

// The model home: `gemma4_home_env` (the GEMMA4_HOME value, may be null) when
// set and non-empty, else kDefaultModelHome. The server reads GEMMA4_HOME
// once, in main, and passes it here; nothing below reads the environment.
std::string ModelHome(const char* gemma4_home_env);

// Each empty flag value replaced by its file under `home`, as
// gemma4::Gemma4ModelHome names it; non-empty values are kept unchanged and
// unchecked. tokenizer_search_home is copied from `flags`.
ModelPaths ResolveModelPaths(const std::string& home, const ModelPaths& flags);

// Throws std::runtime_error "model service must bind numeric loopback" unless
// `host` is exactly "127.0.0.1" or "::1".
void RequireNumericLoopback(const std::string& host);

// Throws std::runtime_error "model service requires its private /run image
// directory" unless `temp_dir` is exactly kPrivateImageDirectory.
void RequirePrivateImageDirectory(const std::string& temp_dir);

}  // namespace tarn

#endif  // VLM_SRC_SERVER_SERVER_SETTINGS_H_
