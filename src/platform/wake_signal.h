#pragma once

// A wake-up call for one background task: it holds at most one pending signal (a signal sent
// while one is pending is dropped, so senders never wait and never pile up work), and a stop
// request that ends every wait at once and for good. Thread-safe.

#include <chrono>
#include <optional>

#include "platform/mutex.h"

namespace platform {

class wakeSignal {
 public:
  wakeSignal() = default;
  wakeSignal(const wakeSignal&) = delete;
  wakeSignal& operator=(const wakeSignal&) = delete;

  // Leaves a signal pending (at most one) and wakes the waiting task. Never blocks for long.
  void signal() EXCLUDES(mu_) {
    platform::mutexGuard lock(mu_);
    pending_ = true;
    cv_.signal();
  }

  // Ends the current and every later wait at once.
  void stop() EXCLUDES(mu_) {
    platform::mutexGuard lock(mu_);
    stopped_ = true;
    cv_.signalAll();
  }

  bool stopped() EXCLUDES(mu_) {
    platform::mutexGuard lock(mu_);
    return stopped_;
  }

  // Waits until a signal is pending (and takes it), `wait` has passed (forever when none), or
  // stop() is called. True when a signal was taken.
  bool waitFor(std::optional<std::chrono::nanoseconds> wait) EXCLUDES(mu_) {
    auto deadline =
        std::chrono::steady_clock::now() + wait.value_or(std::chrono::nanoseconds::zero());
    platform::mutexGuard lock(mu_);
    while (!pending_ && !stopped_) {
      if (!wait) {
        cv_.wait();
      } else if (!cv_.waitUntil(deadline) && std::chrono::steady_clock::now() >= deadline) {
        break;
      }
    }
    bool taken = pending_;
    pending_ = false;
    return taken;
  }

 private:
  platform::mutex mu_;
  platform::condVar cv_{&mu_};
  bool pending_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace platform
