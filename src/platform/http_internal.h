#pragma once

// Pieces shared by the HTTP server and client translation units of platform. Not part of the
// platform interface: only src/platform/http_*.cpp and tls_roots_*.cpp include this header (and
// the Windows platform test, which checks the roots). It names OpenSSL types by forward
// declaration only, so that it includes no library header.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http.h"
#include "platform/mutex.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace platform::http::internal {

// Makes `ctx` trust the system's root certificates for servers that are not pinned: OpenSSL's
// default locations on Linux, the Windows root certificate store on Windows
// (tls_roots_posix.cpp, tls_roots_windows.cpp). Certificates that cannot be read are skipped.
void useSystemRoots(ssl_ctx_st* ctx);

// A loaded server certificate and key as one OpenSSL context. Thread-safe: the context is not
// changed after loading, and OpenSSL allows concurrent SSL_new on it.
class tlsServerContextImpl : public tlsServerContext {
 public:
  // Takes ownership of `ctx`.
  explicit tlsServerContextImpl(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ~tlsServerContextImpl() override;
  tlsServerContextImpl(const tlsServerContextImpl&) = delete;
  tlsServerContextImpl& operator=(const tlsServerContextImpl&) = delete;

  ssl_ctx_st* native() const { return ctx_; }

 private:
  ssl_ctx_st* const ctx_;
};

// A value handed from an I/O thread to the thread waiting for it. Thread-safe.
template <class T>
class handoff {
 public:
  void deliver(T value) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    value_ = std::move(value);
    cv_.signalAll();
  }
  // Blocks until deliver() was called. Every user delivers on each path: the I/O operations
  // behind a hand-off end by completing, failing, passing their deadline or being closed.
  T take() EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    while (!value_) cv_.wait();
    return std::move(*value_);
  }

 private:
  mutex mu_;
  condVar cv_{&mu_};
  std::optional<T> value_ GUARDED_BY(mu_);
};

// ASCII case-insensitive comparison, as for header names and tokens.
bool equalFold(std::string_view a, std::string_view b);

// "host:port", with brackets around an IPv6 address ("[::1]:80"), as Go's net.JoinHostPort.
std::string joinHostPort(std::string_view host, uint16_t port);

// Decodes %XX escapes of a URL path ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> unescapePath(std::string_view text);

// The path part of a request target: the target up to "?", with the scheme and authority of an
// absolute-form target ("http://host/p") removed. Still escaped.
std::string_view rawTargetPath(std::string_view target);

// The value of an HTTP Date header for `when` ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string httpDate(std::chrono::system_clock::time_point when);

// A duration as Go prints it: "45s", "1.5s", "250ms", "2m0s".
std::string goDuration(std::chrono::milliseconds d);

// The reason phrase of a status code ("Not Found"); "status code 599" for unknown codes.
std::string statusText(int status);

// A short description of the most recent OpenSSL error of this thread, and clears the queue.
std::string lastOpenSslError();

}  // namespace platform::http::internal
