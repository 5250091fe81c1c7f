// The HTTP/1.1 and WebSocket server.
//
// Threading model:
// - An io_context runs on `io_threads` threads. Every accepted connection gets its own strand;
//   all of its socket operations, timers and parser state live on that strand ("strand-owned").
// - Handlers (and the upgrade hook) run on a worker pool of `worker_threads` threads fed by a
//   bounded queue; a full queue answers 503. A handler never runs on an I/O thread.
// - A request's body is read whole on the connection's strand (within the request's body rule)
//   before the request goes to the pool, so a client sending slowly holds no worker. Per client
//   address the connections and the bodies being received are capped, and so are the bytes of
//   all bodies being received.
// - A handler streams the response (and, for a streaming body rule, reads the body) through
//   blocking calls: each posts one operation to the connection's strand and waits on a hand-off
//   until the strand completes it. Every such operation ends: by success, an error, its deadline
//   timer, or stop() closing the socket.
// - Deadlines are our own timers per direction (read: idle, header, body; write: response), so a
//   read that only watches for the client going away can run while the response is written.
// - WebSocket sessions live on the strand of their connection; the application's handler is
//   called there, one call at a time, and must not block. send() and close() post to the strand.

#include "platform/http.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/http_internal.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using errorCode = boost::system::error_code;
using internal::handoff;
using steadyClock = std::chrono::steady_clock;
using timePoint = steadyClock::time_point;
using requestParser = bhttp::request_parser<bhttp::buffer_body>;
using requestMessage = bhttp::request<bhttp::buffer_body>;

constexpr timePoint kNoDeadline = timePoint::max();
// Unread request body drained after the handler returns before the connection is given up.
constexpr size_t kDrainLimit = 256 * 1024;
// Bytes asked of the socket per read.
constexpr size_t kReadChunk = 16 * 1024;
// Largest piece of a request body handed to a handler per read call.
constexpr size_t kMaxBodyPiece = 256 * 1024;
// How long a connection closed after an error answer keeps reading, so that the client sees
// the answer instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{500};
// Time limit of the WebSocket opening and closing handshakes.
constexpr std::chrono::seconds kWebsocketHandshakeTimeout{30};
// Bytes asked of a WebSocket per read.
constexpr size_t kWebsocketReadChunk = 64 * 1024;

timePoint deadlineAfter(std::chrono::milliseconds d) {
  return d.count() > 0 ? steadyClock::now() + d : kNoDeadline;
}

bool bodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

// ---------------------------------------------------------------------------------------------
// Worker pool

// A fixed set of threads running jobs from a bounded queue. Thread-safe. stop() must not be
// called from one of its own jobs.
class workerPool {
 public:
  workerPool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
    threads = std::max<size_t>(threads, 1);
    thread_count_ = threads;
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~workerPool() { stop(); }
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Queues `job` unless every thread is busy and `max_queued` jobs already wait; false then.
  bool tryPost(std::function<void()> job) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    if (stopping_ || queue_.size() + busy_ >= thread_count_ + max_queued_) return false;
    queue_.push_back(std::move(job));
    cv_.signal();
    return true;
  }

  // Drops the queued jobs, waits for the running ones and joins the threads. Idempotent; one
  // caller at a time.
  void stop() EXCLUDES(mu_) {
    std::deque<std::function<void()>> dropped;
    {
      mutexGuard guard(mu_);
      stopping_ = true;
      dropped.swap(queue_);
      cv_.signalAll();
    }
    dropped.clear();  // outside the lock: jobs own connections
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() EXCLUDES(mu_) {
    for (;;) {
      std::function<void()> job;
      {
        mutexGuard guard(mu_);
        while (!stopping_ && queue_.empty()) cv_.wait();
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
      }
      job();
      job = nullptr;  // release what the job owns before counting the thread idle
      mutexGuard guard(mu_);
      --busy_;
    }
  }

  // Constant after construction.
  const size_t max_queued_;
  size_t thread_count_ = 0;
  std::vector<std::thread> threads_;  // joined by stop()

  mutex mu_;
  condVar cv_{&mu_};
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t busy_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

// ---------------------------------------------------------------------------------------------
// Shared server state

// Something stop() closes: an HTTP connection or a WebSocket session. Thread-safe.
class closable {
 public:
  virtual ~closable() = default;
  // Thread-safe: closes the socket on the owner's strand.
  virtual void shutdown() = 0;
};

// The live connections of a server. Thread-safe.
class connectionRegistry {
 public:
  uint64_t add(std::weak_ptr<closable> c) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    uint64_t id = next_id_++;
    entries_.emplace(id, std::move(c));
    return id;
  }
  void remove(uint64_t id) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    entries_.erase(id);
  }
  std::vector<std::shared_ptr<closable>> snapshot() EXCLUDES(mu_) {
    std::vector<std::shared_ptr<closable>> out;
    mutexGuard guard(mu_);
    for (auto& [id, weak] : entries_) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }

 private:
  mutex mu_;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, std::weak_ptr<closable>> entries_ GUARDED_BY(mu_);
};

// What each client address holds of the server, and the bytes of bodies being received. Bounds
// what one address, and all of them together, can tie up with connections that send slowly or
// not at all. Thread-safe.
class clientLimits {
 public:
  explicit clientLimits(const serverOptions& o)
      : max_connections_(o.max_connections_per_address),
        max_bodies_(o.max_unfinished_bodies_per_address),
        max_body_memory_(o.max_body_memory) {}

  // Counts one more connection of `address`; false (nothing counted) when it has its limit.
  bool takeConnection(const std::string& address) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    entry& e = entries_[address];
    if (max_connections_ != 0 && e.connections >= max_connections_) {
      forgetIfUnused(address, e);
      return false;
    }
    ++e.connections;
    return true;
  }
  void releaseConnection(const std::string& address) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return;
    --it->second.connections;
    forgetIfUnused(address, it->second);
  }

  // Counts one more body being received from `address`; false when it has its limit.
  bool takeBody(const std::string& address) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    entry& e = entries_[address];
    if (max_bodies_ != 0 && e.bodies >= max_bodies_) {
      forgetIfUnused(address, e);
      return false;
    }
    ++e.bodies;
    return true;
  }
  void releaseBody(const std::string& address) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return;
    --it->second.bodies;
    forgetIfUnused(address, it->second);
  }

  // Counts `n` more bytes of bodies being received; false (nothing counted) when that would pass
  // the limit.
  bool takeBodyBytes(size_t n) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    if (max_body_memory_ != 0 && body_bytes_ + n > max_body_memory_) return false;
    body_bytes_ += n;
    return true;
  }
  void releaseBodyBytes(size_t n) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    body_bytes_ -= std::min(n, body_bytes_);
  }

 private:
  struct entry {
    size_t connections = 0;
    size_t bodies = 0;
  };
  void forgetIfUnused(const std::string& address, const entry& e) REQUIRES(mu_) {
    if (e.connections == 0 && e.bodies == 0) entries_.erase(address);
  }

  // Constant after construction.
  const size_t max_connections_;
  const size_t max_bodies_;
  const size_t max_body_memory_;

  mutex mu_;
  std::unordered_map<std::string, entry> entries_ GUARDED_BY(mu_);
  size_t body_bytes_ GUARDED_BY(mu_) = 0;
};

