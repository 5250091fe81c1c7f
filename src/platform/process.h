#pragma once

// Running external programs. Output is not captured: the child's standard output and error go
// to the null device.

#include <chrono>
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform {

struct processOptions {
  std::string working_directory;  // empty: inherit
  std::chrono::milliseconds time_limit{30000};
};

// Runs `program` with `args` and waits for it. Fails when it cannot start, exits with a
// non-zero status or a signal, or outlives the time limit; on time-out the whole process group
// (job object on Windows) is killed before returning. Thread-safe.
status runProcess(const std::string& program, const std::vector<std::string>& args,
                  const processOptions& options);

// Looks `name` up on the search path; kNotFound when absent.
result<std::string> findExecutable(const std::string& name);

}  // namespace platform
