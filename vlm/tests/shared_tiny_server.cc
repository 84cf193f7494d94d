/*
 * Keeps one lazily started server in a function-local static: SharedTinyServer fills it on first
 * use, and a gtest global environment stops and destroys it after the tests.
 */
#include "tests/shared_tiny_server.h"

#include <gtest/gtest.h>

#include <memory>

namespace tarn::testing {
namespace {

std::unique_ptr<TinyServer>& Shared() {
  static std::unique_ptr<TinyServer> server;
  return server;
}

class StopSharedServer : public ::testing::Environment {
 public:
  void TearDown() override {
    std::unique_ptr<TinyServer>& server = Shared();
    // Empty when no test asked for the server, so there is nothing to stop.
    if (!server) return;
    const ServerExit exit = server->Stop();
    EXPECT_EQ(exit.err, "") << "the shared server wrote to standard error";
    // Once emptied, the pointer makes a later SharedTinyServer call start a new server.
    server.reset();
  }
};

// Registered before main runs; gtest owns the environment.
[[maybe_unused]] const ::testing::Environment* const kStopper =
    ::testing::AddGlobalTestEnvironment(new StopSharedServer);

}  // namespace

TinyServer& SharedTinyServer(const std::vector<std::string>& flags) {
  std::unique_ptr<TinyServer>& server = Shared();
  if (!server) server = std::make_unique<TinyServer>(flags);
  return *server;
}

}  // namespace tarn::testing