// The key under which a client address is counted: the address itself, an IPv4 address mapped
// into IPv6 as IPv4, and an IPv6 address by its /64 prefix (what one subscriber usually gets).
std::string clientKey(const asio::ip::address& address) {
  if (address.is_v6()) {
    asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return address.to_string();
}

// What the server, its connections and its sessions share. Thread-safe: constant after
// construction except for the members that synchronise themselves.
struct serverShared {
  serverShared(serverOptions o, handler h)
      : options(std::move(o)),
        handle(std::move(h)),
        pool(options.worker_threads, options.max_queued_requests),
        limits(options) {}

  const serverOptions options;
  const handler handle;
  workerPool pool;
  connectionRegistry registry;
  clientLimits limits;
  std::atomic<bool> stopping{false};
};

// Registers `c` and closes it at once when the server is already stopping (stop() may have
// taken its snapshot before the registration).
template <class T>
uint64_t registerConnection(serverShared& shared, const std::shared_ptr<T>& c) {
  uint64_t id = shared.registry.add(c);
  if (shared.stopping.load()) c->shutdown();
  return id;
}

// ---------------------------------------------------------------------------------------------
// WebSocket sessions

// The part of a WebSocket session that its application handle uses. Thread-safe.
class websocketSessionBase : public closable {
 public:
  // Both thread-safe: they post to the session's strand.
  virtual void postSend(std::string message) = 0;
  virtual void postClose() = 0;
  // Bytes posted for sending and not yet written or dropped.
  virtual size_t queuedBytes() const = 0;
};

// The application's reference to a WebSocket session. Thread-safe: forwards to the session's
// strand while the session is open and drops calls once it ended, so that it may outlive the
// server.
class websocketHandle : public websocketConnection {
 public:
  explicit websocketHandle(std::shared_ptr<websocketSessionBase> session)
      : session_(std::move(session)) {}

  void send(std::string message) override EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    if (session_) session_->postSend(std::move(message));
  }
  void close() override EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    if (session_) session_->postClose();
  }
  size_t queuedBytes() const override EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    return session_ ? session_->queuedBytes() : 0;
  }
  // Called once by the session when it ends.
  void detach() EXCLUDES(mu_) {
    std::shared_ptr<websocketSessionBase> released;
    mutexGuard guard(mu_);
    released.swap(session_);
  }

 private:
  mutable mutex mu_;
  // Null once the session ended. Holding it keeps the session (and its io_context work) alive
  // only until then: the session detaches before the server can finish stopping.
  std::shared_ptr<websocketSessionBase> session_ GUARDED_BY(mu_);
};

// One accepted WebSocket over Stream (a TCP socket or a TLS stream). Strand-owned: everything
// below runs on the strand of the socket's executor, including the application's handler calls.
template <class Stream>
class websocketSession : public websocketSessionBase,
                         public std::enable_shared_from_this<websocketSession<Stream>> {
 public:
  websocketSession(std::shared_ptr<serverShared> shared, Stream&& stream, upgradeDecision decision,
                   requestMessage upgrade_request)
      : shared_(std::move(shared)),
        ws_(std::move(stream)),
        decision_(std::move(decision)),
        upgrade_request_(std::move(upgrade_request)) {}
  ~websocketSession() override { shared_->registry.remove(registry_id_); }

  // Runs the opening handshake. Called on the strand.
  void start() {
    registry_id_ = registerConnection(*shared_, this->shared_from_this());
    // Our own limit is enforced on the bytes as they arrive (see onRead); Beast's would fail
    // the read before the prefix could be seen.
    ws_.read_message_max(0);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kWebsocketHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // permessage-deflate stays off: Beast's default options do not offer it to clients.
    std::string subprotocol = decision_.subprotocol;
    ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
      if (!subprotocol.empty()) res.set(bhttp::field::sec_websocket_protocol, subprotocol);
    }));
    ws_.async_accept(upgrade_request_,
                     [self = this->shared_from_this()](errorCode ec) { self->onAccept(ec); });
  }

  void shutdown() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      errorCode ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

  void postSend(std::string message) override {
    queued_bytes_.fetch_add(message.size());
    asio::post(ws_.get_executor(),
               [self = this->shared_from_this(), message = std::move(message)]() mutable {
                 self->doSend(std::move(message));
               });
  }

  void postClose() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->requestClose(websocket::close_code::normal);
    });
  }

  size_t queuedBytes() const override { return queued_bytes_.load(); }

 private:
  void onAccept(errorCode ec) {
    if (ec) {
      finish();
      return;
    }
    ws_.binary(true);
    ws_.auto_fragment(false);  // every message goes out as one frame
    handle_ = std::make_shared<websocketHandle>(this->shared_from_this());
    if (decision_.open) handler_ = decision_.open(handle_);
    if (!handler_) {
      requestClose(websocket::close_code::normal);
      return;
    }
    doRead();
  }

  size_t limit() const { return decision_.max_message_bytes; }

  void doRead() {
    // Read at most one byte beyond the limit (and at least the first 4 bytes), so that an
    // oversized message is noticed without taking it in whole.
    size_t cap = std::max<size_t>(limit(), 4) + 1;
    size_t room = std::min(kWebsocketReadChunk, cap > message_.size() ? cap - message_.size() : 1);
    size_t old_size = message_.size();
    message_.resize(old_size + room);
    ws_.async_read_some(asio::buffer(message_.data() + old_size, room),
                        [self = this->shared_from_this(), old_size](errorCode ec, size_t n) {
                          self->onRead(ec, old_size, n);
                        });
  }

  void onRead(errorCode ec, size_t old_size, size_t n) {
    message_.resize(old_size + n);
    if (ec) {
      finish();
      return;
    }
    if (message_.size() > limit()) {
      std::string prefix = message_.substr(0, std::max<size_t>(limit(), 4));
      message_.clear();
      handler_->onTooLarge(std::move(prefix));
      // Posted so that it runs after the sends the handler queued just now.
      asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
        self->requestClose(websocket::close_code::too_big);
      });
      return;
    }
    if (ws_.is_message_done()) {
      std::string message = std::move(message_);
      message_.clear();
      handler_->onMessage(std::move(message));
    }
    if (!finished_) doRead();
  }

  void doSend(std::string message) {
    if (finished_ || close_requested_ || !handler_) {
      queued_bytes_.fetch_sub(message.size());
      return;
    }
    queue_.push_back(std::move(message));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      if (close_requested_) startClose();
      return;
    }
    writing_ = true;
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = this->shared_from_this()](errorCode ec, size_t) {
                      self->queued_bytes_.fetch_sub(self->queue_.front().size());
                      self->queue_.pop_front();
                      if (ec) {
                        self->writing_ = false;
                        self->finish();
                        return;
                      }
                      self->writeNext();
                    });
  }

  void requestClose(websocket::close_code code) {
    if (finished_ || close_requested_) return;
    close_requested_ = true;
    close_code_ = code;
    if (!writing_) startClose();
  }

  void startClose() {
    if (close_started_ || finished_) return;
    close_started_ = true;
    ws_.async_close(close_code_, [self = this->shared_from_this()](errorCode) { self->finish(); });
  }

  // The session ended (closed by either side, failed, or stopped). Runs once per cause; only
  // the first does anything.
  void finish() {
    if (finished_) return;
    finished_ = true;
    errorCode ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    if (handle_) handle_->detach();
    if (handler_) {
      std::unique_ptr<websocketHandler> h = std::move(handler_);
      h->onClose();
    }
  }

  // Constant after construction.
  const std::shared_ptr<serverShared> shared_;

  // Written by postSend on any thread and by the strand; messages still queued when the session
  // ends stay counted (the handle reports 0 from then on).
  std::atomic<size_t> queued_bytes_{0};

  // Strand-owned.
  websocket::stream<Stream> ws_;
  upgradeDecision decision_;
  requestMessage upgrade_request_;  // kept alive for async_accept
  uint64_t registry_id_ = 0;
  std::shared_ptr<websocketHandle> handle_;
  std::unique_ptr<websocketHandler> handler_;  // null before open and after onClose
  std::string message_;                        // the message being reassembled
  std::deque<std::string> queue_;              // front: being written
  bool writing_ = false;
  bool close_requested_ = false;
  bool close_started_ = false;
  bool finished_ = false;
  websocket::close_code close_code_ = websocket::close_code::normal;
};

