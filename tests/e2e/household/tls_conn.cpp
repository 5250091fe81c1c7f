#include "tls_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace household::testing {

using platform::fail;

namespace {

SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

}  // namespace

struct tlsConn::state {
  int fd = -1;
  SSL* ssl = nullptr;
  // SSL_set_fd only lends the descriptor to the SSL object, so both are released here, the SSL
  // object first.
  ~state() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

tlsConn::tlsConn(std::unique_ptr<state> s) : s_(std::move(s)) {}
tlsConn::~tlsConn() = default;

platform::result<std::unique_ptr<tlsConn>> tlsConn::open(int port, const std::string& source) {
  auto s = std::make_unique<state>();
  s->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  // The port stays 0, so the kernel picks one; the bind is there for the source address, which the
  // service's limits per client address go by.
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    return fail("bind " + source + ": " + std::strerror(errno));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(s->fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  s->ssl = SSL_new(clientContext());
  SSL_set_fd(s->ssl, s->fd);
  if (SSL_connect(s->ssl) != 1) {
    ERR_clear_error();
    return fail("TLS handshake failed");
  }
  return std::unique_ptr<tlsConn>(new tlsConn(std::move(s)));
}

platform::status tlsConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    int n =
        SSL_write(s_->ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) {
      ERR_clear_error();
      return fail("TLS write failed");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return platform::ok();
}

platform::result<std::string> tlsConn::readToEnd(std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  for (;;) {
    // Bytes already decrypted inside the SSL object do not show on the socket, so poll() could
    // wait with data at hand.
    if (SSL_pending(s_->ssl) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("the service did not close the connection: " + out);
      pollfd p{s_->fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    }
    int n = SSL_read(s_->ssl, buf, sizeof(buf));
    // A clean close and a read error both end the loop and return what has arrived.
    if (n <= 0) {
      ERR_clear_error();
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

platform::result<size_t> residentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The figure is in kB: "VmRSS: 2048 kB" gives 2097152 bytes.
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return fail("no VmRSS for process " + std::to_string(pid));
}

}  // namespace household::testing
