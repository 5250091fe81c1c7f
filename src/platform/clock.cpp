#include "platform/clock.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <limits>

namespace platform {
namespace {

// No real clock reads the most negative second, so it marks "not pinned".
constexpr int64_t kNotPinned = std::numeric_limits<int64_t>::min();

// The pinned test time, or kNotPinned. Constant-initialised and trivially destructible.
constinit std::atomic<int64_t> pinned_now{kNotPinned};

}  // namespace

int64_t now() {
  int64_t pinned = pinned_now.load(std::memory_order_relaxed);
  if (pinned != kNotPinned) return pinned;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t steadyNanos() {
  int64_t pinned = pinned_now.load(std::memory_order_relaxed);
  if (pinned != kNotPinned) return pinned * 1000000000;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void setNowForTest(std::optional<int64_t> seconds) {
  assert(seconds != kNotPinned);
  pinned_now.store(seconds.value_or(kNotPinned), std::memory_order_relaxed);
}

}  // namespace platform
