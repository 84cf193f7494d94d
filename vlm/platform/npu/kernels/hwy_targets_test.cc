// Prints the Highway targets that this CPU runs and this build compiled: the
// kernel tests check each of them (ForEachSimdTarget), so this line says
// which ones a run covered (under qemu-user in the board's build: NEON).
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <hwy/targets.h>

namespace {

TEST(HighwayTargets, ListsTheTargetsTheTestsRun) {
  std::string names;
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    if (!names.empty()) names += " ";
    names += hwy::TargetName(target);
  }
  ASSERT_FALSE(names.empty());
  std::printf("Highway targets the kernel tests run: %s\n", names.c_str());
}

}  // namespace
