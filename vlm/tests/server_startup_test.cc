// Start-up of the real server binary: flag checks, exit statuses and
// messages, the listening line, and answers over real sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "src/http/testing/socket_test_util.h"
#include "tests/server_process.h"

namespace tarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The headers that end the responses compared in full below. The blank line is included, so a body
// can be appended directly.
constexpr char kCors[] =
    "Connection: close\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Access-Control-Allow-Methods: GET, POST\r\n"
    "\r\n";

// One start-up that must fail: the flags to pass, the exit status and the complete standard error
// text. The name becomes part of the test's name, so it must be unique and hold only letters and
// digits.
struct ExitCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string err;
};

// googletest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class StartupExitTest : public ::testing::TestWithParam<ExitCase> {};

// Standard error is compared whole, so one extra log line fails the case. Empty standard output
// shows that the server never announced it was listening.
TEST_P(StartupExitTest, ExitsWithStatusAndMessage) {
  const ExitCase& c = GetParam();
  const ServerExit result = RunServer(c.args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, "");
}

// The two range messages go with exit status 2 and carry no prefix; the two service rules below
// them start with "ERROR: " and go with status 1.
const char kPortMessage[] = "--port must be in [1, 65535]\n";
const char kSendLimitMessage[] = "--send_limit_ms must be in [1000, 3600000]\n";
const char kLoopbackMessage[] = "ERROR: model service must bind numeric loopback\n";
const char kDirectoryMessage[] = "ERROR: model service requires its private /run image directory\n";

