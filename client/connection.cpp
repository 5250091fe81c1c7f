/*
 * Turns a service description into a connection that sends requests to that service. The endpoint
 * is checked first, then reduced to a base that each request path is appended to. A connection
 * holds two HTTP clients with the same certificate fingerprint: short posts go through one,
 * streamed downloads through the other, so each kind has its own time-out.
 */
#include "client/connection.h"

#include "platform/url.h"

namespace client {

namespace http = platform::http;

platform::result<http::response> connection::download(
    std::string_view, const http::headerMap&, const std::function<platform::status(std::string_view)>&) {
  // The fallback for connections that only post: it fails without ever calling the sink, so the
  // caller has nothing to undo.
  return platform::fail("this connection cannot download files");
}

namespace {

bool isLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// One service reached over platform::http. Thread-safe: the HTTP client is.
class httpConnection : public connection {
 public:
  httpConnection(std::string base, std::unique_ptr<http::client> client,
                 std::unique_ptr<http::client> downloads)
      : base_(std::move(base)), client_(std::move(client)), downloads_(std::move(downloads)) {}

  platform::result<http::response> post(std::string_view path, const http::headerMap& headers,
                                        std::string_view body) override {
    return client_->send("POST", base_ + std::string(path), headers, body);
  }

  platform::result<http::response> download(
      std::string_view target, const http::headerMap& headers,
      const std::function<platform::status(std::string_view)>& sink) override {
    return downloads_->sendStreaming("GET", base_ + std::string(target), headers, "", sink);
  }

 private:
  const std::string base_;  // the endpoint without trailing "/"
  const std::unique_ptr<http::client> client_;
  const std::unique_ptr<http::client> downloads_;  // the same, with the download time-out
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
  // Copied after the fingerprint is set, so downloads check the same certificate; only the
  // time-out differs, 600 s instead of 45 s by default.
  http::clientOptions download_options = client_options;
  download_options.timeout = options.download_timeout;
  return connectionPtr(std::make_unique<httpConnection>(
      std::move(base), http::newClient(client_options), http::newClient(download_options)));
}

connector httpConnector() {
  return [](const serviceInfo& service) { return newHttpConnection(service); };
}

}  // namespace client
