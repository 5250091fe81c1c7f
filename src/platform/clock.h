#pragma once

// The one wall clock of the process, in whole Unix seconds. Tests may pin it.

#include <cstdint>
#include <optional>

namespace platform {

// Current time in whole seconds since the Unix epoch (or the pinned test time).
int64_t now();

// Current time in nanoseconds since the Unix epoch (never pinned; for unique names).
int64_t nowNanos();

// Pins now() to `seconds`, or releases it with std::nullopt. Thread-safe.
void setNowForTest(std::optional<int64_t> seconds);

}  // namespace platform
