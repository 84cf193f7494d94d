// A single background thread with one waiting slot, and the service clock.
#ifndef VLM_SRC_SERVICE_BOUNDED_WORKER_H_
#define VLM_SRC_SERVICE_BOUNDED_WORKER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

#include "src/base/mutex.h"
#include "src/base/thread_annotations.h"

namespace tarn {

// Runs tasks one after another, in submission order, on its own thread. At
// most two tasks are admitted at a time: the running one and one waiting in
// the slot. Calls `housekeeping` after every task and at least every 250 ms
// while idle. Tasks and the housekeeping callback run without the worker's
// mutex held and must not throw (one that does is reported on standard error
// and the worker goes on). Thread-safe; neither copyable nor movable.
class BoundedWorker {
 public:
  using Task = std::function<void()>;

  // Starts the thread; if that fails the exception propagates.
  explicit BoundedWorker(std::function<void()> housekeeping);
  // Refuses new tasks, wakes blocked submitters (they get kServiceBusy),
  // runs a task still waiting in the slot and one more housekeeping call,
  // then joins the thread.
  ~BoundedWorker();

  BoundedWorker(const BoundedWorker&) = delete;
  BoundedWorker& operator=(const BoundedWorker&) = delete;

  // Puts `task` into the free slot without blocking. Throws ServiceRefusal
  // kServiceBusy when the slot is occupied or the worker is stopping. A
  // running task does not make it fail.
  void Submit(Task task) EXCLUDES(mutex_);

  // Waits until the slot is free (the worker has taken the earlier waiting
  // task, not necessarily finished it), then puts `task` into it. Throws
  // ServiceRefusal kServiceBusy when the worker is stopping.
  void SubmitAfterPending(Task task) EXCLUDES(mutex_);

 private:
  void Work() EXCLUDES(mutex_);

  Mutex mutex_;
  std::condition_variable changed_;  // worker waiting for work, submitters for the slot
  Task pending_ GUARDED_BY(mutex_);  // empty when free
  std::function<void()> housekeeping_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// CLOCK_MONOTONIC in nanoseconds. Throws std::runtime_error "clock failed"
// when the clock cannot be read. Thread-safe.
std::int64_t MonotonicNs();

}  // namespace tarn

#endif  // VLM_SRC_SERVICE_BOUNDED_WORKER_H_
