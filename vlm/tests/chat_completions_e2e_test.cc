// The OpenAI-compatible routes of the real server on the tiny synthetic
// model, over loopback sockets: the model list, chat completions streamed
// and not, usage and the latest metrics, the stop rule, a client that goes
// away, the busy answer, and every refusal before the lease is taken (in
// the protocol's error form). Nothing is ever left in the image directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/api_client.h"
#include "tests/http_client.h"
#include "tests/shared_tiny_server.h"

namespace tarn::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

constexpr int kLongBudget = 256;  // still running while a test acts on it

json ImagePart(const std::string& extension = ".png") {
  return {{"type", "image_url"}, {"image_url", {{"url", SampleImageDataUrl(extension)}}}};
}

// A body asking about the image, with `changes` merged over it.
json ChatBody(const json& changes = json::object()) {
  json body = {
      {"model", "gemma4-e2b"},
      {"messages",
       {{{"role", "system"}, {"content", "Answer in one sentence."}},
        {{"role", "user"},
         {"content", {{{"type", "text"}, {"text", "What is in the frame?"}}, ImagePart()}}}}},
      {"max_tokens", 12}};
  body.merge_patch(changes);
  return body;
}

std::string ChatRequest(const json& body) {
  return BuildRequest("POST", "/v1/chat/completions", body.dump(),
                      {"Content-Type: application/json"});
}

// The data of each chunk of a streamed answer, and whether it ended with
// the end marker.
struct Chunks {
  std::vector<json> data;
  bool done = false;
};

Chunks ParseChunks(const std::string& body) {
  Chunks chunks;
  for (const std::string& event : SplitEvents(body)) {
    EXPECT_FALSE(chunks.done) << "an event after the end marker: " << event;
    EXPECT_TRUE(event.starts_with("data: ")) << event;
    if (event == "data: [DONE]") {
      chunks.done = true;
    } else {
      chunks.data.push_back(json::parse(event.substr(6)));
    }
  }
  return chunks;
}

// The content deltas of `chunks`, joined.
std::string StreamedContent(const Chunks& chunks) {
  std::string content;
  for (const json& chunk : chunks.data) {
    if (!chunk["choices"].empty() && chunk["choices"][0]["delta"].contains("content")) {
      content += chunk["choices"][0]["delta"]["content"].get<std::string>();
    }
  }
  return content;
}

class ChatCompletionsEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = &SharedTinyServer(); }
  void TearDown() override {
    EXPECT_THAT(server_->ImageDirectoryEntries(), ElementsAre(".tarn-vlm.lock"));
  }
  static int port() { return server_->port(); }

  // A whole non-streamed answer, its status checked.
  static json Answer(const json& body) {
    const HttpReply reply = Exchange(port(), ChatRequest(body));
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
    return json::parse(reply.body, nullptr, false);
  }

  static TinyServer* server_;
};

TinyServer* ChatCompletionsEndToEndTest::server_ = nullptr;

TEST_F(ChatCompletionsEndToEndTest, ModelListNamesTheOneModel) {
  HttpReply reply;
  const json list = GetJson(port(), "/v1/models", &reply);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(list, json::parse(R"({"data":[{"created":0,"id":"gemma4-e2b","object":"model",)"
                              R"("owned_by":"tarn"}],"object":"list"})"));
  EXPECT_EQ(GetJson(port(), "/v1/models/gemma4-e2b"), list["data"][0]);

  const json missing = GetJson(port(), "/v1/models/gpt-4o", &reply);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(missing["error"]["code"], "model_not_found");
  EXPECT_EQ(missing["error"]["param"], "model");
  EXPECT_EQ(missing["error"]["type"], "invalid_request_error");
}

