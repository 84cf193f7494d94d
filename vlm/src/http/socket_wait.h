// Waiting on a socket against an absolute deadline on the monotonic clock.
// Shared by the request reader and the response writer so that every wait of
// one phase (reading a request, writing a response) counts against one
// deadline. Stateless and thread-safe.
#ifndef VLM_SRC_HTTP_SOCKET_WAIT_H_
#define VLM_SRC_HTTP_SOCKET_WAIT_H_

#include <chrono>

namespace tarn {

// steady_clock is CLOCK_MONOTONIC on Linux: deadlines do not move when the
// wall clock is set.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// now + `timeout_ms` milliseconds.
Deadline DeadlineAfterMs(int timeout_ms);

// Time left until `deadline` as a poll(2) timeout: rounded up to whole
// milliseconds (1 ns left counts as 1 ms), capped at INT_MAX, 0 when the
// deadline has passed.
int PollTimeoutMs(Deadline deadline);

// Waits until `fd` reports one of `events` (poll(2) flags) or an error,
// hang-up or invalid-descriptor condition. Returns false when the deadline
// passes first or poll fails for a reason other than EINTR (which is retried
// with the time then left).
bool WaitForSocket(int fd, short events, Deadline deadline);

}  // namespace tarn

#endif  // VLM_SRC_HTTP_SOCKET_WAIT_H_
