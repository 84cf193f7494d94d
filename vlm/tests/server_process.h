// Runs the real vlm_web_server binary for end-to-end tests: in a private
// mount namespace with tmpfs at /run and at /run/qx40-mimic-vlm, so the
// server's private directory never touches the host. Needs root (unshare -m).
// Test-only; thread-compatible.
#ifndef VLM_TESTS_SERVER_PROCESS_H_
#define VLM_TESTS_SERVER_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "src/base/unique_fd.h"

namespace tarn::testing {

// What a finished server run left behind.
struct ServerExit {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Where a server process starts.
struct LaunchOptions {
  // Shell commands run in the fresh namespace after the tmpfs mounts and
  // before the server starts, e.g. to leave files in its image directory.
  std::string prepare;
  // When positive: the server joins the mount namespace of this process
  // (another server) instead of getting its own; nothing is mounted and
  // `prepare` is not run.
  pid_t share_mounts_of = -1;
};

// One server process, killed and reaped on destruction if still running.
class ServerProcess {
 public:
  // Starts the server with `args` (flags) and `env` ("NAME=value" entries
  // added to the environment). `binary` is the server executable; empty
  // means the real server, kScriptedServerPath the one whose model backend is
  // scripted.
  explicit ServerProcess(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}, const std::string& binary = "",
                         const LaunchOptions& launch = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Reads standard output up to the first line break, waiting at most
  // `timeout_ms`; returns what was read (without the break), or everything
  // read so far if the process ended or the time passed first.
  std::string ReadStdoutLine(int timeout_ms);

  // Waits for the process to end (killing it after `timeout_ms`) and returns
  // its status and remaining output.
  ServerExit Wait(int timeout_ms);

  // Sends SIGTERM and waits for the end.
  ServerExit Stop();

  // The server's process id (it runs as the child itself, inside its mount
  // namespace); -1 once reaped.
  pid_t pid() const { return pid_; }

  // How many sockets the server holds open (its listener and every
  // connection it has not yet closed), read from /proc/<pid>/fd; -1 when
  // that cannot be read. A connection's socket is closed only after its
  // request is fully handled, so this is how a test waits for the server to
  // finish with a client that vanished.
  int OpenSocketCount() const;

 private:
  void Drain(int timeout_ms);

  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
  std::string out_text_;
  std::string err_text_;
};

// The test build of the server: the real entry point over a scripted
// backend that needs no model files.
inline constexpr char kScriptedServerPath[] = SCRIPTED_WEB_SERVER_PATH;

// Runs the server to completion with `args`.
ServerExit RunServer(const std::vector<std::string>& args, int timeout_ms = 20000,
                     const std::string& binary = "");

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort(bool ipv6 = false);

}  // namespace tarn::testing

#endif  // VLM_TESTS_SERVER_PROCESS_H_
