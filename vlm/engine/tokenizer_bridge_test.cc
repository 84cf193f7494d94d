/*
 * Checks the bridge in two ways. One suite shares a bridge over the full Gemma 4 fixture and
 * compares ids, or the text recovered from them, for the template, image expansion, counting,
 * malformed input and id narrowing. The other suite writes tiny tokenizers into temporary
 * directories and tests the constructor's search, its failures and the debug output. Its search
 * tests tell the chosen directory by decoding id 0, and some of them move the process's current
 * directory, which is restored after each test.
 */
#include "engine/tokenizer_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/npu/gemma4_graph_contract.h"

namespace gemma4 {
namespace {

namespace fs = std::filesystem;

// Ids of the fixture's special pieces; its <turn|> and image placeholder are
// the graph contract's kEndOfTurnId and kImageTokenId.
constexpr int64_t kBos = 2;
constexpr int64_t kTurnStart = 105;
constexpr int64_t kNewline = 107;
constexpr int64_t kImageStart = 255999;
constexpr int64_t kImageEnd = 256000;
const std::string kPicture = "\xF0\x9F\x96\xBC";

// One bridge over the Gemma 4 tokenizer fixture for the whole suite: it is
// 262144 entries large.
class FixtureBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bridge_ = new TokenizerBridge(TARN_TOKENIZER_FIXTURE, ""); }
  static void TearDownTestSuite() {
    delete bridge_;
    bridge_ = nullptr;
  }
  // Expansion is off by default, so a picture counts as one id unless a test asks for the block.
  static std::vector<int64_t> Encode(const std::string& json, bool expand = false) {
    return bridge_->EncodeMessagesJson(json, expand);
  }
  // The rendered text, recovered by decoding (Gemma decoding is lossless).
  static std::string Render(const std::string& json, bool expand = false) {
    return bridge_->DecodeIds(Encode(json, expand));
  }
  // Created before the suite's first test and deleted after its last. The tests call const methods
  // on it, so they can share it in any order.
  static TokenizerBridge* bridge_;
};

TokenizerBridge* FixtureBridgeTest::bridge_ = nullptr;

// Each piece travels as the text of a message without a role, so the expected list is a whole
// prompt: four ids open the user turn, the piece adds one, two close the turn and three open the
// model's. A piece that the tokenizer split would lengthen the list. CountMessageTokens depends on
// this property.
TEST_F(FixtureBridgeTest, EveryTemplatePieceIsOneSpecialId) {
  const std::pair<std::string, int64_t> pieces[] = {
      {"<bos>", kBos},           {"<|turn>", kTurnStart}, {"<turn|>", kEndOfTurnId},
      {"<|image>", kImageStart}, {"<image|>", kImageEnd}, {kPicture, kImageTokenId},
  };
  for (const auto& [text, id] : pieces) {
    // A string message renders its text unchanged between the turn markers.
    const auto ids = Encode(nlohmann::json::array({{{"content", text}}}).dump());
    const std::vector<int64_t> want = {
        kBos,         kTurnStart, 2364 /* "user" */, kNewline,           id,
        kEndOfTurnId, kNewline,   kTurnStart,        4368 /* "model" */, kNewline};
    EXPECT_EQ(ids, want) << text;
  }
}

