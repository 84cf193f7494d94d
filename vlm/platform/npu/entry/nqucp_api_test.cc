// Device memory, cache maintenance and task calls of libnqucp.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/npu/api/nqucp.h"
#include "platform/npu/api/status.h"
#include "platform/npu/runtime/device.h"

namespace standin {
namespace {

// The C calls return plain int32_t, so the expected codes are cast once here and compared
// directly.
constexpr int32_t kNull = static_cast<int32_t>(ErrorCode::kNullArgument);
constexpr int32_t kInvalid = static_cast<int32_t>(ErrorCode::kInvalidArgument);
constexpr int32_t kBadHandle = static_cast<int32_t>(ErrorCode::kInvalidHandle);
constexpr int32_t kNoMemory = static_cast<int32_t>(ErrorCode::kOutOfMemory);
constexpr int32_t kBadBuffer = static_cast<int32_t>(ErrorCode::kBadBuffer);
constexpr int32_t kTaskState = static_cast<int32_t>(ErrorCode::kTaskState);
constexpr int32_t kTimeout = static_cast<int32_t>(ErrorCode::kTimeout);
constexpr int32_t kRunFailed = static_cast<int32_t>(ErrorCode::kRunFailed);

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  // Keeps only the pointer, so the name must outlive the object, as a string literal does. The
  // setting is process-wide, and the destructor removes the variable instead of restoring an
  // earlier value.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(NqUcpMemoryTest, AllocatesZeroedAlignedBuffersWithUniqueAddresses) {
  std::vector<nqUCPSysMem> buffers;
  std::set<uint64_t> phys;
  // Sizes 1 and 100 are not multiples of 64, so they check that the alignment holds and that the
  // recorded size is the requested one, not a rounded one.
  for (uint64_t size : {1u, 64u, 100u, 4096u, 70000u, 1u << 20}) {
    nqUCPSysMem mem{};
    ASSERT_EQ(nqUCPMallocCached(&mem, size, 0), 0);
    ASSERT_NE(mem.virt_addr, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mem.virt_addr) % 64, 0u);
    EXPECT_EQ(mem.size, size);
    EXPECT_NE(mem.phys_addr, 0u);
    // Every buffer stays allocated until the loop below, so a repeated physical address would mean
    // two live buffers overlap; insert then reports false.
    EXPECT_TRUE(phys.insert(mem.phys_addr).second);
    const auto* bytes = static_cast<const unsigned char*>(mem.virt_addr);
    for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << size;
    std::memset(mem.virt_addr, 0xAB, size);  // the whole size is writable
    buffers.push_back(mem);
  }
  for (nqUCPSysMem& mem : buffers) {
    // Free takes the record by pointer because it also clears it, which the next two checks rely
    // on.
    ASSERT_EQ(nqUCPFree(&mem), 0);
    EXPECT_EQ(mem.virt_addr, nullptr);
    EXPECT_EQ(mem.size, 0u);
  }
}

