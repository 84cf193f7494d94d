#include "engine/debug_switch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <utility>

namespace gemma4 {
namespace {

// The switch is read once per process, so each value is checked in a fresh
// process (death tests in "threadsafe" style re-run the binary).
TEST(RuntimeDebugEnabled, ReadsGemma4DebugOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, bool> cases[] = {
      {"", false}, {"0", false},    {"false", false}, {"FALSE", false},
      {"1", true}, {"False", true}, {"yes", true},    {"00", true},
  };
  for (const auto& [value, on] : cases) {
    EXPECT_EXIT(
        {
          setenv("GEMMA4_DEBUG", value, 1);
          const bool first = RuntimeDebugEnabled();
          setenv("GEMMA4_DEBUG", first ? "0" : "1", 1);
          std::exit(first == RuntimeDebugEnabled() ? (first ? 1 : 0) : 2);
        },
        ::testing::ExitedWithCode(on ? 1 : 0), "")
        << value;
  }
  EXPECT_EXIT(
      {
        unsetenv("GEMMA4_DEBUG");
        std::exit(RuntimeDebugEnabled() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace gemma4
