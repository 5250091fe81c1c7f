#pragma once

// A TLS connection of our own to the service, for the attacks end-to-end tests make: exact bytes
// at the pace the test chooses, from a chosen loopback source address. The certificate is not
// checked (the service is the test's own). POSIX only; thread-compatible.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace household::testing {

class tlsConn {
 public:
  // Connects to 127.0.0.1:port from `source` (any address of 127.0.0.0/8) and completes the
  // TLS handshake.
  static platform::result<std::unique_ptr<tlsConn>> open(int port, const std::string& source);
  ~tlsConn();
  tlsConn(const tlsConn&) = delete;
  tlsConn& operator=(const tlsConn&) = delete;

  // Writes all of `bytes`; fails once the service closed the connection.
  platform::status send(std::string_view bytes);
  // What the service sends until it closes the connection, at most `limit` long.
  platform::result<std::string> readToEnd(std::chrono::milliseconds limit);

 private:
  struct state;
  explicit tlsConn(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

// The resident memory of a process in bytes (VmRSS of /proc/PID/status).
platform::result<size_t> residentBytes(int pid);

}  // namespace household::testing
