/*
 * Checks that Gemma4ModelHome derives its folder and file paths from the home string by plain text
 * joining. The homes used here need not exist, because only strings are compared.
 */
#include "platform/npu/gemma4_model_home.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace gemma4 {
namespace {

// The layout the README documents, file by file.
TEST(Gemma4ModelHomeTest, PathsAreTheDocumentedLayout) {
  const Gemma4ModelHome home("/opt/g4");
  EXPECT_EQ(home.model_dir, "/opt/g4/model");
  EXPECT_EQ(home.tokenizer_dir, "/opt/g4/tokenizer");
  const std::array<std::string, 5> expected = {
      "/opt/g4/model/gemma4-e2b_vit_ptq.nqm",
      "/opt/g4/model/gemma4-e2b_lm_chunk_256_cache_4096_ptq.nqm",
      "/opt/g4/model/tok_embeddings.bin",
      "/opt/g4/tokenizer/tokenizer.json",
      "/opt/g4/tokenizer/tokenizer_config.json",
  };
  EXPECT_EQ(home.Files(), expected);
  // Comparing the members with the same array also pins which member stands at which place in
  // Files().
  EXPECT_EQ(home.vision_model, expected[0]);
  EXPECT_EQ(home.text_model, expected[1]);
  EXPECT_EQ(home.token_embeddings, expected[2]);
  EXPECT_EQ(home.tokenizer, expected[3]);
  EXPECT_EQ(home.tokenizer_config, expected[4]);
}

// How a home is joined to the names: as text, an empty home meaning the
// current directory.
TEST(Gemma4ModelHomeTest, JoinedAsText) {
  // Only the first join sees the home itself. An empty home adds no slash, while "/" and "d/" keep
  // theirs and gain another; the file name is then joined to a folder path that is never empty,
  // always with one slash.
  struct Case {
    const char* home;
    const char* text_model;
    const char* tokenizer_dir;
  } cases[] = {
      {"", "model/gemma4-e2b_lm_chunk_256_cache_4096_ptq.nqm", "tokenizer"},
      {"/", "//model/gemma4-e2b_lm_chunk_256_cache_4096_ptq.nqm", "//tokenizer"},
      {"d/", "d//model/gemma4-e2b_lm_chunk_256_cache_4096_ptq.nqm", "d//tokenizer"},
      {"rel", "rel/model/gemma4-e2b_lm_chunk_256_cache_4096_ptq.nqm", "rel/tokenizer"},
  };
  for (const Case& c : cases) {
    const Gemma4ModelHome home(c.home);
    EXPECT_EQ(home.home, c.home);
    EXPECT_EQ(home.text_model, c.text_model) << '"' << c.home << '"';
    EXPECT_EQ(home.tokenizer_dir, c.tokenizer_dir) << '"' << c.home << '"';
  }
}

}  // namespace
}  // namespace gemma4