TEST_F(ChatCompletionsEndToEndTest, AnswerObjectWithUsageRecordedAsTheLatestMetrics) {
  const json answer = Answer(ChatBody());
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["object"], "chat.completion");
  EXPECT_TRUE(answer["id"].get<std::string>().starts_with("chatcmpl-")) << answer;
  EXPECT_EQ(answer["model"], "gemma4-e2b");
  EXPECT_TRUE(answer["created"].is_number_integer());
  ASSERT_EQ(answer["choices"].size(), 1u);
  const json& choice = answer["choices"][0];
  EXPECT_EQ(choice["index"], 0);
  EXPECT_EQ(choice["message"]["role"], "assistant");
  EXPECT_TRUE(choice["message"]["content"].is_string());
  const std::string finish = choice["finish_reason"];
  EXPECT_TRUE(finish == "stop" || finish == "length") << finish;

  const json& usage = answer["usage"];
  // The image block alone is 282 tokens (280 placeholders and its two ends).
  EXPECT_GT(usage["prompt_tokens"].get<int>(), 282);
  EXPECT_LE(usage["completion_tokens"].get<int>(), 12);
  EXPECT_EQ(usage["total_tokens"].get<int>(),
            usage["prompt_tokens"].get<int>() + usage["completion_tokens"].get<int>());
  if (finish == "length") {
    EXPECT_EQ(usage["completion_tokens"], 12);
  }

  const json metrics = GetJson(port(), "/metrics/latest");
  EXPECT_EQ(metrics["prompt_tokens"], usage["prompt_tokens"]);
  EXPECT_EQ(metrics["completion_tokens"], usage["completion_tokens"]);
  EXPECT_EQ(metrics["vision_calls"], 1);
}

TEST_F(ChatCompletionsEndToEndTest, StreamOfChunksMatchesTheWholeAnswer) {
  const json whole = Answer(ChatBody());
  const HttpReply reply = Exchange(
      port(),
      ChatRequest(ChatBody({{"stream", true}, {"stream_options", {{"include_usage", true}}}})));
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.Header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(reply.Header("Cache-Control"), "no-cache");
  const Chunks chunks = ParseChunks(reply.body);
  ASSERT_TRUE(chunks.done) << reply.body;
  ASSERT_GE(chunks.data.size(), 3u) << reply.body;

  // One id and creation time for the whole answer.
  const json& first = chunks.data.front();
  for (const json& chunk : chunks.data) {
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    EXPECT_EQ(chunk["id"], first["id"]);
    EXPECT_EQ(chunk["created"], first["created"]);
    EXPECT_EQ(chunk["model"], "gemma4-e2b");
  }
  EXPECT_EQ(first["choices"][0]["delta"]["role"], "assistant");
  EXPECT_TRUE(first["usage"].is_null());

  const json& finish = chunks.data[chunks.data.size() - 2];
  EXPECT_EQ(finish["choices"][0]["finish_reason"], whole["choices"][0]["finish_reason"]);
  EXPECT_EQ(finish["choices"][0]["delta"], json::object());
  for (size_t i = 0; i + 2 < chunks.data.size(); ++i) {
    EXPECT_TRUE(chunks.data[i]["choices"][0]["finish_reason"].is_null()) << chunks.data[i];
  }
  const json& usage = chunks.data.back();
  EXPECT_EQ(usage["choices"], json::array());
  EXPECT_EQ(usage["usage"], whole["usage"]);

  // Greedy decoding: the same request streams the same text.
  EXPECT_EQ(StreamedContent(chunks), whole["choices"][0]["message"]["content"]);
}

