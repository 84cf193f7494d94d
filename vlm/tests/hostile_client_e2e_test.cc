// Hostile and careless clients against the real entry point (scripted
// backend, so it starts in a moment): clients that vanish at every stage,
// attempts to smuggle a second request past the framing rules, header
// floods at the 64 KiB limit, bodies just over the limits, and clients too
// slow for the 15 s read deadline. After each, the server still answers and
// keeps nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/http/testing/socket_test_util.h"
#include "tests/server_process.h"

namespace tarn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kCompletionBody[] =
    R"({"prompt":"What is it?","image":"data:image/jpeg;base64,/9j/4A=="})";

std::string Post(const std::string& path, const std::string& body,
                 const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "\r\n" + body;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Whether the other end has closed its side of the connection `fd` (the
// kernel holds it in CLOSE_WAIT).
bool PeerClosed(int fd) {
  tcp_info info{};
  socklen_t size = sizeof(info);
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
         info.tcpi_state == TCP_CLOSE_WAIT;
}

class HostileClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = FreeLoopbackPort();
    server_ =
        std::make_unique<ServerProcess>(std::vector<std::string>{"--port=" + std::to_string(port_)},
                                        std::vector<std::string>{}, kScriptedServerPath);
    const std::string line = server_->ReadStdoutLine(20000);
    ASSERT_THAT(line, StartsWith("Listening on http://127.0.0.1:")) << server_->Stop().err;
    idle_sockets_ = server_->OpenSocketCount();
    ASSERT_GT(idle_sockets_, 0);
  }
  static void TearDownTestSuite() { server_.reset(); }

  // Polls `done` for up to 20 s; whether it came true.
  template <typename Predicate>
  static bool WaitUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static std::string Exchange(const std::string& request, int timeout_ms = 20000) {
    UniqueFd fd = ConnectLoopback(port_);
    WriteAll(fd.get(), request);
    return ReadUntilClosed(fd.get(), timeout_ms);
  }

  // The server is idle and whole once it has finished with every client,
  // even one that vanished: it holds no connection (a connection's socket
  // closes only after its request has run to its end, and the product frees
  // the lease only after the frame's file is removed), health says not busy,
  // the image directory holds only its lock, and a completion streams to its
  // end. Waiting for health alone is not enough: it can answer before the
  // vanished client's request has even been taken.
  static void ExpectWhole() {
    ASSERT_TRUE(WaitUntil([] { return server_->OpenSocketCount() == idle_sockets_; }))
        << "a connection is still open";
    EXPECT_THAT(Exchange("GET /health HTTP/1.1\r\n\r\n"), HasSubstr(R"("busy":false)"));
    std::vector<std::string> names;
    const std::filesystem::path dir =
        "/proc/" + std::to_string(server_->pid()) + "/root/run/qx40-mimic-vlm/images";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, ElementsAre(".tarn-vlm.lock"));
    EXPECT_THAT(Exchange(Post("/v1/vlm/completions", kCompletionBody)),
                ::testing::EndsWith("data: [DONE]\n\n"));
  }

  static int port_;
  static int idle_sockets_;
  static std::unique_ptr<ServerProcess> server_;
};

int HostileClientTest::port_ = 0;
int HostileClientTest::idle_sockets_ = 0;
std::unique_ptr<ServerProcess> HostileClientTest::server_;

