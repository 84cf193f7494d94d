// FromBlobSentencePiece against the sentencepiece command-line tools: a
// small model is trained at test time and both sides encode and decode the
// same lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tokenizers/tokenizer.h"

namespace tokenizers {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps model bytes unchanged. A file that cannot be opened gives an empty string, not
// an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline that ends the last line adds no extra entry, while empty lines in between are kept,
// so the count can be compared with the number of input lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

class SentencePieceTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/tokenizer_spm_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The tools' output is the reference: the trained model encodes lines.txt to ids.txt, and those
// ids are decoded to decoded.txt. The library-backed tokenizer then loads the same model and must
// agree line by line.
TEST_P(SentencePieceTest, MatchesTheCommandLineTools) {
  // Lines of the shared corpus that spm_encode reads as one line each.
  const auto corpus =
      nlohmann::json::parse(ReadFile(fs::path(TARN_TOKENIZER_TESTDATA) / "corpus.json"));
  std::vector<std::string> lines;
  for (const std::string& line : corpus.get<std::vector<std::string>>()) {
    // An embedded line break would split one entry into two and shift every later result against
    // its input.
    if (!line.empty() && line.find_first_of("\r\n") == std::string::npos &&
        line.find('\0') == std::string::npos) {
      lines.push_back(line);
    }
  }
  ASSERT_GT(lines.size(), 100u);
  {
    // The inner scope closes the stream, which flushes the file before the trainer reads it.
    std::ofstream out(dir_ / "lines.txt", std::ios::binary);
    for (const auto& l : lines) out << l << "\n";
  }
  const std::string model = (dir_ / "m").string();
  // The soft vocabulary limit lets training succeed when the corpus yields fewer than 1000 pieces.
  // Both output streams go to the log, which is printed if the command fails.
  ASSERT_EQ(Shell(std::string(TARN_SPM_TRAIN) + " --input=" + (dir_ / "lines.txt").string() +
                  " --model_prefix=" + model + " --model_type=" + GetParam() +
                  " --vocab_size=1000 --hard_vocab_limit=false --character_coverage=0.995"
                  " --byte_fallback=true > " +
                  (dir_ / "train.log").string() + " 2>&1"),
            0)
      << ReadFile(dir_ / "train.log");
  ASSERT_EQ(
      Shell(std::string(TARN_SPM_ENCODE) + " --model=" + model + ".model --output_format=id < " +
            (dir_ / "lines.txt").string() + " > " + (dir_ / "ids.txt").string()),
      0);
  ASSERT_EQ(
      Shell(std::string(TARN_SPM_DECODE) + " --model=" + model + ".model --input_format=id < " +
            (dir_ / "ids.txt").string() + " > " + (dir_ / "decoded.txt").string()),
      0);

  auto tok = Tokenizer::FromBlobSentencePiece(ReadFile(model + ".model"));
  ASSERT_NE(tok, nullptr);
  const auto id_lines = Lines(ReadFile(dir_ / "ids.txt"));
  const auto decoded = Lines(ReadFile(dir_ / "decoded.txt"));
  // Index i must mean the same line in all three vectors; a count mismatch stops here, before the
  // loop could read past an end.
  ASSERT_EQ(id_lines.size(), lines.size());
  ASSERT_EQ(decoded.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<int32_t> theirs;
    // Ids are separated by whitespace, so "12 7 300" becomes {12, 7, 300}.
    std::istringstream in(id_lines[i]);
    for (int32_t id; in >> id;) theirs.push_back(id);
    const std::vector<int32_t> ours = tok->Encode(lines[i]);
    EXPECT_EQ(ours, theirs) << lines[i];
    // The expected text is the tool's decoding, not the input line, because normalization and
    // unknown characters can keep a round trip from restoring the input.
    EXPECT_EQ(tok->Decode(ours), decoded[i]) << lines[i];
    for (int32_t id : ours) EXPECT_EQ(tok->TokenToId(tok->IdToToken(id)), id);
  }
  // The library answers the unknown id here; TokenToId turns that into -1 by checking that the
  // id's piece equals the token.
  EXPECT_EQ(tok->TokenToId("no such piece at all"), -1);
  EXPECT_EQ(tok->IdToToken(-1), "");
  // Decode drops ids outside the vocabulary, so both go and an empty list is decoded.
  EXPECT_EQ(tok->Decode({-1, 1 << 30}), "");
  EXPECT_TRUE(tok->Encode("").empty());
}

INSTANTIATE_TEST_SUITE_P(ModelTypes, SentencePieceTest, ::testing::Values("bpe", "unigram"));

// Malformed model blobs are refused with null, never an escaping exception:
// the library itself throws for some of them (this one, found by the fuzz
// target, makes its trie builder throw "zero-length key").
TEST(SentencePieceBlobTest, MalformedModelsAreRefused) {
  // Declared as an array so that sizeof gives the full length; the bytes contain zeros, at which a
  // plain C string would end.
  static constexpr char kTrieThrows[] =
      "\x0a\x0e\x0a\x05\x3c\x75\x6e\x6b\x3e\x15\x00\x00\x00\x00\x18\x02"
      "\x0a\x0c\x0a\x03\x3c\x73\x3e\x15\x00\x00\x00\x00\x18\x03\x0a\x0d"
      "\x0a\x04\x3c\x2f\x73\x3e\x15\x00\x00\x00\x00\x18\x03\x0a\x0b\x0a"
      "\x04\x68\x65\x15\x3e\x15\x00\x00\x00\x80\x0a\x09\x0a\x02\x61\x74"
      "\x15\x00\x00\x80\xbf\x0a\x09\x0a\x02\x68\x65\x15\x00\x00\x00\xc0"
      "\x0a\x0c\x0a\x05\x00\x00\x00\x02\x62\x15\x00\x00\x40\xc0\x0a\x0b"
      "\x0a\x04\xe2\x96\x81\x74\x15\x00\x00\x80\xc0\x0a\x0d\x0a\x06\xe2"
      "\x0a\x0e\x0a\x05\x3c\x75\x96\x81\x74\x68\x65\x15\x00\x00\xa0\xc0"
      "\x6e\x0a";
  // The blobs fail at different stages. The empty one passes the charsmap check, having no fields,
  // and is left to the library; the text one stops at its first byte, since 'n' is 0x6E and its
  // low bits give wire type 6, which WireReader rejects.
  const std::string cases[] = {
      "",
      "not a protobuf at all",
      std::string("\x0a\xff\xff\xff\xff\x0f", 6),
      std::string(kTrieThrows, sizeof(kTrieThrows) - 1),
  };
  for (const std::string& blob : cases) {
    EXPECT_EQ(Tokenizer::FromBlobSentencePiece(blob), nullptr) << ::testing::PrintToString(blob);
  }
}

}  // namespace
}  // namespace tokenizers
