// The stand-in's device: its memory, its task table and the worker threads
// that execute tasks. Tasks run one at a time in submission order on the
// device's runner thread (as the NPU executes one task at a time); the work
// of a task spreads over all cores through the device's ThreadPool, whose
// caller is the runner thread. libnqucp owns the one process-wide Device;
// libdnn creates tasks on it.
#ifndef VLM_PLATFORM_NPU_RUNTIME_DEVICE_H_
#define VLM_PLATFORM_NPU_RUNTIME_DEVICE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/npu/api/nqucp.h"
#include "platform/npu/api/status.h"
#include "platform/npu/runtime/device_memory.h"
#include "platform/npu/runtime/handle_table.h"
#include "platform/npu/runtime/thread_pool.h"

namespace standin {

// What a task does when it runs (libdnn: one graph run). Execute is called
// once, on the runner thread.
class DeviceWork {
 public:
  virtual ~DeviceWork() = default;
  virtual Status Execute(ThreadPool& pool) = 0;
};

// One task: created, then queued by Submit, run once, done. Thread-safe.
class Task {
 public:
  enum class State { kCreated, kQueued, kRunning, kDone };

  explicit Task(std::unique_ptr<DeviceWork> work) : work_(std::move(work)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The work, for callers that know its type (libdnn reads its outputs).
  DeviceWork& work() const { return *work_; }
  State state() const;

 private:
  friend class Device;
  std::unique_ptr<DeviceWork> work_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  State state_ = State::kCreated;  // guarded by mutex_
  Status result_;                  // guarded by mutex_; valid once kDone
};

class Device {
 public:
  // The process-wide device, created on first use and never destroyed (its
  // threads may still be waiting when the process exits).
  static Device& Get();

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  DeviceMemory& memory() { return memory_; }
  ThreadPool& pool() { return pool_; }

  nqUCPTaskHandle CreateTask(std::unique_ptr<DeviceWork> work);
  // kInvalidHandle for a handle that is not a live task.
  Status FindTask(nqUCPTaskHandle handle, std::shared_ptr<Task>* out) const;
  // kTaskState unless the task is newly created.
  Status Submit(nqUCPTaskHandle handle);
  // The run's result; kTaskState if never submitted, kTimeout if timeout_ms
  // (> 0) passed first, kInvalidArgument for a negative timeout.
  Status Wait(nqUCPTaskHandle handle, int32_t timeout_ms);
  // Waits for a queued or running task, then forgets it.
  Status Release(nqUCPTaskHandle handle);

 private:
  Device();
  void RunnerMain();

  DeviceMemory memory_;
  ThreadPool pool_;
  HandleTable<Task> tasks_{0x7A5C};
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<std::shared_ptr<Task>> queue_;  // guarded by queue_mutex_
  std::thread runner_;
};

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_RUNTIME_DEVICE_H_