// The client closes (or resets) the connection at each stage of a
// completion: before sending, inside the request line, inside the headers,
// inside the body, after an interim 100 Continue, and right after sending
// the whole request without reading the stream.
TEST_F(HostileClientTest, ClientsVanishingAtEveryStageLeaveNothingBehind) {
  const std::string full = Post("/v1/vlm/completions", kCompletionBody);
  const std::string with_expect =
      Post("/v1/vlm/completions", kCompletionBody, "Expect: 100-continue\r\n");
  const size_t header_end = full.find("\r\n\r\n") + 4;
  struct Stage {
    std::string name;
    std::string sent;
    bool read_continue;
    bool reset;  // abortive close (RST) instead of FIN
  };
  const Stage stages[] = {
      {"nothing", "", false, false},
      {"request line", full.substr(0, 10), false, false},
      {"headers", full.substr(0, header_end - 3), false, true},
      {"body", full.substr(0, header_end + 20), false, false},
      {"after continue", with_expect.substr(0, with_expect.find("\r\n\r\n") + 4), true, false},
      {"whole request, stream unread", full, false, false},
      {"whole request, reset", full, false, true},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    {
      UniqueFd fd = ConnectLoopback(port_);
      ASSERT_TRUE(WriteAll(fd.get(), stage.sent));
      if (stage.read_continue) {
        EXPECT_EQ(ReadExactly(fd.get(), 25), "HTTP/1.1 100 Continue\r\n\r\n");
      }
      // Close only once the server has taken the connection (it holds the
      // socket, or has already answered and closed its side), so that
      // ExpectWhole's wait for the server to let go of it means something.
      ASSERT_TRUE(WaitUntil([&] {
        return server_->OpenSocketCount() > idle_sockets_ || PeerClosed(fd.get());
      })) << "the server never took the connection";
      if (stage.reset) {
        const linger abort_close{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
      }
    }
    ExpectWhole();
  }
  EXPECT_EQ(::kill(server_->pid(), 0), 0) << "server gone";
}

// Framing tricks that would let a second request or a hidden body through
// are refused, and at most one answer is ever written per connection.
TEST_F(HostileClientTest, SmugglingAttemptsGetOneRefusalOrOneAnswer) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string message;
  };
  const std::string smuggled = "GET /health HTTP/1.1\r\n\r\n";
  const Case cases[] = {
      {"two content lengths",
       "POST /v1/cancel HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       "HTTP/1.1 400 ", "duplicate HTTP framing header: content-length"},
      {"content length and chunked",
       "POST /v1/cancel HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400 ", "Transfer-Encoding and Content-Length cannot be combined"},
      {"chunked alone",
       "POST /v1/cancel HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 501 ", "chunked request bodies are not supported"},
      {"transfer encoding hidden by a space before the colon",
       "POST /v1/cancel HTTP/1.1\r\nTransfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 ", "Transfer-Encoding and Content-Length cannot be combined"},
      {"folded framing header",
       "POST /v1/cancel HTTP/1.1\r\nContent-Length: 0\r\n 30\r\n\r\n" + smuggled, "HTTP/1.1 400 ",
       "invalid HTTP header"},
      {"negative length", "POST /v1/cancel HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + smuggled,
       "HTTP/1.1 413 ", "HTTP request body exceeds configured limit"},
      {"hexadecimal length", "POST /v1/cancel HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n" + smuggled,
       "HTTP/1.1 400 ", "invalid Content-Length header"},
      {"pipelined second request", smuggled + "GET /nowhere HTTP/1.1\r\n\r\n", "HTTP/1.1 200 ",
       R"("status":"ok")"},
      {"request after a declared body",
       "POST /nowhere HTTP/1.1\r\nContent-Length: 2\r\n\r\nab" + smuggled, "HTTP/1.1 404 ",
       "endpoint not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Exchange(c.request);
    EXPECT_THAT(answer, StartsWith(c.status_line)) << answer;
    EXPECT_THAT(answer, HasSubstr(c.message)) << answer;
    EXPECT_EQ(CountOf(answer, "HTTP/1."), 1u) << answer;
  }
}

// Header blocks at and around the 64 KiB limit, many small header lines,
// and a flood that never ends its header block: the flood is refused once
// the limit is passed, without reading it all.
TEST_F(HostileClientTest, HeaderFloodsAtTheLimit) {
  const std::string line = "GET /nowhere HTTP/1.1\r\n";
  auto block_of = [&](size_t size) {  // request line + one padding header, `size` bytes
    const std::string prefix = line + "X-Pad: ";
    return prefix + std::string(size - prefix.size(), 'p') + "\r\n\r\n";
  };
  EXPECT_THAT(Exchange(block_of(65536)), StartsWith("HTTP/1.1 404 "));
  const std::string over = Exchange(block_of(65537));
  EXPECT_THAT(over, StartsWith("HTTP/1.1 431 "));
  EXPECT_THAT(over, HasSubstr("HTTP headers exceed 64 KiB"));

  std::string many = line;
  while (many.size() < 60000) many += "X-H" + std::to_string(many.size()) + ": v\r\n";
  EXPECT_THAT(Exchange(many + "\r\n"), StartsWith("HTTP/1.1 404 "));

  // 4 MiB of header lines without the blank line: the server stops reading
  // at the limit and closes; whatever reaches the client of its answer (a
  // reset may discard it) is the 431 refusal.
  UniqueFd fd = ConnectLoopback(port_);
  std::string flood = line;
  while (flood.size() < (4u << 20)) flood += "X-Flood: " + std::string(100, 'f') + "\r\n";
  WriteAll(fd.get(), flood);
  const std::string answer = ReadUntilClosed(fd.get());
  if (!answer.empty()) {
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 431 "));
  }
  ExpectWhole();
}

// Bodies one step over each limit a client can reach.
TEST_F(HostileClientTest, BodiesJustOverTheLimits) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string message;
  };
  const std::string image = R"("image":"data:image/jpeg;base64,/9j/4A==")";
  const Case cases[] = {
      {"declared body one byte over 12 MiB",
       "POST /v1/vlm/completions HTTP/1.1\r\nContent-Length: 12582913\r\n\r\n", "HTTP/1.1 413 ",
       "HTTP request body exceeds configured limit"},
      {"prompt of 2001 bytes",
       Post("/v1/vlm/completions",
            R"({"prompt":")" + std::string(2001, 'a') + R"(",)" + image + "}"),
       "HTTP/1.1 400 ", "invalid_request"},
      {"max_tokens 257",
       Post("/v1/vlm/completions", R"({"prompt":"p","max_tokens":257,)" + image + "}"),
       "HTTP/1.1 400 ", "invalid_request"},
      {"max_tokens 0",
       Post("/v1/vlm/completions", R"({"prompt":"p","max_tokens":0,)" + image + "}"),
       "HTTP/1.1 400 ", "invalid_request"},
      {"empty prompt", Post("/v1/vlm/completions", R"({"prompt":"",)" + image + "}"),
       "HTTP/1.1 400 ", "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Exchange(c.request);
    EXPECT_THAT(answer, StartsWith(c.status_line)) << answer.substr(0, 300);
    EXPECT_THAT(answer, HasSubstr(c.message)) << answer.substr(0, 300);
  }
  ExpectWhole();
}

