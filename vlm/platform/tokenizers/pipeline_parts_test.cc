// Normalizers, pre-tokenizers and decoders, each checked on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tokenizers/decoders.h"
#include "platform/tokenizers/normalizers.h"
#include "platform/tokenizers/pre_tokenizers.h"

namespace tokenizers {
namespace {

using Strings = std::vector<std::string>;

// Table-driven tests that build one pipeline part from a JSON snippet, run it on a small input and
// compare the result with a literal. Pre-tokenizers are compared piece by piece, normalizers by
// their single output string, and decoders by their tokens joined together. A separate case checks
// the position flag that Metaspace depends on, and the last test expects LoadError for sections
// that cannot be honoured. The config is streamed into the assertions inside the loops, so a
// failure shows which row broke.
struct Case {
  const char* config;
  std::string input;
  Strings output;
};

// The parser owns the parsed document and is destroyed on return, so a built pre-tokenizer must
// keep copies of its settings and no views into the JSON.
std::unique_ptr<PreTokenizer> PreTokenizerOf(const char* config) {
  simdjson::dom::parser parser;
  return BuildPreTokenizer(parser.parse(std::string(config)).value());
}

// The first five rows cut one input in five ways. Its segments are "the", "-", "final", "-", "-"
// and "countdown". With MergedWithPrevious the first two dashes join the word before them, and the
// third follows another match and so stands alone. MergedWithNext mirrors this from the right,
// leaving the middle dash alone, and Contiguous joins the two neighbouring dashes into "--".
TEST(PreTokenizers, SplitAndFriends) {
  // The raw strings keep both backslashes of "\\p{N}", and JSON parsing reduces them to one. Some
  // expected strings are broken in two because a hex escape takes in every hex digit after it:
  // "\x81" followed directly by the f of "friend" would be read as one longer escape.
  const Case cases[] = {
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Removed"})",
       "the-final--countdown",
       {"the", "final", "countdown"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Isolated"})",
       "the-final--countdown",
       {"the", "-", "final", "-", "-", "countdown"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithPrevious"})",
       "the-final--countdown",
       {"the-", "final-", "-", "countdown"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithNext"})",
       "the-final--countdown",
       {"the", "-final", "-", "-countdown"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Contiguous"})",
       "the-final--countdown",
       {"the", "-", "final", "--", "countdown"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Removed","invert":true})",
       "a-b--c",
       {"-", "-", "-"}},
      {R"({"type":"Split","pattern":{"Regex":"\\p{N}+"},"behavior":"Isolated"})",
       "ab12cd٣٤",
       {"ab", "12", "cd", "٣٤"}},
      {R"({"type":"Split","pattern":{"String":""},"behavior":"Isolated"})", "abc", {"abc"}},
      {R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":true})",
       "Hello world",
       {"\xC4\xA0Hello", "\xC4\xA0world"}},
      {R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":true})",
       "Hi  you's\n",
       {"Hi", "\xC4\xA0", "\xC4\xA0you", "'s", "\xC4\x8A"}},
      {R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":false})",
       "a b\xC3\xA9",
       {"a\xC4\xA0"
        "b\xC3\x83\xC2\xA9"}},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true})",
       "Hey friend",
       {"\xE2\x96\x81Hey",
        "\xE2\x96\x81"
        "friend"}},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"never","split":true})",
       "Hey friend",
       {"Hey",
        "\xE2\x96\x81"
        "friend"}},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":false})",
       "Hey friend",
       {"\xE2\x96\x81Hey\xE2\x96\x81"
        "friend"}},
      {R"({"type":"Whitespace"})", "Hey man!  ok?", {"Hey", "man", "!", "ok", "?"}},
      {R"({"type":"WhitespaceSplit"})", " Hey  man!\t", {"Hey", "man!"}},
      {R"({"type":"Digits","individual_digits":true})", "a123b", {"a", "1", "2", "3", "b"}},
      {R"({"type":"Digits","individual_digits":false})", "a123b4", {"a", "123", "b", "4"}},
      {R"({"type":"Punctuation","behavior":"Isolated"})",
       "Hey, man!?",
       {"Hey", ",", " man", "!", "?"}},
      {R"({"type":"CharDelimiterSplit","delimiter":"x"})", "axbxxc", {"a", "b", "c"}},
      {R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":true}]})",
       "ab12 c3",
       {"ab", "1", "2", "c", "3"}},
  };
  for (const Case& c : cases) {
    auto pre = PreTokenizerOf(c.config);
    // A fatal assertion, because the builders return null for null JSON and the next steps
    // dereference the pointer.
    ASSERT_NE(pre, nullptr) << c.config;
    // The input is one piece flagged as the start of the text, which the Metaspace row with scheme
    // "first" needs in order to get its marker.
    std::vector<TextSplit> splits = {{c.input, true}};
    pre->Apply(&splits);
    Strings got;
    // Only the texts are compared, so the flags of the resulting pieces go unchecked in this test.
    for (const auto& s : splits) got.push_back(s.text);
    EXPECT_EQ(got, c.output) << c.config;
  }
}

