/*
 * Checks Gemma4Backend's control flow without loading a model. A fake runtime logs the calls it
 * gets, keeps the last messages JSON and feeds scripted ids through the token callback, so call
 * order, streamed pieces and results can be compared exactly. The test owns the FakeState and the
 * runtime points into it, so the script and the count can change between requests and the log
 * stays readable after a throw. The cases cover conversations, stop texts, finish reasons, length
 * refusals, cancellation and errors.
 */
#include "backend/gemma4_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn {
namespace {

using ::testing::ElementsAre;

// A runtime that records its calls and produces a scripted id sequence.
struct FakeState {
  // Kept in call order. Decoding and the load times are not logged, so the expected lists leave
  // them out.
  std::vector<std::string> calls;
  std::string messages;
  std::vector<int64_t> script = {11, 12, 13};  // ids the engine would produce
  // Compared with a loop index that starts at 0, so -1 never matches; 2 ends the run after two ids
  // without an end id.
  int engine_stops_after = -1;                 // ids produced before giving up; -1 none
  bool fail_infer = false;
  bool truncate = false;
  // Independent of the three ids the fake encodes, so a test can claim a prompt of 5000 tokens
  // without building one.
  size_t counted = 3;  // what counting the prompt's ids gives
};

class FakeRuntime : public Gemma4Runtime {
 public:
  explicit FakeRuntime(FakeState* s) : s_(s) {}
  void ResetSession() override { s_->calls.push_back("reset"); }
  std::vector<float> Infer(const std::string& path) override {
    s_->calls.push_back("infer " + path);
    if (s_->fail_infer) throw std::runtime_error("vision failed");
    // Two values against the three encoded ids, so a log entry such as "hidden 3 2" shows which
    // size is which.
    return {1.0f, 2.0f};
  }
  std::vector<int64_t> EncodeMessagesJson(const std::string& json, bool expand) override {
    s_->calls.push_back(expand ? "encode expand" : "encode");
    s_->messages = json;
    return {2, 5, 7};
  }
  size_t CountMessageTokens(const std::string& json) const override {
    s_->calls.push_back("count");
    s_->messages = json;
    return s_->counted;
  }
  std::vector<float> BuildPromptHidden(const std::vector<int64_t>& ids,
                                       const std::vector<float>& features) override {
    s_->calls.push_back("hidden " + std::to_string(ids.size()) + " " +
                        std::to_string(features.size()));
    return std::vector<float>(ids.size(), 0.5f);
  }
  std::vector<int64_t> ContinueGenerateStream(const std::vector<int64_t>& ids, int max_new,
                                              const TokenCallback& on_token,
                                              const std::vector<float>* hidden) override {
    s_->calls.push_back("generate " + std::to_string(max_new) + " " +
                        std::to_string(hidden != nullptr ? hidden->size() : 0));
    // A normal run starts from the prompt ids, as the backend's length check expects; truncate
    // drops them.
    std::vector<int64_t> out = s_->truncate ? std::vector<int64_t>{} : ids;
    for (int i = 0; i < max_new && i < static_cast<int>(s_->script.size()); ++i) {
      if (i == s_->engine_stops_after) break;
      // The id joins the sequence before the callback judges it, so a refused id or an end id is
      // in the returned sequence though the backend does not count it.
      out.push_back(s_->script[i]);
      if (!on_token(s_->script[i])) break;
      if (s_->script[i] == 1 || s_->script[i] == 106) break;
    }
    return out;
  }
  std::string DecodeIds(const std::vector<int64_t>& ids) override {
    std::string text;
    // Each id becomes its own bracketed number, so 11 and 12 give "<11><12>" whether decoded
    // singly or together, and joined pieces can be compared with the result's text.
    for (int64_t id : ids) text += "<" + std::to_string(id) + ">";
    return text;
  }
  double VisionLoadMs() const override { return 12.5; }
  double TextLoadMs() const override { return 34.5; }

