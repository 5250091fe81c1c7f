#include "client/connection.h"

#include "platform/url.h"

namespace client {

namespace http = platform::http;

namespace {

bool isLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// One service reached over platform::http. Thread-safe: the HTTP client is.
class httpConnection : public connection {
 public:
  httpConnection(std::string base, std::unique_ptr<http::client> client)
      : base_(std::move(base)), client_(std::move(client)) {}

  platform::result<http::response> post(std::string_view path, const http::headerMap& headers,
                                        std::string_view body) override {
    return client_->send("POST", base_ + std::string(path), headers, body);
  }

 private:
  const std::string base_;  // the endpoint without trailing "/"
  const std::unique_ptr<http::client> client_;
};

}  // namespace

platform::result<connectionPtr> newHttpConnection(const serviceInfo& service,
                                                  connectionOptions options) {
  auto url = platform::parseUrl(service.endpoint);
  if (!url || url->host.empty()) {
    return platform::fail("service endpoint \"" + service.endpoint + "\" is not a URL");
  }
  if (url->scheme == "http") {
    if (!isLoopbackHost(url->host) && !service.isNodeTransport()) {
      return platform::fail("refusing plain HTTP to " + url->host +
                            ": a household service is reached over HTTPS");
    }
  } else if (url->scheme != "https") {
    return platform::fail("service endpoint \"" + service.endpoint + "\" is not http or https");
  }
  http::clientOptions client_options;
  client_options.timeout = options.timeout;
  client_options.pinned_sha256 = service.certificate_sha256;
  std::string base = service.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return connectionPtr(
      std::make_unique<httpConnection>(std::move(base), http::newClient(client_options)));
}

connector httpConnector() {
  return [](const serviceInfo& service) { return newHttpConnection(service); };
}

}  // namespace client
