/*
 * Checks the metrics document, the token rate and the status file parser. The document is compared
 * as one exact string, so a renamed, added or retyped member fails the test. The parser reads
 * small status texts that a fixture writes to a temporary file, and then the real file of the test
 * process.
 */
#include "src/service/vlm_metrics.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarn {
namespace {

TEST(MetricsJsonTest, SeventeenMembersWithTheirJsonTypes) {
  VlmMetrics metrics;
  metrics.vision_ms = 1;
  metrics.prompt_tokens = 10;
  metrics.completion_tokens = 20;
  metrics.peak_rss_kib = 5;
  // The largest uint64_t and the negative time below show that neither value passes through a type
  // of the wrong signedness or a double.
  metrics.feature_bytes = 18446744073709551615u;
  metrics.prepare_accepted_ns = -4;
  // nlohmann::json keeps object members sorted by key, so the expected text is alphabetical, not
  // in the order MetricsJson lists them.
  EXPECT_EQ(MetricsJson(metrics).dump(),
            "{\"completion_tokens\":20,\"decode_ms\":0.0,\"feature_bytes\":18446744073709551615,"
            "\"finish_reason\":\"unknown\",\"peak_rss_kib\":5,\"prepare_accepted_ns\":-4,"
            "\"prepared_hit\":false,\"prepared_vision_ms\":0.0,\"prepared_wait_ms\":0.0,"
            "\"prompt_tokens\":10,\"tokens_per_second\":0.0,\"total_ms\":0.0,\"ttft_ms\":0.0,"
            "\"vision_calls\":1,\"vision_end_ns\":0,\"vision_ms\":1.0,\"vision_start_ns\":0}");
}

TEST(TokensPerSecondTest, Table) {
  struct Case {
    int32_t tokens;
    double decode_ms;
    double expected;
  };
  const std::vector<Case> cases = {
      {20, 400, 50}, {0, 400, 0}, {20, 0, 0}, {-1, 400, 0}, {20, -5, 0}, {1, 0.5, 2000},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(TokensPerSecond(c.tokens, c.decode_ms), c.expected)
        << c.tokens << " " << c.decode_ms;
  }
}

class PeakRssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "peak_rss.XXXXXX").native();
    const int fd = ::mkstemp(name.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override { std::filesystem::remove(path_); }

  int64_t ReadFrom(const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back; truncation removes the previous case's text.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    return ReadPeakRssKib(path_);
  }

  std::string path_;
};

TEST_F(PeakRssTest, Table) {
  // In the third case "Note:" does not match, the rest of its line is skipped with the 99, and the
  // next line gives 12.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"Name:\tvlm\nVmPeak:\t 900 kB\nVmHWM:\t  4321 kB\nVmRSS:\t 100 kB\n", 4321},
      {"VmHWM: 7 kB", 7},
      // A later word on a line is never taken for the key.
      {"Note: VmHWM: 99 kB\nVmHWM:\t12 kB\n", 12},
      {"Name:\tvlm\nVmRSS:\t100 kB\n", 0},
      {"VmHWM:\tlots\n", 0},
      {"", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ReadFrom(text), expected) << text;
}

TEST(PeakRssProcTest, MissingFileGivesZeroAndOwnProcessIsPositive) {
  EXPECT_EQ(ReadPeakRssKib("/nonexistent/status"), 0);
  EXPECT_GT(ReadPeakRssKib(), 0);
}

}  // namespace
}  // namespace tarn