// Of the two pieces only the first carries the flag. "a b" becomes marker-a-marker-b and splits
// before the second marker into two pieces, while "c" gets no marker, which makes three.
TEST(PreTokenizers, MetaspaceFirstPrependsOnlyAtTheStartOfTheInput) {
  auto pre = PreTokenizerOf(
      R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":true})");
  std::vector<TextSplit> splits = {{"a b", true}, {"c", false}};
  pre->Apply(&splits);
  // Stops the test on a wrong count, as indexing the vector below would otherwise run past its
  // end.
  ASSERT_EQ(splits.size(), 3u);
  EXPECT_EQ(splits[0].text,
            "\xE2\x96\x81"
            "a");
  EXPECT_EQ(splits[1].text,
            "\xE2\x96\x81"
            "b");
  EXPECT_EQ(splits[2].text, "c");
}

// Covers results whose byte length differs from the input's: U+0130 lowercases from two bytes to
// an i plus a two-byte combining dot, and NFKC turns the three-byte fi ligature into two letters.
// The first Strip row ends in U+3000, a three-byte space that must go as a whole.
TEST(Normalizers, Each) {
  const Case cases[] = {
      {R"({"type":"Replace","pattern":{"String":" "},"content":"\u2581"})",
       "a b  c",
       {"a\xE2\x96\x81"
        "b\xE2\x96\x81\xE2\x96\x81"
        "c"}},
      {R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "})", "a \t\n b", {"a b"}},
      {R"({"type":"Prepend","prepend":"\u2581"})",
       "ab",
       {"\xE2\x96\x81"
        "ab"}},
      {R"({"type":"Prepend","prepend":"\u2581"})", "", {""}},
      {R"({"type":"NFC"})", "e\xCC\x81", {"\xC3\xA9"}},
      {R"({"type":"NFD"})", "\xC3\xA9", {"e\xCC\x81"}},
      {R"({"type":"NFKC"})", "\xEF\xAC\x81 \xEF\xBC\xA1", {"fi A"}},
      {R"({"type":"NFKD"})", "\xE2\x84\xAB", {"A\xCC\x8A"}},
      {R"({"type":"Lowercase"})",
       "\xC3\x80"
       "B \xC4\xB0",
       {"\xC3\xA0"
        "b i\xCC\x87"}},
      {R"({"type":"Strip","strip_left":true,"strip_right":true})", " \t a b \xE3\x80\x80", {"a b"}},
      {R"({"type":"Strip","strip_left":false,"strip_right":true})", "  a  ", {"  a"}},
      {R"({"type":"Sequence","normalizers":[{"type":"NFKC"},{"type":"Lowercase"}]})",
       "\xEF\xBC\xA1"
       "B",
       {"ab"}},
  };
  for (const Case& c : cases) {
    // The parsed element refers to memory of this parser, which therefore has to outlive the build
    // call.
    simdjson::dom::parser parser;
    auto n = BuildNormalizer(parser.parse(std::string(c.config)).value());
    ASSERT_NE(n, nullptr) << c.config;
    // Case holds a list of outputs for the pre-tokenizers; a normalizer gives one string, so only
    // the first entry is read.
    EXPECT_EQ(n->Normalize(c.input), c.output[0]) << c.config;
  }
}

