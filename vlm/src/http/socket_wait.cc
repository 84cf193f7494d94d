/*
 * Turns a timeout into a fixed end time and polls one descriptor against it. An interrupted poll
 * recomputes the time left from that same deadline, so signals do not lengthen the wait.
 */
#include "src/http/socket_wait.h"

#include <poll.h>

#include <cerrno>
#include <climits>

namespace tarn {

Deadline DeadlineAfterMs(int timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

int PollTimeoutMs(Deadline deadline) {
  const auto remaining = deadline - Clock::now();
  if (remaining <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool WaitForSocket(int fd, short events, Deadline deadline) {
  for (;;) {
    // Tested before polling, so an expired deadline returns false even if the descriptor is
    // already ready.
    if (deadline - Clock::now() <= Clock::duration::zero()) return false;
    pollfd pfd{fd, events, 0};
    const int rc = ::poll(&pfd, 1, PollTimeoutMs(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (rc == 0) return false;
    // A closed or failed peer counts as ready: the following recv or send
    // reports what happened.
    return (pfd.revents & (events | POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
}

}  // namespace tarn
