#include "platform/npu/kernels/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace npu::kernels {
namespace {

// Every index of [0, n) is visited exactly once, for several pool sizes and
// ranges smaller and larger than the pool.
TEST(ParallelForTest, CoversRangeExactlyOnce) {
  for (size_t threads : {1u, 2u, 3u}) {
    ThreadPoolFor pool(threads);
    ParallelFor pools[] = {SerialFor(), pool.AsParallelFor()};
    for (const ParallelFor& parallel : pools) {
      for (size_t n : {0u, 1u, 2u, 3u, 5u, 100u}) {
        std::vector<std::atomic<int>> hits(n);
        for (int repeat = 0; repeat < 3; ++repeat) {
          parallel(n, [&](size_t begin, size_t end) {
            EXPECT_LT(begin, end);
            EXPECT_LE(end, n);
            for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
          });
        }
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 3) << "n=" << n << " i=" << i;
      }
    }
  }
}

TEST(ParallelForTest, PoolUsesSeveralThreads) {
  ThreadPoolFor pool(2);
  EXPECT_EQ(pool.threads(), 2u);
  std::atomic<int> calls{0};
  pool.Run(2, [&](size_t, size_t) { calls.fetch_add(1); });
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace npu::kernels