 private:
  // Not owned: the FakeState has to outlive the backend. Being a pointer, it also lets the const
  // CountMessageTokens write to the log.
  FakeState* s_;
};

std::unique_ptr<Gemma4Backend> Backend(FakeState* s) {
  return std::make_unique<Gemma4Backend>(std::make_unique<FakeRuntime>(s));
}

// Each part is the image flag, then the text. The image follows text in the second of four turns,
// so a rendering that moved it to the front or to the last turn would show.
ChatPrompt Conversation(std::vector<std::string> stop = {}) {
  ChatPrompt chat;
  chat.turns = {{"system", {{false, "Be brief."}}},
                {"user", {{false, "Look:"}, {true, ""}}},
                {"assistant", {{false, "A door."}}},
                {"user", {{false, "Open?"}}}};
  chat.stop = std::move(stop);
  return chat;
}

TEST(Gemma4Backend, ConversationReachesTheRendererInOrderWithTheImageInPlace) {
  FakeState s;
  s.script = {11, 12, 106};
  auto backend = Backend(&s);
  std::vector<std::string> pieces;
  const GenerationResult r =
      backend->GenerateChat("/img.png", Conversation(), 10, [&](std::string_view p) {
        pieces.emplace_back(p);
        return true;
      });
  // "hidden 3 2" is three ids and two features; "generate 10 3" is the budget and three hidden
  // values. The count has to come before the reset.
  EXPECT_THAT(s.calls, ElementsAre("count", "reset", "infer /img.png", "encode expand",
                                   "hidden 3 2", "generate 10 3"));
  // The JSON library writes object keys in alphabetical order, hence content before role and text
  // before type. The order of turns and parts is the backend's doing.
  EXPECT_EQ(s.messages,
            R"([{"content":[{"text":"Be brief.","type":"text"}],"role":"system"},)"
            R"({"content":[{"text":"Look:","type":"text"},{"type":"image"}],"role":"user"},)"
            R"({"content":[{"text":"A door.","type":"text"}],"role":"assistant"},)"
            R"({"content":[{"text":"Open?","type":"text"}],"role":"user"}])");
  EXPECT_THAT(pieces, ElementsAre("<11>", "<12>"));
  EXPECT_EQ(r.text, "<11><12>");
  EXPECT_EQ(r.completion_tokens, 2);
  EXPECT_EQ(r.finish_reason, "stop");
}

// The conversation is counted as it is rendered, and one that cannot fit is
// refused before the vision encoder runs.
TEST(Gemma4Backend, ConversationsBeyondTheContextAreRefusedBeforeModelWork) {
  FakeState s;
  s.counted = 5000;
  auto backend = Backend(&s);
  EXPECT_EQ(backend->ChatPromptTokens(Conversation()), 5000);
  // The refusal the service hands to the client is the same.
  EXPECT_EQ(backend->PromptTooLong(5000),
            "prompt too long: 5000 tokens exceed the context of 4096");
  // 4096 tokens fill the context exactly, so there is no refusal text.
  EXPECT_EQ(backend->PromptTooLong(4096), "");
  EXPECT_NE(s.messages.find(R"("role":"assistant")"), std::string::npos) << s.messages;
  // Drops the count logged by ChatPromptTokens, so the list checked below belongs to the refused
  // request alone.
  s.calls.clear();
  try {
    backend->GenerateChat("/i.png", Conversation(), 4, {});
    ADD_FAILURE() << "no refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "prompt too long: 5000 tokens exceed the context of 4096");
  }
  EXPECT_THAT(s.calls, ElementsAre("count"));
}

TEST(Gemma4Backend, StopTextEndsTheAnswerBeforeItsMatchAsAFinish) {
  FakeState s;
  s.script = {11, 12, 13, 14, 15};
  auto backend = Backend(&s);
  std::vector<std::string> pieces;
  // "<12><13>" spans two pieces: "<12" is held back once "<11>" has gone.
  const GenerationResult r =
      backend->GenerateChat("/img.png", Conversation({"2><13"}), 10, [&](std::string_view p) {
        pieces.emplace_back(p);
        return true;
      });
  // "<11>" passes whole. Of "<12>", "<1" goes out and "2>" is kept, as it could begin "2><13". The
  // next piece completes the match, so the kept text and the rest of that piece are not sent.
  EXPECT_THAT(pieces, ElementsAre("<11>", "<1"));
  EXPECT_EQ(r.text, "<11><1");
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_EQ(r.completion_tokens, 3);  // the ids that made the match were generated
  EXPECT_THAT(s.calls.back(), "generate 10 3");
}

TEST(Gemma4Backend, HeldTextIsReleasedWhenTheBudgetEndsTheAnswer) {
  FakeState s;
  s.script = {11, 12, 13};
  auto backend = Backend(&s);
  std::string streamed;
  // "<13>" begins the stop text "<13>x", so the third piece is held in full. The budget of 3 then
  // ends the answer before an x can come, and the held piece must still reach the sink.
  const GenerationResult r =
      backend->GenerateChat("/img.png", Conversation({"<13>x"}), 3, [&](std::string_view p) {
        streamed += p;
        return true;
      });
  EXPECT_EQ(streamed, "<11><12><13>");
  EXPECT_EQ(r.finish_reason, "length");
}

TEST(Gemma4Backend, GenerateStreamsPiecesAndReportsTheResult) {
  FakeState s;
  // The 13 after the end id 106 must show up in neither the pieces nor the ids.
  s.script = {11, 12, 106, 13};
  auto backend = Backend(&s);
  std::vector<std::string> pieces;
  const GenerationResult r =
      backend->Generate("/img.png", "what is \xC3\xA9?", 10, [&](std::string_view p) {
        pieces.emplace_back(p);
        return true;
      });
  EXPECT_THAT(s.calls, ElementsAre("count", "reset", "infer /img.png", "encode expand",
                                   "hidden 3 2", "generate 10 3"));
  EXPECT_EQ(
      s.messages,
      "[{\"content\":[{\"type\":\"image\"},{\"text\":\"what is \xC3\xA9?\",\"type\":\"text\"}],"
      "\"role\":\"user\"}]");
  EXPECT_THAT(pieces, ElementsAre("<11>", "<12>"));
  EXPECT_EQ(r.text, "<11><12>");
  EXPECT_EQ(r.prompt_tokens, 3);
  EXPECT_EQ(r.completion_tokens, 2);
  EXPECT_THAT(r.token_ids, ElementsAre(11, 12));
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_GE(r.vision_ms, 0.0);
  EXPECT_GT(r.ttft_ms, 0.0);
}

TEST(Gemma4Backend, FinishReasonsAndBudgets) {
  struct Case {
    std::vector<int64_t> script;
    int max_tokens;
    int engine_stops_after;
    std::string reason;
    int completion;
  };
  // The last row ends after two ids with no end id and a budget of 5 not used up, which leaves
  // "unknown". An end id as the first id gives "stop" with a count of 0.
  const Case cases[] = {
      {{106}, 5, -1, "stop", 0},          {{1, 5}, 5, -1, "stop", 0},
      {{5, 6, 7}, 3, -1, "length", 3},    {{5, 6, 7}, 1, -1, "length", 1},
      {{5, 6, 7, 8}, 5, 2, "unknown", 2},
  };
  for (const Case& c : cases) {
    FakeState s;
    s.script = c.script;
    s.engine_stops_after = c.engine_stops_after;
    const GenerationResult r = Backend(&s)->GeneratePrepared({1.0f}, "p", c.max_tokens, {});
    EXPECT_EQ(r.finish_reason, c.reason);
    EXPECT_EQ(r.completion_tokens, c.completion);
    EXPECT_EQ(r.vision_ms, 0.0);
    // Without a delivered id there is no first-id time, so the whole run goes to ttft_ms and
    // decode_ms is exactly 0.
    if (c.completion == 0) {
      EXPECT_EQ(r.decode_ms, 0.0);
    }
  }
  // The nearest values outside 1 to 256, and a negative one that must not pass through the
  // unsigned cast.
  for (int bad : {0, -1, 257}) {
    FakeState s;
    // The inner catch checks the message and rethrows, so EXPECT_THROW can check the type.
    EXPECT_THROW(
        {
          try {
            Backend(&s)->GeneratePrepared({}, "p", bad, {});
          } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid generation budget");
            throw;
          }
        },
        std::invalid_argument);
  }
  FakeState s;
  // More ids than the largest budget, so this shows both that 256 is accepted and that the answer
  // is cut there.
  s.script = std::vector<int64_t>(300, 9);
  EXPECT_EQ(Backend(&s)->GeneratePrepared({}, "p", 256, {}).completion_tokens, 256);
}

