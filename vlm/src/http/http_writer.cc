#include "src/http/http_writer.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace tarn {
namespace {

// How often the disconnect watcher looks at the socket; bounds how late a
// vanished client is noticed.
constexpr int kWatchIntervalMs = 25;

// Bytes a client may send after its request while its answer streams (some
// clients end a POST body with a stray CRLF); they are read and dropped. A
// client that sends more is not waiting for an answer and counts as gone.
constexpr size_t kMaxIgnoredBytes = 64 * 1024;

// What reading a readable socket told about the client.
enum class ClientState { kThere, kGone };

// Reads and drops what the client sent. The client is gone on the end of
// the stream (a read of 0 bytes), on an error other than having nothing more
// to read, and once it has sent more than kMaxIgnoredBytes in all.
ClientState DrainIgnoredBytes(int fd, size_t& ignored) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      ignored += static_cast<size_t>(n);
      if (ignored > kMaxIgnoredBytes) return ClientState::kGone;
      continue;
    }
    if (n == 0) return ClientState::kGone;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? ClientState::kThere : ClientState::kGone;
  }
}

// Watches `fd` until `stop` is set. The client of a streamed answer has
// nothing more to say after its request, so the end of its side of the
// connection (end of file, an error, a hang-up) means it went away; bytes it
// still sends are read and dropped (see kMaxIgnoredBytes). Calls `on_abort`
// at most once: when the client goes away, on a poll failure, or when
// `deadline` passes.
void WatchForDisconnect(int fd, Deadline deadline, const std::function<void()>& on_abort,
                        const std::atomic<bool>& stop) {
  size_t ignored = 0;
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return;
    pollfd pfd{fd, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, kWatchIntervalMs);
    const int poll_errno = errno;
    if (stop.load(std::memory_order_acquire)) return;
    if (Clock::now() >= deadline) {
      on_abort();
      return;
    }
    if (rc == 0) continue;
    if (rc < 0 && poll_errno == EINTR) continue;
    // POLLHUP or POLLERR without readable data: the connection is over.
    const bool readable = rc > 0 && (pfd.revents & POLLIN) != 0;
    if (readable && DrainIgnoredBytes(fd, ignored) == ClientState::kThere) continue;
    on_abort();
    return;
  }
}

// Runs the watcher for the lifetime of the object; the destructor stops and
// joins it, so no path out of SendHttpResponse leaves the thread running.
class DisconnectWatcher {
 public:
  DisconnectWatcher(int fd, Deadline deadline, const std::function<void()>& on_abort)
      : thread_(WatchForDisconnect, fd, deadline, std::cref(on_abort), std::cref(stop_)) {}
  ~DisconnectWatcher() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
  }
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

 private:
  std::atomic<bool> stop_{false};  // declared before thread_: built first
  std::thread thread_;
};

}  // namespace

bool SendAll(int fd, std::string_view bytes, Deadline deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (!WaitForSocket(fd, POLLOUT, deadline)) return false;
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    if (n == 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string ComposeResponseHead(const HttpResponse& response) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += ReasonPhrase(response.status);
  head += "\r\nContent-Type: ";
  head += response.content_type;
  head += "\r\n";
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (response.stream_writer) {
    head += "Cache-Control: no-cache\r\nX-Accel-Buffering: no\r\n";
  } else {
    head += "Content-Length: ";
    head += std::to_string(response.body.size());
    head += "\r\n";
  }
  head +=
      "Connection: close\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\n"
      "Access-Control-Allow-Methods: GET, POST\r\n"
      "\r\n";
  return head;
}

namespace {

bool SendBefore(int fd, const HttpResponse& response, Deadline deadline) {
  if (!SendAll(fd, ComposeResponseHead(response), deadline)) {
    if (response.on_abort) response.on_abort();
    return false;
  }
  const BodySink sink = [fd, deadline](std::string_view piece) {
    return SendAll(fd, piece, deadline);
  };
  if (!response.on_abort) return response.WriteBody(sink);
  DisconnectWatcher watcher(fd, deadline, response.on_abort);
  return response.WriteBody(sink);
}

}  // namespace

bool SendHttpResponse(int fd, const HttpResponse& response, int timeout_ms) {
  // One deadline for the header and the whole body, however long a stream,
  // and for producing a deferred answer.
  const Deadline deadline = DeadlineAfterMs(timeout_ms);
  if (!response.deferred) return SendBefore(fd, response, deadline);
  HttpResponse answer;
  if (response.on_abort) {
    DisconnectWatcher watcher(fd, deadline, response.on_abort);
    answer = response.deferred();
  } else {
    answer = response.deferred();
  }
  answer.stream_writer = nullptr;
  answer.deferred = nullptr;
  return SendBefore(fd, answer, deadline);
}

}  // namespace tarn
