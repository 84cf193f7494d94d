// Completions through the real server on the tiny synthetic model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/http_client.h"
#include "tests/tiny_server.h"

namespace tarn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

std::string CompletionBody(const std::string& extension, int max_tokens) {
  return nlohmann::json{{"prompt", "What is in this picture?"},
                        {"image", SampleImageDataUrl(extension)},
                        {"max_tokens", max_tokens}}
      .dump();
}

TEST(CompletionEndToEndTest, AnonymousCompletionStreamsTokensThenDone) {
  TinyServer server;
  const HttpReply reply = Exchange(
      server.port(), BuildRequest("POST", "/v1/vlm/completions", CompletionBody(".jpg", 8)));
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.Header("Content-Type"), "text/event-stream; charset=utf-8");
  const std::vector<std::string> events = SplitEvents(reply.body);
  ASSERT_GE(events.size(), 3u) << reply.body;
  EXPECT_EQ(events.back(), "data: [DONE]");
  const std::string& done_event = events[events.size() - 2];
  ASSERT_THAT(done_event, StartsWith("event: done\ndata: "));
  const nlohmann::json done = nlohmann::json::parse(done_event.substr(18));
  const int generated = done["completion_tokens"].get<int>();
  EXPECT_GE(generated, 1);
  EXPECT_LE(generated, 8);
  EXPECT_EQ(events.size(), static_cast<size_t>(generated) + 2);
  for (size_t i = 0; i + 2 < events.size(); ++i) {
    EXPECT_THAT(events[i], StartsWith("event: token\ndata: {\"text\":"));
  }
  EXPECT_THAT(server.ImageDirectoryEntries(), ElementsAre(".tarn-vlm.lock"));
}

}  // namespace
}  // namespace tarn::testing
