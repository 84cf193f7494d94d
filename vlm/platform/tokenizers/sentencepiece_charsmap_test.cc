#include "platform/tokenizers/sentencepiece_charsmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tokenizers/tokenizer.h"

namespace tokenizers {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A map of `units` trie units (all zero but those in `set` that exist) and
// `strings`.
std::string Charsmap(size_t units, const std::vector<std::pair<size_t, uint32_t>>& set,
                     const std::string& strings) {
  std::vector<uint32_t> trie(units, 0);
  for (const auto& [index, unit] : set) {
    if (index < units) trie[index] = unit;
  }
  const auto bytes = static_cast<uint32_t>(units * 4);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(bytes >> (8 * i));
  out.append(reinterpret_cast<const char*>(trie.data()), bytes);
  return out + strings;
}

// A node for 'a' under the root whose children start at base 0x100 ^ 'a',
// with a leaf whose value unit holds `value`.
std::string LeafMap(uint32_t value, const std::string& strings, size_t units = 512) {
  const uint32_t a = 'a';
  const uint32_t node = (0x100u << 10) | (1u << 8) | a;
  return Charsmap(units, {{a, node}, {0x100 ^ a, (1u << 31) | value}}, strings);
}

struct MapCase {
  const char* name;
  std::string map;
  bool ok;
};

TEST(SentencePieceCharsmapTest, ChecksEveryReadOfTheMap) {
  const MapCase cases[] = {
      {"empty map: no normalization", "", true},
      {"all-zero trie", Charsmap(256, {}, std::string("\0", 1)), true},
      {"leaf pointing at a string", LeafMap(2, std::string("x\0yz\0", 5)), true},
      {"shorter than the header", "\x04\x00", false},
      {"empty trie", std::string("\0\0\0\0uuni", 8), false},
      {"trie larger than the map", std::string("\x00\x10\x00\x00", 4) + std::string(64, '\0'),
       false},
      {"trie size not whole units", std::string("\x06\x00\x00\x00", 4) + std::string(16, '\0'),
       false},
      {"root block beyond the trie", Charsmap(255, {}, std::string("\0", 1)), false},
      {"child block beyond the trie", LeafMap(0, std::string("x\0", 2), 256), false},
      {"value beyond the strings", LeafMap(5, std::string("x\0", 2)), false},
      {"string without its NUL", LeafMap(0, "xyz"), false},
  };
  for (const MapCase& c : cases) {
    std::string why;
    EXPECT_EQ(CheckCharsmap(c.map, &why), c.ok) << c.name;
    EXPECT_EQ(why.empty(), c.ok) << c.name << ": " << why;
  }
}

// The corpus models pass (sentencepiece_test covers models trained with the
// default NFKC map, whose trie the check walks); a corrupt one (an empty trie
// in its denormalizer, which made the library read out of bounds in Decode)
// is refused before the library sees it.
TEST(SentencePieceCharsmapTest, TrainedModelsPassAndACorruptOneIsRefused) {
  for (const char* name : {"bpe.model", "unigram.model"}) {
    const std::string blob = ReadFile(std::string(TARN_SPM_CORPUS) + "/" + name);
    ASSERT_FALSE(blob.empty()) << name;
    std::string why;
    EXPECT_TRUE(CheckSentencePieceCharsmaps(blob, &why)) << name << ": " << why;
    EXPECT_NE(Tokenizer::FromBlobSentencePiece(blob), nullptr) << name;
  }
  const std::string corrupt =
      ReadFile(std::string(TARN_SPM_CORPUS) + "/empty_trie_regression.model");
  ASSERT_FALSE(corrupt.empty());
  std::string why;
  EXPECT_FALSE(CheckSentencePieceCharsmaps(corrupt, &why));
  EXPECT_NE(why.find("charsmap"), std::string::npos) << why;
  EXPECT_EQ(Tokenizer::FromBlobSentencePiece(corrupt), nullptr);
  EXPECT_FALSE(CheckSentencePieceCharsmaps(std::string("\x1a\x05\x12", 3), &why));  // truncated
}

}  // namespace
}  // namespace tokenizers
