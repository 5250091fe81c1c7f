#pragma once

// The one wall clock of the process, in whole Unix seconds. Tests may pin it.

#include <cstdint>
#include <optional>

namespace platform {

// Current time in whole seconds since the Unix epoch (or the pinned test time).
int64_t now();

// Current time in nanoseconds since the Unix epoch (never pinned; for unique names).
int64_t nowNanos();

// A monotonic clock in nanoseconds, for measuring how long something took. While now() is pinned
// it follows the pinned time (seconds × 10^9), so that a test moving the pinned clock also moves
// every measured duration.
int64_t steadyNanos();

// Pins now() to `seconds`, or releases it with std::nullopt. Thread-safe.
void setNowForTest(std::optional<int64_t> seconds);

}  // namespace platform
