/*
 * Implements childProcess on Windows by forwarding to a windowsChild that it owns through child_,
 * and converts the result of wait into the type the tests share with POSIX. Only freePort does
 * work of its own, with Winsock.
 */
#include "child_process.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace household::testing {

platform::result<childProcess> childProcess::start(const std::vector<std::string>& argv,
                                                   const std::optional<std::string>& input) {
  ASSIGN_OR_RETURN(auto child, devnode::testing::windowsChild::start(argv, input));
  return childProcess(std::move(child));
}

// Leaves other.child_ null, so a moved-from object may only be destroyed: the other methods
// dereference child_ unchecked.
childProcess::childProcess(childProcess&& other) noexcept : child_(std::move(other.child_)) {}

childProcess::~childProcess() = default;

platform::result<std::string> childProcess::readLine(std::chrono::milliseconds limit) {
  return child_->readLine(limit);
}

void childProcess::kill() {
  child_->kill();
}

platform::result<finished> childProcess::wait(std::chrono::milliseconds limit) {
  ASSIGN_OR_RETURN(auto ended, child_->wait(limit));
  finished f;
  f.status = ended.status;
  f.out = std::move(ended.out);
  f.err = std::move(ended.err);
  return f;
}

platform::result<finished> run(const std::vector<std::string>& argv,
                               const std::optional<std::string>& input) {
  ASSIGN_OR_RETURN(childProcess child, childProcess::start(argv, input));
  return child.wait(std::chrono::seconds(60));
}

platform::result<int> freePort() {
  // Winsock must be started before the first socket call. The static runs this once per process,
  // even with concurrent callers, and keeps the result, so a failed start fails later calls too.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return platform::error("no sockets");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return platform::error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::closesocket(s);
  if (!ok) return platform::error("no free port");
  // sin_port is in network byte order: without ntohs, port 8080 (0x1F90) would read as 36895
  // (0x901F) on a little-endian machine.
  return ntohs(address.sin_port);
}

}  // namespace household::testing