TEST_F(FixtureBridgeTest, BackendMessageGivesTheImageBlockOf280Placeholders) {
  // The message the backend builds: an image part, then the prompt.
  const std::string json =
      R"([{"content":[{"type":"image"},{"text":"What is this?","type":"text"}],"role":"user"}])";
  const auto ids = Encode(json, true);
  const auto start = std::find(ids.begin(), ids.end(), kImageStart);
  ASSERT_NE(start, ids.end());
  // Guards the iterator arithmetic below: start marker, 280 placeholders and end marker make 282
  // ids, so start + 281 is the last one read.
  ASSERT_GE(ids.end() - start, 282);
  EXPECT_TRUE(std::all_of(start + 1, start + 281, [](int64_t id) { return id == kImageTokenId; }));
  EXPECT_EQ(*(start + 281), kImageEnd);
  // Counted over the whole prompt, so a placeholder outside the block would show.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kImageTokenId), 280);
  // Built here with 280 written out and not with kImageTokens, so a changed constant fails the
  // test.
  std::string block = "<|image>";
  for (int i = 0; i < 280; ++i) block += kPicture;
  block += "<image|>";
  EXPECT_EQ(bridge_->DecodeIds(ids),
            "<bos><|turn>user\n" + block + "What is this?<turn|>\n<|turn>model\n");
  // Without expansion the block is the one placeholder.
  EXPECT_EQ(Render(json), "<bos><|turn>user\n" + kPicture + "What is this?<turn|>\n<|turn>model\n");
}

TEST_F(FixtureBridgeTest, RenderingFollowsTheTurnFormat) {
  // Null and an empty list give only the open model turn. Of the roles shown, only "assistant" is
  // renamed. The object's members come out in key order, "a" before "b", whatever their order in
  // the text. Parts with an unknown type, no type or no text leave no trace, and numeric content
  // gives an empty turn.
  const std::pair<std::string, std::string> cases[] = {
      {"null", "<bos><|turn>model\n"},
      {"[]", "<bos><|turn>model\n"},
      {R"([{"role":"assistant","content":"Hi."}])",
       "<bos><|turn>model\nHi.<turn|>\n<|turn>model\n"},
      {R"([{"content":"no role"}])", "<bos><|turn>user\nno role<turn|>\n<|turn>model\n"},
      {R"([{"role":"system","content":"S"},{"role":"user","content":"U"}])",
       "<bos><|turn>system\nS<turn|>\n<|turn>user\nU<turn|>\n<|turn>model\n"},
      {R"({"b":{"content":"second"},"a":{"content":"first"}})",
       "<bos><|turn>user\nfirst<turn|>\n<|turn>user\nsecond<turn|>\n<|turn>model\n"},
      {R"([{"content":[{"type":"image","url":"x"},{"type":"video"},{"type":"text"},{"text":"t","type":"text"}]}])",
       "<bos><|turn>user\n" + kPicture + "t<turn|>\n<|turn>model\n"},
      {R"([{"content":42}])", "<bos><|turn>user\n<turn|>\n<|turn>model\n"},
      {R"([{"content":[{"text":"no type"}]}])", "<bos><|turn>user\n<turn|>\n<|turn>model\n"},
  };
  for (const auto& [json, rendered] : cases) EXPECT_EQ(Render(json), rendered) << json;
}

// Expansion works on the rendered text, where a picture typed by the user looks the same as an
// image part. Two of them therefore give 2 * 280 = 560 placeholder ids and two start markers.
TEST_F(FixtureBridgeTest, PicturesInTextExpandLikeImageParts) {
  const std::string json =
      nlohmann::json::array({{{"content", "a" + kPicture + "b" + kPicture}}}).dump();
  const auto ids = Encode(json, true);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kImageTokenId), 560);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kImageStart), 2);
  const auto plain = Encode(json, false);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), kImageTokenId), 2);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), kImageStart), 0);
}

// The count without expansion equals the expanded encoding's length,
// wherever the placeholders stand and however many there are.
TEST_F(FixtureBridgeTest, CountWithoutExpansionMatchesTheExpandedEncoding) {
  // Expanded, this message holds 40 * 280 = 11200 placeholder ids, while the count encodes just 40
  // of them.
  std::string many;
  for (int i = 0; i < 40; ++i) many += kPicture + "x";
  // The cases put placeholders at the start of the content, side by side and between letters,
  // where a merge with neighbouring text would make the two lengths differ. The one with a typed
  // "<|image>" checks that a marker outside a block counts as an ordinary id.
  const std::string cases[] = {
      "null",
      R"([{"content":"no picture at all"}])",
      R"([{"content":[{"type":"image"},{"text":"What is this?","type":"text"}],"role":"user"}])",
      nlohmann::json::array({{{"content", "a" + kPicture + kPicture + "b<|image>c"}}}).dump(),
      nlohmann::json::array({{{"content", "word" + kPicture + "word"}}}).dump(),
      nlohmann::json::array({{{"content", many}}}).dump(),
  };
  for (const std::string& json : cases) {
    EXPECT_EQ(bridge_->CountMessageTokens(json), Encode(json, true).size()) << json;
  }
  EXPECT_THROW(bridge_->CountMessageTokens("[{"), nlohmann::json::parse_error);
}