// Three clients too slow for the read deadline hold all three workers: one
// sends nothing, one half a header block, one the headers and half the
// body. Each gets 408 when its 15 s are up, which frees its worker, and a
// fourth client waiting in the backlog is then served.
TEST_F(HostileClientTest, SlowClientsAreCutOffAtTheDeadlineAndFreeTheirWorkers) {
  std::vector<UniqueFd> slow;
  slow.push_back(ConnectLoopback(port_));
  slow.push_back(ConnectLoopback(port_));
  ASSERT_TRUE(WriteAll(slow.back().get(), "POST /v1/vlm/completions HTTP/1.1\r\nContent-Le"));
  slow.push_back(ConnectLoopback(port_));
  ASSERT_TRUE(WriteAll(slow.back().get(),
                       "POST /v1/vlm/completions HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"pro"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  UniqueFd waiting = ConnectLoopback(port_);
  ASSERT_TRUE(WriteAll(waiting.get(), "GET /health HTTP/1.1\r\n\r\n"));
  // Nothing for the waiting client while the workers are held.
  pollfd pfd{waiting.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 2000), 0);
  for (UniqueFd& fd : slow) {
    const std::string answer = ReadUntilClosed(fd.get(), 30000);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 408 "));
    EXPECT_THAT(answer, HasSubstr(R"({"error":{"code":"invalid_http_request",)"
                                  R"("message":"HTTP request read deadline exceeded"}})"));
  }
  EXPECT_THAT(ReadUntilClosed(waiting.get(), 30000), StartsWith("HTTP/1.1 200 "));
  ExpectWhole();
}

}  // namespace
}  // namespace tarn::testing
