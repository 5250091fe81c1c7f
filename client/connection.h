#pragma once

// The device's link to the service: HTTP POSTs to the service's routes, with the certificate
// pinned to the fingerprint the invitation carried. An interface, so that tests can run the client
// against a service in the same process.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "client/invitation.h"
#include "platform/http.h"
#include "platform/status.h"

namespace client {

// Posts request bodies to one service. Implementations are thread-safe.
class connection {
 public:
  virtual ~connection() = default;
  // POSTs `body` to `path` ("/v1/request", "/v1/sealed") and gives the whole answer. An error is a
  // transport failure: nothing usable came back.
  virtual platform::result<platform::http::response> post(std::string_view path,
                                                          const platform::http::headerMap& headers,
                                                          std::string_view body) = 0;
  // GETs `target` (a path with its query, "/v1/file?ticket=T") and hands the body to `sink` piece
  // by piece as it arrives (the response's body stays empty). A sink error stops the transfer and
  // is returned; a body that ends before its Content-Length is an error too, after `sink` got the
  // bytes that did arrive. Connections that cannot download say so.
  virtual platform::result<platform::http::response> download(
      std::string_view target, const platform::http::headerMap& headers,
      const std::function<platform::status(std::string_view)>& sink);
};

using connectionPtr = std::unique_ptr<connection>;

// Makes the connection to a service; the client uses newHttpConnection, tests their own.
using connector = std::function<platform::result<connectionPtr>(const serviceInfo&)>;

struct connectionOptions {
  std::chrono::milliseconds timeout{45000};  // per request, connect to last byte
  // Per download request, connect to last byte; a download asks for bounded ranges, so this
  // bounds one range, not the whole file.
  std::chrono::milliseconds download_timeout{600000};
};

// A connection over HTTP(S) to `service.endpoint`. HTTPS is pinned to `certificate_sha256` (so a
// self-signed certificate is safe); with no fingerprint the chain is checked against the system's
// roots. Plain HTTP is refused unless the endpoint is on the loopback (127.0.0.1, ::1, localhost)
// or the service runs in node transport mode, where every request is sealed end to end.
platform::result<connectionPtr> newHttpConnection(const serviceInfo& service,
                                                  connectionOptions options = {});

// The default connector: newHttpConnection with default options.
connector httpConnector();

}  // namespace client
