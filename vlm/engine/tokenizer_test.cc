/*
 * Tests the tokenizer on small files written to temporary directories: loading and its failures,
 * the cache, single and incremental decoding, other file layouts and the free helper functions.
 * Many tests use one ten-entry vocabulary whose ids can be worked out by hand. Failures that
 * return null are told apart by their text on standard error, so those messages are part of the
 * tested behaviour. The cache is keyed by path, so a directory of its own keeps each test from
 * meeting another's entry.
 */
#include "engine/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace gemma4 {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Tests declare it before their tokenizers, so the directory is removed after they are destroyed.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/gemma4_tokenizer_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const {
    // An existing file is replaced, which the cache tests use to change a vocabulary on disk. The
    // temporary stream closes at the end of the statement, so the next Create sees the full text.
    std::ofstream(path_ / name, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

// A small byte-fallback BPE in the shape of the Gemma files.
nlohmann::json SmallTokenizerJson() {
  return nlohmann::json::parse(R"({
    "added_tokens": [
      {"id": 0, "content": "<unk>", "special": true, "normalized": false},
      {"id": 1, "content": "<eos>", "special": true, "normalized": false}],
    "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
    "pre_tokenizer": null,
    "decoder": {"type": "Sequence", "decoders": [
      {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
      {"type": "ByteFallback"}, {"type": "Fuse"}]},
    "model": {"type": "BPE", "unk_token": "<unk>", "byte_fallback": true,
      "fuse_unk": true,
      "vocab": {"<unk>": 0, "<eos>": 1, "a": 2, "b": 3, "ab": 4, "\u2581": 5,
                "\u2581ab": 6, "<0xE6>": 7, "<0x97>": 8, "<0xA5>": 9},
      "merges": [["a", "b"], ["\u2581", "ab"]]}})");
}

void WriteSmallTokenizer(const TempDir& dir, const std::string& config) {
  dir.Write("tokenizer.json", SmallTokenizerJson().dump());
  dir.Write("tokenizer_config.json", config);
}

TEST(TokenizerCreate, JsonLayoutWinsOverModelFile) {
  TempDir dir;
  WriteSmallTokenizer(dir, R"({"eos_token": "<eos>"})");
  // This text is no usable model, so Create can succeed only by taking tokenizer.json.
  dir.Write("tokenizer.model", "not a sentencepiece model");
  auto tok = Tokenizer::Create(dir.path().string());
  ASSERT_NE(tok, nullptr);
  EXPECT_EQ(tok->Encode(" ab ab"), (std::vector<int32_t>{6, 6}));
  EXPECT_TRUE(tok->IsEos(1));
  EXPECT_FALSE(tok->IsEos(2));
}

TEST(TokenizerCreate, FilePathUsesItsDirectory) {
  TempDir dir;
  WriteSmallTokenizer(dir, R"({"eos_token": {"content": "<eos>", "lstrip": false}})");
  auto tok = Tokenizer::Create((dir.path() / "tokenizer.json").string());
  ASSERT_NE(tok, nullptr);
  EXPECT_TRUE(tok->IsEos(1));  // an object's "content" acts as the text
}

TEST(TokenizerCreate, ConfigWithoutEosGivesNoEosId) {
  TempDir dir;
  WriteSmallTokenizer(dir, R"({"bos_token": "<unk>"})");
  auto tok = Tokenizer::Create(dir.path().string());
  ASSERT_NE(tok, nullptr);
  // The range covers ids 0 to 9 and values outside them. -1 matters most: TokenToId returns it for
  // empty text, and a missing end token must not make it count as an end.
  for (int32_t id = -1; id < 12; ++id) EXPECT_FALSE(tok->IsEos(id)) << id;
}

TEST(TokenizerCreate, FailuresReturnNullWithTheirMessage) {
  struct Case {
    const char* name;
    const char* config;          // nullptr: no file
    const char* tokenizer_json;  // nullptr: no file
    const char* message;
  };
  // The rows follow the order of the checks: config file, end token, post-processing type, then
  // the tokenizer itself. The first three also carry a tokenizer.json of "{}", which fails by
  // itself in the fourth row, so their messages show that the config is judged first. In the last
  // row an absent tokenizer.json gets past the type check and fails at loading.
  const Case cases[] = {
      {"no config", nullptr, "{}", "[E][tokenizer] Read file failed: "},
      {"config null", "null", "{}", "[E][tokenizer] Get EosToken Failed"},
      {"eos number", R"({"eos_token": 5})", "{}", "[E][tokenizer] Get EosToken Failed"},
      {"json empty object", "{}", "{}", "[E][tokenizer] Get PostprocType Failed"},
      {"json empty array", "{}", "[]", "Parse config file failed"},
      {"unsupported model", "{}", R"({"model": {"type": "WordPiece", "vocab": {}}})",
       "[E][tokenizer] Load tokenizer failed!!!"},
      {"no files", "{}", nullptr, "[E][tokenizer] Load tokenizer failed!!!"},
  };
  for (const Case& c : cases) {
    // A new directory for each row, so that nullptr really means no file.
    TempDir dir;
    if (c.config != nullptr) dir.Write("tokenizer_config.json", c.config);
    if (c.tokenizer_json != nullptr) dir.Write("tokenizer.json", c.tokenizer_json);
    ::testing::internal::CaptureStderr();
    auto tok = Tokenizer::Create(dir.path().string());
    // Ends the capture; GoogleTest allows one at a time, and the next row opens another.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tok, nullptr) << c.name;
    EXPECT_THAT(err, HasSubstr(c.message)) << c.name;
  }
}

TEST(TokenizerCreate, MissingPathIsReportedAndLoadingContinues) {
  TempDir dir;
  WriteSmallTokenizer(dir, "{}");
  const std::string missing = (dir.path() / "no_such_file").string();
  ::testing::internal::CaptureStderr();
  auto tok = Tokenizer::Create(missing);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Cannot find tokenizer via path: " + missing));
  // The missing path is reported but is not fatal, because its parent is searched.
  EXPECT_NE(tok, nullptr);  // the parent directory holds the files
}

TEST(TokenizerCreate, JsonSyntaxErrorsPropagate) {
  TempDir dir;
  WriteSmallTokenizer(dir, "{\"eos_token\": ");
  EXPECT_THROW(Tokenizer::Create(dir.path().string()), nlohmann::json::parse_error);
  // With the config repaired, the second error can only come from tokenizer.json. It also shows
  // that the failed first call left nothing in the cache that would hide the new files.
  dir.Write("tokenizer_config.json", "{}");
  dir.Write("tokenizer.json", "{\"model\": {");
  EXPECT_THROW(Tokenizer::Create(dir.path().string()), nlohmann::json::parse_error);
}

TEST(TokenizerCache, SharedWhileAliveAndReloadedAfterwards) {
  TempDir dir;
  WriteSmallTokenizer(dir, "{}");
  const std::string path = dir.path().string();
  auto first = Tokenizer::Create(path);
  auto second = Tokenizer::Create(path);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Change the vocabulary on disk: live entries keep the loaded one.
  nlohmann::json changed = SmallTokenizerJson();
  // Swapping the two ids keeps them unique, and the id of "a" then tells which version was loaded:
  // 2 for the old file, 3 for the new.
  changed["model"]["vocab"]["a"] = 3;
  changed["model"]["vocab"]["b"] = 2;
  dir.Write("tokenizer.json", changed.dump());
  // Live objects go from two to one here and the entry must survive, so third still reads 2. Once
  // third and second are gone the count is zero, the entry is dropped and fresh reads the changed
  // file.
  first.reset();
  auto third = Tokenizer::Create(path);
  EXPECT_EQ(third->TokenToId("a"), 2);
  third.reset();
  second.reset();
  auto fresh = Tokenizer::Create(path);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->TokenToId("a"), 3);
}

