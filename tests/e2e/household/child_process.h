#pragma once

// Runs a program as a person at a terminal would, for end-to-end tests: arguments, optional
// standard input, captured standard output and error, the exit status. child_process.cpp on
// POSIX, child_process_windows.cpp on Windows.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"
#ifdef _WIN32
#include "windows_child.h"
#endif

namespace household::testing {

// What a finished program left behind.
struct finished {
  int status = -1;  // exit status; -1 when it died of a signal
  std::string out;
  std::string err;
};

// A running program with its standard output and error captured. Killed (SIGKILL) when the
// object goes away before it ended. Thread-compatible.
class childProcess {
 public:
  // Starts `argv` (argv[0] is the program's path). `input` is written to its standard input, which
  // is then closed; without it standard input is the null device.
  static platform::result<childProcess> start(const std::vector<std::string>& argv,
                                              const std::optional<std::string>& input = {});
  childProcess(childProcess&& other) noexcept;
  childProcess& operator=(childProcess&&) = delete;
  childProcess(const childProcess&) = delete;
  ~childProcess();

#ifndef _WIN32
  pid_t pid() const {
    return pid_;
  }
#endif

  // The next line of standard output (without the line feed), waiting at most `limit`; fails when
  // the output ends first or the time passes.
  platform::result<std::string> readLine(std::chrono::milliseconds limit);
  // Sends the signal `number` (SIGINT, SIGTERM...) to the program.
  void signal(int number);
  // Ends the program at once, as a crash would (SIGKILL; TerminateProcess on Windows).
  void kill();
  // Reads the rest of both outputs and waits for the end, at most `limit`; kills the program and
  // fails when it outlives that.
  platform::result<finished> wait(std::chrono::milliseconds limit);

 private:
#ifdef _WIN32
  explicit childProcess(std::unique_ptr<devnode::testing::windowsChild> child)
      : child_(std::move(child)) {}

  std::unique_ptr<devnode::testing::windowsChild> child_;
#else
  childProcess(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  // Moves whatever is readable now (waiting at most `limit`) into the buffers; false at the end
  // of both outputs.
  bool pump(std::chrono::milliseconds limit);

  pid_t pid_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;  // read but not yet handed out by readLine
  std::string err_;
#endif
};

// Runs a program to its end (at most 60 seconds).
platform::result<finished> run(const std::vector<std::string>& argv,
                               const std::optional<std::string>& input = {});

// A loopback TCP port that was free a moment ago.
platform::result<int> freePort();

}  // namespace household::testing