TEST_F(FixtureBridgeTest, MalformedMessagesThrowTheJsonLibraryErrors) {
  EXPECT_THROW(Encode("[{"), nlohmann::json::parse_error);
  EXPECT_THROW(Encode(""), nlohmann::json::parse_error);
  // All of these are valid JSON with a wrong type at one level: the message, the role, a part, the
  // part's type or its text.
  for (const char* json :
       {R"(["text"])", R"("text")", "5", R"([{"role":7,"content":""}])", R"([{"content":["x"]}])",
        R"([{"content":[{"type":1}]}])", R"([{"content":[{"type":"text","text":false}]}])"}) {
    EXPECT_THROW(Encode(json), nlohmann::json::type_error) << json;
  }
  // A missing "content" is a different error from a wrong type, because at() reports an absent key
  // as out_of_range.
  EXPECT_THROW(Encode(R"([{"role":"user"}])"), nlohmann::json::out_of_range);
}

TEST_F(FixtureBridgeTest, DecodeIdsKeepsTheLow32Bits) {
  // Narrowing drops the 2^32 and leaves 105, the turn marker.
  EXPECT_EQ(bridge_->DecodeIds({(int64_t{1} << 32) + kTurnStart}), "<|turn>");
  EXPECT_EQ(bridge_->DecodeIds({}), "");
  EXPECT_EQ(bridge_->DecodeIds({-1, 262144, kBos}), "<bos>");  // unknown ids skipped
  // Every id the tokenizer produces has a row in the 262144-row embeddings.
  for (int64_t id : Encode(R"([{"content":"<image_soft_token> <unused6241>"}])")) {
    EXPECT_LT(id, 262144);
  }
}

// Small tokenizer directories for the search order.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so the template must be a writable array.
    char tmpl[] = "/tmp/gemma4_bridge_XXXXXX";
    path_ = fs::canonical(mkdtemp(tmpl));
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The tokenizer holds one token, marker, with id 0. The marker is pasted into the JSON unescaped,
// so it must contain no quote or backslash. Create also needs the config file, even when that is
// an empty object.
void WriteTokenizer(const fs::path& dir, const std::string& marker) {
  fs::create_directories(dir);
  const std::string json = R"({"model":{"type":"BPE","vocab":{")" + marker +
                           R"(":0},"merges":[]},"decoder":{"type":"Fuse"}})";
  std::ofstream(dir / "tokenizer.json") << json;
  std::ofstream(dir / "tokenizer_config.json") << "{}";
}

// Which directory a bridge loaded, told by the one token each one holds.
std::string Loaded(const TokenizerBridge& bridge) { return bridge.DecodeIds({0}); }

class BridgeSearchTest : public ::testing::Test {
 protected:
  void SetUp() override { cwd_ = fs::current_path(); }
  // The current directory belongs to the whole process and decides what the relative candidates
  // mean. TearDown runs before tmp_ is destroyed, so the process has left the directory by the
  // time it is removed.
  void TearDown() override { fs::current_path(cwd_); }
  TempDir tmp_;

 private:
  fs::path cwd_;
};

TEST_F(BridgeSearchTest, ExplicitPathFileOrDirectory) {
  WriteTokenizer(tmp_.path() / "explicit", "explicit");
  EXPECT_EQ(Loaded(TokenizerBridge((tmp_.path() / "explicit").string(), "")), "explicit");
  EXPECT_EQ(Loaded(TokenizerBridge((tmp_.path() / "explicit/tokenizer.json").string(), "")),
            "explicit");
}