// A prompt whose ids cannot fit the context is refused on the count alone,
// before the session, the vision encoder or the hidden states are touched.
TEST(Gemma4Backend, PromptsBeyondTheContextAreRefusedBeforeModelWork) {
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "plain");
    FakeState s;
    s.counted = 141291;
    auto backend = Backend(&s);
    EXPECT_EQ(backend->PromptTokens("p"), 141291);
    try {
      if (prepared) {
        backend->GeneratePrepared({1.0f}, "p", 4, {});
      } else {
        backend->Generate("/i.png", "p", 4, {});
      }
      ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "prompt too long: 141291 tokens exceed the context of 4096");
    }
    // One count comes from PromptTokens, the other from the refused request.
    EXPECT_THAT(s.calls, ElementsAre("count", "count"));
    s.calls.clear();
    s.counted = 4096;  // exactly the context still runs
    if (prepared) {
      backend->GeneratePrepared({1.0f}, "p", 4, {});
    } else {
      backend->Generate("/i.png", "p", 4, {});
    }
    EXPECT_EQ(s.calls.front(), "count");
    // Once the request runs, the prepared path logs five calls and the plain path six, so more
    // than three means it got past the check.
    EXPECT_GT(s.calls.size(), 3u);
  }
}

TEST(Gemma4Backend, SinkAndProbeStops) {
  FakeState s;
  s.script = {5, 6, 7, 8};
  auto backend = Backend(&s);
  int pieces = 0;
  try {
    // The third piece is refused and its id is not counted, which leaves two.
    backend->Generate("/i.png", "p", 10, [&](std::string_view) { return ++pieces < 3; });
    FAIL() << "no cancellation";
  } catch (const GenerationCancelled& e) {
    EXPECT_EQ(e.generated_tokens, 2);
    EXPECT_STREQ(e.what(), "generation cancelled by token sink");
  }
  // A probe already true: nothing runs, not even the reset.
  FakeState s2;
  auto backend2 = Backend(&s2);
  backend2->SetCancellationProbe([] { return true; });
  try {
    backend2->Generate("/i.png", "p", 10, {});
    FAIL() << "no cancellation";
  } catch (const GenerationCancelled& e) {
    EXPECT_EQ(e.generated_tokens, 0);
  }
  // Not even a count is logged, because the probe is asked before the request is checked.
  EXPECT_TRUE(s2.calls.empty());
  // A probe turning true during generation.
  FakeState s3;
  s3.script = {5, 6, 7, 8};
  auto backend3 = Backend(&s3);
  int asked = 0;
  // A prepared request asks the probe on entry, after the hidden states and at each id. The fourth
  // question, at the second id, is the first to be answered true, so one id had been delivered.
  backend3->SetCancellationProbe([&] { return ++asked > 3; });
  try {
    backend3->GeneratePrepared({}, "p", 10, {});
    FAIL() << "no cancellation";
  } catch (const GenerationCancelled& e) {
    EXPECT_EQ(e.generated_tokens, 1);
  }
}

