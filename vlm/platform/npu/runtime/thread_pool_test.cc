/*
 * Checks the pool by what callers can observe: exact coverage of the index range, no calls for an
 * empty one, real concurrency, simultaneous and nested loops, and delivery of exceptions. Loop
 * bodies that count do so in atomics, because ranges may run on several threads at once, and the
 * totals are read after ParallelFor has returned. The coverage helper serves both the sweep over
 * sizes and the exception test, which uses it to show that a pool still works after a throw.
 */
#include "platform/npu/runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace standin {
namespace {

// Runs a loop and checks that every index was visited exactly once, by
// ranges of at least `grain` indices except one that ends the loop.
void ExpectCoversOnce(ThreadPool& pool, int64_t n, int64_t grain) {
  std::vector<std::atomic<int>> visits(static_cast<size_t>(n));
  std::atomic<int> short_ranges{0};
  pool.ParallelFor(n, grain, [&](int64_t begin, int64_t end) {
    // A failed ASSERT returns from the lambda only, so the indices of that range stay unvisited
    // and the count check below fails as well.
    ASSERT_LE(0, begin);
    ASSERT_LT(begin, end);
    ASSERT_LE(end, n);
    // With n = 7 and grain = 3, ranges of 3, 3 and 1 pass because the short one ends at 7. With n
    // = 2 and grain = 1000 the single range 0..2 is short and passes too.
    if (end - begin < grain) {
      EXPECT_EQ(end, n) << "short range " << begin << ".." << end << " inside the loop";
      short_ranges.fetch_add(1);
    }
    for (int64_t i = begin; i < end; ++i) visits[i].fetch_add(1);
  });
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(visits[i].load(), 1) << "index " << i << " of " << n;
  EXPECT_LE(short_ranges.load(), 1);
}

TEST(ThreadPoolTest, CoversEveryIndexOnce) {
  for (int threads : {1, 2, 4}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.NumThreads(), threads);
    // 100003 leaves a remainder for the grains 3 and 1000 (1 and 3 indices), so the end of a long
    // loop is covered too.
    for (int64_t n : {1, 2, 7, 64, 1000, 100003}) {
      for (int64_t grain : {1, 3, 1000}) ExpectCoversOnce(pool, n, grain);
    }
  }
}

TEST(ThreadPoolTest, EmptyLoopCallsNothing) {
  ThreadPool pool(2);
  bool called = false;
  pool.ParallelFor(0, 1, [&](int64_t, int64_t) { called = true; });
  pool.ParallelFor(-5, 1, [&](int64_t, int64_t) { called = true; });
  EXPECT_FALSE(called);
}

TEST(ThreadPoolTest, UsesTheWorkers) {
  ThreadPool pool(2);
  // Two chunks that each wait for the other: only two threads running at
  // once can finish them.
  std::atomic<int> arrived{0};
  // Needs n = 2 with grain 1 to get two ranges. If one thread had to run both, the first would
  // spin forever, so a failure here appears as a hang.
  pool.ParallelFor(2, 1, [&](int64_t, int64_t) {
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
  });
  EXPECT_EQ(arrived.load(), 2);
}

TEST(ThreadPoolTest, ConcurrentAndNestedLoops) {
  ThreadPool pool(3);
  std::vector<std::thread> callers;
  std::atomic<int64_t> total{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        pool.ParallelFor(8, 1, [&](int64_t begin, int64_t end) {
          for (int64_t i = begin; i < end; ++i) {
            // Adding range lengths instead of counting calls keeps the total independent of how
            // the pool cuts the 10 indices.
            pool.ParallelFor(10, 2, [&](int64_t b, int64_t e) { total.fetch_add(e - b); });
          }
        });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(total.load(), 4 * 20 * 8 * 10);
}

TEST(ThreadPoolTest, RethrowsTheFirstExceptionAfterAllChunks) {
  ThreadPool pool(2);
  std::atomic<int64_t> finished{0};
  std::atomic<int64_t> failed{0};
  EXPECT_THROW(pool.ParallelFor(16, 1,
                                [&](int64_t begin, int64_t end) {
                                  // Tests for the range that holds index 3, however the loop is
                                  // cut. A range 2..4 would add 2 to failed and leave 14 for
                                  // finished, so the sum is 16 either way.
                                  if (begin <= 3 && 3 < end) {
                                    failed.fetch_add(end - begin);
                                    throw std::runtime_error("index 3");
                                  }
                                  finished.fetch_add(end - begin);
                                }),
               std::runtime_error);
  // The other chunks still ran.
  EXPECT_GT(failed.load(), 0);
  EXPECT_EQ(finished.load() + failed.load(), 16);
  ExpectCoversOnce(pool, 100, 1);  // still usable
}

}  // namespace
}  // namespace standin
