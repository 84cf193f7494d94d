// The real server on the tiny model while the NPU stand-in injects faults
// (NQ_STANDIN_FAULT, docs/npu-stand-in.md) and while clients send images
// that cannot or must not be decoded: start-up failures end the process
// cleanly; a failing run ends its stream with the error event, frees the
// lease, removes the request's image, and the next completion succeeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "src/http/testing/socket_test_util.h"
#include "src/image/testing/base64_encode.h"
#include "tests/http_client.h"
#include "tests/tiny_server.h"

namespace tarn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string CompletionBody(const std::string& image_data_url, int max_tokens,
                           const nlohmann::json& key = nullptr) {
  nlohmann::json body = {{"prompt", "What is in this picture?"},
                         {"image", image_data_url},
                         {"max_tokens", max_tokens}};
  if (!key.is_null()) body["key"] = key;
  return body.dump();
}

std::string Completion(int port, const std::string& body,
                       const std::vector<std::string>& headers = {}) {
  const HttpReply reply =
      Exchange(port, BuildRequest("POST", "/v1/vlm/completions", body, headers));
  EXPECT_EQ(reply.status, 200) << reply.raw;
  return reply.body;
}

// The events of an anonymous stream that failed with `message_part`.
void ExpectAnonymousFailure(const std::string& body, const std::string& message_part) {
  const std::vector<std::string> events = SplitEvents(body);
  ASSERT_EQ(events.size(), 2u) << body;
  ASSERT_THAT(events[0], StartsWith("event: error\ndata: "));
  const nlohmann::json data = nlohmann::json::parse(events[0].substr(19));
  EXPECT_EQ(data["error"]["code"], "internal_error");
  EXPECT_THAT(data["error"]["message"].get<std::string>(), HasSubstr(message_part));
  EXPECT_EQ(events[1], "data: [DONE]");
}

void ExpectDone(const std::string& body) {
  const std::vector<std::string> events = SplitEvents(body);
  ASSERT_GE(events.size(), 2u) << body;
  EXPECT_EQ(events.back(), "data: [DONE]");
  EXPECT_THAT(events[events.size() - 2], StartsWith("event: done\n"));
}

// The text of the token events, in order.
std::string TokenText(const std::vector<std::string>& events) {
  std::string text;
  for (const std::string& event : events) {
    if (event.rfind("event: token\ndata: ", 0) == 0) {
      text += nlohmann::json::parse(event.substr(19))["text"].get<std::string>();
    }
  }
  return text;
}

std::string DataUrl(const std::string& mime, const std::vector<std::uint8_t>& bytes) {
  return "data:" + mime + ";base64," + Base64Encode(bytes);
}

// Start-up: a failing load or allocation ends the process with status 1 and
// one "ERROR: " line naming the runtime error; nothing listens.
TEST(NpuFaultStartupTest, RuntimeFailuresWhileLoadingEndStartUp) {
  struct Case {
    std::string plan;
    std::string message;
  };
  const Case cases[] = {
      {"load",
       "ERROR: DNN error -7: cannot read model file: injected fault (load call 1) "
       "(load vision nqm)\n"},
      {"load:after=1", "injected fault (load call 2)"},
      {"malloc",
       "ERROR: UCP error -5: out of device memory: injected fault (malloc call 1) "
       "(malloc tensor)\n"},
      {"malloc:after=3", "injected fault (malloc call 4)"},
  };
  for (const Case& c : cases) {
    ServerProcess server(
        {"--port=" + std::to_string(FreeLoopbackPort())},
        {std::string("GEMMA4_HOME=") + kTinyModelHome, "NQ_STANDIN_FAULT=" + c.plan});
    const ServerExit exit = server.Wait(180000);
    EXPECT_EQ(exit.status, 1) << c.plan << ": " << exit.err;
    EXPECT_EQ(exit.out, "") << c.plan;
    EXPECT_THAT(exit.err, StartsWith("ERROR: ")) << c.plan;
    EXPECT_THAT(exit.err, HasSubstr(c.message)) << c.plan;
    EXPECT_EQ(std::count(exit.err.begin(), exit.err.end(), '\n'), 1) << c.plan << ": " << exit.err;
  }
}