INSTANTIATE_TEST_SUITE_P(
    Rules, StartupExitTest,
    ::testing::Values(ExitCase{"PortZero", {"--port=0"}, 2, kPortMessage},
                      ExitCase{"Port65536", {"--port=65536"}, 2, kPortMessage},
                      ExitCase{"PortNegative", {"--port", "-7"}, 2, kPortMessage},
                      // The port is checked before anything else.
                      ExitCase{"PortBeforeHostAndDirectory",
                               {"--port=0", "--host=0.0.0.0", "--temp_dir=/tmp/x"},
                               2,
                               kPortMessage},
                      ExitCase{"SendLimitTooShort", {"--send_limit_ms=999"}, 2, kSendLimitMessage},
                      ExitCase{"SendLimitTooLong", {"--send_limit_ms=3600001"}, 2,
                               kSendLimitMessage},
                      ExitCase{"HostName", {"--host=localhost"}, 1, kLoopbackMessage},
                      ExitCase{"IPv4Wildcard", {"--host=0.0.0.0"}, 1, kLoopbackMessage},
                      ExitCase{"IPv6Wildcard", {"--host=::"}, 1, kLoopbackMessage},
                      ExitCase{"OtherLoopbackForm", {"--host=127.0.0.2"}, 1, kLoopbackMessage},
                      ExitCase{"HostBeforeDirectory",
                               {"--host=localhost", "--temp_dir=/tmp/x"},
                               1,
                               kLoopbackMessage},
                      ExitCase{"OtherTempDir", {"--temp_dir=/tmp/images"}, 1, kDirectoryMessage},
                      ExitCase{"TempDirTrailingSlash",
                               {"--temp_dir=/run/qx40-mimic-vlm/images/"},
                               1,
                               kDirectoryMessage}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

// gflags lists every flag with its type, default and help text.
TEST(StartupTest, HelpShowsUsageAndEveryFlag) {
  // --helpmatch limits the listing to flags defined in source files whose name contains the given
  // text, which leaves out the flags of gflags itself and of other libraries.
  const ServerExit result = RunServer({"--helpmatch=vlm_web_server"});
  const std::string& help = result.out;
  EXPECT_THAT(help, HasSubstr("Persistent QX40 Gemma4-E2B VLM HTTP server"));
  // Each entry is written with single spaces, as the listing looks after the collapsing below. A
  // changed help text, type or default therefore has to be changed here too.
  const std::vector<std::string> flags = {
      R"(-host (HTTP listen address) type: string default: "127.0.0.1")",
      R"(-port (HTTP listen port) type: int32 default: 8001)",
      R"(-enable_visual_prepare (Enable bounded wake-triggered visual preparation) type: bool default: false)",
      R"(-vision_nqm (Path to Gemma4 Vision NQM) type: string default: "")",
      R"(-text_nqm (Path to Gemma4 Text NQM) type: string default: "")",
      R"(-tok_embeddings (Path to tok_embeddings.bin) type: string default: "")",
      R"(-tokenizer_path (Path to tokenizer.json) type: string default: "")",
      R"(-web_root (Directory containing the Web allowlist assets) type: string default: "/root/qx40_tarn_vlm/web")",
      R"(-temp_dir (Private tmpfs image directory) type: string default: "/run/qx40-mimic-vlm/images")",
      R"(-send_limit_ms (Time limit for sending one response, streams included (ms)) type: int32 default: 90000)",
  };
  // gflags wraps long lines; compare with white space runs collapsed.
  std::string flat;
  for (char c : help) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    // Skips white space at the start and after a space already kept, so "type:", a line break and
    // six spaces, then "string" becomes "type: string".
    if (space && (flat.empty() || flat.back() == ' ')) continue;
    flat += space ? ' ' : c;
  }
  for (const std::string& flag : flags) EXPECT_THAT(flat, HasSubstr(flag));
}

// With valid flags the real server gets as far as building its model
// backend; without model files the vision model, built first, fails to load
// and start-up ends there, before listening.
TEST(StartupTest, RealServerStopsAtTheMissingModelFiles) {
  // The vision path is given explicitly and cannot exist, so the outcome does not depend on models
  // installed on the machine. The port has to be valid, or the run would end with status 2 before
  // reaching the backend.
  const ServerExit result = RunServer(
      {"--port=" + std::to_string(FreeLoopbackPort()), "--vision_nqm=/nonexistent/vision.nqm"});
  EXPECT_EQ(result.status, 1);
  // The text between this prefix and the "(load vision nqm)" ending is left open, so the test does
  // not depend on the error detail in the middle.
  EXPECT_THAT(result.err, StartsWith("ERROR: DNN error "));
  EXPECT_THAT(result.err, HasSubstr("(load vision nqm)\n"));
  EXPECT_EQ(result.out, "");
}

// A free port, taken by another socket: binding fails with the system text.
// (Binding comes after the backend, so this runs the scripted build.)
TEST(StartupTest, PortInUse) {
  int port = 0;
  // The holder must stay alive until RunServer returns; once it is closed the port is free and the
  // server would start and listen.
  UniqueFd holder = LoopbackListener(&port);
  // Only the mount namespace is private: the server shares this network.
  const ServerExit result =
      RunServer({"--port=" + std::to_string(port)}, 20000, kScriptedServerPath);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ERROR: failed to bind HTTP socket: Address already in use\n");
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Gives each test its own scripted server. Start has to run before Exchange, because it sets the
// port that Exchange connects to. A test that does not stop the server leaves that to the
// ServerProcess destructor, which kills it.
class ListeningServerTest : public ::testing::Test {
 protected:
  // Starts the scripted server on a free port of `host` and waits for its
  // line.
  void Start(const std::string& host, bool ipv6, std::vector<std::string> flags = {},
             const std::vector<std::string>& env = {}) {
    // The port is released again before the server binds it, so another process could take it in
    // between; the server would then exit and the check of its line below would fail.
    port_ = FreeLoopbackPort(ipv6);
    ASSERT_GT(port_, 0);
    flags.push_back("--host=" + host);
    flags.push_back("--port=" + std::to_string(port_));
    server_ = std::make_unique<ServerProcess>(flags, env, kScriptedServerPath);
    // This is also the synchronisation point: once the line is there, clients may connect. If the
    // server dies first, the call returns early with whatever was printed, so a failed start does
    // not cost the full 20 seconds.
    const std::string line = server_->ReadStdoutLine(20000);
    // The streamed part is evaluated only when the comparison fails; it then stops the server to
    // show its standard error.
    ASSERT_EQ(line, "Listening on http://" + host + ":" + std::to_string(port_) +
                        " (one inference lease, three bounded HTTP workers)")
        << server_->Stop().err;
  }

  // Sends one request on a new connection and returns the raw response, headers included. Reading
  // until the peer closes gets the whole response without parsing its length, which works because
  // the server answers with "Connection: close".
  std::string Exchange(const std::string& request, bool ipv6 = false) {
    UniqueFd fd = ConnectLoopback(port_, ipv6);
    WriteAll(fd.get(), request);
    return ReadUntilClosed(fd.get());
  }

  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ListeningServerTest, AnswersUnknownEndpointsWith404) {
  Start("127.0.0.1", false);
  const std::string body = R"({"error":{"code":"not_found","message":"endpoint not found"}})";
  // The length is computed from the body, while the order and spelling of the headers are fixed by
  // the full comparison.
  const std::string expected =
      "HTTP/1.1 404 Not Found\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n" + kCors + body;
  EXPECT_EQ(Exchange("GET /nowhere HTTP/1.1\r\n\r\n"), expected);
  // Every connection carries one request; the next one is served as well.
  EXPECT_EQ(Exchange("POST /x HTTP/1.0\r\nContent-Length: 2\r\n\r\nab"), expected);
  // Stopping first collects the error output of the whole run, shutdown included, so the check
  // also covers messages printed on SIGTERM.
  const ServerExit result = server_->Stop();
  EXPECT_EQ(result.err, "");
}

TEST_F(ListeningServerTest, ReaderRefusalsAreJsonErrors) {
  Start("127.0.0.1", false);
  // One byte over the server's 12 MiB body limit: refused before the body.
  const std::string too_big = Exchange(
      "POST /v1/vlm/completions HTTP/1.1\r\n"
      "Content-Length: 12582913\r\n\r\n");
  EXPECT_THAT(too_big, StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  EXPECT_THAT(too_big, HasSubstr(R"({"error":{"code":"invalid_http_request",)"
                                 R"("message":"HTTP request body exceeds configured limit"}})"));
  // No chunk follows the headers, so the refusal has to come from the Transfer-Encoding header
  // alone.
  const std::string chunked = Exchange("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_THAT(chunked, StartsWith("HTTP/1.1 501 Not Implemented\r\n"));
  const std::string bad_version = Exchange("GET / HTTP/0.9\r\n\r\n");
  EXPECT_THAT(bad_version, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(bad_version, HasSubstr("unsupported HTTP version"));
}

TEST_F(ListeningServerTest, Ipv6Loopback) {
  // The probe returns -1 when no socket can be bound to ::1. It has to come before Start, which
  // would turn the same condition into a failure.
  if (FreeLoopbackPort(true) <= 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Start("::1", true);
  EXPECT_THAT(Exchange("GET / HTTP/1.1\r\n\r\n", true), StartsWith("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(ListeningServerTest, HealthNamesTheServedModel) {
  Start("127.0.0.1", false);
  const std::string answer = Exchange("GET /health HTTP/1.1\r\n\r\n");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr(R"("model":"Scripted-VLM")"));
  EXPECT_THAT(answer, HasSubstr(R"("busy":false)"));
  // Visual preparation is off by default and this server is started without its flag, so the field
  // must be absent.
  EXPECT_THAT(answer, ::testing::Not(HasSubstr("visual_prepare_version")));
}

// --send_limit_ms bounds the whole streamed response: a run that stalls
// after its first piece is cancelled when the limit passes, the stream ends
// without its done event, and the lease is free again for the next client.
TEST_F(ListeningServerTest, SendLimitEndsAStalledStream) {
  // With the value 1 the first piece, "A red", still goes out and the run stalls before the
  // second. The limit of 1500 ms is close to the smallest accepted value, 1000, to keep the test
  // short.
  Start("127.0.0.1", false, {"--send_limit_ms=1500"}, {"TARN_SCRIPTED_BLOCK_BEFORE_PIECE=1"});
  const std::string body = R"({"prompt":"What is it?","image":"data:image/jpeg;base64,/9j/4A=="})";
  // The clock starts before the connection is made and stops after it is closed, so the measured
  // time cannot be shorter than the send limit.
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = Exchange("POST /v1/vlm/completions HTTP/1.1\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("A red"));
  // The 200 status line has gone out before the stall and cannot be changed, so the missing done
  // event is what tells a client that the answer is incomplete.
  EXPECT_THAT(answer, ::testing::Not(HasSubstr("event: done")));
  EXPECT_GE(seconds, 1.5);
  EXPECT_LT(seconds, 30.0);  // far below the default 90 s
  EXPECT_THAT(Exchange("GET /health HTTP/1.1\r\n\r\n"), HasSubstr(R"("busy":false)"));
}

// A whole completion through the real entry point: routed, reserved, run on
// the scripted backend with its image written to the private directory, and
// streamed as events.
TEST_F(ListeningServerTest, StreamsACompletion) {
  Start("127.0.0.1", false);
  const std::string body = R"({"prompt":"What is it?","image":"data:image/jpeg;base64,/9j/4A=="})";
  const std::string answer = Exchange("POST /v1/vlm/completions HTTP/1.1\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"
                                 "Content-Type: text/event-stream; charset=utf-8\r\n"
                                 "X-Service-Instance: "));
  // The instance header has a value this test cannot predict, so the events are cut off at the
  // first blank line; the 4 skips the "\r\n\r\n" itself.
  const std::string events = answer.substr(answer.find("\r\n\r\n") + 4);
  // The three token events match the completion_tokens value of 3. The line break in the second
  // piece must arrive escaped, as a raw one would end the data line of the event. The done event
  // is checked only up to its first field.
  EXPECT_THAT(events, StartsWith("event: token\ndata: {\"text\":\"A red\"}\n\n"
                                 "event: token\ndata: {\"text\":\" apple\\n\"}\n\n"
                                 "event: token\ndata: {\"text\":\".\"}\n\n"
                                 "event: done\ndata: {\"completion_tokens\":3,"));
  EXPECT_THAT(events, ::testing::EndsWith("}\n\ndata: [DONE]\n\n"));
  // Asked on a new connection after the stream has closed, so the figures of the finished run must
  // outlive its own request.
  const std::string metrics = Exchange("GET /metrics/latest HTTP/1.1\r\n\r\n");
  EXPECT_THAT(metrics, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(metrics, HasSubstr(R"("completion_tokens":3,)"));
  EXPECT_THAT(metrics, HasSubstr(R"("finish_reason":"stop")"));
}

TEST_F(ListeningServerTest, ServesOnlyTheAllowListedAssets) {
  char name[] = "/tmp/web_root.XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  // Copied after mkdtemp, which replaces the six X characters in the array with the real name.
  const std::string root = name;
  WriteFile(root + "/app.js", "let x = 1;\n");
  // The file really exists in the web root, so the not_found answer below comes from the allow
  // list and not from a missing file.
  WriteFile(root + "/secret.txt", "secret");
  Start("127.0.0.1", false, {"--web_root=" + root});
  // The query string must not take part in the file lookup: app.js?v=2 serves app.js. The 11 is
  // the size of "let x = 1;" plus its line break.
  EXPECT_EQ(Exchange("GET /app.js?v=2 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/javascript; charset=utf-8\r\n"
            "Content-Length: 11\r\n" +
                std::string(kCors) + "let x = 1;\n");
  EXPECT_THAT(Exchange("GET /secret.txt HTTP/1.1\r\n\r\n"), HasSubstr(R"("code":"not_found")"));
  EXPECT_THAT(Exchange("GET /../secret.txt HTTP/1.1\r\n\r\n"), HasSubstr(R"("code":"not_found")"));
  // The root page is on the allow list, but this directory has no file for it, so the code differs
  // from the not_found of an unlisted path.
  EXPECT_THAT(Exchange("GET / HTTP/1.1\r\n\r\n"), HasSubstr(R"("code":"static_unavailable")"));
  // The server is stopped before its web root is deleted, so it never runs with the directory
  // gone.
  server_->Stop();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarn::testing
