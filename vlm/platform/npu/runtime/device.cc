/*
 * Runs submitted tasks one at a time on a single runner thread, in the order they were queued. A
 * task moves from created to queued in Submit, then to running and done in the runner, with its
 * own mutex guarding state and result. Wait and Release block on the task's condition variable,
 * while a separate mutex guards the queue.
 */
#include "platform/npu/runtime/device.h"

#include <chrono>
#include <exception>

namespace standin {

Task::State Task::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

Device& Device::Get() {
  // Deliberately never deleted: the runner loop has no exit, so its thread could not be joined.
  static Device* device = new Device();
  return *device;
}

// The runner thread starts during construction and uses pool_ and the queue members, so these must
// be declared before runner_.
Device::Device() : pool_(DefaultThreadCount()), runner_([this] { RunnerMain(); }) {}

void Device::RunnerMain() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_ready_.wait(lock, [this] { return !queue_.empty(); });
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    {
      std::lock_guard<std::mutex> lock(task->mutex_);
      task->state_ = Task::State::kRunning;
    }
    // Executed with no lock held, so other threads can submit, wait and time out during a long
    // run.
    Status result;
    try {
      result = task->work_->Execute(pool_);
    } catch (const std::exception& e) {
      result = Status(ErrorCode::kRunFailed, e.what());
    } catch (...) {
      result = Status(ErrorCode::kRunFailed, "unknown exception");
    }
    {
      // Result and state change under one lock, so a waiter that sees kDone also sees the final
      // result.
      std::lock_guard<std::mutex> lock(task->mutex_);
      task->result_ = std::move(result);
      task->state_ = Task::State::kDone;
    }
    task->done_.notify_all();
  }
}

nqUCPTaskHandle Device::CreateTask(std::unique_ptr<DeviceWork> work) {
  return MakeHandle<nqUCPTaskHandle>(tasks_.Add(std::make_shared<Task>(std::move(work))));
}

Status Device::FindTask(nqUCPTaskHandle handle, std::shared_ptr<Task>* out) const {
  *out = tasks_.Find(HandleValue(handle));
  if (*out == nullptr) return Status(ErrorCode::kInvalidHandle, "not a live task");
  return Status::Ok();
}

Status Device::Submit(nqUCPTaskHandle handle) {
  std::shared_ptr<Task> task;
  STANDIN_RETURN_IF_ERROR(FindTask(handle, &task));
  {
    std::lock_guard<std::mutex> lock(task->mutex_);
    // Checked and changed under the same lock, so of two concurrent submissions only one succeeds.
    // Setting kQueued before the push also keeps it from overwriting the runner's kRunning.
    if (task->state_ != Task::State::kCreated) {
      return Status(ErrorCode::kTaskState, "task was already submitted");
    }
    task->state_ = Task::State::kQueued;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  queue_ready_.notify_one();
  return Status::Ok();
}

Status Device::Wait(nqUCPTaskHandle handle, int32_t timeout_ms) {
  if (timeout_ms < 0) return Status(ErrorCode::kInvalidArgument, "negative timeout");
  std::shared_ptr<Task> task;
  STANDIN_RETURN_IF_ERROR(FindTask(handle, &task));
  std::unique_lock<std::mutex> lock(task->mutex_);
  if (task->state_ == Task::State::kCreated) {
    return Status(ErrorCode::kTaskState, "task was not submitted");
  }
  auto done = [&task] { return task->state_ == Task::State::kDone; };
  // Zero means wait without limit, while a timeout of 50 gives up after 50 ms and leaves the task
  // running.
  if (timeout_ms == 0) {
    task->done_.wait(lock, done);
  } else if (!task->done_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done)) {
    return Status(ErrorCode::kTimeout,
                  "task still running after " + std::to_string(timeout_ms) + " ms");
  }
  // The result stays in the task, so waiting again returns the same status.
  return task->result_;
}

Status Device::Release(nqUCPTaskHandle handle) {
  std::shared_ptr<Task> task = tasks_.Remove(HandleValue(handle));
  if (task == nullptr) return Status(ErrorCode::kInvalidHandle, "not a live task");
  // A queued or running task still belongs to the runner; the handle is gone
  // already, so waiting here only delays the caller until the run is over.
  std::unique_lock<std::mutex> lock(task->mutex_);
  // kCreated also ends the wait, because a task that was never submitted would never become done.
  task->done_.wait(lock, [&task] {
    return task->state_ == Task::State::kDone || task->state_ == Task::State::kCreated;
  });
  return Status::Ok();
}

}  // namespace standin
