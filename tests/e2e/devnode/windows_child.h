#pragma once

// A child process for end-to-end tests on Windows: arguments quoted for the C runtime, standard
// input given or the null device, standard output and error captured by two reader threads, and a
// job object so that everything the child starts ends with it. Thread-compatible.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/status.h"

namespace devnode::testing {

class windowsChild {
 public:
  // Starts `argv` (argv[0] is the program's path).
  static platform::result<std::unique_ptr<windowsChild>> start(
      const std::vector<std::string>& argv, const std::optional<std::string>& input = {});
  // Kills the child (and its job) when still running.
  ~windowsChild();
  windowsChild(const windowsChild&) = delete;
  windowsChild& operator=(const windowsChild&) = delete;

  // The next line of standard output (without the line feed), waiting at most `limit`.
  platform::result<std::string> readLine(std::chrono::milliseconds limit);
  // Waits at most `limit` for the end of the child and of both outputs; then the exit status
  // and the outputs not yet handed out. Kills the child and fails when it outlives `limit`.
  struct ended {
    int status = -1;  // exit status; -1 when kill() ended it, as a POSIX signal would
    std::string out;
    std::string err;
  };
  platform::result<ended> wait(std::chrono::milliseconds limit);
  // Ends the child and everything it started at once.
  void kill();

 private:
  windowsChild() = default;
  void readInto(void* pipe, std::string* buffer, bool* done);

  void* process_ = nullptr;
  void* job_ = nullptr;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_done_ = false;
  bool err_done_ = false;
  bool killed_ = false;  // kill() ended the child while it ran
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace devnode::testing