// Candidates are added from the lowest priority to the highest while the earlier ones stay in
// place. Each expectation thus shows that the new directory beats those already there, not merely
// that it can be found.
TEST_F(BridgeSearchTest, HomeThenRelativeCandidates) {
  WriteTokenizer(tmp_.path() / "home/tokenizer", "home");
  WriteTokenizer(tmp_.path() / "a/tokenizer", "up2");
  fs::create_directories(tmp_.path() / "a/b/c");
  fs::current_path(tmp_.path() / "a/b/c");
  EXPECT_EQ(Loaded(TokenizerBridge("", "")), "up2");  // ../../tokenizer
  WriteTokenizer(tmp_.path() / "a/b/tokenizer", "up1");
  EXPECT_EQ(Loaded(TokenizerBridge("", "")), "up1");
  WriteTokenizer(tmp_.path() / "a/b/c/tokenizer", "here");
  EXPECT_EQ(Loaded(TokenizerBridge("", "")), "here");
  const std::string home = (tmp_.path() / "home").string();
  EXPECT_EQ(Loaded(TokenizerBridge("", home)), "home");
  // An explicit path without a tokenizer falls through to the search.
  EXPECT_EQ(Loaded(TokenizerBridge((tmp_.path() / "nothing").string(), home)), "home");
}

TEST_F(BridgeSearchTest, FailuresHaveFixedMessages) {
  // The fresh directory has no tokenizer below it. The search also looks one and two levels up, so
  // the test counts on none being there either.
  fs::current_path(tmp_.path());
  try {
    TokenizerBridge bridge("", "");
    ADD_FAILURE() << "no tokenizer should be found";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "TokenizerBridge: cannot locate tokenizer.json. Set GEMMA4_HOME or "
                 "pass the tokenizer directory explicitly.");
  }
  fs::create_directories(tmp_.path() / "broken");
  // The file exists, so the search settles on this directory and the failure comes from loading.
  // It is valid JSON with a model the kit refuses, which makes Create return null; a syntax error
  // would throw instead.
  std::ofstream(tmp_.path() / "broken/tokenizer.json") << R"({"model":{"type":"Unigram"}})";
  std::ofstream(tmp_.path() / "broken/tokenizer_config.json") << "{}";
  const std::string dir = (tmp_.path() / "broken").string();
  ::testing::internal::CaptureStderr();
  try {
    TokenizerBridge bridge(dir, "");
    ADD_FAILURE() << "the broken tokenizer should be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "TokenizerBridge: failed to create tokenizer from " + dir);
  }
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("[E][tokenizer] Load tokenizer failed!!!"));
}

TEST_F(BridgeSearchTest, DebugSwitchWritesTheRenderedChatAndTheCount) {
  // The threadsafe style starts the test binary again for the child, which then runs this test
  // from the top. The environment variable is set in that child alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteTokenizer(tmp_.path() / "dbg", "x");
  const std::string dir = (tmp_.path() / "dbg").string();
  // The pattern is a regular expression, hence the escaped bars and brackets. The vocabulary holds
  // only "x", which occurs once in the rendered chat; the other characters give no ids, so the
  // count is 1.
  EXPECT_EXIT(
      {
        setenv("GEMMA4_DEBUG", "1", 1);
        TokenizerBridge bridge(dir, "");
        bridge.EncodeMessagesJson(R"([{"content":"x"}])", false);
        // The child ran the test from its start, with a directory of its own
        // that no destructor removes after std::exit.
        fs::remove_all(tmp_.path());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Load tokenizer success: .*dbg\n"
      ".*\\[DEBUG\\] Rendered chat begin\n<bos><\\|turn>user\nx<turn\\|>\n"
      "<\\|turn>model\n\n\\[DEBUG\\] Rendered chat end\n"
      "\\[DEBUG\\] Encoded prompt tokens=1\n");
}

}  // namespace
}  // namespace gemma4