// ---------------------------------------------------------------------------------------------
// Transports

// The byte stream under one HTTP connection: plain TCP or TLS over TCP. Strand-owned: every call
// happens on the connection's strand and every callback runs there.
class transport {
 public:
  using ioCallback = std::function<void(errorCode, size_t)>;
  virtual ~transport() = default;
  virtual void handshake(std::function<void(errorCode)> done) = 0;
  virtual void readSome(asio::mutable_buffer into, ioCallback done) = 0;
  // Writes both buffers whole.
  virtual void write(std::array<asio::const_buffer, 2> data, ioCallback done) = 0;
  // Ends our direction (TCP FIN) so that the client sees the end of an answer.
  virtual void shutdownSend() = 0;
  // Closes the socket; pending operations end with operation_aborted.
  virtual void close() = 0;
  // Moves the stream into a WebSocket session and starts its handshake.
  virtual void startWebsocket(std::shared_ptr<serverShared> shared, upgradeDecision decision,
                              requestMessage request) = 0;
};

template <class Stream>
class streamTransport : public transport {
 public:
  explicit streamTransport(Stream stream) : stream_(std::move(stream)) {}

  void handshake(std::function<void(errorCode)> done) override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      asio::post(stream_.get_executor(), [done = std::move(done)] { done(errorCode()); });
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server, std::move(done));
    }
  }
  void readSome(asio::mutable_buffer into, ioCallback done) override {
    stream_.async_read_some(into, std::move(done));
  }
  void write(std::array<asio::const_buffer, 2> data, ioCallback done) override {
    asio::async_write(stream_, data, std::move(done));
  }
  void shutdownSend() override {
    errorCode ignored;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ignored);
  }
  void close() override {
    errorCode ignored;
    // Cancelled before the close: wine (unlike Windows and Linux) can leave a send that waits
    // for a client who never reads pending after the socket is closed, and the handler waiting
    // for that write would then never return.
    beast::get_lowest_layer(stream_).cancel(ignored);
    beast::get_lowest_layer(stream_).close(ignored);
  }
  void startWebsocket(std::shared_ptr<serverShared> shared, upgradeDecision decision,
                      requestMessage request) override {
    auto session = std::make_shared<websocketSession<Stream>>(
        std::move(shared), std::move(stream_), std::move(decision), std::move(request));
    session->start();
  }

 private:
  Stream stream_;
};

// ---------------------------------------------------------------------------------------------
// HTTP connections

// What a handler decided about its response, handed to the connection's strand.
struct responseHead {
  int status = 200;
  headerMap header;
};

// The end state of a handler's response.
struct responseEnd {
  responseHead head;
  bool streaming = false;    // Content-Length was set at writeHeader time
  bool header_sent = false;  // streaming: the header went out with the first write
  uint64_t declared = 0;     // streaming: the Content-Length
  uint64_t written = 0;      // bytes the handler wrote (HEAD: counted, not sent)
  std::string body;          // buffered mode
  bool failed = false;       // a streaming write failed: the connection is unusable
};

// The body of a request whose body was refused for its length.
class tooLargeBody : public bodyReader {
 public:
  result<size_t> read(std::string&, size_t) override {
    return fail("http: request body too large", errorKind::kTooLarge);
  }
};

// One HTTP/1.1 connection: reads requests, hands them to the worker pool, writes responses, and
// hands an accepted WebSocket upgrade over to a session. Strand-owned, except for the blocking
// entry points used by the worker thread running the current handler and clientGone().
class httpConnection : public closable, public std::enable_shared_from_this<httpConnection> {
 public:
  // `client_key` names the client address's count in shared->limits, which already counts this
  // connection; the connection gives its count back when it ends.
  httpConnection(std::shared_ptr<serverShared> shared, std::unique_ptr<transport> t,
                 asio::any_io_executor strand, std::string remote, std::string client_key)
      : shared_(std::move(shared)),
        remote_(std::move(remote)),
        client_key_(std::move(client_key)),
        strand_(strand),
        transport_(std::move(t)),
        read_timer_(strand),
        write_timer_(strand) {}
  ~httpConnection() override {
    releaseBodyCounts();
    shared_->limits.releaseConnection(client_key_);
    shared_->registry.remove(registry_id_);
  }

