#pragma once

// Helpers for end-to-end tests that run the real tarnvel-devnode: starting the daemon as a child
// process on a free loopback port, running its subcommands in a node root, and calling its RPC
// surface over Hprose. Usable by any test that needs a node.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hprose/value.h"
#include "platform/http.h"
#include "platform/status.h"
#ifdef _WIN32
#include "windows_child.h"
#endif

namespace devnode::testing {

// The tarnvel-devnode executable under test.
std::string devnodeBinary();

// A running daemon. Killed (SIGKILL) when the object goes away. Thread-compatible.
class devnodeProcess {
 public:
  // Starts "tarnvel-devnode serve --root ROOT --port 0 EXTRA..." and waits for its ready line
  // (at most 30 seconds).
  static platform::result<std::unique_ptr<devnodeProcess>> start(
      const std::string& root, const std::vector<std::string>& extra = {});
  ~devnodeProcess();
  devnodeProcess(const devnodeProcess&) = delete;
  devnodeProcess& operator=(const devnodeProcess&) = delete;

  uint16_t port() const { return port_; }
#ifndef _WIN32
  pid_t pid() const {
    return pid_;
  }
#endif
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  // Kills the process at once (no clean shutdown) and reaps it.
  void kill();

 private:
#ifdef _WIN32
  devnodeProcess(std::unique_ptr<windowsChild> child, uint16_t port)
      : child_(std::move(child)), port_(port) {}

  std::unique_ptr<windowsChild> child_;
#else
  devnodeProcess(pid_t pid, int out_fd, uint16_t port) : pid_(pid), out_fd_(out_fd), port_(port) {}

  pid_t pid_;
  int out_fd_;
#endif
  uint16_t port_;
};

// Runs a subcommand of tarnvel-devnode with `root` as working directory; fails on a non-zero
// exit status.
platform::status runDevnode(const std::string& root, const std::vector<std::string>& args);

// Calls the node's RPC surface. Thread-safe.
class rpcClient {
 public:
  explicit rpcClient(const std::string& base_url,
                     std::chrono::milliseconds timeout = std::chrono::seconds(45));
  // The call's result, or its error reply's text as the error.
  platform::result<platform::hprose::value> call(std::string_view method,
                                                 const platform::hprose::list& args = {});

 private:
  std::string url_;
  std::unique_ptr<platform::http::client> client_;
};

// Makes a user key in `dir` (once), a certificate and a login token with the node root's
// subcommands, and logs in. Returns {sid, uid}.
platform::result<std::pair<std::string, std::string>> loginUser(rpcClient& rpc,
                                                                const std::string& root,
                                                                const std::string& dir);

}  // namespace devnode::testing