// Four threads create and destroy the same path 50 times each, so the entry may be shared, dropped
// and loaded again in any interleaving. A count left too high would keep the old entry alive, and
// the last expectation would then see 2.
TEST(TokenizerCache, ConcurrentCreateAndDestroyKeepCountsRight) {
  TempDir dir;
  WriteSmallTokenizer(dir, "{}");
  const std::string path = dir.path().string();
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto tok = Tokenizer::Create(path);
        // Each thread writes only its own element, so the vector needs no lock; the main thread
        // reads it after the joins.
        if (tok == nullptr || tok->Encode("ab") != std::vector<int32_t>{4}) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  // Every object is gone, so the entry is gone: a changed file is read.
  nlohmann::json changed = SmallTokenizerJson();
  changed["model"]["vocab"]["a"] = 3;
  changed["model"]["vocab"]["b"] = 2;
  dir.Write("tokenizer.json", changed.dump());
  EXPECT_EQ(Tokenizer::Create(path)->TokenToId("a"), 3);
}

TEST(TokenizerDecode, ByteFallbackSingleIdShowsTheVocabularyEntry) {
  TempDir dir;
  WriteSmallTokenizer(dir, "{}");
  auto tok = Tokenizer::Create(dir.path().string());
  ASSERT_NE(tok, nullptr);
  EXPECT_EQ(tok->Decode(6), " ab");
  // A single id shows its vocabulary entry, so a byte token appears as its name. The list below
  // goes through the decoder, which joins the three bytes into one character.
  EXPECT_EQ(tok->Decode(7), "<0xE6>");
  EXPECT_EQ(tok->Decode(std::vector<int32_t>{7, 8, 9}), "\xE6\x97\xA5");
  EXPECT_EQ(tok->TokenToId(""), -1);
  EXPECT_EQ(tok->TokenToId("zzz"), -1);
  EXPECT_EQ(tok->IdToToken(4), "ab");
  EXPECT_EQ(tok->EncodeBatch({"ab", "a"}), (std::vector<std::vector<int32_t>>{{4}, {2}}));
}

