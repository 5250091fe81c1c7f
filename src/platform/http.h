#pragma once

// HTTP/1.1 server and client behind small interfaces of our own, in the shape of Go's net/http:
// a handler receives a request whose body it reads through a reader and a response writer it may
// stream through. Handlers run on a bounded worker pool and may block; network I/O runs
// asynchronously on a few I/O threads (Boost.Beast/Asio inside the implementation only). The
// server reads a request's body whole, without a worker, before the handler runs, unless the
// request's body rule asks for streaming.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace platform::http {

// Header fields with case-insensitive names; several values per name are kept in order.
class headerMap {
 public:
  // First value of `name`, or "".
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name`.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Source of a request body, read on demand by the handler.
class bodyReader {
 public:
  virtual ~bodyReader() = default;
  // Appends up to `max` bytes to `out`; returns how many, 0 at the end of the body. Fails when
  // the connection fails or the read deadline passes.
  virtual result<size_t> read(std::string& out, size_t max) = 0;
};

// A body already in memory.
class stringBody : public bodyReader {
 public:
  explicit stringBody(std::string data) : data_(std::move(data)) {}
  result<size_t> read(std::string& out, size_t max) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

struct request {
  std::string method;
  std::string target;  // as sent: path and query
  headerMap header;
  std::string remote_address;
  std::unique_ptr<bodyReader> body = std::make_unique<stringBody>("");
};

// The path of the target without the query.
std::string requestPath(const request& r);
// The first value of a query parameter, percent-decoded; nullopt when absent.
std::optional<std::string> queryParameter(const request& r, std::string_view name);
// Reads the whole body; a body longer than `limit` fails with errorKind::kTooLarge.
result<std::string> readBody(request& r, size_t limit);

// Where a handler writes its answer. Used by one handler thread at a time.
class responseWriter {
 public:
  virtual ~responseWriter() = default;
  // Headers to send; changes after writeHeader have no effect.
  virtual headerMap& header() = 0;
  // Sets the status (the first call wins). When the headers hold "Content-Length" the response
  // is streamed from here on; otherwise it is buffered and sent when the handler returns.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes (calling writeHeader(200) first if needed). Fails when the client went
  // away or the write deadline passed. Bytes for a HEAD request are discarded.
  virtual status write(std::string_view data) = 0;
  // True once the client closed its connection.
  virtual bool clientGone() const = 0;
};

using handler = std::function<void(request&, responseWriter&)>;

// A response captured in memory (tests, in-process calls).
class recordedResponse : public responseWriter {
 public:
  headerMap& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  status write(std::string_view data) override {
    writeHeader(200);
    body_.append(data);
    return ok();
  }
  bool clientGone() const override { return false; }

  int statusCode() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }

 private:
  headerMap header_;
  int status_ = 0;
  std::string body_;
};

// ---------------------------------------------------------------------------------------------
// WebSocket connections accepted by the server on one path.

// The server's side of an open WebSocket. Thread-safe.
class websocketConnection {
 public:
  virtual ~websocketConnection() = default;
  // Queues one binary message. Messages go out whole, in the order queued.
  virtual void send(std::string message) = 0;
  // Starts a close handshake; onClose of the handler follows.
  virtual void close() = 0;
  // Bytes of messages passed to send() and not yet written to the socket (0 once the connection
  // ended): the queue grows without bound while the peer does not read, so a sender that may
  // produce much output watches this and gives up on a peer that falls too far behind.
  virtual size_t queuedBytes() const = 0;
};

// The application's side of an open WebSocket. Calls come one at a time, in order.
class websocketHandler {
 public:
  virtual ~websocketHandler() = default;
  // One whole binary (or text) message, fragments reassembled.
  virtual void onMessage(std::string message) = 0;
  // A message longer than the limit arrived; `prefix` holds its first bytes (up to the limit).
  // The connection is closed after this call returns and the handler's queued sends are written.
  virtual void onTooLarge(std::string prefix) = 0;
  // The connection ended; no further calls follow.
  virtual void onClose() = 0;
};

// What the upgrade hook decides for one upgrade request.
struct upgradeDecision {
  // Non-zero: refuse with this status and a plain-text body.
  int refuse_status = 0;
  std::string refuse_body;
  // Echoed in Sec-WebSocket-Protocol when non-empty (set it only when the client offered it).
  std::string subprotocol;
  size_t max_message_bytes = 1 << 20;
  // Creates the handler once the handshake completed.
  std::function<std::unique_ptr<websocketHandler>(std::shared_ptr<websocketConnection>)> open;
};

using upgradeHandler = std::function<upgradeDecision(const request&)>;

// ---------------------------------------------------------------------------------------------
// Server.

enum class tlsMinimum { kTls12, kTls13 };

// A server certificate and key loaded once and shared by listeners.
class tlsServerContext {
 public:
  virtual ~tlsServerContext() = default;
};
result<std::shared_ptr<tlsServerContext>> loadTlsServer(const std::string& cert_path,
                                                        const std::string& key_path,
                                                        tlsMinimum minimum);

// How the server takes in the body of one request, decided from its head before the handler runs.
struct bodyRule {
  // The largest body kept. A longer body (by its declared length, or once more bytes arrived) is
  // not read on: the handler's first body read fails with errorKind::kTooLarge, and the
  // connection ends after the answer.
  size_t max_bytes = 1 << 20;
  // false: the connection reads the body whole before the handler runs, so a slow client holds
  // no worker. true: the handler reads the body as it arrives, holding its worker for as long as
  // the client takes (up to the read time-out); for bodies too large to keep in memory.
  bool stream = false;
};

struct serverOptions {
  std::string listen;  // "host:port"; port 0 picks a free port
  std::chrono::milliseconds read_header_timeout{10000};
  std::chrono::milliseconds read_timeout{60000};    // whole request, headers and body
  std::chrono::milliseconds write_timeout{300000};  // from the end of the headers to the last byte
  std::chrono::milliseconds idle_timeout{60000};    // between requests on a kept-alive connection
  size_t max_header_bytes = 8192;
  std::shared_ptr<tlsServerContext> tls;  // null: plain HTTP
  size_t io_threads = 2;
  size_t worker_threads = 32;
  // Requests that may wait for a free worker; beyond that they are answered 503.
  size_t max_queued_requests = 1024;
  // The body rule of each request, from its method, target and headers; unset: bodyRule{}.
  std::function<bodyRule(const request&)> body_rule;
  // Limits per client address (an IPv6 address counts by its /64 prefix); 0: no limit. A
  // connection beyond the first limit is closed at once; a request whose body would be the
  // address's one too many still being received is answered 503.
  size_t max_connections_per_address = 128;
  size_t max_unfinished_bodies_per_address = 16;
  // Bytes of all bodies being received at once (buffered bodies only); a request whose body
  // would pass it is answered 503.
  size_t max_body_memory = 256u << 20;
  // Upgrade requests for exactly this path go to on_upgrade; other paths get 404.
  std::string websocket_path;
  upgradeHandler on_upgrade;
};

class server {
 public:
  virtual ~server() = default;
  // The bound port (useful with port 0).
  virtual uint16_t port() const = 0;
  // Blocks until the server fails or is stopped; returns the failure.
  virtual status wait() = 0;
  // Stops accepting, closes connections and joins the threads. Thread-safe, idempotent.
  virtual void stop() = 0;
};

// Binds and starts serving at once; fails when the address cannot be bound.
result<std::unique_ptr<server>> serve(serverOptions options, handler h);

// ---------------------------------------------------------------------------------------------
// Client.

struct clientOptions {
  std::chrono::milliseconds timeout{45000};  // per request, connect to last byte
  size_t max_response_bytes = 64u << 20;     // larger bodies fail with kTooLarge
  // https only: accept exactly the server certificate whose DER SHA-256 (lower-case hex) is this;
  // empty: verify the chain against the system's trusted roots and the host name.
  std::string pinned_sha256;
};

struct response {
  int status = 0;
  headerMap header;
  std::string body;
};

class client {
 public:
  virtual ~client() = default;
  // Sends one request and reads the whole answer. Thread-safe; keeps connections alive and
  // reuses them; never follows redirects. Fails with kTimeout when the time-out passes.
  virtual result<response> send(std::string_view method, std::string_view url,
                                const headerMap& headers, std::string_view body) = 0;
  // As send, but hands the body to `sink` piece by piece instead of keeping it (response.body
  // stays empty); a sink error stops the transfer and is returned.
  virtual result<response> sendStreaming(std::string_view method, std::string_view url,
                                         const headerMap& headers, std::string_view body,
                                         const std::function<status(std::string_view)>& sink) = 0;
};

std::unique_ptr<client> newClient(clientOptions options);

}  // namespace platform::http