// One server whose runtime fails three runs in a row, each at a different
// call: the first creation of a task, the second submission, the seventh
// wait. Completions run in order, so which completion meets which fault is
// fixed: every completion runs the vision graph, then two prefill runs (the
// prompt holds 280 image placeholders), then decode runs; the seventh wait
// is the third completion's third decode run (the second completion
// waited once, for its vision run).
class NpuFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TinyServer>(
        std::vector<std::string>{},
        std::vector<std::string>{"NQ_STANDIN_FAULT=infer,submit:after=1,wait:after=6"});
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<TinyServer> server_;
};

std::unique_ptr<TinyServer> NpuFaultTest::server_;

TEST_F(NpuFaultTest, EachFailingRunEndsItsStreamAndTheNextCompletionSucceeds) {
  const int port = server_->port();
  const std::string image = SampleImageDataUrl(".jpg");
  const std::vector<std::string> no_files = {".tarn-vlm.lock"};

  // 1: the vision run cannot even be created.
  ExpectAnonymousFailure(Completion(port, CompletionBody(image, 4)),
                         "DNN error -21: internal runtime error: injected fault (infer call 1) "
                         "(infer)");
  EXPECT_EQ(server_->ImageDirectoryEntries(), no_files);

  // 2: an identified request; the first run passes, the second cannot be
  // submitted. The identified error event carries no message and no end
  // marker follows.
  const HttpReply health = Exchange(port, BuildRequest("GET", "/health"));
  const std::string instance = nlohmann::json::parse(health.body)["instance_id"];
  const nlohmann::json key = {{"session_id", "s"}, {"turn_id", "t"}, {"generation", 3}};
  const std::string body2 = Completion(
      port, CompletionBody(image, 4, key),
      {"X-Service-Instance: " + instance, "X-Session-Id: s", "X-Turn-Id: t", "X-Generation: 3"});
  const std::vector<std::string> events2 = SplitEvents(body2);
  ASSERT_EQ(events2.size(), 1u) << body2;
  ASSERT_THAT(events2[0], StartsWith("event: error\ndata: "));
  const nlohmann::json error2 = nlohmann::json::parse(events2[0].substr(19));
  EXPECT_EQ(error2["code"], "inference_failed");
  EXPECT_EQ(error2["kind"], "error");
  EXPECT_EQ(error2["seq"], 1);
  EXPECT_EQ(error2["key"], key);
  EXPECT_EQ(server_->ImageDirectoryEntries(), no_files);

  // 3: the third decode run fails in its wait, after three pieces were sent.
  const std::string body3 = Completion(port, CompletionBody(image, 8));
  const std::vector<std::string> events3 = SplitEvents(body3);
  ASSERT_EQ(events3.size(), 5u) << body3;
  EXPECT_THAT(events3[3], HasSubstr("injected fault (wait call 7) (wait)"));
  EXPECT_EQ(events3[4], "data: [DONE]");
  const std::string partial = TokenText(events3);
  EXPECT_EQ(server_->ImageDirectoryEntries(), no_files);

  // The faults are spent: the service is whole again, and a failed run left
  // nothing in the model's state: the same request gives the same text, of
  // which the failed run had sent the beginning.
  const std::string body4 = Completion(port, CompletionBody(image, 8));
  ExpectDone(body4);
  EXPECT_EQ(TokenText(SplitEvents(body4)).substr(0, partial.size()), partial);
  EXPECT_EQ(TokenText(SplitEvents(Completion(port, CompletionBody(image, 8)))),
            TokenText(SplitEvents(body4)));
  const nlohmann::json after =
      nlohmann::json::parse(Exchange(port, BuildRequest("GET", "/health")).body);
  EXPECT_EQ(after["busy"], false);
  EXPECT_EQ(server_->ImageDirectoryEntries(), no_files);
}

