#include "tests/tiny_server.h"

#include <filesystem>
#include <stdexcept>

namespace tarn::testing {

namespace {
// Loading the models takes a few seconds, much longer in sanitizer builds
// and under emulation.
constexpr int kStartTimeoutMs = 180000;
}  // namespace

TinyServer::TinyServer(const std::vector<std::string>& flags, const std::vector<std::string>& env,
                       const LaunchOptions& launch) {
  port_ = FreeLoopbackPort();
  std::vector<std::string> args = {"--port=" + std::to_string(port_)};
#ifdef TARN_EMULATED_TARGET
  // The service's 90 s limit on a whole streamed response is far shorter
  // than one emulated completion.
  args.push_back("--send_limit_ms=1800000");
#endif
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<std::string> full_env = {std::string("GEMMA4_HOME=") + kTinyModelHome};
  full_env.insert(full_env.end(), env.begin(), env.end());
  process_ = std::make_unique<ServerProcess>(args, full_env, "", launch);
  const std::string line = process_->ReadStdoutLine(kStartTimeoutMs);
  if (line.rfind("Listening on http://127.0.0.1:", 0) != 0) {
    const ServerExit exit = process_->Stop();
    throw std::runtime_error("server did not start (" + line + "): " + exit.err);
  }
}

std::string TinyServer::ImageDirectory() const {
  // /proc/PID/root resolves paths in the process's own mount namespace.
  return "/proc/" + std::to_string(process_->pid()) + "/root/run/qx40-mimic-vlm/images";
}

std::vector<std::string> TinyServer::ImageDirectoryEntries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(ImageDirectory())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace tarn::testing
