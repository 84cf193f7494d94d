#include "src/service/bounded_worker.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "src/service/service_refusal.h"

namespace tarn {
namespace {

constexpr std::chrono::nanoseconds kHousekeepingPeriod = std::chrono::milliseconds(250);

// Tasks and the housekeeping callback are required not to throw. Should one
// do so anyway, ending the whole server would be out of all proportion, so
// the failure is reported and the worker carries on.
void RunGuarded(const std::function<void()>& callable) {
  try {
    callable();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Request error: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "Request error: unknown exception\n");
  }
}

}  // namespace

BoundedWorker::BoundedWorker(std::function<void()> housekeeping)
    : housekeeping_(std::move(housekeeping)), thread_([this] { Work(); }) {}

BoundedWorker::~BoundedWorker() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

void BoundedWorker::Submit(Task task) {
  MutexLock lock(mutex_);
  if (stopping_ || pending_) throw ServiceRefusal(RefusalReason::kServiceBusy);
  pending_ = std::move(task);
  changed_.notify_all();
}

void BoundedWorker::SubmitAfterPending(Task task) {
  MutexLock lock(mutex_);
  if (stopping_) throw ServiceRefusal(RefusalReason::kServiceBusy);
  while (pending_) {
    changed_.wait(lock.native());
    if (stopping_) throw ServiceRefusal(RefusalReason::kServiceBusy);
  }
  pending_ = std::move(task);
  changed_.notify_all();
}

void BoundedWorker::Work() {
  for (;;) {
    Task task;
    {
      MutexLock lock(mutex_);
      const auto deadline = std::chrono::steady_clock::now() + kHousekeepingPeriod;
      for (;;) {
        if (stopping_ && !pending_) return;
        if (stopping_ || pending_) break;
        if (changed_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
          if (stopping_ && !pending_) return;
          break;  // the pass is over: take whatever the slot holds, maybe nothing
        }
      }
      task = std::move(pending_);
      pending_ = nullptr;
      // A submitter blocked on the full slot may fill it now.
      changed_.notify_all();
    }
    if (task) {
      RunGuarded(task);
      task = nullptr;  // destroyed outside the mutex, before housekeeping
    }
    if (housekeeping_) RunGuarded(housekeeping_);
  }
}

std::int64_t MonotonicNs() {
  struct timespec now;
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) throw std::runtime_error("clock failed");
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace tarn
