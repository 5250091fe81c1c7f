#pragma once

// A Hprose 3 RPC service over WebSocket.
//
// Each WebSocket binary message carries one call: a 4-byte big-endian request id followed by the
// Hprose request; the reply goes back under the same id. Calls of one connection run concurrently
// on the service's own bounded worker pool (never on the I/O threads) and are answered in
// completion order; clients match replies to calls by id.
//
// Transport failures that have nothing to do with a method (a message above the size limit, a
// message too short to carry an id) are answered with the id's top bit set and a plain UTF-8 text
// body, and the connection is closed. Everything else is an ordinary Hprose reply under the
// call's id: results, method errors, unknown methods ("Can't find this method <name>()."),
// malformed requests ("Invalid request:" CR LF and the start of the request), and calls refused
// because too many are in progress.
//
// The application registers `upgrade` as (part of) the HTTP server's upgrade hook; it may refuse
// an upgrade itself first (origin checks, connection limits) and call `upgrade` only for the
// requests it accepts:
//
//   auto svc = hprose::newWebsocketService(std::move(methods), options);
//   serverOptions.on_upgrade = [&](const http::request& r) {
//     if (r.header.has("Origin")) return http::upgradeDecision{403, "origin refused"};
//     return svc->upgrade(r);
//   };
//
// Per-connection state that the service does not keep (an idle timer, a count of open
// connections) belongs to the application: `on_open` and `on_close` report each connection, and
// every call sees the connection it came on, so a handler can, e.g., restart that connection's
// idle timer at its start and end, and a timer can close() the connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/hprose/value.h"
#include "platform/http.h"
#include "platform/status.h"

namespace platform::hprose {

// One open WebSocket of the service. Thread-safe.
class wsConnection {
 public:
  virtual ~wsConnection() = default;
  // Unique among the connections of one service, never reused.
  virtual uint64_t id() const = 0;
  // Starts closing the connection: replies already queued are still written, replies of calls
  // still running are dropped. on_close follows once the connection ended. Idempotent.
  virtual void close() = 0;
};

// What a method sees of its call.
struct callContext {
  // The connection the call came on; null when the request did not come over a WebSocket
  // (wsService::handle).
  wsConnection* connection = nullptr;
  // Set by the method to close the connection right after its reply is queued (a method that
  // ends the session and still answers).
  bool close_after_reply = false;
};

// A method: positional arguments in, a result or an error (whose text becomes the error reply)
// out. Methods run on the service's worker threads, several at once, and may block; they must be
// thread-safe.
using method = std::function<result<value>(const list& args, callContext& context)>;

// Methods by name. Names are matched ignoring ASCII case; the function list shows them as
// registered, in registration order. Thread-compatible: filled before the service starts, then
// only read.
class methodTable {
 public:
  // Registers `name` (not empty, not "~"); a name registered again (ignoring case) replaces the
  // earlier method and keeps its place in the list.
  void add(std::string name, method m);
  // The method registered as `name` ignoring ASCII case; nullptr when there is none.
  const method* find(std::string_view name) const;
  // "~" followed by the registered names: the answer to a function-list request.
  list functionList() const;

 private:
  struct entry {
    std::string name;
    method m;
  };
  std::vector<entry> entries_;
  std::unordered_map<std::string, size_t> index_;  // ASCII-lower-cased name -> entries_ index
};

struct wsServiceOptions {
  // Largest Hprose request accepted; a WebSocket message may be 4 bytes (the id) longer.
  size_t max_request_bytes = 8u << 20;
  size_t worker_threads = 16;
  // Calls accepted and not yet answered (queued for a worker or running), per connection and
  // across all connections; a call beyond either bound is answered at once with an error.
  size_t max_calls_per_connection = 32;
  size_t max_calls = 256;
  // Bytes of the requests of those calls across all connections; beyond this a call is refused
  // the same way, except that a call is always accepted when no other is in progress.
  size_t max_request_bytes_in_flight = 256u << 20;
  // Reply bytes a connection may have waiting to be written. A reply that would pass this (and is
  // not the only one waiting) closes the connection instead: its peer stopped reading.
  size_t max_queued_reply_bytes = 32u << 20;
  // How long stop() waits for running calls.
  std::chrono::milliseconds stop_timeout{10000};
  // Called when a connection opened and when it ended, on an I/O thread: they must not block.
  // on_close is called once for every connection on_open saw. A connection holds the service
  // (and so these hooks): whatever they keep of it must be dropped in on_close, or be weak.
  std::function<void(const std::shared_ptr<wsConnection>&)> on_open;
  std::function<void(wsConnection&)> on_close;
};

// The service. Thread-safe. The HTTP server may outlive it: connections still open after stop()
// have been told to close and their messages are ignored.
class wsService {
 public:
  virtual ~wsService() = default;

  // The decision for one WebSocket upgrade request: accepted with the "hprose" subprotocol echoed
  // when the client offered it (and none otherwise), no compression, and the message limit of
  // the options; refused with 503 once the service is stopping.
  virtual http::upgradeDecision upgrade(const http::request& request) = 0;

  // Runs one request outside any WebSocket (e.g. the body of an HTTP POST) on the calling
  // thread and returns the reply bytes.
  virtual std::string handle(std::string_view request) = 0;

  // Connections open now.
  virtual size_t connectionCount() const = 0;

  // Refuses new connections and calls, closes the open connections, drops calls that have not
  // started, and waits up to stop_timeout for running calls. True when none was left running;
  // calls still running then finish on their own (their replies are dropped), so their methods
  // must not rely on anything the application destroys after stop(). Idempotent; must not be
  // called from a method.
  virtual bool stop() = 0;
};

std::unique_ptr<wsService> newWebsocketService(methodTable methods, wsServiceOptions options);

}  // namespace platform::hprose