  // Starts serving. Called once, right after construction.
  void start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->onStart(); });
  }

  void shutdown() override {
    asio::post(strand_, [self = shared_from_this()] { self->abort(); });
  }

  // --- Worker-thread entry points (blocking) ---

  // Reads up to `max` body bytes; "" at the end of the body.
  result<std::string> readBodyPiece(size_t max) {
    auto out = std::make_shared<handoff<result<std::string>>>();
    asio::post(strand_, [self = shared_from_this(), max, out] { self->readBody(max, out); });
    return out->take();
  }

  // Writes `data` (with the response header first when `head` is set).
  status writePiece(const responseHead* head, std::string_view data) {
    auto out = std::make_shared<handoff<errorCode>>();
    asio::post(strand_, [self = shared_from_this(), head, data, out] {
      self->writeStreaming(head, data, out);
    });
    errorCode ec = out->take();
    if (!ec) return ok();
    if (ec == asio::error::timed_out)
      return fail("write response: i/o timeout", errorKind::kTimeout);
    return fail("write response: " + ec.message());
  }

  // Hands the response over once the handler returned; does not wait.
  void finish(responseEnd end) {
    asio::post(strand_, [self = shared_from_this(), end = std::move(end)]() mutable {
      self->finishResponse(std::move(end));
    });
  }

  // The handler failed without answering: the connection is dropped.
  void abandon() {
    asio::post(strand_, [self = shared_from_this()] { self->abort(); });
  }

  bool clientGone() const { return client_gone_.load(); }

 private:
  enum class phase { kIdle, kHeader, kBody, kHandler, kResponding, kClosing, kClosed };

  void onStart() {
    registry_id_ = registerConnection(*shared_, shared_from_this());
    if (closed_) return;
    const serverOptions& o = shared_->options;
    // The TLS handshake is bounded by the shortest of the read and write limits.
    std::chrono::milliseconds limit{0};
    for (auto d : {o.read_header_timeout, o.read_timeout, o.write_timeout}) {
      if (d.count() > 0 && (limit.count() == 0 || d < limit)) limit = d;
    }
    read_in_flight_ = true;
    armReadTimer(deadlineAfter(limit));
    transport_->handshake([self = shared_from_this()](errorCode ec) {
      self->read_in_flight_ = false;
      self->cancelReadTimer();
      if (ec || self->closed_) {
        self->abort();
        return;
      }
      self->startHeader();
    });
  }

  // --- Deadlines ---

  void armReadTimer(timePoint deadline) {
    ++read_gen_;
    if (deadline == kNoDeadline) return;
    read_timer_.expires_at(deadline);
    read_timer_.async_wait([self = shared_from_this(), gen = read_gen_](errorCode ec) {
      if (ec || gen != self->read_gen_ || !self->read_in_flight_) return;
      self->read_timed_out_ = true;
      self->abort();
    });
  }
  void cancelReadTimer() {
    ++read_gen_;
    read_timer_.cancel();
  }
  void armWriteTimer(timePoint deadline) {
    ++write_gen_;
    if (deadline == kNoDeadline) return;
    write_timer_.expires_at(deadline);
    write_timer_.async_wait([self = shared_from_this(), gen = write_gen_](errorCode ec) {
      if (ec || gen != self->write_gen_ || !self->write_in_flight_) return;
      self->write_timed_out_ = true;
      self->abort();
    });
  }
  void cancelWriteTimer() {
    ++write_gen_;
    write_timer_.cancel();
  }

  // --- Basic operations ---

  // Reads more bytes into buffer_ before `deadline`; `then` gets timed_out when it passed.
  void readMore(timePoint deadline, std::function<void(errorCode)> then) {
    if (closed_) {
      asio::post(strand_, [then = std::move(then)] { then(asio::error::operation_aborted); });
      return;
    }
    if (deadline <= steadyClock::now()) {
      read_timed_out_ = true;
      abort();
      asio::post(strand_, [then = std::move(then)] { then(asio::error::timed_out); });
      return;
    }
    read_in_flight_ = true;
    armReadTimer(deadline);
    transport_->readSome(
        buffer_.prepare(kReadChunk),
        [self = shared_from_this(), then = std::move(then)](errorCode ec, size_t n) {
          self->read_in_flight_ = false;
          self->cancelReadTimer();
          self->buffer_.commit(n);
          if (ec && self->read_timed_out_) ec = asio::error::timed_out;
          then(ec);
        });
  }

  // Writes `head` then `body` before the write deadline. Both must stay valid until `then`.
  void writeOut(std::string_view head, std::string_view body, std::function<void(errorCode)> then) {
    if (closed_) {
      asio::post(strand_, [then = std::move(then)] { then(asio::error::operation_aborted); });
      return;
    }
    if (write_deadline_ <= steadyClock::now()) {
      write_timed_out_ = true;
      abort();
      asio::post(strand_, [then = std::move(then)] { then(asio::error::timed_out); });
      return;
    }
    write_in_flight_ = true;
    armWriteTimer(write_deadline_);
    transport_->write({asio::buffer(head), asio::buffer(body)},
                      [self = shared_from_this(), then = std::move(then)](errorCode ec, size_t) {
                        self->write_in_flight_ = false;
                        self->cancelWriteTimer();
                        if (ec && self->write_timed_out_) ec = asio::error::timed_out;
                        then(ec);
                      });
  }

  void abort() {
    if (closed_) return;
    closed_ = true;
    phase_ = phase::kClosed;
    cancelReadTimer();
    cancelWriteTimer();
    releaseBodyCounts();
    if (!upgraded_) transport_->close();
  }

  // --- Request header ---

  void startHeader() {
    if (closed_) return;
    phase_ = phase::kHeader;
    const serverOptions& o = shared_->options;
    timePoint start = steadyClock::now();
    header_deadline_ =
        std::min(deadlineAfter(o.read_header_timeout), deadlineAfter(o.read_timeout));
    body_deadline_ = o.read_timeout.count() > 0 ? start + o.read_timeout : kNoDeadline;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    expect_continue_ = false;
    continue_sent_ = false;
    parseHeader();
  }

  void parseHeader() {
    if (buffer_.size() > 0) {
      errorCode ec;
      size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (!ec && parser_->is_header_done()) {
        onHeader();
        return;
      }
      if (ec && ec != bhttp::error::need_more) {
        answerErrorAndClose(ec == bhttp::error::header_limit ? 431 : 400);
        return;
      }
    }
    readMore(header_deadline_, [self = shared_from_this()](errorCode ec) {
      if (ec) {
        // End of stream, reset, or the read-header deadline: close without an answer.
        self->abort();
        return;
      }
      self->parseHeader();
    });
  }

  void onHeader() {
    const serverOptions& o = shared_->options;
    requestMessage& msg = parser_->get();
    write_deadline_ = deadlineAfter(o.write_timeout);
    keep_alive_ = msg.keep_alive();
    http10_ = msg.version() < 11;
    head_request_ = msg.method() == bhttp::verb::head;
    if (msg.version() >= 11 && msg.find(bhttp::field::host) == msg.end()) {
      answerErrorAndClose(400, "400 Bad Request: missing required Host header");
      return;
    }
    std::string_view target = msg.target();
    std::string_view raw_path = internal::rawTargetPath(target);
    std::optional<std::string> path = internal::unescapePath(raw_path);
    if (target.empty() || !path) {
      answerErrorAndClose(400);
      return;
    }
    std::string_view expect = msg[bhttp::field::expect];
    expect_continue_ = msg.version() >= 11 && internal::equalFold(expect, "100-continue");

    auto req = std::make_shared<request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(target);
    req->remote_address = remote_;
    for (const auto& field : msg) {
      req->header.add(std::string(field.name_string()), std::string(field.value()));
    }

    if (!o.websocket_path.empty() && o.on_upgrade && websocket::is_upgrade(msg)) {
      if (*path != o.websocket_path) {
        answerErrorAndClose(404, "404 page not found\n");
        return;
      }
      phase_ = phase::kHandler;
      bool queued = shared_->pool.tryPost([self = shared_from_this(), req] {
        upgradeDecision decision;
        try {
          decision = self->shared_->options.on_upgrade(*req);
        } catch (const std::exception& e) {
          logf("http: panic serving {}: {}", self->remote_, e.what());
          self->abandon();
          return;
        }
        asio::post(self->strand_, [self, decision = std::move(decision)]() mutable {
          self->onUpgradeDecision(std::move(decision));
        });
      });
      if (!queued) answerErrorAndClose(503);
      return;
    }

    bodyRule rule = o.body_rule ? o.body_rule(*req) : bodyRule{};
    if (rule.stream) {
      startStreamingHandler(std::move(req));
      return;
    }
    startBufferedBody(std::move(req), rule.max_bytes);
  }

  // Hands the request to the worker pool; answers 503 when the pool has no room.
  void startHandler(std::shared_ptr<request> req) {
    phase_ = phase::kHandler;
    bool queued = shared_->pool.tryPost(
        [self = shared_from_this(), req, head = head_request_] { self->runHandler(*req, head); });
    if (!queued) {
      answerErrorAndClose(503);
      return;
    }
    watchClient();
  }

  // --- Handler (worker thread) ---

  void runHandler(request& req, bool head);
  // Runs the handler at once; it reads the body itself as it arrives.
  void startStreamingHandler(std::shared_ptr<request> req);

  // --- Buffered request body (strand) ---

  // Reads the body whole on the strand, within `max` bytes, and only then hands the request to
  // the pool: a client sending slowly holds no worker, only its connection and the bytes it sent.
  void startBufferedBody(std::shared_ptr<request> req, size_t max) {
    phase_ = phase::kBody;
    pending_request_ = std::move(req);
    body_max_ = max;
    body_.clear();
    if (parser_->is_done()) {
      finishBufferedBody();
      return;
    }
    auto remaining = parser_->content_length_remaining();
    if (remaining && *remaining > max) {
      // Known to be too long: refused before a byte of it is read.
      refuseBufferedBody();
      return;
    }
    if (!shared_->limits.takeBody(client_key_)) {
      answerErrorAndClose(503, "503 Service Unavailable: too many unfinished requests\n");
      return;
    }
    counts_body_ = true;
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      writeOut(kContinue, {}, [self = shared_from_this()](errorCode ec) {
        if (ec) {
          self->abort();
          return;
        }
        self->readBufferedBody();
      });
      return;
    }
    readBufferedBody();
  }

  void readBufferedBody() {
    if (closed_) return;
    std::array<char, kReadChunk> piece;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = piece.data();
      body.size = piece.size();
      body.more = true;
      errorCode ec;
      size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      size_t got = piece.size() - body.size;
      body.data = nullptr;
      bool need_more = ec == bhttp::error::need_more;
      if (ec == bhttp::error::need_buffer || need_more) ec = {};
      if (ec) {
        answerErrorAndClose(400);
        return;
      }
      if (got > 0) {
        if (body_.size() + got > body_max_) {
          refuseBufferedBody();
          return;
        }
        if (!shared_->limits.takeBodyBytes(got)) {
          answerErrorAndClose(503, "503 Service Unavailable: too many unfinished requests\n");
          return;
        }
        counted_body_bytes_ += got;
        body_.append(piece.data(), got);
      }
      if (need_more || (n == 0 && got == 0)) break;
    }
    if (parser_->is_done()) {
      finishBufferedBody();
      return;
    }
    readMore(body_deadline_, [self = shared_from_this()](errorCode ec) {
      if (ec == asio::error::eof) {
        errorCode eof_ec;
        self->parser_->put_eof(eof_ec);
        if (!eof_ec && self->parser_->is_done()) {
          self->finishBufferedBody();
          return;
        }
      }
      if (ec) {
        // The client went away or passed the read deadline: nobody is left to answer.
        self->abort();
        return;
      }
      self->readBufferedBody();
    });
  }

  void finishBufferedBody() {
    releaseBodyCounts();
    std::shared_ptr<request> req = std::move(pending_request_);
    req->body = std::make_unique<stringBody>(std::move(body_));
    body_ = std::string();
    startHandler(std::move(req));
  }

  // The body is longer than allowed: what was read of it is dropped and nothing more is kept;
  // the handler learns it from its first read, and the connection ends after the answer.
  void refuseBufferedBody() {
    releaseBodyCounts();
    body_ = std::string();  // gives the memory back, not only the length
    keep_alive_ = false;
    std::shared_ptr<request> req = std::move(pending_request_);
    req->body = std::make_unique<tooLargeBody>();
    startHandler(std::move(req));
  }

  // Gives back what this connection counts of a body being received.
  void releaseBodyCounts() {
    if (counts_body_) {
      counts_body_ = false;
      shared_->limits.releaseBody(client_key_);
    }
    if (counted_body_bytes_ > 0) {
      shared_->limits.releaseBodyBytes(counted_body_bytes_);
      counted_body_bytes_ = 0;
    }
  }

  // --- Request body (strand) ---

  void readBody(size_t max, const std::shared_ptr<handoff<result<std::string>>>& out) {
    if (closed_) {
      out->deliver(bodyError(read_timed_out_ ? errorCode(asio::error::timed_out)
                                             : errorCode(asio::error::operation_aborted)));
      return;
    }
    if (body_failure_) {
      out->deliver(*body_failure_);
      return;
    }
    if (parser_->is_done()) {
      out->deliver(std::string());
      return;
    }
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      writeOut(kContinue, {}, [self = shared_from_this(), max, out](errorCode ec) {
        if (ec) {
          out->deliver(self->bodyError(ec));
          return;
        }
        self->readBody(max, out);
      });
      return;
    }
    parseBody(std::make_shared<std::string>(std::clamp<size_t>(max, 1, kMaxBodyPiece), '\0'), out);
  }

  void parseBody(std::shared_ptr<std::string> piece,
                 const std::shared_ptr<handoff<result<std::string>>>& out) {
    // A put() may consume framing only (a chunk header), so parse until body bytes come out or
    // the buffered bytes are not enough.
    while (buffer_.size() > 0) {
      auto& body = parser_->get().body();
      body.data = piece->data();
      body.size = piece->size();
      body.more = true;
      errorCode ec;
      size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      size_t got = piece->size() - body.size;
      body.data = nullptr;
      bool need_more = ec == bhttp::error::need_more;
      if (ec == bhttp::error::need_buffer || need_more) ec = {};
      if (ec) {
        body_failure_ = fail("read request body: " + ec.message());
        keep_alive_ = false;
        out->deliver(*body_failure_);
        return;
      }
      if (got > 0 || parser_->is_done()) {
        piece->resize(got);
        out->deliver(std::move(*piece));
        if (parser_->is_done()) watchClient();
        return;
      }
      if (need_more || n == 0) break;
    }
    readMore(body_deadline_, [self = shared_from_this(), piece, out](errorCode ec) {
      if (ec == asio::error::eof) {
        errorCode eof_ec;
        self->parser_->put_eof(eof_ec);
        if (!eof_ec && self->parser_->is_done()) {
          out->deliver(std::string());
          return;
        }
        self->keep_alive_ = false;
        self->body_failure_ = fail("read request body: unexpected EOF");
        out->deliver(*self->body_failure_);
        return;
      }
      if (ec) {
        self->keep_alive_ = false;
        out->deliver(self->bodyError(ec));
        return;
      }
      self->parseBody(piece, out);
    });
  }

  error bodyError(errorCode ec) {
    if (ec == asio::error::timed_out)
      return fail("read request body: i/o timeout", errorKind::kTimeout);
    if (ec == asio::error::operation_aborted) return fail("read request body: connection closed");
    return fail("read request body: " + ec.message());
  }

  // --- Watching for the client going away ---

  // Once the request is read whole, a pending read notices the client closing its end; bytes it
  // gets are the next (pipelined) request and stay in buffer_.
  void watchClient() {
    if (closed_ || watching_ || read_in_flight_ || buffer_.size() > 0 || !parser_->is_done())
      return;
    watching_ = true;
    readMore(kNoDeadline, [self = shared_from_this()](errorCode ec) { self->onWatchRead(ec); });
  }

  void onWatchRead(errorCode ec) {
    watching_ = false;
    if (ec) {
      if (phase_ == phase::kHandler || phase_ == phase::kResponding) {
        client_gone_.store(true);
        keep_alive_ = false;
      } else {
        abort();  // idle connection closed by the client or its time-out; or the end of lingering
      }
      return;
    }
    switch (phase_) {
      case phase::kIdle:
        startHeader();
        return;
      case phase::kClosing:
        lingerRead();
        return;
      default:
        return;  // a pipelined request: served after the current response
    }
  }

  // --- Response ---

  std::string formatHead(const responseHead& head) {
    const headerMap& h = head.header;
    if (internal::equalFold(h.get("Connection"), "close")) keep_alive_ = false;
    std::string out =
        fmt::format("HTTP/1.1 {:03d} {}\r\n", head.status, internal::statusText(head.status));
    for (const auto& [name, value] : h.entries()) {
      if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos) continue;
      if (internal::equalFold(name, "Connection") || internal::equalFold(name, "Transfer-Encoding"))
        continue;
      std::string clean = value;
      std::replace_if(
          clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      out += name;
      out += ": ";
      out += clean;
      out += "\r\n";
    }
    if (!h.has("Date"))
      out += "Date: " + internal::httpDate(std::chrono::system_clock::now()) + "\r\n";
    if (!keep_alive_) {
      out += "Connection: close\r\n";
    } else if (http10_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  void writeStreaming(const responseHead* head, std::string_view data,
                      const std::shared_ptr<handoff<errorCode>>& out) {
    pending_head_ = head != nullptr ? formatHead(*head) : std::string();
    writeOut(pending_head_, data, [out](errorCode ec) { out->deliver(ec); });
  }

  void finishResponse(responseEnd end) {
    if (closed_) return;
    phase_ = phase::kResponding;
    if (end.failed) {
      abort();
      return;
    }
    final_ = std::move(end);
    if (!parser_->is_done()) {
      // The unread rest of the body is drained after the answer, unless the connection cannot
      // be kept: the client still waits for permission to send its body (it will not come), the
      // body is known to be too long to drain, or it was malformed.
      auto remaining = parser_->content_length_remaining();
      if ((expect_continue_ && !continue_sent_) || (remaining && *remaining > kDrainLimit) ||
          body_failure_) {
        keep_alive_ = false;
      }
    }
    writeFinal();
  }

  void writeFinal() {
    if (closed_) return;
    responseEnd& end = final_;
    std::string_view body;
    if (!end.streaming) {
      headerMap& h = end.head.header;
      h.remove("Transfer-Encoding");
      if (bodyAllowed(end.head.status)) {
        if (!head_request_ || end.written > 0) h.set("Content-Length", std::to_string(end.written));
        if (!head_request_) body = end.body;
      } else {
        h.remove("Content-Length");
        if (end.head.status == 304) h.remove("Content-Type");
      }
      pending_head_ = formatHead(end.head);
    } else {
      // A streamed body shorter than its Content-Length leaves the client waiting for bytes
      // that will not come: the connection must end.
      if (!head_request_ && end.written < end.declared) keep_alive_ = false;
      pending_head_ = end.header_sent ? std::string() : formatHead(end.head);
    }
    if (pending_head_.empty() && body.empty()) {
      afterResponse();
      return;
    }
    writeOut(pending_head_, body, [self = shared_from_this()](errorCode ec) {
      if (ec) {
        self->abort();
        return;
      }
      self->afterResponse();
    });
  }

  void afterResponse() {
    final_ = responseEnd();
    if (closed_) return;
    if (!keep_alive_ || shared_->stopping.load()) {
      closeGracefully();
      return;
    }
    if (!parser_->is_done()) {
      drained_ = 0;
      drainBody();
      return;
    }
    nextRequest();
  }

  // Reads and drops the rest of the request body (up to kDrainLimit) so that the connection can
  // serve the next request; a longer or failing body ends the connection.
  void drainBody() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      std::array<char, 8192> sink;
      auto& body = parser_->get().body();
      body.data = sink.data();
      body.size = sink.size();
      body.more = true;
      errorCode ec;
      size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      drained_ += sink.size() - body.size;
      body.data = nullptr;
      if (ec == bhttp::error::need_buffer) continue;
      if (ec == bhttp::error::need_more || n == 0) break;
      if (ec) {
        abort();
        return;
      }
    }
    if (parser_->is_done()) {
      nextRequest();
      return;
    }
    if (drained_ > kDrainLimit) {
      closeGracefully();
      return;
    }
    readMore(body_deadline_, [self = shared_from_this()](errorCode ec) {
      if (ec) {
        self->abort();
        return;
      }
      self->drainBody();
    });
  }

  // Serves the next request on a kept-alive connection: at once when it is already buffered
  // (pipelined), else after waiting for it up to the idle time-out.
  void nextRequest() {
    if (buffer_.size() > 0) {
      startHeader();
      return;
    }
    phase_ = phase::kIdle;
    const serverOptions& o = shared_->options;
    timePoint deadline =
        deadlineAfter(o.idle_timeout.count() > 0 ? o.idle_timeout : o.read_timeout);
    if (watching_) {
      armReadTimer(deadline);
    } else {
      watching_ = true;
      readMore(deadline, [self = shared_from_this()](errorCode ec) { self->onWatchRead(ec); });
    }
  }

  // Ends the connection after an answer: stop sending, then read (and drop) what the client
  // still sends for a short while, so that it reads our answer rather than a reset.
  void closeGracefully() {
    phase_ = phase::kClosing;
    transport_->shutdownSend();
    linger_deadline_ = steadyClock::now() + kLingerTime;
    if (watching_) {
      armReadTimer(linger_deadline_);
    } else {
      lingerRead();
    }
  }

  // Lingering is bounded by time only: a client still sending a body the handler did not want
  // finishes, then reads the answer, and both sides close without a reset.
  void lingerRead() {
    buffer_.consume(buffer_.size());
    if (closed_) return;
    watching_ = true;
    readMore(linger_deadline_,
             [self = shared_from_this()](errorCode ec) { self->onWatchRead(ec); });
  }

  // Answers a request that cannot be served (bad syntax, headers too large, no capacity) and
  // closes the connection, as Go's server does.
  void answerErrorAndClose(int status, std::string text = {}) {
    if (closed_) return;
    // A body being received is given up: its counts and bytes go back at once, not when the
    // connection has finished lingering.
    releaseBodyCounts();
    body_ = std::string();
    pending_request_.reset();
    if (text.empty()) text = fmt::format("{} {}", status, internal::statusText(status));
    phase_ = phase::kResponding;
    keep_alive_ = false;
    write_deadline_ = deadlineAfter(shared_->options.write_timeout);
    pending_head_ = fmt::format(
        "HTTP/1.1 {:03d} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n{}",
        status, internal::statusText(status), text.size(), text);
    writeOut(pending_head_, {}, [self = shared_from_this()](errorCode ec) {
      if (ec) {
        self->abort();
        return;
      }
      self->closeGracefully();
    });
  }

  // --- WebSocket upgrade ---

  void onUpgradeDecision(upgradeDecision decision) {
    if (closed_) return;
    if (decision.refuse_status != 0) {
      responseEnd end;
      end.head.status = decision.refuse_status;
      end.head.header.set("Content-Type", "text/plain; charset=utf-8");
      end.written = decision.refuse_body.size();
      end.body = std::move(decision.refuse_body);
      finishResponse(std::move(end));
      return;
    }
    cancelReadTimer();
    cancelWriteTimer();
    upgraded_ = true;
    closed_ = true;
    phase_ = phase::kClosed;
    transport_->startWebsocket(shared_, std::move(decision), parser_->release());
  }

  // Constant after construction.
  const std::shared_ptr<serverShared> shared_;
  const std::string remote_;
  const std::string client_key_;
  const asio::any_io_executor strand_;

  // Set on the strand, read by the handler's thread.
  std::atomic<bool> client_gone_{false};

  // Strand-owned.
  std::unique_ptr<transport> transport_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  uint64_t registry_id_ = 0;
  uint64_t read_gen_ = 0;  // bumped on every arm/cancel; a timer firing for an older value is stale
  uint64_t write_gen_ = 0;
  bool read_in_flight_ = false;
  bool write_in_flight_ = false;
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
  bool closed_ = false;
  bool upgraded_ = false;  // the stream moved to a WebSocket session
  bool watching_ = false;  // the pending read (if any) is the one of watchClient/idle/linger
  phase phase_ = phase::kHeader;
  beast::flat_buffer buffer_;
  std::optional<requestParser> parser_;
  timePoint header_deadline_ = kNoDeadline;
  timePoint body_deadline_ = kNoDeadline;
  timePoint write_deadline_ = kNoDeadline;
  timePoint linger_deadline_ = kNoDeadline;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool head_request_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::optional<error> body_failure_;  // a malformed body: every later read fails the same way
  responseEnd final_;                  // the response being written
  std::string pending_head_;           // the header bytes of the write in flight
  size_t drained_ = 0;
  // A buffered body being received (phase kBody).
  std::shared_ptr<request> pending_request_;
  std::string body_;
  size_t body_max_ = 0;
  bool counts_body_ = false;        // counted in the address's unfinished bodies
  size_t counted_body_bytes_ = 0;  // counted in the bytes of bodies being received
};

