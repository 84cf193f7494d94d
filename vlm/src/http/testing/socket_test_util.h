// Helpers for tests that talk over real sockets: connected pairs (Unix and
// loopback TCP), blocking writes and reads with a safety timeout. Test-only.
#ifndef VLM_SRC_HTTP_TESTING_SOCKET_TEST_UTIL_H_
#define VLM_SRC_HTTP_TESTING_SOCKET_TEST_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/base/unique_fd.h"

namespace tarn::testing {

// The two ends of one connection: `server` is what the code under test gets.
struct ConnectedPair {
  UniqueFd server;
  UniqueFd client;
};

inline ConnectedPair UnixPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A TCP listener on 127.0.0.1 with a port chosen by the kernel.
inline UniqueFd LoopbackListener(int* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback listener");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Connects to 127.0.0.1:`port` (IPv4) or [::1]:`port` (IPv6).
inline UniqueFd ConnectLoopback(int port, bool ipv6 = false) {
  UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
  int rc = -1;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (rc != 0) throw std::runtime_error("connect");
  return fd;
}

// A TCP connection over loopback, accepted from a listener on port 0.
inline ConnectedPair LoopbackPair() {
  int port = 0;
  UniqueFd listener = LoopbackListener(&port);
  UniqueFd client = ConnectLoopback(port);
  UniqueFd server(::accept(listener.get(), nullptr, nullptr));
  if (!server.valid()) throw std::runtime_error("accept");
  return {std::move(server), std::move(client)};
}

// Writes all of `bytes`; false if the peer is gone.
inline bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until end of file, an error, or `timeout_ms` without data.
inline std::string ReadUntilClosed(int fd, int timeout_ms = 10000) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return out;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Reads exactly `size` bytes, or fewer if the peer closes or `timeout_ms`
// passes without data.
inline std::string ReadExactly(int fd, size_t size, int timeout_ms = 10000) {
  std::string out;
  char buffer[4096];
  while (out.size() < size) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return out;
    const size_t want = std::min(sizeof(buffer), size - out.size());
    const ssize_t n = ::recv(fd, buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// True if `fd` has bytes waiting right now.
inline bool HasPendingBytes(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace tarn::testing

#endif  // VLM_SRC_HTTP_TESTING_SOCKET_TEST_UTIL_H_
