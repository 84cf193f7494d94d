/*
 * Checks loading, encoding and decoding mostly on tiny vocabularies, where the expected ids can be
 * worked out by hand. Bpe builds a tokenizer.json document in memory, a test edits the fields it
 * cares about, and Load serialises the result and passes it to FromBlobJSON, so the edits go
 * through the real parser. Refused input is checked twice over, by the null result and by the
 * reason captured from standard error. Other tests cover GPT-2 style files, a truncated real file,
 * the fuzz targets' tokenizers and a broken SentencePiece model.
 */
#include "platform/tokenizers/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tokenizers/fuzz/fuzz_tokenizers.h"

namespace tokenizers {
namespace {

using Ids = std::vector<int32_t>;
using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A BPE tokenizer.json whose vocabulary is given as a list of tokens (ids
// in order) and whose merges are given in rank order.
json Bpe(const std::vector<std::string>& tokens,
         const std::vector<std::pair<std::string, std::string>>& merges) {
  json vocab = json::object();
  // The position in the list is the id: {"a", "aa"} gives a = 0 and aa = 1. The expected ids in
  // the tests rely on this.
  for (size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = i;
  json m = json::array();
  // Written in the one-string form, so tokens used in merges here must not contain a space.
  for (const auto& [a, b] : merges) m.push_back(a + " " + b);
  // The Fuse decoder joins tokens with nothing between them. Without a decoder, Decode would put
  // spaces there.
  return {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", m}}},
          {"decoder", {{"type", "Fuse"}}}};
}

// Null when the document is refused. The strings must be valid UTF-8, since dump() throws on
// anything else.
std::unique_ptr<Tokenizer> Load(const json& j) { return Tokenizer::FromBlobJSON(j.dump()); }

TEST(BpeModel, MergesLowestRankFirstThenLeftmost) {
  // "abc": rank 0 is "b c", so "a b" never gets its chance.
  auto tok = Load(Bpe({"a", "b", "c", "ab", "bc", "abc"}, {{"b", "c"}, {"a", "b"}, {"a", "bc"}}));
  ASSERT_NE(tok, nullptr);
  // "b c" has rank 0 and leaves a, bc; the merge "a bc" then gives abc, id 5.
  EXPECT_EQ(tok->Encode("abc"), Ids({5}));
  EXPECT_EQ(tok->Encode("ab"), Ids({3}));
  // "aaa" with one merge "a a": leftmost pair first.
  auto left = Load(Bpe({"a", "aa"}, {{"a", "a"}}));
  // The first two letters become aa and the last has no partner, so the result is 1, 0.
  EXPECT_EQ(left->Encode("aaa"), Ids({1, 0}));
  EXPECT_EQ(left->Encode("aaaa"), Ids({1, 1}));
  // Merges as pairs in a list read the same.
  json pairs = Bpe({"a", "b", "ab"}, {});
  pairs["model"]["merges"] = json::array({json::array({"a", "b"})});
  // Each "a b" becomes ab, and no merge joins two of those, so there are two ids.
  EXPECT_EQ(Load(pairs)->Encode("abab"), Ids({2, 2}));
}

TEST(BpeModel, UnknownCharactersAndByteFallback) {
  json j = Bpe({"<unk>", "a", "<0xC3>", "<0xA9>"}, {});
  j["model"]["unk_token"] = "<unk>";
  // Byte fallback is off, so the two byte tokens in the vocabulary are ignored: é, x and y each
  // count as one unknown character.
  EXPECT_EQ(Load(j)->Encode("a\xC3\xA9xy"), Ids({1, 0, 0, 0}));
  j["model"]["fuse_unk"] = true;
  // The neighbouring unknowns x, y and é collapse into a single id 0. The literal is split because
  // the final "a" would otherwise be read as part of the hex escape.
  EXPECT_EQ(Load(j)->Encode("axy\xC3\xA9"
                            "a"),
            Ids({1, 0, 1}));
  j["model"]["byte_fallback"] = true;
  // é has both byte tokens; x does not, so it is unknown.
  EXPECT_EQ(Load(j)->Encode("a\xC3\xA9x"), Ids({1, 2, 3, 0}));
  // Without an unknown token, characters without a token are dropped.
  json no_unk = Bpe({"a"}, {});
  // Both x characters vanish without leaving an id, and only a remains.
  EXPECT_EQ(Load(no_unk)->Encode("xax"), Ids({0}));
}

TEST(BpeModel, SubwordPrefixSuffixAndIgnoreMerges) {
  json j =
      Bpe({"a", "##b", "##c</w>", "ab", "abc</w>", "c</w>"}, {{"a", "##b"}, {"ab", "##c</w>"}});
  j["model"]["continuing_subword_prefix"] = "##";
  j["model"]["end_of_word_suffix"] = "</w>";
  auto tok = Load(j);
  ASSERT_NE(tok, nullptr);
  // The word starts as a, ##b, ##c</w>. A merge drops the prefix of its right half, so a + ##b
  // gives ab, and ab + ##c</w> gives abc</w>, id 4.
  EXPECT_EQ(tok->Encode("abc"), Ids({4}));
  // A single character is both first and last in its word, so it gets the suffix but not the
  // prefix.
  EXPECT_EQ(tok->Encode("c"), Ids({5}));
  // ignore_merges: a word that is itself in the vocabulary is taken whole.
  json im = Bpe({"a", "b", "c", "bc", "abc", "ab"}, {{"b", "c"}, {"a", "b"}});
  // "b c" ranks before "a b" and leaves a, bc. No merge joins these two, so abc is not reached
  // although it is in the vocabulary.
  EXPECT_EQ(Load(im)->Encode("abc"), Ids({0, 3}));
  im["model"]["ignore_merges"] = true;
  EXPECT_EQ(Load(im)->Encode("abc"), Ids({4}));
}

TEST(AddedTokens, StripSingleWordNormalizedAndLongest) {
  // The eight tokens take ids 0 to 7, so added tokens start at 8.
  json j = Bpe({"a", "b", " ", "<", "m", ">", "x", "X"}, {});
  // Works on a copy of the base document, so each call tests one added token alone.
  auto with = [&](json token) {
    json t = j;
    t["added_tokens"] = json::array({token});
    return Load(t);
  };
  json m = {{"id", 8}, {"content", "<m>"}, {"special", true}, {"normalized", false}};
  // With no stripping, the two spaces on either side stay as separate ids 2.
  EXPECT_EQ(with(m)->Encode("a  <m>  b"), Ids({0, 2, 2, 8, 2, 2, 1}));
  m["lstrip"] = true;
  // lstrip takes both spaces before the token into the match, while those after it remain.
  EXPECT_EQ(with(m)->Encode("a  <m>  b"), Ids({0, 8, 2, 2, 1}));
  m["rstrip"] = true;
  // lstrip is still set from the step above, so the spaces on both sides disappear.
  EXPECT_EQ(with(m)->Encode("a  <m>  b"), Ids({0, 8, 1}));
  json w = {{"id", 8}, {"content", "x"}, {"single_word", true}, {"normalized", false}};
  // The first and last x stand alone and match the added token, id 8. In "ax" and "xb" a letter
  // touches the x, so it falls back to the ordinary vocabulary entry, id 6.
  EXPECT_EQ(with(w)->Encode("x ax xb x"), Ids({8, 2, 0, 6, 2, 6, 1, 2, 8}));
  // A normalized token is matched in the normalized text.
  json lower = j;
  lower["normalizer"] = {{"type", "Lowercase"}};
  lower["added_tokens"] =
      json::array({{{"id", 8}, {"content", "X"}, {"normalized", true}, {"special", false}}});
  // The normalizer turns the text into "axb", and the added token still matches there. Without
  // that match the letter would be the plain x, id 6.
  EXPECT_EQ(Load(lower)->Encode("aXb"), Ids({0, 8, 1}));
  // Longest match wins at one position.
  json both = j;
  both["added_tokens"] = json::array({{{"id", 8}, {"content", "<m"}, {"special", true}},
                                      {{"id", 9}, {"content", "<m>"}, {"special", true}}});
  // At the start both tokens fit and "<m>" wins with id 9. The text ends before a second ">", so
  // only "<m" fits there, giving id 8.
  EXPECT_EQ(Load(both)->Encode("<m><m"), Ids({9, 8}));
  EXPECT_EQ(Load(both)->TokenToId("<m>"), 9);
  EXPECT_EQ(Load(both)->IdToToken(9), "<m>");
}

TEST(Tokenizer, NoDecoderJoinsTokensWithSpaces) {
  json j = Bpe({"a", "b"}, {});
  j.erase("decoder");
  EXPECT_EQ(Load(j)->Decode({0, 1, 0}), "a b a");
}

TEST(BadInput, EmptyInvalidUtf8AndOutOfRangeIds) {
  // U+FFFD is in the vocabulary as id 1, which makes each replacement visible in the ids. Byte
  // fallback is off, so "<0xFF>" is an ordinary token that a raw FF byte does not select.
  json j = Bpe({"a", "\xEF\xBF\xBD", "<0xFF>"}, {});
  auto tok = Load(j);
  ASSERT_NE(tok, nullptr);
  EXPECT_TRUE(tok->Encode("").empty());
  EXPECT_EQ(tok->Decode({}), "");
  // One U+FFFD per maximal ill-formed subsequence.
  EXPECT_EQ(tok->Encode("a\xFF"
                        "a"),
            Ids({0, 1, 0}));
  // E6 97 is a proper start of a three-byte character, so the two bytes are replaced together, and
  // the "a" after them is kept.
  EXPECT_EQ(tok->Encode("\xE6\x97"
                        "a"),
            Ids({1, 0}));
  EXPECT_EQ(tok->Encode("\xF0\x9F\x96"), Ids({1}));
  // A0 may not follow ED, so no two of these bytes belong together and each is replaced on its
  // own, giving three ids.
  EXPECT_EQ(tok->Encode("\xED\xA0\x80"), Ids({1, 1, 1}));
  // C0 can never begin a character, so it and the stray AF are replaced separately.
  EXPECT_EQ(tok->Encode("\xC0\xAF"), Ids({1, 1}));
  // The ids run from 0 to 2, so -5, 3 and 1 << 30 are skipped and only the two a tokens remain.
  EXPECT_EQ(tok->Decode({-5, 0, 3, 1 << 30, 0}), "aa");
  EXPECT_EQ(tok->IdToToken(-1), "");
  EXPECT_EQ(tok->IdToToken(3), "");
  EXPECT_EQ(tok->TokenToId("zz"), -1);
  // An empty text keeps its place as an empty list, so results line up with inputs.
  EXPECT_EQ(tok->EncodeBatch({"a", "", "aa"}), (std::vector<Ids>{{0}, {}, {0, 0}}));
}

TEST(BadInput, RefusedFilesGiveNullAndAReason) {
  const json base = Bpe({"a", "b", "ab"}, {{"a", "b"}});
  // Applies one change to a fresh copy of base and returns the JSON text, so the cases do not
  // affect each other.
  auto edit = [&](auto f) {
    json j = base;
    f(j);
    return j.dump();
  };
  // After the whole-document cases, each entry differs from the valid base in one respect, which
  // pins the refusal to that change. The sparse id 2000000000 fits in 32 bits, so it passes the
  // range check on ids and has to be refused for the gap it leaves.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not json", "{model"},
      {"truncated", base.dump().substr(0, base.dump().size() / 2)},
      {"array", "[]"},
      {"no model", "{}"},
      {"wordpiece", edit([](json& j) { j["model"]["type"] = "WordPiece"; })},
      {"unigram", edit([](json& j) {
         j["model"] = {{"type", "Unigram"}, {"vocab", json::array()}};
       })},
      {"dropout", edit([](json& j) { j["model"]["dropout"] = 0.1; })},
      {"vocab list", edit([](json& j) { j["model"]["vocab"] = json::array(); })},
      {"negative id", edit([](json& j) { j["model"]["vocab"]["a"] = -1; })},
      {"string id", edit([](json& j) { j["model"]["vocab"]["a"] = "0"; })},
      {"duplicate id", edit([](json& j) { j["model"]["vocab"]["b"] = 0; })},
      {"sparse ids", edit([](json& j) { j["model"]["vocab"]["b"] = 2000000000; })},
      {"merge of unknown", edit([](json& j) { j["model"]["merges"].push_back("a q"); })},
      {"merge result unknown", edit([](json& j) { j["model"]["merges"].push_back("b a"); })},
      {"merge with 3 parts", edit([](json& j) { j["model"]["merges"].push_back("a b c"); })},
      {"merge not a pair",
       edit([](json& j) { j["model"]["merges"].push_back(json::array({"a"})); })},
      {"bad normalizer", edit([](json& j) {
         j["normalizer"] = {{"type", "BertNormalizer"}};
       })},
      {"bad pre-tokenizer", edit([](json& j) {
         j["pre_tokenizer"] = {{"type", "UnicodeScripts"}};
       })},
      {"bad decoder", edit([](json& j) {
         j["decoder"] = {{"type", "WordPiece"}};
       })},
      {"bad regex", edit([](json& j) {
         j["pre_tokenizer"] = {
             {"type", "Split"}, {"pattern", {{"Regex", "[a-"}}}, {"behavior", "Isolated"}};
       })},
      {"added id clash", edit([](json& j) {
         j["added_tokens"] = json::array({{{"id", 0}, {"content", "<s>"}}});
       })},
      {"added empty", edit([](json& j) {
         j["added_tokens"] = json::array({{{"id", 5}, {"content", ""}}});
       })},
      {"added no id", edit([](json& j) {
         j["added_tokens"] = json::array({{{"content", "<s>"}}});
       })},
  };
  for (const auto& [name, blob] : cases) {
    ::testing::internal::CaptureStderr();
    // The capture must be ended in the same pass, because GoogleTest allows only one at a time.
    // The case name tells failures in this loop apart.
    EXPECT_EQ(Tokenizer::FromBlobJSON(blob), nullptr) << name;
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("cannot load tokenizer.json"))
        << name;
  }
  // The unedited document loads, so the refusals above come from the edits and not from base
  // itself.
  EXPECT_NE(Tokenizer::FromBlobJSON(base.dump()), nullptr);
}

TEST(BadInput, TruncatedRealFileIsRefused) {
  const std::string full = ReadFile(std::string(TARN_TOKENIZER_FIXTURE) + "/tokenizer.json");
  // A missing fixture would read as empty and make full.size() - 2 wrap around, so the size is
  // checked first.
  ASSERT_GT(full.size(), 1000000u);
  // Cuts after the first byte, after a third of the file, and two bytes before the end, where
  // nearly everything has already been read.
  for (size_t cut : {size_t{1}, full.size() / 3, full.size() - 2}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Tokenizer::FromBlobJSON(full.substr(0, cut)), nullptr) << cut;
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(ByteLevelBpe, LoadsGpt2StyleFiles) {
  const std::string vocab = R"({"H": 0, "i": 1, "Hi": 2, "\u0120": 3, "\u0120Hi": 4, "!": 5})";
  const std::string merges = "#version: 0.2\nH i\n\u0120 Hi\n\n";
  auto tok = Tokenizer::FromBlobByteLevelBPE(vocab, merges, R"({"<|end|>": 6})");
  ASSERT_NE(tok, nullptr);
  // H and i merge to Hi, id 2. In the second word the space character then joins Hi to give id 4,
  // and "<|end|>" is found as an added token.
  EXPECT_EQ(tok->Encode("Hi Hi!<|end|>"), Ids({2, 4, 5, 6}));
  EXPECT_EQ(tok->Decode({2, 4, 5, 6}), "Hi Hi!<|end|>");
  // Empty added-token text and an empty merges file are both valid input.
  EXPECT_NE(Tokenizer::FromBlobByteLevelBPE(vocab, merges, ""), nullptr);
  EXPECT_NE(Tokenizer::FromBlobByteLevelBPE(vocab, "", "{}"), nullptr);
  // Each list holds the arguments in call order: vocabulary, merges, added tokens. One of the
  // three is broken in each case.
  const std::pair<const char*, std::vector<std::string>> bad[] = {
      {"vocab not object", {"[1]", merges, "{}"}},
      {"empty vocab", {"{}", merges, "{}"}},
      {"merge line", {vocab, "H i x\n", "{}"}},
      {"merge unknown", {vocab, "H q\n", "{}"}},
      {"added not object", {vocab, merges, "[\"x\"]"}},
      {"added bad id", {vocab, merges, R"({"x": -3})"}},
  };
  for (const auto& [name, files] : bad) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Tokenizer::FromBlobByteLevelBPE(files[0], files[1], files[2]), nullptr) << name;
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("cannot load byte-level BPE files"));
  }
}

TEST(FuzzSeeds, TheFuzzTargetsTokenizersLoadAndRoundTrip) {
  auto byte_fallback = Tokenizer::FromBlobJSON(kFuzzByteFallbackJson);
  ASSERT_NE(byte_fallback, nullptr);
  EXPECT_EQ(byte_fallback->Decode(byte_fallback->Encode("ab 1a \xE6\x97\xA5")),
            "ab 1a \xE6\x97\xA5");
  auto byte_level = Tokenizer::FromBlobJSON(kFuzzByteLevelJson);
  ASSERT_NE(byte_level, nullptr);
  // Every piece gets a prefix space (add_prefix_space after the digit split).
  EXPECT_EQ(byte_level->Decode(byte_level->Encode("ab 1a")), " ab  1 a");
}

TEST(SentencePiece, GarbageModelIsRefused) {
  // An empty message is well-formed protobuf, so refusing the empty blob cannot depend on a parse
  // error alone.
  for (const std::string& blob : {std::string(), std::string("\x0a\x05garbage", 9)}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Tokenizer::FromBlobSentencePiece(blob), nullptr);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("cannot load SentencePiece model"));
  }
}

}  // namespace
}  // namespace tokenizers
