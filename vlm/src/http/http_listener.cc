/*
 * Opens a stream socket for listening and serves it from a fixed number of threads.
 * OpenListeningSocket hands its caller an owned descriptor; RunAcceptWorkers then runs the same
 * accept loop on the calling thread and on its helpers, all blocking in accept on that one
 * descriptor. The loops take the handler and limits by reference, so both must outlive the call. A
 * loop ends only on an accept error that is not listed as transient, and the call returns once
 * every loop has ended.
 */
#include "src/http/http_listener.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarn {
namespace {

// Lets a unique_ptr release the resolver's list with freeaddrinfo, on the early return as well as
// on the throw.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// accept errors that concern only the one pending connection (a client that
// reset before it was accepted, or a network error passed on from it), after
// which the listening socket still works. Linux reports pending network
// errors through accept and documents them as to be retried.
bool AcceptErrorIsTransient(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

void AcceptLoop(int listen_fd, const RequestHandler& handler, const ConnectionLimits& limits) {
  for (;;) {
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd >= 0) {
      UniqueFd connection(fd);
      HandleClient(connection.get(), handler, limits);
      continue;
    }
    if (AcceptErrorIsTransient(errno)) continue;
    std::fputs("accept failed\n", stderr);
    return;
  }
}

}  // namespace

UniqueFd OpenListeningSocket(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  // getaddrinfo returns its own error code, so the text comes from gai_strerror and not from
  // errno.
  if (rc != 0) throw std::runtime_error(std::string("getaddrinfo failed: ") + gai_strerror(rc));
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);

  int last_error = 0;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Owned by this iteration, so a socket that fails a later step is closed before the next
    // address is tried.
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!fd.valid()) {
      last_error = errno;
      continue;
    }
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 ||
        ::listen(fd.get(), kListenBacklog) != 0) {
      last_error = errno;
      continue;
    }
    return fd;
  }
  throw std::runtime_error(std::string("failed to bind HTTP socket: ") + std::strerror(last_error));
}

void RunAcceptWorkers(int listen_fd, const RequestHandler& handler,
                      const ConnectionLimits& limits) {
  std::vector<std::thread> helpers;
  for (int i = 1; i < kAcceptWorkers; ++i) {
    // std::thread copies its arguments; std::cref makes the helpers share the caller's handler and
    // limits.
    helpers.emplace_back(AcceptLoop, listen_fd, std::cref(handler), std::cref(limits));
  }
  AcceptLoop(listen_fd, handler, limits);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace tarn
