/*
 * Checks the plan parser on its own, then the effect of a plan on real allocation calls. The
 * parser tests use no process state, while the last test depends on the environment being set
 * before the plans are first read.
 */
#include "platform/npu/runtime/fault_injection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/npu/api/nqucp.h"

namespace standin {
namespace {

// Puts all four fields into one string so that a single comparison covers them. The point appears
// as its enum number, so reordering FaultPoint changes the expected texts.
std::string Show(const std::optional<FaultPlan>& plan) {
  if (!plan) return "malformed";
  return std::to_string(static_cast<int>(plan->point)) + " after " + std::to_string(plan->after) +
         " times " + std::to_string(plan->times) + " stall " + std::to_string(plan->stall_ms);
}

TEST(ParseFaultPlan, Forms) {
  // The accepted forms show the defaults and options in either order. The refused ones include a
  // stall one millisecond over the limit and a number too large for 64 bits.
  const std::pair<std::string, std::string> cases[] = {
      {"load", "0 after 0 times 1 stall 0"},
      {"malloc:after=3", "1 after 3 times 1 stall 0"},
      {"infer:times=0", "2 after 0 times 0 stall 0"},
      {"submit:after=2:times=5", "3 after 2 times 5 stall 0"},
      {"wait:stall_ms=2500:after=1", "4 after 1 times 1 stall 2500"},
      {"flush:times=2:after=7", "5 after 7 times 2 stall 0"},
      {"", "malformed"},
      {"Load", "malformed"},
      {"wait:", "malformed"},
      {"wait:after", "malformed"},
      {"wait:after=", "malformed"},
      {"wait:after=-1", "malformed"},
      {"wait:after=1x", "malformed"},
      {"wait:later=1", "malformed"},
      {"wait:stall_ms=86400001", "malformed"},
      {"wait:after=99999999999999999999999", "malformed"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(Show(ParseFaultPlan(text)), expected) << text;
}

TEST(ParseFaultPlans, ListsNameEachPointOnce) {
  const auto two = ParseFaultPlans("infer,wait:after=3");
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(Show((*two)[1]), "4 after 3 times 1 stall 0");
  // A repeated point, then an empty piece at the end, at the start and in the middle.
  for (const char* bad : {"infer,infer:after=2", "infer,", ",infer", "infer,,wait"}) {
    EXPECT_FALSE(ParseFaultPlans(bad).has_value()) << bad;
  }
}

// The plan comes from the environment at the first runtime call of the
// process, so this is the only test here that makes one.
TEST(InjectFault, FailsTheChosenCallsOfTheChosenPoint) {
  ASSERT_EQ(setenv("NQ_STANDIN_FAULT", "malloc:after=1:times=2", 1), 0);
  std::vector<int32_t> codes;
  std::vector<nqUCPSysMem> live;
  for (int i = 0; i < 4; ++i) {
    nqUCPSysMem mem{};
    codes.push_back(nqUCPMallocCached(&mem, 64, 0));
    // Only successful calls leave a buffer to free.
    if (codes.back() == 0) live.push_back(mem);
    // The second call is the first to fail, and the message counts calls from 1.
    if (i == 1) {
      EXPECT_EQ(std::string(nqUCPGetErrorDesc(codes.back())),
                "out of device memory: injected fault (malloc call 2)");
    }
  }
  // after=1 lets the first call pass, times=2 fails the next two, and the fourth passes again.
  EXPECT_EQ(codes, (std::vector<int32_t>{0, -5, -5, 0}));
  // Other points are untouched.
  EXPECT_EQ(InjectFault(FaultPoint::kWait).raw_code(), 0);
  for (nqUCPSysMem& mem : live) EXPECT_EQ(nqUCPFree(&mem), 0);
}

}  // namespace
}  // namespace standin
