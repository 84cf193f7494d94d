// The real server binary on the tiny synthetic model home, started as a user
// would (private mount namespace, tmpfs image directory, free loopback
// port), for end-to-end tests. Test-only; thread-compatible.
#ifndef VLM_TESTS_TINY_SERVER_H_
#define VLM_TESTS_TINY_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "tests/server_process.h"

namespace tarn::testing {

class TinyServer {
 public:
  // Starts the server with `flags` added to --port and waits until it
  // listens; throws with the server's standard error if it does not.
  explicit TinyServer(const std::vector<std::string>& flags = {},
                      const std::vector<std::string>& env = {}, const LaunchOptions& launch = {});

  int port() const { return port_; }
  ServerProcess& process() { return *process_; }

  // The names in the server's private image directory, seen from outside
  // its mount namespace (the lock file included).
  std::vector<std::string> ImageDirectoryEntries() const;

  // The directory above, as seen from outside.
  std::string ImageDirectory() const;

  // Stops the server (SIGTERM) and returns how it ended.
  ServerExit Stop() { return process_->Stop(); }

 private:
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// The model home the server runs on.
inline constexpr char kTinyModelHome[] = TARN_TINY_MODEL_HOME;

}  // namespace tarn::testing

#endif  // VLM_TESTS_TINY_SERVER_H_
