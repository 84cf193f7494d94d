#include "src/service/bounded_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarn {
namespace {

using std::chrono::milliseconds;

// A one-shot signal between threads.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  void Wait() { future_.wait(); }
  bool WaitFor(milliseconds timeout) {
    return future_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Thread-safe record of what ran, in order.
class Log {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Events other than "hk", in order.
  std::vector<std::string> Tasks() {
    std::vector<std::string> tasks;
    for (const std::string& e : Events()) {
      if (e != "hk") tasks.push_back(e);
    }
    return tasks;
  }
  int Count(const std::string& event) {
    int n = 0;
    for (const std::string& e : Events()) n += e == event;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

std::string BusyMessage(const std::function<void()>& submit) {
  try {
    submit();
    return "";
  } catch (const std::runtime_error& error) {
    return error.what();
  }
}

// The worker with a running task that waits for `release`, and `started`
// opened once it runs.
struct BusyWorker {
  Log log;
  Gate started;
  Gate release;
  std::unique_ptr<BoundedWorker> worker =
      std::make_unique<BoundedWorker>([this] { log.Add("hk"); });

  BusyWorker() {
    worker->Submit([this] {
      log.Add("A");
      started.Open();
      release.Wait();
    });
    started.Wait();
  }
};

TEST(BoundedWorkerTest, RunsTasksInSubmissionOrderWithHousekeepingAfterEach) {
  Log log;
  {
    BoundedWorker worker([&] { log.Add("hk"); });
    for (int i = 0; i < 20; ++i) {
      worker.SubmitAfterPending([&log, i] { log.Add("t" + std::to_string(i)); });
    }
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back("t" + std::to_string(i));
  EXPECT_EQ(log.Tasks(), expected);
  // Every task is followed by a housekeeping call before anything else runs.
  const std::vector<std::string> events = log.Events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] != "hk") {
      ASSERT_LT(i + 1, events.size());
      EXPECT_EQ(events[i + 1], "hk") << "after " << events[i];
    }
  }
}

TEST(BoundedWorkerTest, OneWaitingSlotBesideTheRunningTask) {
  BusyWorker busy;
  // The running task does not occupy the slot.
  busy.worker->Submit([&] { busy.log.Add("B"); });
  EXPECT_EQ(BusyMessage([&] { busy.worker->Submit([&] { busy.log.Add("C"); }); }), "service_busy");
  busy.release.Open();
  busy.worker.reset();
  EXPECT_EQ(busy.log.Tasks(), (std::vector<std::string>{"A", "B"}));
}

TEST(BoundedWorkerTest, SecondSubmitBeforeTheWorkerWakesIsBusy) {
  Log log;
  BoundedWorker worker([&] { log.Add("hk"); });
  // Both calls come before the worker could take the first task; if it did
  // take it in between, the second call legitimately succeeds, so repeat
  // until the race has gone the interesting way at least once.
  int refused = 0;
  for (int round = 0; round < 200 && refused == 0; ++round) {
    Gate done;
    worker.SubmitAfterPending([&] { done.Open(); });
    const std::string second = BusyMessage([&] { worker.Submit([] {}); });
    if (second == "service_busy") ++refused;
    done.Wait();
    worker.SubmitAfterPending([] {});  // drain whatever the second call queued
  }
  EXPECT_GT(refused, 0);
}

TEST(BoundedWorkerTest, SubmitAfterPendingWaitsOnlyForTheSlot) {
  BusyWorker busy;
  Gate b_started;
  Gate b_release;
  busy.worker->Submit([&] {
    busy.log.Add("B");
    b_started.Open();
    b_release.Wait();
  });
  Gate c_submitted;
  std::thread submitter([&] {
    busy.worker->SubmitAfterPending([&] { busy.log.Add("C"); });
    c_submitted.Open();
  });
  // B waits in the slot while A runs, so C cannot be admitted.
  EXPECT_FALSE(c_submitted.WaitFor(milliseconds(300)));
  busy.release.Open();
  // Once the worker takes B, C enters the slot, while B is still running.
  b_started.Wait();
  c_submitted.Wait();
  EXPECT_EQ(busy.log.Count("C"), 0);
  b_release.Open();
  submitter.join();
  busy.worker.reset();
  EXPECT_EQ(busy.log.Tasks(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(BoundedWorkerTest, IdleWorkerKeepsHouse) {
  std::atomic<int> calls{0};
  Gate fifth;
  {
    BoundedWorker worker([&] {
      if (++calls == 5) fifth.Open();
    });
    // Five passes of 250 ms take about 1.25 s; allow far more.
    EXPECT_TRUE(fifth.WaitFor(milliseconds(20000)));
  }
  // Not a busy loop either: a 250 ms period cannot give thousands of calls in
  // the time it took to reach five (at most a few seconds on a loaded machine).
  EXPECT_LT(calls.load(), 200);
}

TEST(BoundedWorkerTest, IdlePassesDoNotRunTasksTwice) {
  Log log;
  {
    BoundedWorker worker([&] { log.Add("hk"); });
    worker.Submit([&] { log.Add("A"); });
    std::this_thread::sleep_for(milliseconds(600));
  }
  EXPECT_EQ(log.Tasks(), (std::vector<std::string>{"A"}));
  EXPECT_GE(log.Count("hk"), 2);  // after A, and at least one idle pass
}

TEST(BoundedWorkerTest, DestructionRunsTheWaitingTaskThenHousekeeping) {
  BusyWorker busy;
  busy.worker->Submit([&] { busy.log.Add("B"); });
  BoundedWorker* raw = busy.worker.release();
  Gate c_refused;
  std::thread submitter([&] {
    const std::string message =
        BusyMessage([&] { raw->SubmitAfterPending([&] { busy.log.Add("C"); }); });
    busy.log.Add("C:" + message);
    c_refused.Open();
  });
  std::thread destroyer([raw] { delete raw; });
  // A blocked submitter is woken with a refusal by the stopping worker, while
  // the running task still holds the thread.
  c_refused.Wait();
  submitter.join();
  busy.release.Open();
  destroyer.join();
  const std::vector<std::string> events = busy.log.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "hk");
  EXPECT_EQ(busy.log.Tasks(), (std::vector<std::string>{"A", "C:service_busy", "B"}));
}

TEST(BoundedWorkerTest, ThrowingTaskDoesNotStopTheWorker) {
  Log log;
  {
    BoundedWorker worker([&] { log.Add("hk"); });
    worker.SubmitAfterPending([] { throw std::runtime_error("task failed"); });
    worker.SubmitAfterPending([&] { log.Add("after"); });
  }
  EXPECT_EQ(log.Tasks(), (std::vector<std::string>{"after"}));
}

TEST(MonotonicNsTest, NeverDecreases) {
  std::int64_t last = MonotonicNs();
  EXPECT_GT(last, 0);
  for (int i = 0; i < 100000; ++i) {
    const std::int64_t now = MonotonicNs();
    ASSERT_GE(now, last);
    last = now;
  }
  const std::int64_t before = MonotonicNs();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GE(MonotonicNs() - before, 20000000);
}

}  // namespace
}  // namespace tarn