// Byte offsets in `text` where a UTF-8 character begins.
std::vector<size_t> CharacterStarts(const std::string& text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

TEST_F(ChatCompletionsEndToEndTest, StopTextEndsTheAnswerBeforeItsFirstMatch) {
  const json body = ChatBody({{"max_tokens", 24}});
  const std::string full = Answer(body)["choices"][0]["message"]["content"];
  const std::vector<size_t> starts = CharacterStarts(full);
  ASSERT_GE(starts.size(), 6u) << "the tiny model answered too little to cut: " << full;
  // Two characters from the middle of the answer; the text ends before
  // their first occurrence, which may come earlier than where they were taken.
  const size_t from = starts[starts.size() / 2];
  const std::string stop = full.substr(from, starts[starts.size() / 2 + 2] - from);
  const std::string expected = full.substr(0, full.find(stop));

  const json cut = Answer(ChatBody({{"max_tokens", 24}, {"stop", {"\x01never", stop}}}));
  EXPECT_EQ(cut["choices"][0]["message"]["content"], expected) << "stop: " << stop;
  EXPECT_EQ(cut["choices"][0]["finish_reason"], "stop");

  const HttpReply streamed = Exchange(
      port(), ChatRequest(ChatBody({{"max_tokens", 24}, {"stop", stop}, {"stream", true}})));
  ASSERT_EQ(streamed.status, 200) << streamed.raw;
  const Chunks chunks = ParseChunks(streamed.body);
  ASSERT_TRUE(chunks.done);
  ASSERT_FALSE(chunks.data.empty()) << streamed.body;
  EXPECT_EQ(StreamedContent(chunks), expected) << "stop: " << stop;
  EXPECT_EQ(chunks.data.back()["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(streamed.body.find(stop, streamed.body.find("\"content\":\"" + expected)),
            std::string::npos);
}

TEST_F(ChatCompletionsEndToEndTest, ClientThatGoesAwayMidStreamFreesTheServiceAtOnce) {
  const json before = GetJson(port(), "/metrics/latest");
  StreamingExchange stream(port(),
                           ChatRequest(ChatBody({{"max_tokens", kLongBudget}, {"stream", true}})));
  ASSERT_EQ(stream.ReadHead().status, 200) << stream.raw();
  const std::optional<std::string> role = stream.NextEvent();
  ASSERT_TRUE(role.has_value()) << stream.raw();
  const std::optional<std::string> content = stream.NextEvent();
  ASSERT_TRUE(content.has_value()) << stream.raw();
  ASSERT_NE(content->find("\"content\""), std::string::npos) << *content;

  // While it streams, a chat client is told to come back later, and a
  // native client gets its own busy answer, unchanged.
  const HttpReply busy = Exchange(port(), ChatRequest(ChatBody()));
  EXPECT_EQ(busy.status, 429) << busy.raw;
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  EXPECT_EQ(json::parse(busy.body),
            json::parse(R"({"error":{"code":"service_busy","message":"inference is still )"
                        R"(active; try again shortly","param":null,"type":"rate_limit_error"}})"));
  const HttpReply native =
      Exchange(port(), CompletionRequest(CompletionBody(SampleImageDataUrl(".png"), 1)));
  EXPECT_EQ(native.status, 409);

  stream.Disconnect();
  ASSERT_TRUE(WaitUntilIdle(port()));
  // Stopped, not finished: nothing was recorded.
  EXPECT_EQ(GetJson(port(), "/metrics/latest"), before);
  // And the next completion is served.
  EXPECT_LE(Answer(ChatBody({{"max_tokens", 1}}))["usage"]["completion_tokens"].get<int>(), 1);
}

TEST_F(ChatCompletionsEndToEndTest, ClientThatGoesAwayBeforeTheWholeAnswerFreesTheService) {
  const json before = GetJson(port(), "/metrics/latest");
  {
    StreamingExchange waiting(port(), ChatRequest(ChatBody({{"max_tokens", kLongBudget}})));
    // Gone as soon as the inference runs, long before its answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (GetJson(port(), "/health")["busy"] == false &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiting.Disconnect();
  }
  ASSERT_TRUE(WaitUntilIdle(port()));
  EXPECT_EQ(GetJson(port(), "/metrics/latest"), before);
}