TEST(TokenizerDecode, IncrementalHoldsBackIncompleteCharacters) {
  TempDir dir;
  WriteSmallTokenizer(dir, "{}");
  auto tok = Tokenizer::Create(dir.path().string());
  ASSERT_NE(tok, nullptr);
  EXPECT_EQ(tok->DecodeIncremental({}), "");
  EXPECT_EQ(tok->DecodeIncremental({6}), " ab");
  // A lone first byte decodes to U+FFFD, which counts as an incomplete character and is held back.
  EXPECT_EQ(tok->DecodeIncremental({7}), "");
  EXPECT_EQ(tok->Finish(), "\xEF\xBF\xBD");  // the held-back byte, as decoded
  EXPECT_EQ(tok->DecodeIncremental({8}), "");
  // Ids 7 and 8 are still held from the earlier calls, and 9 completes the character. Had Finish
  // cleared the state, the first byte would be missing here.
  EXPECT_EQ(tok->DecodeIncremental({9, 2}),
            "\xE6\x97\xA5"
            "a");
  EXPECT_EQ(tok->Finish(), "");
  EXPECT_EQ(tok->Finish(), "");  // Finish leaves the state alone
}

TEST(TokenizerDecode, IncrementalReturnsTextThatDoesNotContinueThePrefix) {
  // A decoder that rewrites across token boundaries: "a" then "b" decodes
  // to "X", which does not begin with the text of "a".
  TempDir dir;
  dir.Write("tokenizer_config.json", "{}");
  dir.Write("tokenizer.json", R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1},
      "merges": []}, "decoder": {"type": "Sequence", "decoders": [{"type": "Fuse"},
      {"type": "Replace", "pattern": {"String": "ab"}, "content": "X"}]}})");
  auto tok = Tokenizer::Create(dir.path().string());
  ASSERT_NE(tok, nullptr);
  EXPECT_EQ(tok->DecodeIncremental({0}), "a");
  // Both ids together decode to "X", from which the earlier "a" cannot be cut off. The expected
  // "b" is what id 1 gives by itself.
  EXPECT_EQ(tok->DecodeIncremental({1}), "b");  // not lost
  EXPECT_EQ(tok->DecodeIncremental({0}), "a");
  EXPECT_EQ(tok->Finish(), "");
}

TEST(TokenizerLayouts, ByteLevelBpeFilesUnderThePath) {
  TempDir dir;
  dir.Write("tokenizer_config.json", R"({"eos_token": "<|end|>"})");
  dir.Write("vocab.json", R"({"h": 0, "i": 1, "hi": 2, "\u0120": 3, "\u0120hi": 4})");
  // In this ordinary literal the compiler writes U+0120 itself, as a plain text file needs it; in
  // vocab.json the escape is left to the JSON parser. U+0120 stands for a space in byte-level
  // vocabularies, so " hi" merges to id 4.
  dir.Write("merges.txt", "#version: 0.2\nh i\n\u0120 hi\n");
  dir.Write("added_tokens.json", R"({"<|end|>": 5})");
  auto tok = Tokenizer::Create(dir.path().string());
  ASSERT_NE(tok, nullptr);
  EXPECT_EQ(tok->Encode("hi hi<|end|>"), (std::vector<int32_t>{2, 4, 5}));
  EXPECT_TRUE(tok->IsEos(5));
  EXPECT_EQ(tok->Decode(4), " hi");  // byte_level: the kit's decoding
}

