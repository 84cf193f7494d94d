/*
 * Splits a loop over [0, n) into one contiguous share per thread and blocks until each share is
 * done. Run publishes the body and n under mutex_ and raises generation_, which wakes the workers.
 * A worker derives its share from its index, runs it outside the lock and lowers pending_; the
 * last one wakes Run, which has meanwhile worked on share 0.
 */
#include "platform/npu/kernels/parallel.h"

namespace npu::kernels {

namespace {

// Range of part `part` of `parts` equal shares of [0, n).
void Share(size_t n, size_t parts, size_t part, size_t* begin, size_t* end) {
  *begin = n * part / parts;
  *end = n * (part + 1) / parts;
}

}  // namespace

ParallelFor SerialFor() {
  return [](size_t n, const RangeFn& body) {
    if (n > 0) body(0, n);
  };
}

ThreadPoolFor::ThreadPoolFor(size_t threads) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  workers_.reserve(threads - 1);
  for (size_t i = 1; i < threads; ++i) workers_.emplace_back([this, i] { WorkerLoop(i); });
}

ThreadPoolFor::~ThreadPoolFor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ThreadPoolFor::Run(size_t n, const RangeFn& body) {
  if (n == 0) return;
  const size_t parts = threads();
  if (parts == 1 || n == 1) {
    body(0, n);
    return;
  }
  std::lock_guard<std::mutex> run_lock(run_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = &body;
    n_ = n;
    // Counts workers with an empty share too: n = 2 in 3 parts gives [0, 0), [0, 1) and [1, 2).
    pending_ = workers_.size();
    ++generation_;
  }
  work_cv_.notify_all();
  size_t begin, end;
  Share(n, parts, 0, &begin, &end);
  if (begin < end) body(begin, end);
  std::unique_lock<std::mutex> lock(mutex_);
  // The workers hold a pointer to the caller's body, so Run must not return earlier.
  done_cv_.wait(lock, [this] { return pending_ == 0; });
  body_ = nullptr;
}

ParallelFor ThreadPoolFor::AsParallelFor() {
  return [this](size_t n, const RangeFn& body) { Run(n, body); };
}

void ThreadPoolFor::WorkerLoop(size_t index) {
  size_t seen = 0;
  for (;;) {
    const RangeFn* body;
    size_t n;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Comparing counters catches a notify sent before this worker waits.
      work_cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      body = body_;
      n = n_;
    }
    size_t begin, end;
    Share(n, threads(), index, &begin, &end);
    if (begin < end) (*body)(begin, end);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--pending_ == 0) done_cv_.notify_one();
    }
  }
}

}  // namespace npu::kernels
