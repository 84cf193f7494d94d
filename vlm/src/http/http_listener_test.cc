#include "src/http/http_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/http/testing/socket_test_util.h"

namespace tarn {
namespace {

using testing::ConnectLoopback;
using ::testing::HasSubstr;
using testing::ReadUntilClosed;
using ::testing::StartsWith;
using testing::WriteAll;

int LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

TEST(OpenListeningSocketTest, BindsLoopbackWithTheGivenFamily) {
  // Port 0 lets the kernel choose; the server itself refuses 0 earlier.
  UniqueFd fd = OpenListeningSocket("127.0.0.1", 0);
  ASSERT_TRUE(fd.valid());
  const int port = LocalPort(fd.get());
  ASSERT_GT(port, 0);
  UniqueFd client = ConnectLoopback(port);
  UniqueFd accepted(::accept(fd.get(), nullptr, nullptr));
  EXPECT_TRUE(accepted.valid());
  int reuse = 0;
  socklen_t len = sizeof(reuse);
  ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 1);
}

// A service the resolver refuses locally (no name service involved).
TEST(OpenListeningSocketTest, ResolverFailure) {
  try {
    OpenListeningSocket("127.0.0.1", -1);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "getaddrinfo failed: Servname not supported for ai_socktype");
  }
}

TEST(OpenListeningSocketTest, PortInUse) {
  UniqueFd first = OpenListeningSocket("127.0.0.1", 0);
  try {
    OpenListeningSocket("127.0.0.1", LocalPort(first.get()));
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "failed to bind HTTP socket: Address already in use");
  }
}

// Three workers serve three slow connections at once while a fourth waits
// in the backlog; every connection gets its own answer; the workers end when
// the listening socket is shut down.
TEST(RunAcceptWorkersTest, ThreeServedConcurrentlyFourthWaits) {
  UniqueFd listener = OpenListeningSocket("127.0.0.1", 0);
  const int port = LocalPort(listener.get());

  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;        // guarded by mutex
  int most_inside = 0;   // guarded by mutex
  bool release = false;  // guarded by mutex
  const RequestHandler handler = [&](const HttpRequest& request) {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    most_inside = std::max(most_inside, inside);
    cv.notify_all();
    // Holds its worker until the test lets go.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    --inside;
    return ErrorResponse(404, "not_found", request.path);
  };

  ::testing::internal::CaptureStderr();
  std::thread server([&] { RunAcceptWorkers(listener.get(), handler); });

  constexpr int kClients = kAcceptWorkers + 1;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      UniqueFd fd = ConnectLoopback(port);
      WriteAll(fd.get(), "GET /c" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
      answers[i] = ReadUntilClosed(fd.get());
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == kAcceptWorkers; }));
    // Give a (wrong) fourth worker the chance to show up.
    cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return inside > kAcceptWorkers; });
    EXPECT_EQ(inside, kAcceptWorkers);
    release = true;
    cv.notify_all();
  }
  for (std::thread& c : clients) c.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(most_inside, kAcceptWorkers);
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_THAT(answers[i], StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_THAT(answers[i], HasSubstr("\"message\":\"/c" + std::to_string(i) + "\""));
  }

  // Shutting the listener down makes accept fail in every worker.
  ::shutdown(listener.get(), SHUT_RDWR);
  server.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "accept failed\naccept failed\naccept failed\n");
}

}  // namespace
}  // namespace tarn
