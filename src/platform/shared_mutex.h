#pragma once

// A reader-writer lock that clang's thread-safety analysis can follow: any number of readers, or
// one writer.

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

// Thread-safe; not recursive (neither for readers nor for the writer). Writers are preferred: once
// a writer waits, new readers wait behind it, so a steady stream of readers cannot starve it
// (glibc's default reader-writer lock, behind std::shared_mutex, prefers readers).
class CAPABILITY("shared_mutex") sharedMutex {
 public:
  sharedMutex() = default;
  sharedMutex(const sharedMutex&) = delete;
  sharedMutex& operator=(const sharedMutex&) = delete;

  void lock() ACQUIRE() {
    std::unique_lock<std::mutex> guard(mu_);
    ++writers_waiting_;
    writer_cv_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  void unlock() RELEASE() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      writer_ = false;
    }
    // A waiting writer goes first; readers are woken too and wait again while one waits.
    writer_cv_.notify_one();
    reader_cv_.notify_all();
  }
  void lockShared() ACQUIRE_SHARED() {
    std::unique_lock<std::mutex> guard(mu_);
    reader_cv_.wait(guard, [this] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlockShared() RELEASE_SHARED() {
    bool last = false;
    {
      std::lock_guard<std::mutex> guard(mu_);
      last = --readers_ == 0;
    }
    if (last) writer_cv_.notify_one();
  }
  // Document (and tell the analysis) that the caller holds the lock. They cannot check it.
  void assertHeld() const ASSERT_CAPABILITY(this) {}
  void assertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::mutex mu_;
  std::condition_variable reader_cv_;
  std::condition_variable writer_cv_;
  size_t readers_ = 0;          // readers holding the lock
  size_t writers_waiting_ = 0;  // writers waiting for it
  bool writer_ = false;         // a writer holds it
};

// Holds `mu` for writing for the life of the guard.
class SCOPED_CAPABILITY writerGuard {
 public:
  explicit writerGuard(sharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~writerGuard() RELEASE() { mu_.unlock(); }
  writerGuard(const writerGuard&) = delete;
  writerGuard& operator=(const writerGuard&) = delete;

 private:
  sharedMutex& mu_;
};

// Holds `mu` for reading for the life of the guard.
class SCOPED_CAPABILITY readerGuard {
 public:
  explicit readerGuard(sharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lockShared(); }
  ~readerGuard() RELEASE() { mu_.unlockShared(); }
  readerGuard(const readerGuard&) = delete;
  readerGuard& operator=(const readerGuard&) = delete;

 private:
  sharedMutex& mu_;
};

}  // namespace platform