// The request body as seen by the handler. Used by the handler's thread only.
class serverBody : public bodyReader {
 public:
  explicit serverBody(std::shared_ptr<httpConnection> conn) : conn_(std::move(conn)) {}

  result<size_t> read(std::string& out, size_t max) override {
    if (done_ || max == 0) return 0;
    ASSIGN_OR_RETURN(std::string piece, conn_->readBodyPiece(max));
    if (piece.empty()) done_ = true;
    out.append(piece);
    return piece.size();
  }

 private:
  std::shared_ptr<httpConnection> conn_;
  bool done_ = false;
};

// The handler's response writer. Used by the handler's thread only.
class serverWriter : public responseWriter {
 public:
  serverWriter(std::shared_ptr<httpConnection> conn, bool head)
      : conn_(std::move(conn)), head_(head) {}

  headerMap& header() override { return header_; }

  void writeHeader(int status) override {
    if (end_.head.status != 0) return;
    end_.head.status = (status < 100 || status > 999) ? 500 : status;
    end_.head.header = header_;
    if (bodyAllowed(end_.head.status) && header_.has("Content-Length")) {
      std::string text = header_.get("Content-Length");
      uint64_t length = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty()) {
        end_.streaming = true;
        end_.declared = length;
      } else {
        end_.head.header.remove("Content-Length");  // unusable: the body is buffered instead
      }
    }
  }

  status write(std::string_view data) override {
    writeHeader(200);
    if (!bodyAllowed(end_.head.status)) {
      return fail("http: request method or response status code does not allow body");
    }
    if (!end_.streaming) {
      end_.written += data.size();
      if (!head_) end_.body.append(data);
      return ok();
    }
    if (end_.failed) return fail("write response: connection failed");
    if (end_.written + data.size() > end_.declared) {
      return fail("http: wrote more than the declared Content-Length");
    }
    end_.written += data.size();
    if (head_ || (data.empty() && end_.header_sent)) return ok();
    const responseHead* head = end_.header_sent ? nullptr : &end_.head;
    end_.header_sent = true;
    status st = conn_->writePiece(head, data);
    if (!st) end_.failed = true;
    return st;
  }

  bool clientGone() const override { return conn_->clientGone(); }

  // Hands the response to the connection once the handler returned.
  void finish() {
    if (end_.head.status == 0) writeHeader(200);
    conn_->finish(std::move(end_));
  }

 private:
  std::shared_ptr<httpConnection> conn_;
  const bool head_;
  headerMap header_;
  responseEnd end_ = notWritten();

  static responseEnd notWritten() {
    responseEnd end;
    end.head.status = 0;  // 0: writeHeader not called yet
    return end;
  }
};

