// Completions through the real server on the tiny synthetic model: the bytes
// of the answer head and of the event framing, the token and done events of
// anonymous and identified requests, the latest metrics afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/testing/uniform_jpeg.h"
#include "src/image/testing/base64_encode.h"
#include "tests/api_client.h"
#include "tests/http_client.h"
#include "tests/shared_tiny_server.h"

namespace tarn::testing {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Ge;
using ::testing::Le;

constexpr char kStreamHeadStart[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream; charset=utf-8\r\n";
constexpr char kStreamHeadEnd[] =
    "Cache-Control: no-cache\r\n"
    "X-Accel-Buffering: no\r\n"
    "Connection: close\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Access-Control-Allow-Methods: GET, POST\r\n"
    "\r\n";

const std::vector<std::string> kAnonymousDoneMembers = {
    "completion_tokens", "decode_ms", "peak_rss_kib", "prompt_tokens",
    "tokens_per_second", "total_ms",  "ttft_ms",      "vision_ms"};
const std::vector<std::string> kMetricsMembers = {
    "completion_tokens", "decode_ms",           "feature_bytes",     "finish_reason",
    "peak_rss_kib",      "prepare_accepted_ns", "prepared_hit",      "prepared_vision_ms",
    "prepared_wait_ms",  "prompt_tokens",       "tokens_per_second", "total_ms",
    "ttft_ms",           "vision_calls",        "vision_end_ns",     "vision_ms",
    "vision_start_ns"};
const std::vector<std::string> kIdentityMembers = {"instance_id", "key", "kind", "seq"};

std::vector<std::string> WithIdentity(std::vector<std::string> names) {
  names.insert(names.end(), kIdentityMembers.begin(), kIdentityMembers.end());
  std::sort(names.begin(), names.end());
  return names;
}

// All cases share one server: starting it loads the model.
class CompletionEndToEndTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a request did, its image file is gone once it has ended.
    EXPECT_THAT(SharedTinyServer().ImageDirectoryEntries(), ElementsAre(".tarn-vlm.lock"));
  }

  static int port() { return SharedTinyServer().port(); }
};

struct CompletionCase {
  std::string name;
  std::string extension;
  bool identified;
};

void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class CompletionStreamTest : public CompletionEndToEndTest,
                             public ::testing::WithParamInterface<CompletionCase> {
 protected:
  // The generated text of each image, to compare anonymous and identified
  // runs of the same input (greedy decoding ignores the key).
  static std::map<std::string, std::string> texts_;
};

std::map<std::string, std::string> CompletionStreamTest::texts_;

