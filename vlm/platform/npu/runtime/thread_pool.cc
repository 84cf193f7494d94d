#include "platform/npu/runtime/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>

namespace standin {
namespace {

// How long a thread polls before it sleeps on a condition variable. A graph
// run issues its loops back to back, tens of microseconds apart; a sleeping
// worker takes about as long again to be woken, which would add up to a
// large share of a decode step.
constexpr std::chrono::microseconds kPollTime{100};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `done` until it holds or kPollTime has passed; returns its last value.
template <typename Done>
bool PollFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kPollTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return done();
  }
}

}  // namespace

// One ParallelFor call. Ranges are claimed from an atomic cursor, so every
// participant (the caller or a worker) claims until none are left. Claims
// shrink with what is left (guided scheduling): early ones are large, so
// there are few claims, and the last ones are small, so whoever finishes
// first does not wait long for the others. That matters when loops are short
// and come back to back, as in a decode step.
struct ThreadPool::Loop {
  const std::function<void(int64_t, int64_t)>* fn;
  int64_t n;
  int64_t grain;
  int64_t divisor;               // a claim is about (n - next) / divisor items
  std::atomic<int64_t> next{0};  // first unclaimed index
  // Workers inside RunChunks; changed under the pool's mutex_, read by the
  // caller without it while it polls for the loop's end.
  std::atomic<int> helpers{0};
  std::mutex error_mutex;
  std::exception_ptr error;  // guarded by error_mutex
};

ThreadPool::ThreadPool(int threads) {
  const int workers = std::max(threads, 1) - 1;
  workers_.reserve(workers);
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { WorkerMain(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ThreadPool::RunChunks(Loop& loop) {
  int64_t begin = loop.next.load(std::memory_order_relaxed);
  for (;;) {
    int64_t end = 0;
    do {
      if (begin >= loop.n) return;
      const int64_t size = std::max(loop.grain, (loop.n - begin) / loop.divisor);
      end = std::min(loop.n, begin + size);
    } while (!loop.next.compare_exchange_weak(begin, end));
    try {
      (*loop.fn)(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(loop.error_mutex);
      if (!loop.error) loop.error = std::current_exception();
    }
    begin = loop.next.load(std::memory_order_relaxed);
  }
}

void ThreadPool::WorkerMain() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!stopping_ && loops_.empty()) {
      lock.unlock();
      PollFor([this] { return queued_.load(std::memory_order_acquire) > 0; });
      lock.lock();
    }
    wake_.wait(lock, [this] { return stopping_ || !loops_.empty(); });
    if (stopping_) return;
    Loop* loop = loops_.front();
    if (loop->next.load() >= loop->n) {
      // Every range is claimed: this loop needs no more helpers.
      loops_.pop_front();
      queued_.store(loops_.size(), std::memory_order_release);
      continue;
    }
    // The count keeps the caller from returning (and destroying the loop)
    // while this worker may still touch it.
    ++loop->helpers;
    lock.unlock();
    RunChunks(*loop);
    lock.lock();
    if (--loop->helpers == 0) helpers_done_.notify_all();
  }
}

void ThreadPool::ParallelFor(int64_t n, int64_t grain,
                             const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  if (n <= grain || workers_.empty()) {
    fn(0, n);
    return;
  }
  Loop loop;
  loop.fn = &fn;
  loop.n = n;
  loop.grain = grain;
  loop.divisor = 2 * NumThreads();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loops_.push_back(&loop);
    queued_.store(loops_.size(), std::memory_order_release);
  }
  wake_.notify_all();
  RunChunks(loop);
  {
    // All ranges are claimed; those still running belong to helpers, which
    // leave the loop only after finishing them.
    std::unique_lock<std::mutex> lock(mutex_);
    loops_.erase(std::remove(loops_.begin(), loops_.end(), &loop), loops_.end());
    queued_.store(loops_.size(), std::memory_order_release);
    // No helper can join now. Those still inside usually finish within
    // microseconds, so poll before sleeping.
    lock.unlock();
    if (!PollFor([&loop] { return loop.helpers.load(std::memory_order_acquire) == 0; })) {
      lock.lock();
      helpers_done_.wait(lock, [&loop] { return loop.helpers.load() == 0; });
    }
  }
  if (loop.error) std::rethrow_exception(loop.error);
}

int DefaultThreadCount() {
  if (const char* env = std::getenv("NQ_STANDIN_THREADS")) {
    char* end = nullptr;
    long value = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && value >= 1 && value <= 64) return static_cast<int>(value);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : static_cast<int>(std::min(hw, 64u));
}

}  // namespace standin
