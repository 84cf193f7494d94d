// A fixed set of worker threads for the parallel loops of graph kinds. The
// thread that calls ParallelFor takes part in the loop, so a loop never waits
// for a free worker and nested loops cannot deadlock.
#ifndef VLM_PLATFORM_NPU_RUNTIME_THREAD_POOL_H_
#define VLM_PLATFORM_NPU_RUNTIME_THREAD_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/npu/kernels/parallel.h"

namespace standin {

// Thread-safe: any number of threads may call ParallelFor at once (each call
// is served by the caller plus whichever workers are free).
class ThreadPool {
 public:
  // `threads` >= 1 is the parallelism of a loop, the caller included, so the
  // pool starts threads - 1 workers.
  explicit ThreadPool(int threads);
  ~ThreadPool();  // joins the workers; REQUIRES: no ParallelFor in progress
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Parallelism of a loop (workers + the caller).
  int NumThreads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls fn(begin, end) over disjoint ranges that together cover [0, n),
  // each at least `grain` long (except possibly the last), and returns when
  // all calls have returned. fn must be safe to call from several threads at
  // once. If fn throws, the first exception is rethrown here after the other
  // ranges finished.
  void ParallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

 private:
  struct Loop;
  void WorkerMain();
  static void RunChunks(Loop& loop);

  std::mutex mutex_;
  std::condition_variable wake_;          // a loop was queued or the pool stops
  std::condition_variable helpers_done_;  // a loop's last helper left it
  std::deque<Loop*> loops_;        // guarded by mutex_: loops that may still have unclaimed ranges
  std::atomic<size_t> queued_{0};  // loops_.size(), for workers polling without mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::vector<std::thread> workers_;
};

// `pool` as the kernels' loop (npu::kernels::ParallelFor), which graph kinds
// hand to every kernel they call; ranges of one index at the least. The pool
// must outlive the result.
inline npu::kernels::ParallelFor AsKernelParallelFor(ThreadPool& pool) {
  return [&pool](size_t n, const npu::kernels::RangeFn& body) {
    pool.ParallelFor(static_cast<int64_t>(n), 1, [&body](int64_t begin, int64_t end) {
      body(static_cast<size_t>(begin), static_cast<size_t>(end));
    });
  };
}

// Threads a pool should have by default: the environment variable
// NQ_STANDIN_THREADS (1..64) if set, else the machine's hardware threads.
int DefaultThreadCount();

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_RUNTIME_THREAD_POOL_H_