TEST_P(CompletionStreamTest, StreamsExactEventsAndRecordsMetrics) {
  const CompletionCase& c = GetParam();
  constexpr int kBudget = 8;
  const std::string instance = InstanceId(port());
  std::optional<RequestKey> key;
  if (c.identified) key = RequestKey{"session-" + c.name, "turn.1:a_B", 7};
  const std::string body = CompletionBody(SampleImageDataUrl(c.extension), kBudget, key);
  const HttpReply reply = Exchange(
      port(),
      CompletionRequest(body, key ? IdentityHeaders(*key, instance) : std::vector<std::string>{}));
  ASSERT_EQ(reply.status, 200) << reply.raw;

  // The head, byte for byte: identity headers in name order between the
  // content type and the streaming headers; no Content-Length.
  std::string identity_headers = "X-Service-Instance: " + instance + "\r\n";
  if (key) {
    identity_headers = "X-Generation: 7\r\n" + identity_headers +
                       "X-Session-Id: " + key->session_id + "\r\nX-Turn-Id: " + key->turn_id +
                       "\r\n";
  }
  EXPECT_EQ(reply.raw.substr(0, reply.raw.size() - reply.body.size()),
            kStreamHeadStart + identity_headers + kStreamHeadEnd);

  // The body is nothing but events, each closed by one blank line, the last
  // one the end marker.
  const std::vector<std::string> texts = SplitEvents(reply.body);
  std::string rebuilt;
  for (const std::string& text : texts) rebuilt += text + "\n\n";
  EXPECT_EQ(rebuilt, reply.body);
  ASSERT_GE(texts.size(), 2u) << reply.body;
  EXPECT_EQ(texts.back(), "data: [DONE]");

  std::vector<StreamEvent> events;
  for (const std::string& text : texts) events.push_back(ParseStreamEvent(text));
  const size_t tokens = events.size() - 2;
  std::string generated;
  for (size_t i = 0; i < tokens; ++i) {
    const StreamEvent& event = events[i];
    SCOPED_TRACE(texts[i]);
    ASSERT_EQ(event.name, "token");
    // Compact JSON, members in ascending order, on one line.
    EXPECT_EQ(event.data_text, event.data.dump());
    if (key) {
      EXPECT_THAT(MemberNames(event.data),
                  ElementsAre("instance_id", "key", "kind", "seq", "text"));
      EXPECT_EQ(event.data["instance_id"], instance);
      EXPECT_EQ(event.data["key"], key->Json());
      EXPECT_EQ(event.data["kind"], "token");
      EXPECT_EQ(event.data["seq"], i + 1);
    } else {
      EXPECT_THAT(MemberNames(event.data), ElementsAre("text"));
    }
    generated += event.data["text"].get<std::string>();
  }

  const StreamEvent& done_event = events[tokens];
  ASSERT_EQ(done_event.name, "done") << texts[tokens];
  EXPECT_EQ(done_event.data_text, done_event.data.dump());
  nlohmann::json done = done_event.data;
  if (key) {
    EXPECT_THAT(MemberNames(done), ElementsAreArray(WithIdentity(kMetricsMembers)));
    EXPECT_EQ(done["instance_id"], instance);
    EXPECT_EQ(done["key"], key->Json());
    EXPECT_EQ(done["kind"], "done");
    EXPECT_EQ(done["seq"], tokens + 1);
    for (const std::string& member : kIdentityMembers) done.erase(member);
  } else {
    EXPECT_THAT(MemberNames(done), ElementsAreArray(kAnonymousDoneMembers));
  }
  for (const char* integer : {"completion_tokens", "peak_rss_kib", "prompt_tokens"}) {
    EXPECT_TRUE(done[integer].is_number_integer()) << integer;
  }
  for (const char* number :
       {"decode_ms", "tokens_per_second", "total_ms", "ttft_ms", "vision_ms"}) {
    EXPECT_TRUE(done[number].is_number_float()) << number;
  }
  const int completion_tokens = done["completion_tokens"].get<int>();
  EXPECT_EQ(completion_tokens, static_cast<int>(tokens));
  EXPECT_THAT(completion_tokens, ::testing::AllOf(Ge(1), Le(kBudget)));
  // The image block alone is 280 tokens.
  EXPECT_GT(done["prompt_tokens"].get<int>(), 280);
  EXPECT_GT(done["peak_rss_kib"].get<int64_t>(), 0);
  const double vision_ms = done["vision_ms"].get<double>();
  const double ttft_ms = done["ttft_ms"].get<double>();
  const double decode_ms = done["decode_ms"].get<double>();
  EXPECT_GT(vision_ms, 0);
  EXPECT_GT(ttft_ms, 0);
  // The backend's phases lie inside the service's own measurement.
  EXPECT_LE(vision_ms + ttft_ms + decode_ms, done["total_ms"].get<double>());
  if (decode_ms > 0) {
    EXPECT_THAT(done["tokens_per_second"].get<double>(),
                DoubleNear(completion_tokens * 1000.0 / decode_ms, 1e-6));
  }

  // The latest metrics are this completion's, in full.
  HttpReply metrics_reply;
  const nlohmann::json metrics = GetJson(port(), "/metrics/latest", &metrics_reply);
  ASSERT_EQ(metrics_reply.status, 200) << metrics_reply.raw;
  EXPECT_EQ(metrics_reply.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(metrics_reply.HasHeader("X-Service-Instance"));
  EXPECT_THAT(MemberNames(metrics), ElementsAreArray(kMetricsMembers));
  if (key) {
    EXPECT_EQ(metrics, done);
  } else {
    for (const std::string& member : kAnonymousDoneMembers) {
      EXPECT_EQ(metrics[member], done[member]) << member;
    }
  }
  const std::string finish = metrics["finish_reason"].get<std::string>();
  EXPECT_TRUE(finish == "stop" || (finish == "length" && completion_tokens == kBudget)) << finish;
  EXPECT_EQ(metrics["vision_calls"], 1);
  EXPECT_EQ(metrics["prepared_hit"], false);
  EXPECT_EQ(metrics["feature_bytes"], 0);
  EXPECT_EQ(metrics["prepared_vision_ms"], 0.0);

  // Greedy decoding: the same image and prompt give the same text with or
  // without a key.
  const auto [previous, inserted] = texts_.emplace(c.extension, generated);
  if (!inserted) {
    EXPECT_EQ(generated, previous->second);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, CompletionStreamTest,
                         ::testing::Values(CompletionCase{"AnonymousJpeg", ".jpg", false},
                                           CompletionCase{"IdentifiedJpeg", ".jpg", true},
                                           CompletionCase{"AnonymousPng", ".png", false},
                                           CompletionCase{"IdentifiedPng", ".png", true}),
                         [](const ::testing::TestParamInfo<CompletionCase>& info) {
                           return info.param.name;
                         });

// Without "max_tokens" an anonymous request may generate 64 tokens and an
// identified one 128.
TEST_F(CompletionEndToEndTest, DefaultBudgets) {
  const std::string instance = InstanceId(port());
  const RequestKey key{"budget", "t", 0};
  for (const auto& [identified, budget] : {std::pair{false, 64}, std::pair{true, 128}}) {
    SCOPED_TRACE(budget);
    const std::optional<RequestKey> maybe_key =
        identified ? std::optional<RequestKey>(key) : std::nullopt;
    const HttpReply reply =
        Exchange(port(), CompletionRequest(CompletionBody(SampleImageDataUrl(".png"), 0, maybe_key),
                                           identified ? IdentityHeaders(key, instance)
                                                      : std::vector<std::string>{}));
    ASSERT_EQ(reply.status, 200) << reply.raw;
    ASSERT_EQ(LastEvent(reply.body), "data: [DONE]");
    const nlohmann::json metrics = GetJson(port(), "/metrics/latest");
    const int tokens = metrics["completion_tokens"].get<int>();
    EXPECT_LE(tokens, budget);
    EXPECT_EQ(metrics["finish_reason"] == "length", tokens == budget) << metrics.dump();
  }
}

// The 2 MiB limit binds identified requests only.
TEST_F(CompletionEndToEndTest, AnonymousBodyOverTwoMebibytesIsServed) {
  nlohmann::json body = nlohmann::json::parse(CompletionBody(SampleImageDataUrl(".jpg"), 1));
  const size_t size = body.dump().size();
  body["padding"] = std::string(2097153 - size - std::string(R"(,"padding":"")").size(), 'p');
  const std::string text = body.dump();
  ASSERT_EQ(text.size(), 2097153u);
  const HttpReply reply = Exchange(port(), CompletionRequest(text));
  ASSERT_EQ(reply.status, 200) << reply.raw.substr(0, 500);
  EXPECT_EQ(LastEvent(reply.body), "data: [DONE]");
}

// A 200-megapixel phone photo (baseline JPEG, within the 12 MiB body
// limit) is answered: decoded shrunk while decoding.
TEST_F(CompletionEndToEndTest, TwoHundredMegapixelPhotoIsAnswered) {
  const std::vector<std::uint8_t> photo = gemma4::testing::UniformGreyJpeg(16320, 12240);
  const HttpReply reply =
      Exchange(port(), CompletionRequest(CompletionBody(JpegDataUrl(photo), 2)));
  ASSERT_EQ(reply.status, 200) << reply.raw.substr(0, 500);
  EXPECT_EQ(LastEvent(reply.body), "data: [DONE]") << reply.body;
}

}  // namespace
}  // namespace tarn::testing
