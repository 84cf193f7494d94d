// Parallel-for abstraction through which the kernels spread work over cores.
// The kernels never own threads: the caller passes a ParallelFor, typically an
// adapter over its own thread pool, so the kernel layer stays independent of
// any particular runtime.
#ifndef VLM_PLATFORM_NPU_KERNELS_PARALLEL_H_
#define VLM_PLATFORM_NPU_KERNELS_PARALLEL_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace npu::kernels {

// Body of a parallel loop: processes the items [begin, end).
using RangeFn = std::function<void(size_t begin, size_t end)>;

// Calls `body` on disjoint ranges that together cover [0, n) exactly once, possibly
// concurrently from several threads, and returns when every call has returned.
// The kernels choose n as a count of work blocks of similar cost, so an
// implementation may split [0, n) statically into one range per thread.
// REQUIRES: body does not throw.
using ParallelFor = std::function<void(size_t n, const RangeFn& body)>;

// Runs the whole range on the calling thread.
ParallelFor SerialFor();

// A small fixed pool of worker threads for tests and benchmarks: the calling
// thread takes the first range, `threads - 1` workers take the others.
// Thread-safe for one caller at a time (concurrent Run calls are serialised).
class ThreadPoolFor {
 public:
  // threads == 0 means std::thread::hardware_concurrency().
  explicit ThreadPoolFor(size_t threads = 0);
  ~ThreadPoolFor();
  ThreadPoolFor(const ThreadPoolFor&) = delete;
  ThreadPoolFor& operator=(const ThreadPoolFor&) = delete;

  size_t threads() const { return workers_.size() + 1; }
  void Run(size_t n, const RangeFn& body);
  // A ParallelFor bound to this pool; the pool must outlive it.
  ParallelFor AsParallelFor();

 private:
  void WorkerLoop(size_t index);

  std::mutex run_mutex_;  // serialises Run calls
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  const RangeFn* body_ = nullptr;  // guarded by mutex_
  size_t n_ = 0;                   // guarded by mutex_
  size_t generation_ = 0;          // guarded by mutex_
  size_t pending_ = 0;             // guarded by mutex_
  bool stop_ = false;              // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace npu::kernels

#endif  // VLM_PLATFORM_NPU_KERNELS_PARALLEL_H_
