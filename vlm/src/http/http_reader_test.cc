/*
 * Checks ReadHttpRequest over real sockets, with the test acting as the client and then inspecting
 * the returned request or the HttpError. Cases that depend only on the bytes sent go through
 * ReadWith, which writes the input from a helper thread and cleans up on every exit; the
 * parameterized table feeds it one failing input per row. Tests that depend on when bytes arrive,
 * on what the reader sends back or on the kind of socket build the pair themselves. Where they
 * start a client thread, it has to be joined before the pair goes away.
 */
#include "src/http/http_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "src/http/http_response.h"
#include "src/http/testing/socket_test_util.h"

namespace tarn {
namespace {

using testing::ConnectedPair;
using ::testing::ElementsAre;
using testing::HasPendingBytes;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::ReadExactly;
using testing::UnixPair;
using testing::WriteAll;

// Body limit in bytes. The BodyOverLimit row declares 1001, one more than this.
constexpr uint64_t kLimit = 1000;
// Long enough that reads expected to succeed do not run into it; tests that want the deadline to
// pass use 300 ms instead.
constexpr int kTimeoutMs = 5000;

// A request line plus one header padded so that the header block (everything
// before the blank line) is exactly `size` bytes.
std::string HeaderBlockOfSize(size_t size) {
  // This prefix is 23 bytes, so a size of 65536 adds 65513 letters. A size below 23 would wrap the
  // unsigned subtraction.
  std::string block = "GET / HTTP/1.1\r\nX-Pad: ";
  block.append(size - block.size(), 'a');
  return block;
}

// What a client sends and whether it then stops sending.
struct Exchange {
  std::string bytes;
  // True ends the client's stream after the last byte, so a reader that wants more sees a close.
  // False keeps the stream open, so only the deadline can end such a read.
  bool close_after = true;
};

// Sends `exchange` from a helper thread (large inputs exceed the socket
// buffer) and reads one request on this thread.
HttpRequest ReadWith(const Exchange& exchange, uint64_t limit = kLimit,
                     int timeout_ms = kTimeoutMs) {
  ConnectedPair pair = UnixPair();
  std::thread client([&] {
    WriteAll(pair.client.get(), exchange.bytes);
    if (exchange.close_after) ::shutdown(pair.client.get(), SHUT_WR);
  });
  // Cleans up on return and on throw alike, since destroying a thread that is still joinable would
  // terminate the process. It is declared after the pair and the thread and so destroyed before
  // them, while its references are still valid.
  struct Joiner {
    std::thread& t;
    ConnectedPair& p;
    // Unblocks a client still writing into a reader that gave up.
    ~Joiner() {
      ::shutdown(p.server.get(), SHUT_RDWR);
      // Has to follow the shutdown: a client blocked in a write to a full socket buffer would
      // otherwise never finish, and neither would the join.
      t.join();
    }
  } joiner{client, pair};
  return ReadHttpRequest(pair.server.get(), limit, timeout_ms);
}

struct FailureCase {
  // Also becomes the suffix of the generated test name, so it must be unique in the table and hold
  // only letters and digits or underscores.
  std::string name;
  Exchange exchange;
  int32_t status;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
// of a dump of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ReaderFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReaderFailureTest, ThrowsHttpErrorWithStatusAndMessage) {
  const FailureCase& c = GetParam();
  try {
    // The short timeout keeps SlowHeaders and SlowBody quick, as these two rows wait for it to run
    // out.
    ReadWith(c.exchange, kLimit, 300);
    FAIL() << "no error for " << c.name;
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status, c.status);
    EXPECT_STREQ(error.what(), c.message.c_str());
  }
}

std::string WithBlankLine(std::string block) { return block + "\r\n\r\n"; }

// Some rows pin down which check comes first. BodyOverLimit sends no body, so 413 shows that the
// length is refused before any body is awaited. BothFramingHeaders names a chunked coding, yet the
// combination is reported with 400 before the coding could give 501. In EmptyLineInsideBlock the
// bytes "\n\r\n" are not the terminator, so they leave an empty line, which has no colon.
// HeaderBlockOneOverLimit is 65,541 bytes with its terminator and gets 431 whether the reader sees
// the terminator or gives up on size first.
INSTANTIATE_TEST_SUITE_P(
    AllRows, ReaderFailureTest,
    ::testing::Values(
        FailureCase{
            "ClosedBeforeAnything", {""}, 400, "connection closed before HTTP headers completed"},
        FailureCase{"ClosedMidHeaders",
                    {"GET / HTTP/1.1\r\nHost: x\r\n"},
                    400,
                    "connection closed before HTTP headers completed"},
        FailureCase{"HeaderBlockOneOverLimit",
                    {WithBlankLine(HeaderBlockOfSize(65537))},
                    431,
                    "HTTP headers exceed 64 KiB"},
        FailureCase{
            "NoTerminatorPastLimit", {HeaderBlockOfSize(70000)}, 431, "HTTP headers exceed 64 KiB"},
        FailureCase{"EmptyBlock", {"\r\n\r\n"}, 400, "missing HTTP request line"},
        FailureCase{"TwoTokens", {"GET /\r\n\r\n"}, 400, "invalid HTTP request line"},
        FailureCase{"BlankRequestLine", {" \r\nHost: x\r\n\r\n"}, 400, "invalid HTTP request line"},
        FailureCase{"Http2", {"GET / HTTP/2.0\r\n\r\n"}, 400, "unsupported HTTP version"},
        FailureCase{
            "LowerCaseVersion", {"GET / http/1.1\r\n\r\n"}, 400, "unsupported HTTP version"},
        FailureCase{"HeaderWithoutColon",
                    {"GET / HTTP/1.1\r\nNoColon\r\n\r\n"},
                    400,
                    "invalid HTTP header"},
        FailureCase{"FoldedHeader",
                    {"GET / HTTP/1.1\r\nA: b\r\n continued\r\n\r\n"},
                    400,
                    "invalid HTTP header"},
        FailureCase{"EmptyLineInsideBlock",
                    {"GET / HTTP/1.1\r\nA: b\n\r\nC: d\r\n\r\n"},
                    400,
                    "invalid HTTP header"},
        FailureCase{"DuplicateContentLengthMixedCase",
                    {"POST / HTTP/1.1\r\nCONTENT-LENGTH: 1\r\ncontent-length: 1\r\n\r\nx"},
                    400,
                    "duplicate HTTP framing header: content-length"},
        FailureCase{"DuplicateTransferEncodingMixedCase",
                    {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n"
                     "transfer-ENCODING: identity\r\n\r\n"},
                    400,
                    "duplicate HTTP framing header: transfer-encoding"},
        FailureCase{"ContentLengthWithLetters",
                    {"POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n"},
                    400,
                    "invalid Content-Length header"},
        FailureCase{"ContentLengthEmpty",
                    {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n"},
                    400,
                    "invalid Content-Length header"},
        FailureCase{"ContentLengthInnerSpace",
                    {"POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n"},
                    400,
                    "invalid Content-Length header"},
        FailureCase{"ContentLengthOverflow",
                    {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
                    400,
                    "invalid Content-Length header"},
        FailureCase{"BodyOverLimit",
                    {"POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n"},
                    413,
                    "HTTP request body exceeds configured limit"},
        FailureCase{"BothFramingHeaders",
                    {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                     "Content-Length: 3\r\n\r\nabc"},
                    400,
                    "Transfer-Encoding and Content-Length cannot be combined"},
        FailureCase{"Chunked",
                    {"POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc"},
                    501,
                    "chunked request bodies are not supported"},
        FailureCase{"OtherTransferCoding",
                    {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, identity\r\n\r\n"},
                    501,
                    "chunked request bodies are not supported"},
        FailureCase{"ClosedMidBody",
                    {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
                    400,
                    "connection closed before request body completed"},
        FailureCase{"SlowHeaders",
                    {"GET / HTTP/1.1\r\nHo", /*close_after=*/false},
                    408,
                    "HTTP request read deadline exceeded"},
        FailureCase{"SlowBody",
                    {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", /*close_after=*/false},
                    408,
                    "HTTP request read deadline exceeded"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(ReadHttpRequestTest, RequestLineWithQueryAndNoHeaders) {
  const HttpRequest request = ReadWith({"GET /health?x=1 HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/health");
  EXPECT_THAT(request.headers, IsEmpty());
  EXPECT_EQ(request.body, "");
}

TEST(ReadHttpRequestTest, MethodKeptAsSentAndExtraTokensIgnored) {
  // Runs of blanks and tabs separate tokens and leading ones are skipped. The target "/a?b?c" is
  // cut at its first question mark, and a fourth token does not invalidate the line.
  const HttpRequest request = ReadWith({"  get\t/a?b?c  HTTP/1.0 extra\r\n\r\n"});
  EXPECT_EQ(request.method, "get");
  EXPECT_EQ(request.path, "/a");
}

TEST(ReadHttpRequestTest, HeaderNamesLowerCasedValuesTrimmedLastWins) {
  // Lines end at "\n" with an optional "\r", so "Bare: lf" is a header of its own. A name that
  // trims to nothing is kept under the empty key, and only the first colon splits, which leaves
  // "a:b" whole.
  const HttpRequest request =
      ReadWith({"GET / HTTP/1.1\r\nX-Session-Id: \t s1 \t\r\nAccept: a\r\nACCEPT: b\r\n"
                "Bare: lf\n : empty name\r\nX-Colon: a:b\r\n\r\n"});
  // The map iterates in key order, so the expected pairs are sorted by lower-cased name and not by
  // arrival.
  EXPECT_THAT(request.headers,
              ElementsAre(Pair("", "empty name"), Pair("accept", "b"), Pair("bare", "lf"),
                          Pair("x-colon", "a:b"), Pair("x-session-id", "s1")));
}

TEST(ReadHttpRequestTest, HeaderBlockOfExactlyTheLimitIsAccepted) {
  const std::string block = HeaderBlockOfSize(65536);
  const HttpRequest request = ReadWith({block + "\r\n\r\n"});
  EXPECT_EQ(request.headers.at("x-pad").size(),
            65536 - std::string("GET / HTTP/1.1\r\nX-Pad: ").size());
}

// The terminator of a block at the limit lies within its first limit + 4
// bytes: a reader that has 65,538 bytes without a terminator must wait for
// the last two, which arrive in a second write after it has read the first.
TEST(ReadHttpRequestTest, TerminatorSplitAcrossWritesAtTheLimit) {
  // The second case stays just under the size check too: its first write is 65,539 bytes and the
  // reader gives up only at 65,540. The last two bytes then put the terminator at offset 65,537,
  // past the limit, so the refusal comes from its position.
  const struct {
    size_t block;
    bool accepted;
  } cases[] = {{65536, true}, {65537, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    ConnectedPair pair = UnixPair();
    std::atomic<bool> reader_done{false};
    std::thread client([&] {
      WriteAll(pair.client.get(), HeaderBlockOfSize(c.block) + "\r\n");
      // The reader has taken every byte of the first write before the rest
      // (or has given up, which is then the outcome).
      while (HasPendingBytes(pair.server.get()) && !reader_done.load()) {
        // The flag ends this loop when the reader stopped with bytes still unread; without it the
        // client would spin forever and the join would hang.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // An empty socket buffer shows only that the bytes were taken. The pause gives the reader
      // time to search them and go back to waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      WriteAll(pair.client.get(), "\r\n");
    });
    std::string outcome;
    try {
      outcome = ReadHttpRequest(pair.server.get(), kLimit, kTimeoutMs).method;
    } catch (const HttpError& error) {
      outcome = std::to_string(error.status) + " " + error.what();
    }
    // Must be set before the join, because the client may still be polling it.
    reader_done.store(true);
    client.join();
    EXPECT_EQ(outcome, c.accepted ? "GET" : "431 HTTP headers exceed 64 KiB");
  }
}

TEST(ReadHttpRequestTest, ContentLengthPaddedWithSpaces) {
  // The trailing blanks matter: strtoull skips leading space itself, but the length check requires
  // the number to reach the end of the value, so the reader depends on the value being trimmed.
  const HttpRequest request =
      ReadWith({"POST /p HTTP/1.1\r\nContent-Length:   7   \r\n\r\n1234567"});
  EXPECT_EQ(request.body, "1234567");
}

TEST(ReadHttpRequestTest, SurplusBytesAreDropped) {
  EXPECT_EQ(ReadWith({"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789abcde"}).body,
            "0123456789");
  // Without a framing header the declared length is 0, so the second request, although received
  // along with the first, is cut away entirely.
  EXPECT_EQ(ReadWith({"GET / HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n"}).body, "");
}

TEST(ReadHttpRequestTest, IdentityTransferEncodingMeansNoBody) {
  const HttpRequest request =
      ReadWith({"POST / HTTP/1.1\r\nTransfer-Encoding: IDENTITY\r\n\r\nignored"});
  EXPECT_EQ(request.body, "");
}

TEST(ReadHttpRequestTest, BodyLargerThanOneChunkAndLimitExactly) {
  std::string body(100000, 'x');
  // The pattern repeats every 26 bytes while the reader's chunk is 8192, which leaves a remainder
  // of 2. A lost or repeated full chunk therefore shifts the letters and fails the comparison, not
  // just the length.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  // The limit equals the declared length, which is accepted because only a larger value is
  // refused.
  const HttpRequest request =
      ReadWith({"POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body + "surplus"}, 100000);
  EXPECT_EQ(request.body, body);
}

TEST(ReadHttpRequestTest, BodyMayContainTheHeaderTerminator) {
  // The first blank line ends the head; from there on only the count matters, here 2 + 4 + 2 = 8
  // bytes.
  const HttpRequest request =
      ReadWith({"POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\nab\r\n\r\ncd"});
  EXPECT_EQ(request.body, "ab\r\n\r\ncd");
}

// Every byte in its own segment: the terminator is found across receives.
TEST(ReadHttpRequestTest, RequestDribbledByteByByte) {
  const std::string wire = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  ConnectedPair pair = UnixPair();
  std::thread client([&] {
    for (char c : wire) {
      WriteAll(pair.client.get(), std::string_view(&c, 1));
      // Spaces the writes out so that the reader tends to receive them one by one. It then finds
      // the terminator only because each search starts three bytes before the new data.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const HttpRequest request = ReadHttpRequest(pair.server.get(), kLimit, kTimeoutMs);
  client.join();
  EXPECT_EQ(request.path, "/x");
  EXPECT_EQ(request.body, "abc");
}

// The deadline covers the whole read: a client that keeps sending, but too
// slowly to finish in time, still gets 408.
TEST(ReadHttpRequestTest, OneDeadlineForTheWholeRead) {
  ConnectedPair pair = UnixPair();
  std::thread client([&] {
    const std::string wire = "POST / HTTP/1.1\r\nContent-Length: 900\r\n\r\n";
    if (!WriteAll(pair.client.get(), wire)) return;
    // 900 bytes at 5 ms each take at least 4.5 seconds, far beyond the 300 ms allowed. A timeout
    // restarted by each received byte would not fire here.
    for (int i = 0; i < 900; ++i) {
      if (!WriteAll(pair.client.get(), "x")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  try {
    ReadHttpRequest(pair.server.get(), kLimit, 300);
    // FAIL would return from the test with the client thread still joinable and so terminate the
    // process; ADD_FAILURE records the error and goes on to the join.
    ADD_FAILURE() << "no deadline";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status, 408);
  }
  // Closing the reader's end makes the client's next write fail, which ends its loop early.
  // Joining first would wait for the remaining bytes.
  pair.server.Reset();
  client.join();
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

TEST(ReadHttpRequestTest, ContinueSentOnceWhenBodyStillMissing) {
  ConnectedPair pair = UnixPair();
  std::string interim;
  std::thread client([&] {
    // The mixed case of "100-Continue" is deliberate input: the reader lower-cases the value
    // before comparing it.
    WriteAll(pair.client.get(),
             "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
    // The body is sent only after the interim answer, as a client that
    // waits for it does.
    interim = ReadExactly(pair.client.get(), kContinue.size());
    WriteAll(pair.client.get(), "hello");
  });
  const HttpRequest request = ReadHttpRequest(pair.server.get(), kLimit, kTimeoutMs);
  // The client thread fills in interim without a lock, so it may be read only after this join.
  client.join();
  EXPECT_EQ(interim, kContinue);
  EXPECT_EQ(request.body, "hello");
  EXPECT_FALSE(HasPendingBytes(pair.client.get())) << "more than one interim answer";
}

TEST(ReadHttpRequestTest, NoContinueWhenNotNeeded) {
  const std::vector<std::string> wires = {
      // The whole body came with the header block.
      "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
      // No body declared.
      "GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
      // Another expectation.
      "POST / HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 5\r\n\r\nhello",
  };
  for (const std::string& wire : wires) {
    ConnectedPair pair = UnixPair();
    // The client does not shut down its sending side, so the reader has to stop by the declared
    // length and not by a close. The first input also relies on its body arriving together with
    // the head, since a missing body would call for the interim answer.
    std::thread client([&] { WriteAll(pair.client.get(), wire); });
    const HttpRequest request = ReadHttpRequest(pair.server.get(), kLimit, kTimeoutMs);
    client.join();
    EXPECT_FALSE(HasPendingBytes(pair.client.get())) << wire;
  }
}

TEST(ReadHttpRequestTest, ClientGoneBeforeContinue) {
  ConnectedPair pair = UnixPair();
  // No thread is needed because these few bytes fit in the socket buffer. They stay readable after
  // the close, so the head parses and the first thing to fail is sending the interim answer, which
  // has its own message. A Unix socket reports the closed peer on that first send, where TCP might
  // still accept it.
  WriteAll(pair.client.get(),
           "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  pair.client.Reset();
  try {
    ReadHttpRequest(pair.server.get(), kLimit, kTimeoutMs);
    FAIL() << "no error";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status, 400);
    EXPECT_STREQ(error.what(), "client disconnected before request body");
  }
}

// The same rules over TCP, where the peer's close arrives as a FIN.
TEST(ReadHttpRequestTest, WorksOverLoopbackTcp) {
  ConnectedPair pair = testing::LoopbackPair();
  WriteAll(pair.client.get(), "POST /v1 HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
  const HttpRequest request = ReadHttpRequest(pair.server.get(), kLimit, kTimeoutMs);
  EXPECT_EQ(request.path, "/v1");
  EXPECT_EQ(request.body, "ok");

  ConnectedPair closed = testing::LoopbackPair();
  WriteAll(closed.client.get(), "GET / HTTP/1.1\r\n");
  // The 16 bytes already sent are delivered first, then the close, so the reader fails in the
  // middle of the headers.
  closed.client.Reset();
  EXPECT_THROW(ReadHttpRequest(closed.server.get(), kLimit, kTimeoutMs), HttpError);
}

TEST(TrimTest, RemovesSpaceTabCrLfOnly) {
  EXPECT_EQ(Trim(" \t\r\nabc d\n\r\t "), "abc d");
  EXPECT_EQ(Trim(" \t\r\n"), "");
  EXPECT_EQ(Trim(""), "");
  // Vertical tab and form feed survive here although the request line is split at them, so the two
  // notions of white space are not interchangeable.
  EXPECT_EQ(Trim("\vx\f"), "\vx\f");
}

}  // namespace
}  // namespace tarn