struct Refusal {
  std::string name;
  std::string request;
  int status;
  std::string code;
  std::string param;  // empty: null
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class ChatRefusalEndToEndTest : public ChatCompletionsEndToEndTest,
                                public ::testing::WithParamInterface<Refusal> {};

TEST_P(ChatRefusalEndToEndTest, ProtocolErrorBeforeAnyModelWork) {
  const json before = GetJson(port(), "/metrics/latest");
  const HttpReply reply = Exchange(port(), GetParam().request);
  EXPECT_EQ(reply.status, GetParam().status) << reply.raw;
  EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
  const json error = json::parse(reply.body, nullptr, false)["error"];
  ASSERT_TRUE(error.is_object()) << reply.body;
  EXPECT_EQ(error["code"], GetParam().code) << reply.body;
  EXPECT_EQ(error["param"], GetParam().param.empty() ? json(nullptr) : json(GetParam().param))
      << reply.body;
  EXPECT_TRUE(error["type"].is_string() && error["message"].is_string()) << reply.body;
  EXPECT_EQ(GetJson(port(), "/metrics/latest"), before);
  EXPECT_EQ(GetJson(port(), "/health")["busy"], false);
}

json UserTurn(json content) { return {{"role", "user"}, {"content", std::move(content)}}; }

Refusal Invalid(std::string name, const json& changes, std::string param) {
  return {std::move(name), ChatRequest(ChatBody(changes)), 400, "invalid_request",
          std::move(param)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatRefusalEndToEndTest,
    ::testing::Values(
        Refusal{"not json", BuildRequest("POST", "/v1/chat/completions", "{\"messages\":"), 400,
                "invalid_request", ""},
        Invalid("no image", {{"messages", {UserTurn("hello")}}}, "messages"),
        Invalid("two images", {{"messages", {UserTurn({ImagePart(), ImagePart(".jpg")})}}},
                "messages"),
        Invalid("remote image",
                {{"messages",
                  {UserTurn({{{"type", "image_url"},
                              {"image_url", {{"url", "http://127.0.0.1/a.jpg"}}}}})}}},
                "messages[0].content[0]"),
        Invalid("gif data url",
                {{"messages",
                  {UserTurn({{{"type", "image_url"},
                              {"image_url", {{"url", "data:image/gif;base64,R0lG"}}}}})}}},
                "messages[0].content[0]"),
        Invalid("tool role", {{"messages", {{{"role", "tool"}, {"content", "x"}}}}},
                "messages[0].role"),
        Invalid("budget 0", {{"max_tokens", 0}}, "max_tokens"),
        Invalid("budget 257", {{"max_completion_tokens", 257}}, "max_completion_tokens"),
        Invalid("five stops", {{"stop", {"a", "b", "c", "d", "e"}}}, "stop"),
        Invalid("n of 3", {{"n", 3}}, "n"),
        Invalid("tools", {{"tools", {{{"type", "function"}}}}}, "tools"),
        Invalid("response format", {{"response_format", {{"type", "json_object"}}}},
                "response_format"),
        Invalid("logprobs", {{"logprobs", true}}, "logprobs"),
        Refusal{"conversation beyond the context",
                ChatRequest(ChatBody({{"messages",
                                       {{{"role", "system"},
                                         {"content",
                                          [] {
                                            std::string text;
                                            for (int i = 0; i < 6000; ++i) text += " word";
                                            return text;
                                          }()}},
                                        UserTurn(json::array({ImagePart()}))}}})),
                400, "context_length_exceeded", "messages"},
        Refusal{"nested too deep",
                BuildRequest("POST", "/v1/chat/completions",
                             std::string(40, '[') + std::string(40, ']')),
                400, "invalid_request", ""},
        Refusal{"wrong method", BuildRequest("GET", "/v1/chat/completions"), 405,
                "method_not_allowed", ""},
        Refusal{"models by post", BuildRequest("POST", "/v1/models", "{}"), 405,
                "method_not_allowed", ""}));

}  // namespace
}  // namespace tarn::testing
