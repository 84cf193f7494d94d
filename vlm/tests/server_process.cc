/*
 * Launches a server binary as a child process with its output on two pipes, and collects that
 * output and the exit status for tests. The constructor wraps the command in unshare or nsenter;
 * each step replaces itself by exec, so pid_ is the server's own id. ReadStdoutLine and Drain move
 * bytes from the pipes into two text buffers, and Wait drains before it reaps and returns what the
 * buffers still hold. A positive pid_ means there is a child left to reap.
 */
#include "tests/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace tarn::testing {
namespace {

// Mounts fresh tmpfs file systems over /run and over the server's directory
// parent inside the new namespace, runs the caller's preparation, then
// becomes the server.
std::string NamespaceScript(const std::string& prepare) {
  // The steps are joined by &&, so a failed mount or mkdir ends the shell and the server never
  // starts. The directory is made after the first mount because that mount hides the host's /run.
  std::string script =
      "mount -t tmpfs -o mode=0755 tmpfs /run && "
      "mkdir /run/qx40-mimic-vlm && "
      "mount -t tmpfs -o mode=0755 tmpfs /run/qx40-mimic-vlm && ";
  // The braces make the commands one unit: for "a; b" the status of b decides whether the server
  // starts.
  if (!prepare.empty()) script += "{ " + prepare + "; } && ";
  return script + "exec \"$@\"";
}

using SteadyClock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever"; after the deadline it
// checks once and returns.
int MsLeft(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& binary,
                             const LaunchOptions& launch) {
  // Close-on-exec keeps these ends out of servers started later, whose copies would hold back end
  // of file. The copies made by dup2 in the child lose the flag and survive exec.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  const std::string server = binary.empty() ? VLM_WEB_SERVER_PATH : binary;
  std::vector<std::string> argv_text;
  if (launch.share_mounts_of > 0) {
    argv_text = {"nsenter", "--mount=/proc/" + std::to_string(launch.share_mounts_of) + "/ns/mnt",
                 "--", server};
  } else {
    // The second "sh" becomes $0 of the script, so "$@" begins with the server path.
    argv_text = {
        "unshare", "-m",  "--propagation", "private", "sh", "-c", NamespaceScript(launch.prepare),
        "sh",      server};
  }
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not change from here until exec.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is built before fork: the child only calls what is safe
  // between fork and exec.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops an inherited GEMMA4_HOME so the machine's setting cannot steer a test; `env` may still
    // set one.
    if (std::string_view(*e).rfind("GEMMA4_HOME=", 0) != 0) env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent has closed its write ends; had it kept them, reads would never report end of file.
  out_.Reset(out_pipe[0]);
  err_.Reset(err_pipe[0]);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ServerProcess::ReadStdoutLine(int timeout_ms) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The buffer is searched before polling, so a line that arrived with an earlier one is
    // returned without waiting.
    const size_t nl = out_text_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_text_.substr(0, nl);
      out_text_.erase(0, nl + 1);
      return line;
    }
    pollfd pfd{out_.get(), POLLIN, 0};
    // Text returned here stays in the buffer, so a partial line shows up again in the next call or
    // in Wait.
    if (::poll(&pfd, 1, MsLeft(deadline)) <= 0) return out_text_;
    char buffer[4096];
    const ssize_t n = ::read(out_.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out_text_;
    out_text_.append(buffer, static_cast<size_t>(n));
  }
}

void ServerProcess::Drain(int timeout_ms) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    // poll ignores a negative descriptor, so a finished pipe does not wake the loop again and
    // again.
    pollfd pfds[2] = {{out_open ? out_.get() : -1, POLLIN, 0},
                      {err_open ? err_.get() : -1, POLLIN, 0}};
    const int rc = ::poll(pfds, 2, MsLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (pfds[i].revents == 0) continue;
      const ssize_t n = ::read(pfds[i].fd, buffer, sizeof(buffer));
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<size_t>(n));
      }
    }
  }
}

ServerExit ServerProcess::Wait(int timeout_ms) {
  ServerExit result;
  // Output ends when the process (the only writer) ends.
  Drain(timeout_ms);
  int status = 0;
  // Zero means the child still runs after the drain; the kill then yields status 128 + 9 = 137.
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // From here the destructor has nothing to kill; kill with -1 would signal every process it may.
  pid_ = -1;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = out_text_;
  result.err = err_text_;
  return result;
}

int ServerProcess::OpenSocketCount() const {
  std::error_code error;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid_) + "/fd", error);
  if (error) return -1;
  int count = 0;
  for (const auto& entry : fds) {
    // A descriptor may close between listing and reading; it is then not open.
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.native().starts_with("socket:")) ++count;
  }
  return count;
}

ServerExit ServerProcess::Stop() {
  ::kill(pid_, SIGTERM);
  return Wait(10000);
}

ServerExit RunServer(const std::vector<std::string>& args, int timeout_ms,
                     const std::string& binary) {
  ServerProcess server(args, {}, binary);
  return server.Wait(timeout_ms);
}

int FreeLoopbackPort(bool ipv6) {
  // The address stays zeroed apart from family and host, so bind gets port 0 and the kernel picks
  // a free one, which getsockname reads back.
  UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
  sockaddr_storage addr{};
  socklen_t len;
  if (ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  return ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
              : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace tarn::testing
