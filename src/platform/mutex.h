#pragma once

// The project's lock types: std::mutex and std::condition_variable wrapped so that clang's
// thread-safety analysis can follow them. No other code names std::mutex.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

// A plain exclusive lock. Thread-safe; not recursive.
class CAPABILITY("mutex") mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Documents (and tells the analysis) that the caller holds the lock. It cannot check it.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class condVar;
  std::mutex mu_;
};

// Holds `mu` for the life of the guard.
class SCOPED_CAPABILITY mutexGuard {
 public:
  explicit mutexGuard(mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~mutexGuard() RELEASE() { mu_.unlock(); }
  mutexGuard(const mutexGuard&) = delete;
  mutexGuard& operator=(const mutexGuard&) = delete;

 private:
  mutex& mu_;
};

// A condition variable bound to one platform::mutex. The waits require that mutex to be held; the
// analysis cannot name it through the pointer, so the requirement is stated, not annotated (as in
// LevelDB's port::CondVar).
class condVar {
 public:
  explicit condVar(mutex* mu) : mu_(mu) {}
  condVar(const condVar&) = delete;
  condVar& operator=(const condVar&) = delete;

  // REQUIRES: *mu held. Waits for a signal (or a spurious wake-up).
  void wait() {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // REQUIRES: *mu held. Returns false when the deadline passed without a signal.
  template <class Clock, class Duration>
  bool waitUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    bool signalled = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  void signal() { cv_.notify_one(); }
  void signalAll() { cv_.notify_all(); }

 private:
  mutex* const mu_;
  std::condition_variable cv_;
};

}  // namespace platform
