// The listening socket and the accept workers that serve it.
#ifndef VLM_SRC_HTTP_HTTP_LISTENER_H_
#define VLM_SRC_HTTP_HTTP_LISTENER_H_

#include <string>

#include "src/base/unique_fd.h"
#include "src/http/connection_handler.h"

namespace tarn {

// Number of connections served at once: the calling thread and two more.
inline constexpr int kAcceptWorkers = 3;
// Connections the kernel queues while every worker is busy.
inline constexpr int kListenBacklog = 2;

// Resolves `host`:`port` (passive, any family, stream) and returns the first
// address that can be bound and listened on, with SO_REUSEADDR set. Throws
// std::runtime_error "getaddrinfo failed: ..." or "failed to bind HTTP
// socket: ..." (the system text of the last failing call).
UniqueFd OpenListeningSocket(const std::string& host, int port);

// Runs kAcceptWorkers accept loops on `listen_fd`, one of them on the calling
// thread; each serves one connection at a time with HandleClient and closes
// it. Returns when every loop has ended, which happens only when accept fails
// for a reason that retrying cannot cure ("accept failed" on standard error).
// `handler` must outlive the call and be safe to call from several threads.
void RunAcceptWorkers(int listen_fd, const RequestHandler& handler,
                      const ConnectionLimits& limits = {});

}  // namespace tarn

#endif  // VLM_SRC_HTTP_HTTP_LISTENER_H_
