// Mutex and MutexLock: std::mutex and its scoped lock, annotated so that
// Clang's thread-safety analysis can check every GUARDED_BY member and every
// REQUIRES function against them (src/base/thread_annotations.h).
#ifndef VLM_SRC_BASE_MUTEX_H_
#define VLM_SRC_BASE_MUTEX_H_

#include <mutex>

#include "src/base/thread_annotations.h"

namespace tarn {

// A plain, non-recursive mutex. Taken only through MutexLock. Thread-safe;
// neither copyable nor movable.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction. Used by one thread only.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // The underlying lock, for std::condition_variable's wait and wait_until
  // only. They let the mutex go while they block and hold it again when they
  // return, so the analysis, which takes it as held throughout, is right
  // about every access before and after the wait. A predicate passed to them
  // runs outside what the analysis sees: write the loop out instead.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tarn

#endif  // VLM_SRC_BASE_MUTEX_H_