// In the first Strip row "  a  " loses one space at either end and " b" loses its only one, so the
// joined text is " a b". In the Sequence row the tokens become " a" and "!", Fuse joins them, and
// Strip then removes one space from the start of the whole text, not from the start of every
// token.
TEST(Decoders, Each) {
  struct DecoderCase {
    const char* config;
    Strings input;
    std::string output;
  };
  const DecoderCase cases[] = {
      {R"({"type":"Replace","pattern":{"String":"\u2581"},"content":" "})",
       {"\xE2\x96\x81"
        "a",
        "b\xE2\x96\x81"},
       " ab "},
      {R"({"type":"ByteFallback"})", {"<0xE6>", "<0x97>", "<0xA5>", "x"}, "\xE6\x97\xA5x"},
      // Bytes that do not form UTF-8: one U+FFFD per byte token.
      {R"({"type":"ByteFallback"})",
       {"<0xE6>", "<0x97>", "a", "<0xFF>"},
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a\xEF\xBF\xBD"},
      {R"({"type":"ByteFallback"})", {"<0xZZ>", "<0x4>"}, "<0xZZ><0x4>"},
      {R"({"type":"Strip","content":" ","start":1,"stop":1})", {"  a  ", " b"}, " a b"},
      {R"({"type":"ByteLevel"})", {"\xC4\xA0hello", "\xC4\xA0w", "<|x|>"}, " hello w<|x|>"},
      {R"({"type":"ByteLevel"})", {"\xC3\xA6", "\xC4\xA0"}, "\xEF\xBF\xBD "},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always"})",
       {"\xE2\x96\x81Hey",
        "\xE2\x96\x81"
        "friend"},
       "Hey friend"},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"never"})",
       {"\xE2\x96\x81Hey"},
       " Hey"},
      {R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"\u2581"},"content":" "},{"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]})",
       {"\xE2\x96\x81"
        "a",
        "<0x21>"},
       "a!"},
  };
  for (const DecoderCase& c : cases) {
    simdjson::dom::parser parser;
    auto d = BuildDecoder(parser.parse(std::string(c.config)).value());
    ASSERT_NE(d, nullptr) << c.config;
    // Apply edits the tokens in place, so it works on a copy of the const row.
    Strings tokens = c.input;
    d->Apply(&tokens);
    std::string joined;
    // Joining first keeps the test independent of how a decoder distributes its text over tokens.
    for (const auto& t : tokens) joined += t;
    EXPECT_EQ(joined, c.output) << c.config;
  }
}

// The rows cover unknown types, a regex that does not compile, a missing "type" or list, values of
// the wrong type and values outside the accepted set.
TEST(PipelineParts, UnsupportedOrMalformedSectionsThrow) {
  const char* pre[] = {
      R"({"type":"BertPreTokenizer"})",
      R"({"type":"Split","pattern":{"Regex":"(unclosed"},"behavior":"Isolated"})",
      R"({"type":"Split","pattern":{"String":"x"},"behavior":"Sideways"})",
      R"({"type":"Split","pattern":{"Glob":"x"},"behavior":"Isolated"})",
      R"({"type":"Metaspace","replacement":"ab"})",
      R"({"type":"Metaspace","prepend_scheme":"sometimes"})",
      R"({"pretokenizers":[]})",
      R"({"type":"Sequence"})",
      R"({"type":"ByteLevel","add_prefix_space":"yes"})",
  };
  for (const char* config : pre) {
    // The snippets must be well-formed JSON. A typo would make value() throw a simdjson error
    // instead, and EXPECT_THROW accepts only LoadError here.
    EXPECT_THROW(PreTokenizerOf(config), LoadError) << config;
  }
  // Replace without a pattern fails in BuildPattern, and the numeric type fails in GetString.
  const char* norm[] = {R"({"type":"BertNormalizer"})", R"({"type":"Precompiled"})",
                        R"({"type":"Replace","content":"x"})", R"({"type":5})"};
  for (const char* config : norm) {
    simdjson::dom::parser parser;
    EXPECT_THROW(BuildNormalizer(parser.parse(std::string(config)).value()), LoadError) << config;
  }
  const char* dec[] = {R"({"type":"WordPiece"})", R"({"type":"CTC"})",
                       R"({"type":"Strip","content":" ","start":-1})"};
  for (const char* config : dec) {
    simdjson::dom::parser parser;
    EXPECT_THROW(BuildDecoder(parser.parse(std::string(config)).value()), LoadError) << config;
  }
}

}  // namespace
}  // namespace tokenizers
