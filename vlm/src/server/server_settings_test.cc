/*
 * Pins the start-up rules at their edges: the last accepted and first refused numbers, a null and
 * an empty environment value, and near misses of the allowed host and directory. The path tests
 * use the short home "/d", so a filled-in default shows by its prefix. The refusal tests compare
 * the message as well as the type, because the server prints that text.
 */
#include "src/server/server_settings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tarn {
namespace {

TEST(PortInRangeTest, Bounds) {
  EXPECT_FALSE(PortInRange(0));
  EXPECT_TRUE(PortInRange(1));
  EXPECT_TRUE(PortInRange(8001));
  EXPECT_TRUE(PortInRange(65535));
  EXPECT_FALSE(PortInRange(65536));
  EXPECT_FALSE(PortInRange(-1));
}

TEST(SendLimitInRangeTest, Bounds) {
  EXPECT_FALSE(SendLimitInRange(999));
  EXPECT_TRUE(SendLimitInRange(1000));
  EXPECT_TRUE(SendLimitInRange(90000));
  EXPECT_TRUE(SendLimitInRange(3600000));
  EXPECT_FALSE(SendLimitInRange(3600001));
  // Same magnitude as the accepted 90000, so only the sign can cause the refusal.
  EXPECT_FALSE(SendLimitInRange(-90000));
}

TEST(ModelHomeTest, EnvironmentOrDefault) {
  EXPECT_EQ(ModelHome(nullptr), "/root/gemma4_e2b");
  EXPECT_EQ(ModelHome(""), "/root/gemma4_e2b");
  EXPECT_EQ(ModelHome("/opt/g4"), "/opt/g4");
}

TEST(ResolveModelPathsTest, EmptyFlagsGetFilesUnderHome) {
  const ModelPaths paths = ResolveModelPaths("/d", {});
  EXPECT_EQ(paths.vision_nqm, "/d/model/gemma4-e2b_vit_ptq.nqm");
  EXPECT_EQ(paths.text_nqm, "/d/model/gemma4-e2b_lm_chunk_256_cache_4096_ptq.nqm");
  EXPECT_EQ(paths.tok_embeddings, "/d/model/tok_embeddings.bin");
  EXPECT_EQ(paths.tokenizer_path, "/d/tokenizer/tokenizer.json");
}

TEST(ResolveModelPathsTest, GivenFlagsKeptUnchanged) {
  // Four values suffice because tokenizer_search_home has its own initializer; of these, only the
  // empty second one is replaced.
  const ModelPaths paths = ResolveModelPaths("/d", {"v", "", "relative/e.bin", "/t.json"});
  EXPECT_EQ(paths.vision_nqm, "v");
  EXPECT_EQ(paths.text_nqm, "/d/model/gemma4-e2b_lm_chunk_256_cache_4096_ptq.nqm");
  EXPECT_EQ(paths.tok_embeddings, "relative/e.bin");
  EXPECT_EQ(paths.tokenizer_path, "/t.json");
}

TEST(ResolveModelPathsTest, TokenizerSearchHomePassedThrough) {
  EXPECT_EQ(ResolveModelPaths("/d", {}).tokenizer_search_home, "");
  EXPECT_EQ(ResolveModelPaths("/d", {"", "", "", "", "/env-home"}).tokenizer_search_home,
            "/env-home");
}

TEST(RequireNumericLoopbackTest, OnlyTheTwoLiterals) {
  EXPECT_NO_THROW(RequireNumericLoopback("127.0.0.1"));
  EXPECT_NO_THROW(RequireNumericLoopback("::1"));
  // Other spellings of loopback are refused too: "0:0:0:0:0:0:0:1" is the same address as "::1",
  // but the check compares text and parses nothing.
  for (const char* host : {"localhost", "0.0.0.0", "::", "127.0.0.2", "127.1", "0:0:0:0:0:0:0:1",
                           " 127.0.0.1", "", "[::1]"}) {
    try {
      RequireNumericLoopback(host);
      // Reached only when nothing was thrown; the failure is recorded without leaving the loop, so
      // one run reports each wrongly accepted host.
      ADD_FAILURE() << "accepted " << host;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "model service must bind numeric loopback");
    }
  }
}

TEST(RequirePrivateImageDirectoryTest, OnlyTheFixedDirectory) {
  EXPECT_NO_THROW(RequirePrivateImageDirectory("/run/qx40-mimic-vlm/images"));
  // The trailing slash would name the same directory, yet it is refused because the comparison is
  // exact.
  for (const char* dir :
       {"/run/qx40-mimic-vlm/images/", "/tmp/images", "", "/run/qx40-mimic-vlm"}) {
    try {
      RequirePrivateImageDirectory(dir);
      ADD_FAILURE() << "accepted " << dir;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "model service requires its private /run image directory");
    }
  }
}

}  // namespace
}  // namespace tarn
