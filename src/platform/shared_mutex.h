#pragma once

// A reader-writer lock wrapped so that clang's thread-safety analysis can follow it: any number
// of readers, or one writer. No other code names std::shared_mutex.

#include <shared_mutex>

#include "platform/thread_annotations.h"

namespace platform {

// Thread-safe; not recursive (neither for readers nor for the writer). A writer waiting for the
// lock does not starve: the standard library's lock lets it in once current readers leave.
class CAPABILITY("shared_mutex") sharedMutex {
 public:
  sharedMutex() = default;
  sharedMutex(const sharedMutex&) = delete;
  sharedMutex& operator=(const sharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }
  // Document (and tell the analysis) that the caller holds the lock. They cannot check it.
  void assertHeld() const ASSERT_CAPABILITY(this) {}
  void assertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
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