// Images the decoder must not or cannot decode: refused from their header,
// or unreadable; never a crash, and the image file is gone afterwards.
TEST_F(NpuFaultTest, BombsAndUndecodableImagesEndTheirStreamWithAnError) {
  const int port = server_->port();
  const std::vector<std::uint8_t> png_bomb = {
      0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0,    0, 0,    13,
      'I',  'H', 'D', 'R', 0,    1,    0x86, 0xA0, 0,    1, 0x86, 0xA0,  // 100000 x 100000
      8,    2,   0,   0,   0,    0x3B, 0x5A, 0x1C, 0x92, 0, 0,    0,
      0,    'I', 'E', 'N', 'D',  0xAE, 0x42, 0x60, 0x82};
  const std::vector<std::uint8_t> jpeg_bomb = {0xFF, 0xD8, 0xFF, 0xC0, 0, 11,   8, 0xFF,
                                               0xFF, 0xFF, 0xFF, 1,    1, 0x11, 0,  // 65535 x 65535
                                               0xFF, 0xD9};
  std::vector<std::uint8_t> garbage_png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  garbage_png.resize(200, 0x5A);
  const std::vector<std::uint8_t> garbage_jpeg = {0xFF, 0xD8, 0xFF, 0x00, 0x01, 0x02};
  struct Case {
    std::string name;
    std::string data_url;
    std::string message;
  };
  const Case cases[] = {
      {"png bomb", DataUrl("image/png", png_bomb),
       "image dimensions exceed the decoding limit: 100000x100000"},
      {"jpeg bomb", DataUrl("image/jpeg", jpeg_bomb),
       "image dimensions exceed the decoding limit: 65535x65535"},
      {"garbage png", DataUrl("image/png", garbage_png),
       "failed to read image: /run/qx40-mimic-vlm/images/tarn-vlm-"},
      {"garbage jpeg", DataUrl("image/jpeg", garbage_jpeg),
       "failed to read image: /run/qx40-mimic-vlm/images/tarn-vlm-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAnonymousFailure(Completion(port, CompletionBody(c.data_url, 4)), c.message);
    EXPECT_THAT(server_->ImageDirectoryEntries(), ElementsAre(".tarn-vlm.lock"));
  }
}

// A hung device: while a run stalls, the other workers still answer, a
// second completion is refused as busy, and a client that gives up frees
// the lease once the run comes back.
class NpuStallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TinyServer>(
        std::vector<std::string>{},
        std::vector<std::string>{"NQ_STANDIN_FAULT=wait:stall_ms=4000"});
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<TinyServer> server_;
};

std::unique_ptr<TinyServer> NpuStallTest::server_;

TEST_F(NpuStallTest, AStalledRunKeepsOthersServedAndAVanishedClientFreesTheLease) {
  const int port = server_->port();
  const std::string image = SampleImageDataUrl(".png");
  UniqueFd client = ConnectLoopback(port);
  ASSERT_TRUE(WriteAll(client.get(),
                       BuildRequest("POST", "/v1/vlm/completions", CompletionBody(image, 16))));
  // The header arrives before the first run starts.
  const std::string head = ReadExactly(client.get(), 12, 60000);
  ASSERT_EQ(head, "HTTP/1.1 200");

  const nlohmann::json health =
      nlohmann::json::parse(Exchange(port, BuildRequest("GET", "/health"), 10000).body);
  EXPECT_EQ(health["busy"], true);
  const HttpReply busy =
      Exchange(port, BuildRequest("POST", "/v1/vlm/completions", CompletionBody(image, 4)), 10000);
  EXPECT_EQ(busy.status, 409);
  EXPECT_THAT(busy.body, HasSubstr("service_busy"));

  client.Reset();  // the client gives up while the device hangs

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool free = false;
  while (!free && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    free =
        nlohmann::json::parse(Exchange(port, BuildRequest("GET", "/health")).body)["busy"] == false;
  }
  ASSERT_TRUE(free);
  EXPECT_THAT(server_->ImageDirectoryEntries(), ElementsAre(".tarn-vlm.lock"));
  ExpectDone(Completion(port, CompletionBody(image, 4)));
}

}  // namespace
}  // namespace tarn::testing