TEST(TokenizerLayouts, SentencePieceModelWhenThereIsNoTokenizerJson) {
  TempDir dir;
  {
    // The inner scope closes the stream, so the whole text is on disk before the trainer reads it.
    std::ofstream text(dir.path() / "text.txt");
    for (int i = 0; i < 200; ++i) {
      text << "the robot sees the red box number " << i << " near the door\n";
    }
  }
  // The prefix makes the trainer write tokenizer.model beside the config. Without the hard limit
  // it may settle for fewer than 60 pieces when the text does not yield that many.
  const std::string command = std::string(TARN_SPM_TRAIN) +
                              " --input=" + (dir.path() / "text.txt").string() +
                              " --model_prefix=" + (dir.path() / "tokenizer").string() +
                              " --vocab_size=60 --hard_vocab_limit=false > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  dir.Write("tokenizer_config.json", R"({"eos_token": "</s>"})");
  auto tok = Tokenizer::Create(dir.path().string());
  ASSERT_NE(tok, nullptr);
  // The ids depend on the training run, so the test checks round trips and properties instead of
  // fixed numbers.
  const std::vector<int32_t> ids = tok->Encode("the robot");
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(tok->Decode(ids), "the robot");
  // byte_fallback type: one id is its piece with U+2581 as a space.
  EXPECT_EQ(tok->Decode(ids[0]), SpaceReplacerDecoder(tok->IdToToken(ids[0])));
  // SentencePiece marks the start of the first word with U+2581. Single-id decoding shows it as a
  // space, while decoding the whole list above drops it.
  EXPECT_EQ(tok->Decode(ids[0]).front(), ' ');
  EXPECT_TRUE(tok->IsEos(tok->TokenToId("</s>")));
}

TEST(SpaceReplacerDecoder, ReplacesCompleteMarkersOnly) {
  // The cut-off markers at the end of the text must stay as they are, and so must E2 96 80, which
  // shares its first two bytes with the marker.
  const std::pair<std::string, std::string> cases[] = {
      {"\xE2\x96\x81hello", " hello"},
      {"a\xE2\x96\x81"
       "b\xE2\x96\x81\xE2\x96\x81"
       "c",
       "a b  c"},
      {"end\xE2\x96", "end\xE2\x96"},
      {"end\xE2", "end\xE2"},
      {"", ""},
      {"\xE2\x96\x80", "\xE2\x96\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SpaceReplacerDecoder(in), out) << in;
}

TEST(GetEosToken, ByShapeOfTheConfig) {
  struct Case {
    const char* text;
    bool ok;
    const char* eos;
  };
  // An absent key is accepted and leaves the token empty, but a key that is present with null, a
  // number or an object without "content" is refused. At the top level null and an empty array are
  // refused, while scalars and a filled array count as a config without the key.
  const Case cases[] = {
      {R"({"eos_token": "<e>"})", true, "<e>"},
      {R"({"eos_token": {"content": "<c>"}})", true, "<c>"},
      {R"({"eos_token": {"id": 3}})", false, ""},
      {R"({"eos_token": null})", false, ""},
      {R"({"eos_token": 7})", false, ""},
      {R"({"other": 1})", true, ""},
      {"null", false, ""},
      {"[]", false, ""},
      {"[1]", true, ""},
      {"\"text\"", true, ""},
      {"12", true, ""},
      {"true", true, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("c.json", c.text);
    std::string eos;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(GetEosToken((dir.path() / "c.json").string(), eos), c.ok) << c.text;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(eos, c.eos) << c.text;
  }
}

TEST(GetPostprocType, ByShapeOfTheFile) {
  struct Case {
    const char* text;
    bool ok;
    const char* type;
  };
  // Only a boolean true selects byte_fallback. An object model without it succeeds and leaves the
  // type as it was, while a missing or non-object model gives byte_level. Empty containers and
  // null are refused.
  const Case cases[] = {
      {R"({"model": {"byte_fallback": true}})", true, "byte_fallback"},
      {R"({"model": {"byte_fallback": false}})", true, "unchanged"},
      {R"({"model": {"byte_fallback": "true"}})", true, "unchanged"},
      {R"({"model": {}})", true, "unchanged"},
      {R"({"model": 3})", true, "byte_level"},
      {R"({"version": "1.0"})", true, "byte_level"},
      {"{}", false, "unchanged"},
      {"null", false, "unchanged"},
      {"[]", false, "unchanged"},
      {"[0]", true, "byte_level"},
      {"\"s\"", true, "byte_level"},
      {"false", true, "byte_level"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("t.json", c.text);
    // A preset value makes it visible when the function leaves its output alone.
    std::string type = "unchanged";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(GetPostprocType((dir.path() / "t.json").string(), type), c.ok) << c.text;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(type, c.type) << c.text;
  }
}

TEST(LoadBytesFromFile, ReadsExactlyAndRefusesWhatItCannotRead) {
  TempDir dir;
  // The explicit length keeps the bytes after the NUL, at which a plain literal would end.
  const std::string bytes("a\0b\xFF\n", 5);
  dir.Write("f", bytes);
  EXPECT_EQ(LoadBytesFromFile((dir.path() / "f").string()), bytes);
  EXPECT_THROW(LoadBytesFromFile((dir.path() / "missing").string()), std::runtime_error);
  // A directory exists but has no bytes to read; it must throw and not pass as an empty file.
  EXPECT_THROW(LoadBytesFromFile(dir.path().string()), std::runtime_error);
}

}  // namespace
}  // namespace gemma4