TEST(Gemma4Backend, PrepareVisionTimingSinkAndErrors) {
  FakeState s;
  s.fail_infer = true;
  auto backend = Backend(&s);
  std::vector<bool> timing;
  backend->SetVisionTimingSink([&](bool on) { timing.push_back(on); });
  EXPECT_THROW(backend->PrepareVision("/x.jpg"), std::runtime_error);
  // The closing false must arrive even though Infer threw, or a listener would take the vision run
  // as still going.
  EXPECT_THAT(timing, ElementsAre(true, false));
  s.fail_infer = false;
  EXPECT_THAT(backend->PrepareVision("/x.jpg"), ElementsAre(1.0f, 2.0f));
  EXPECT_THAT(s.calls, ElementsAre("infer /x.jpg", "infer /x.jpg"));  // no reset
  EXPECT_TRUE(backend->SupportsPreparation());
  s.truncate = true;
  // Emptied because new ids are appended to the dropped prompt: the three scripted ids would make
  // the sequence as long as the three prompt ids, and the length check would not fire.
  s.script.clear();
  EXPECT_THROW(
      {
        try {
          backend->GeneratePrepared({}, "p", 4, {});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Gemma4 returned a truncated prompt sequence");
          throw;
        }
      },
      std::runtime_error);
  // Invalid UTF-8 in the prompt: the JSON library's type error 316.
  EXPECT_THROW(backend->GeneratePrepared({}, "bad \xFF", 4, {}), nlohmann::json::type_error);
  const BackendInfo info = backend->Info();
  EXPECT_EQ(info.model, "Gemma4-E2B");
  EXPECT_EQ(info.platform, "QX40");
  EXPECT_EQ(info.context_length, 4096);
  EXPECT_EQ(info.vision_load_ms, 12.5);
  EXPECT_EQ(info.text_load_ms, 34.5);
  EXPECT_THROW(Gemma4Backend(std::unique_ptr<Gemma4Runtime>()), std::invalid_argument);
}

}  // namespace
}  // namespace tarn