TEST(NqUcpMemoryTest, RefusesBadArguments) {
  nqUCPSysMem live{};
  ASSERT_EQ(nqUCPMallocCached(&live, 256, 0), 0);
  nqUCPSysMem freed{};
  ASSERT_EQ(nqUCPMallocCached(&freed, 256, 0), 0);
  // Copied before the free, since Free clears the record it is given; the copy keeps the stale
  // addresses for the double-free and flush-after-free cases.
  const nqUCPSysMem freed_copy = freed;
  ASSERT_EQ(nqUCPFree(&freed), 0);
  char stack[64];
  nqUCPSysMem not_ours{0, stack, sizeof(stack)};
  // Starts 64 bytes into the 256-byte live buffer. Such a record may be flushed, because the range
  // lies inside the buffer, but not freed, because it is not the start of an allocation.
  nqUCPSysMem interior{live.phys_addr + 64, static_cast<char*>(live.virt_addr) + 64, 64};
  nqUCPSysMem wrong_phys = live;
  wrong_phys.phys_addr += 4096;
  // Claims 257 bytes of a 256-byte buffer, so its flush would run one byte past the end.
  nqUCPSysMem too_long = live;
  too_long.size += 1;
  nqUCPSysMem scratch{};

  // The calls run while the array is being initialised, in the order written, and the loop
  // afterwards only compares results. The refused frees must leave `live` allocated, because later
  // entries still flush it.
  struct Case {
    const char* what;
    int32_t result;
    int32_t expected;
  } cases[] = {
      {"malloc null record", nqUCPMallocCached(nullptr, 64, 0), kNull},
      {"malloc size 0", nqUCPMallocCached(&scratch, 0, 0), kInvalid},
      {"malloc flags", nqUCPMallocCached(&scratch, 64, 1), kInvalid},
      {"malloc beyond memory", nqUCPMallocCached(&scratch, uint64_t{1} << 62, 0), kNoMemory},
      {"malloc of all addresses", nqUCPMallocCached(&scratch, ~uint64_t{0}, 0), kNoMemory},
      {"free null", nqUCPFree(nullptr), kNull},
      {"free twice",
       [&] {
         // Free needs a record it can modify, so each use works on its own copy and freed_copy
         // stays as it was.
         nqUCPSysMem m = freed_copy;
         return nqUCPFree(&m);
       }(),
       kBadBuffer},
      {"free not ours", nqUCPFree(&not_ours), kBadBuffer},
      {"free interior", nqUCPFree(&interior), kBadBuffer},
      {"free wrong physical address", nqUCPFree(&wrong_phys), kBadBuffer},
      {"flush null", nqUCPMemFlush(nullptr, NQ_UCP_FLUSH_CLEAN), kNull},
      {"flush direction 0", nqUCPMemFlush(&live, 0), kInvalid},
      {"flush direction 3", nqUCPMemFlush(&live, 3), kInvalid},
      {"flush freed",
       [&] {
         nqUCPSysMem m = freed_copy;
         return nqUCPMemFlush(&m, 1);
       }(),
       kBadBuffer},
      {"flush not ours", nqUCPMemFlush(&not_ours, NQ_UCP_FLUSH_CLEAN), kBadBuffer},
      {"flush past the end", nqUCPMemFlush(&too_long, NQ_UCP_FLUSH_INVALIDATE), kBadBuffer},
      {"flush part", nqUCPMemFlush(&interior, NQ_UCP_FLUSH_CLEAN), 0},
      {"flush whole", nqUCPMemFlush(&live, NQ_UCP_FLUSH_INVALIDATE), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(scratch.virt_addr, nullptr);  // refused allocations leave the record alone
  // Succeeds only if none of the refused frees above released the buffer.
  EXPECT_EQ(nqUCPFree(&live), 0);
}

TEST(NqUcpMemoryTest, HonoursTheMemoryLimit) {
  ScopedEnv limit("NQ_STANDIN_DEVICE_MEMORY_LIMIT", "1000");
  nqUCPSysMem a{};
  nqUCPSysMem b{};
  ASSERT_EQ(nqUCPMallocCached(&a, 600, 0), 0);
  // With 600 of 1000 bytes in use, another 600 would make 1200, so the call fails although the
  // request alone would fit.
  EXPECT_EQ(nqUCPMallocCached(&b, 600, 0), kNoMemory);
  // The text joins the code's general description with the detail of the failure just recorded on
  // this thread, so it is read before any further call.
  const std::string text = nqUCPGetErrorDesc(kNoMemory);
  EXPECT_NE(text.find("out of device memory"), std::string::npos) << text;
  EXPECT_NE(text.find("600 bytes requested"), std::string::npos) << text;
  ASSERT_EQ(nqUCPFree(&a), 0);
  // The same request now fits, which shows that Free gives the bytes back to the limit.
  ASSERT_EQ(nqUCPMallocCached(&b, 600, 0), 0);
  EXPECT_EQ(nqUCPFree(&b), 0);
}

TEST(NqUcpMemoryTest, ErrorTexts) {
  EXPECT_STREQ(nqUCPGetErrorDesc(0), "success");
  EXPECT_STREQ(nqUCPGetErrorDesc(12345), "unknown error code");
  EXPECT_STREQ(nqUCPGetErrorDesc(INT32_MIN), "unknown error code");
  EXPECT_STREQ(nqUCPGetErrorDesc(kTaskState), "task is not in a state that allows this call");
}

// Strict coherence: the device copy changes only by a clean flush, the CPU
// copy only by an invalidate flush.
TEST(NqUcpMemoryTest, StrictCoherenceKeepsSeparateCopies) {
  ScopedEnv strict("NQ_STANDIN_STRICT_COHERENCE", "1");
  nqUCPSysMem mem{};
  ASSERT_EQ(nqUCPMallocCached(&mem, 128, 0), 0);
  BufferRef ref;
  // Resolve leads from the CPU address to the buffer, which gives the test direct access to the
  // device copy that the C interface does not expose.
  ASSERT_TRUE(Device::Get().memory().Resolve(mem.virt_addr, 128, &ref).ok());
  ASSERT_TRUE(ref.buffer->strict());
  unsigned char* host = static_cast<unsigned char*>(mem.virt_addr);
  unsigned char* device = ref.DeviceData();
  ASSERT_NE(host, device);

  host[5] = 7;
  EXPECT_EQ(device[5], 0);  // not cleaned yet
  ASSERT_EQ(nqUCPMemFlush(&mem, NQ_UCP_FLUSH_CLEAN), 0);
  EXPECT_EQ(device[5], 7);

  device[9] = 3;  // as a run would write
  EXPECT_EQ(host[9], 0);
  ASSERT_EQ(nqUCPMemFlush(&mem, NQ_UCP_FLUSH_INVALIDATE), 0);
  EXPECT_EQ(host[9], 3);
  // The invalidate overwrites the whole CPU copy, byte 5 included. It is still 7 only because the
  // earlier clean had carried it to the device.
  EXPECT_EQ(host[5], 7);

  // A partial clean copies only its range.
  host[0] = 1;
  // Byte 100 lies in the flushed range 64 .. 127 and byte 0 does not, so only the 2 may reach the
  // device.
  host[100] = 2;
  // A record for part of a buffer is built by hand; both addresses have to move by the same 64
  // bytes.
  nqUCPSysMem part{mem.phys_addr + 64, host + 64, 64};
  ASSERT_EQ(nqUCPMemFlush(&part, NQ_UCP_FLUSH_CLEAN), 0);
  EXPECT_EQ(device[0], 0);
  EXPECT_EQ(device[100], 2);
  ASSERT_EQ(nqUCPFree(&mem), 0);
}

TEST(NqUcpMemoryTest, WithoutStrictCoherenceBothCopiesAreOne) {
  ::unsetenv("NQ_STANDIN_STRICT_COHERENCE");
  nqUCPSysMem mem{};
  ASSERT_EQ(nqUCPMallocCached(&mem, 64, 0), 0);
  BufferRef ref;
  ASSERT_TRUE(Device::Get().memory().Resolve(mem.virt_addr, 64, &ref).ok());
  // With a single address for both sides, a CPU write is visible to the device without a flush.
  EXPECT_EQ(ref.DeviceData(), mem.virt_addr);
  ASSERT_EQ(nqUCPFree(&mem), 0);
}

// Work whose run waits until the test opens a gate, then returns `result`.
class GatedWork : public DeviceWork {
 public:
  explicit GatedWork(Status result = Status::Ok()) : result_(std::move(result)) {}
  Status Execute(ThreadPool& pool) override {
    // Set before blocking on the gate, so a test can tell a running task from one still queued.
    started_.store(true);
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before sleeping, so a gate opened before the run starts lets it
    // straight through.
    open_cv_.wait(lock, [this] { return open_; });
    if (pool.NumThreads() < 1) return Status(ErrorCode::kInternal, "no threads");
    return result_;
  }
  void Open() {
    // Changing open_ under the mutex keeps the notification from falling between the run's check
    // of the predicate and its sleep. Nothing closes the gate again.
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    open_cv_.notify_all();
  }
  bool started() const { return started_.load(); }

 private:
  Status result_;
  // Atomic because tests poll it from their own thread without taking mutex_.
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  std::condition_variable open_cv_;
  bool open_ = false;
};

// The third field is the priority; 128 lies within the accepted range.
const nqUCPSchedParam kSchedule{0, 0, 128, 0};

TEST(NqUcpTaskTest, RefusesBadHandlesAndStates) {
  auto work = std::make_unique<GatedWork>();
  // Ownership moves to the task, so this raw pointer may be used only until the task is released.
  GatedWork* gate = work.get();
  nqUCPTaskHandle task = Device::Get().CreateTask(std::move(work));
  // A value that CreateTask did not return. The calls must recognise it as unknown without reading
  // through it.
  const auto forged = reinterpret_cast<nqUCPTaskHandle>(uintptr_t{0x1234});
  const nqUCPSchedParam bad_priority{0, 0, 256, 0};

  EXPECT_EQ(nqUCPSubmitTask(nullptr, &kSchedule), kBadHandle);
  EXPECT_EQ(nqUCPSubmitTask(forged, &kSchedule), kBadHandle);
  EXPECT_EQ(nqUCPSubmitTask(task, nullptr), kNull);
  // Both refused submissions leave the task unsubmitted, which the kTaskState expectation and the
  // later successful submit depend on.
  EXPECT_EQ(nqUCPSubmitTask(task, &bad_priority), kInvalid);
  EXPECT_EQ(nqUCPWaitTaskDone(forged, 0), kBadHandle);
  EXPECT_EQ(nqUCPWaitTaskDone(task, 0), kTaskState);  // never submitted
  // A negative timeout is refused as an argument before the task's state matters; with timeout 0
  // the same task gives kTaskState.
  EXPECT_EQ(nqUCPWaitTaskDone(task, -1), kInvalid);
  EXPECT_EQ(nqUCPReleaseTask(forged), kBadHandle);

  ASSERT_EQ(nqUCPSubmitTask(task, &kSchedule), 0);
  EXPECT_EQ(nqUCPSubmitTask(task, &kSchedule), kTaskState);  // a task runs once
  // The gate is closed, so the 20 ms run out. A timeout does not end the task, and it can be
  // waited for again below.
  EXPECT_EQ(nqUCPWaitTaskDone(task, 20), kTimeout);
  gate->Open();
  // A timeout of 0 waits without limit: the run may not have finished when the gate has only just
  // been opened, yet success is required.
  EXPECT_EQ(nqUCPWaitTaskDone(task, 0), 0);
  EXPECT_EQ(nqUCPWaitTaskDone(task, 0), 0);  // waiting again is harmless
  EXPECT_EQ(nqUCPReleaseTask(task), 0);
  EXPECT_EQ(nqUCPReleaseTask(task), kBadHandle);
  EXPECT_EQ(nqUCPWaitTaskDone(task, 0), kBadHandle);
}

TEST(NqUcpTaskTest, WaitReportsTheRunsFailure) {
  nqUCPTaskHandle task = Device::Get().CreateTask(
      std::make_unique<GatedWork>(Status(ErrorCode::kRunFailed, "graph 'x': broken")));
  // No pointer to the work was kept, so it is reached through the handle. The local shared_ptr
  // ends with the lambda, but the reference stays valid because the device keeps the task until
  // its release. Opening the gate before submission lets the run finish at once.
  static_cast<GatedWork&>([&]() -> DeviceWork& {
    std::shared_ptr<Task> t;
    EXPECT_TRUE(Device::Get().FindTask(task, &t).ok());
    return t->work();
  }())
      .Open();
  ASSERT_EQ(nqUCPSubmitTask(task, &kSchedule), 0);
  // Submit succeeds even though the run will fail; the run's own status comes back from the wait.
  EXPECT_EQ(nqUCPWaitTaskDone(task, 0), kRunFailed);
  EXPECT_STREQ(nqUCPGetErrorDesc(kRunFailed), "graph run failed: graph 'x': broken");
  EXPECT_EQ(nqUCPReleaseTask(task), 0);
}

TEST(NqUcpTaskTest, ReleasingAnUnsubmittedTaskIsImmediate) {
  nqUCPTaskHandle task = Device::Get().CreateTask(std::make_unique<GatedWork>());
  // The gate is never opened, so a release that waited for a run would hang here.
  EXPECT_EQ(nqUCPReleaseTask(task), 0);
}

// Submission, waiting and release from several threads at once.
TEST(NqUcpTaskThreadedTest, TasksFromManyThreadsAllRun) {
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTasksPerThread; ++i) {
        auto work = std::make_unique<GatedWork>();
        // Opened before submission, so each run passes the gate and the threads contend only over
        // the device's task handling.
        work->Open();
        nqUCPTaskHandle task = Device::Get().CreateTask(std::move(work));
        // The steps short-circuit, so a task adds at most one failure whichever step goes wrong,
        // and the total over the 100 tasks must be 0.
        if (nqUCPSubmitTask(task, &kSchedule) != 0 || nqUCPWaitTaskDone(task, 0) != 0 ||
            nqUCPReleaseTask(task) != 0) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(NqUcpTaskThreadedTest, WaitAndReleaseFromOtherThreads) {
  auto work = std::make_unique<GatedWork>();
  GatedWork* gate = work.get();
  nqUCPTaskHandle task = Device::Get().CreateTask(std::move(work));
  ASSERT_EQ(nqUCPSubmitTask(task, &kSchedule), 0);
  std::atomic<int> waited{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (nqUCPWaitTaskDone(task, 0) == 0) waited.fetch_add(1);
    });
  }
  while (!gate->started()) std::this_thread::yield();
  // The run has started but cannot pass the gate, so no waiter may have returned success yet.
  EXPECT_EQ(waited.load(), 0);
  gate->Open();
  // The waiters are joined before the release, since a wait that began after it would get
  // kBadHandle.
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(waited.load(), 3);
  EXPECT_EQ(nqUCPReleaseTask(task), 0);
}

TEST(NqUcpTaskThreadedTest, ReleaseWaitsForARunningTask) {
  auto work = std::make_unique<GatedWork>();
  GatedWork* gate = work.get();
  nqUCPTaskHandle task = Device::Get().CreateTask(std::move(work));
  ASSERT_EQ(nqUCPSubmitTask(task, &kSchedule), 0);
  while (!gate->started()) std::this_thread::yield();
  std::atomic<bool> released{false};
  // Release blocks until the run ends, so it needs its own thread; called here, it would keep this
  // thread from ever opening the gate.
  std::thread releaser([&] {
    EXPECT_EQ(nqUCPReleaseTask(task), 0);
    released.store(true);
  });
  // Gives the releaser time to enter the call and withdraw the handle, which both checks below
  // presuppose.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(released.load());                      // still running
  EXPECT_EQ(nqUCPWaitTaskDone(task, 0), kBadHandle);  // but no longer a handle
  // The gate pointer is still valid because the blocked release has not yet let go of the running
  // work.
  gate->Open();
  releaser.join();
  EXPECT_TRUE(released.load());
}

}  // namespace
}  // namespace standin