void httpConnection::startStreamingHandler(std::shared_ptr<request> req) {
  req->body = std::make_unique<serverBody>(shared_from_this());
  startHandler(std::move(req));
}

void httpConnection::runHandler(request& req, bool head) {
  std::shared_ptr<httpConnection> self = shared_from_this();
  serverWriter writer(self, head);
  try {
    shared_->handle(req, writer);
  } catch (const std::exception& e) {
    logf("http: panic serving {}: {}", remote_, e.what());
    abandon();
    return;
  } catch (...) {
    logf("http: panic serving {}: unknown exception", remote_);
    abandon();
    return;
  }
  writer.finish();
}

// ---------------------------------------------------------------------------------------------
// The server

// The listener, its I/O threads and the shared state. Thread-safe: port() and wait() from any
// thread, stop() from any thread but a handler's (it waits for the handlers).
class serverImpl : public server {
 public:
  serverImpl(serverOptions options, handler h)
      : shared_(std::make_shared<serverShared>(std::move(options), std::move(h))),
        accept_strand_(asio::make_strand(ioc_)),
        acceptor_(accept_strand_),
        backoff_timer_(accept_strand_),
        work_(asio::make_work_guard(ioc_)) {}

  ~serverImpl() override { stop(); }

  status listen() {
    const std::string& listen = shared_->options.listen;
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos)
      return fail(fmt::format("listen tcp {}: missing port in address", listen));
    std::string host = listen.substr(0, colon);
    std::string port_text = listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    uint16_t port = 0;
    auto [ptr, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (pec != std::errc() || ptr != port_text.data() + port_text.size() || port_text.empty()) {
      return fail(fmt::format("listen tcp {}: invalid port \"{}\"", listen, port_text));
    }

    std::vector<tcp::endpoint> candidates;
    errorCode ec;
    if (host.empty()) {
      candidates.emplace_back(tcp::v6(), port);
      candidates.emplace_back(tcp::v4(), port);
    } else if (auto address = asio::ip::make_address(host, ec); !ec) {
      candidates.emplace_back(address, port);
    } else {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec) return fail(fmt::format("listen tcp {}: lookup {}: {}", listen, host, ec.message()));
      // Prefer IPv4, as Go does for "localhost".
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
    }
    errorCode last;
    for (const tcp::endpoint& ep : candidates) {
      errorCode bind_ec = openAcceptor(ep, host.empty());
      if (!bind_ec) {
        port_ = acceptor_.local_endpoint(ec).port();
        return ok();
      }
      last = bind_ec;
      acceptor_.close(ec);
    }
    return fail(fmt::format("listen tcp {}: {}", listen, last ? last.message() : "no address"));
  }

  void startThreads() {
    size_t n = std::max<size_t>(shared_->options.io_threads, 1);
    asio::post(accept_strand_, [this] { doAccept(); });
    for (size_t i = 0; i < n; ++i) io_threads_.emplace_back([this] { runIo(); });
  }

  uint16_t port() const override { return port_; }

  status wait() override EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    while (!done_) cv_.wait();
    return outcome_;
  }

  void stop() override EXCLUDES(stop_mu_, mu_) {
    mutexGuard stop_guard(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    shared_->stopping.store(true);
    asio::post(accept_strand_, [this] {
      errorCode ignored;
      acceptor_.close(ignored);
      backoff_timer_.cancel();
    });
    for (const auto& c : shared_->registry.snapshot()) c->shutdown();
    // Handlers finish first: their reads and writes need the I/O threads, and fail at once on
    // the closed connections.
    shared_->pool.stop();
    for (const auto& c : shared_->registry.snapshot()) c->shutdown();
    work_.reset();
    for (std::thread& t : io_threads_) t.join();
    finishWith(ok());
  }

 private:
  errorCode openAcceptor(const tcp::endpoint& ep, bool dual_stack) {
    errorCode ec;
    acceptor_.open(ep.protocol(), ec);
    if (ec) return ec;
    if (ep.address().is_v6()) {
      acceptor_.set_option(asio::ip::v6_only(!dual_stack), ec);
    }
#if !defined(_WIN32)
    // On Windows SO_REUSEADDR lets another process take the port; elsewhere it only allows a
    // restart while old connections are in TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    acceptor_.bind(ep, ec);
    if (ec) return ec;
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  }

  void runIo() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        logf("http: unexpected exception on an I/O thread: {}", e.what());
      }
    }
  }

  // On accept_strand_.
  void doAccept() {
    if (shared_->stopping.load()) return;
    acceptor_.async_accept(asio::make_strand(ioc_), [this](errorCode ec, tcp::socket socket) {
      onAccept(ec, std::move(socket));
    });
  }

  void onAccept(errorCode ec, tcp::socket socket) {
    if (shared_->stopping.load() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory, or a connection that vanished before it was accepted:
      // wait a little and go on, as Go's server does.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset || ec == asio::error::interrupted ||
          ec == asio::error::try_again) {
        backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
        backoff_timer_.expires_after(backoff_);
        backoff_timer_.async_wait([this](errorCode timer_ec) {
          if (!timer_ec) doAccept();
        });
        return;
      }
      finishWith(fail("accept tcp: " + ec.message()));
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    errorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    tcp::endpoint remote = socket.remote_endpoint(ignored);
    std::string client_key = clientKey(remote.address());
    if (!shared_->limits.takeConnection(client_key)) {
      // The address already holds its share of connections: this one ends before any work.
      socket.close(ignored);
      doAccept();
      return;
    }
    asio::any_io_executor strand = socket.get_executor();
    std::unique_ptr<transport> t;
    if (shared_->options.tls) {
      auto* tls = static_cast<internal::tlsServerContextImpl*>(shared_->options.tls.get());
      SSL* ssl = SSL_new(tls->native());
      if (ssl == nullptr) {
        socket.close(ignored);
        shared_->limits.releaseConnection(client_key);
        doAccept();
        return;
      }
      using tlsStream = asio::ssl::stream<tcp::socket>;
      t = std::make_unique<streamTransport<tlsStream>>(tlsStream(std::move(socket), ssl));
    } else {
      t = std::make_unique<streamTransport<tcp::socket>>(std::move(socket));
    }
    std::make_shared<httpConnection>(
        shared_, std::move(t), strand,
        internal::joinHostPort(remote.address().to_string(), remote.port()),
        std::move(client_key))
        ->start();
    doAccept();
  }

  void finishWith(status outcome) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    if (done_) return;
    done_ = true;
    outcome_ = std::move(outcome);
    cv_.signalAll();
  }

  // Constant after construction.
  std::shared_ptr<serverShared> shared_;
  asio::io_context ioc_;
  uint16_t port_ = 0;

  // Owned by accept_strand_ once the I/O threads run (listen() runs before them).
  asio::strand<asio::io_context::executor_type> accept_strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_timer_;
  std::chrono::milliseconds backoff_{0};

  // Used by stop() under stop_mu_.
  mutex stop_mu_ ACQUIRED_BEFORE(mu_);
  bool stopped_ GUARDED_BY(stop_mu_) = false;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> io_threads_;

  mutex mu_;
  condVar cv_{&mu_};
  bool done_ GUARDED_BY(mu_) = false;
  status outcome_ GUARDED_BY(mu_);
};

}  // namespace

result<std::unique_ptr<server>> serve(serverOptions options, handler h) {
  if (options.tls && dynamic_cast<internal::tlsServerContextImpl*>(options.tls.get()) == nullptr) {
    return fail("http: TLS context not made by loadTlsServer");
  }
  auto impl = std::make_unique<serverImpl>(std::move(options), std::move(h));
  RETURN_IF_ERROR(impl->listen());
  impl->startThreads();
  return std::unique_ptr<server>(std::move(impl));
}

}  // namespace platform::http
