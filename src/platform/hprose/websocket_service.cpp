// The Hprose 3 WebSocket service: message framing, admission of calls, the worker pool, and the
// method dispatch shared with the transport-neutral `handle`.
//
// Threading: the HTTP server calls each connection's handler on that connection's strand, one
// call at a time; those calls only admit work and post it to the pool, never block. Methods run on
// the pool's threads. Replies are sent through the HTTP layer's thread-safe connection handle
// under the connection's lock, so that the check of its queued bytes and the send are one step.
//
// Lock order: a connection's mu_, then the core's mu_, then the HTTP handle's own lock. The work
// queue's lock is never held with any other.

#include <algorithm>
#include <deque>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "platform/hprose/codec.h"
#include "platform/hprose/service.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace platform::hprose {

namespace {

// Set in a reply id: the body is plain text about a transport failure, and the connection closes.
constexpr uint32_t kTransportFailure = 0x80000000u;
constexpr size_t kIdBytes = 4;
// Bytes of a malformed request quoted back in the error reply.
constexpr size_t kMaxQuotedRequest = 1024;

constexpr std::string_view kTooLargeText = "Request entity too large";
constexpr std::string_view kNoIdText = "Invalid request";
constexpr std::string_view kBusyText = "too many calls in progress";

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return lowerAscii(c); });
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

// REQUIRES: data.size() >= 4.
uint32_t readId(std::string_view data) {
  uint32_t id = 0;
  for (size_t i = 0; i < kIdBytes; ++i) id = (id << 8) | static_cast<unsigned char>(data[i]);
  return id;
}

std::string framed(uint32_t id, std::string_view body) {
  std::string out;
  out.reserve(kIdBytes + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((id >> shift) & 0xff);
  out.append(body);
  return out;
}

// Whether the upgrade request's Sec-WebSocket-Protocol headers offer `wanted`.
bool offersSubprotocol(const http::request& r, std::string_view wanted) {
  for (const auto& [name, offered] : r.header.entries()) {
    if (!equalFold(name, "Sec-WebSocket-Protocol")) continue;
    std::string_view rest = offered;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t first = token.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;
      token = token.substr(first, token.find_last_not_of(" \t") - first + 1);
      if (token == wanted) return true;
    }
  }
  return false;
}

// A fixed set of threads running jobs in arrival order. The queue itself is unbounded: admission
// (serviceCore) bounds what is posted. Thread-safe. Each thread holds the queue alive, so threads
// that outlive stop() stay safe.
class workQueue {
 public:
  // False once stopping: the job is not queued.
  bool post(std::function<void()> job) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    cv_.signal();
    return true;
  }

  // The body of one worker thread.
  void run() EXCLUDES(mu_) {
    for (;;) {
      std::function<void()> job;
      {
        mutexGuard guard(mu_);
        while (!stopping_ && jobs_.empty()) cv_.wait();
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
      }
      job();
      job = nullptr;  // release what the job holds before counting the thread idle
      mutexGuard guard(mu_);
      if (--busy_ == 0) cv_.signalAll();
    }
  }

  // Stops taking jobs and hands back those that did not start, to be destroyed by the caller
  // outside the lock.
  std::deque<std::function<void()>> stop() EXCLUDES(mu_) {
    std::deque<std::function<void()>> dropped;
    mutexGuard guard(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    cv_.signalAll();
    return dropped;
  }

  // Waits until no job runs or the deadline passes; true when none runs.
  bool waitIdle(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    while (busy_ > 0) {
      if (!cv_.waitUntil(deadline)) return busy_ == 0;
    }
    return true;
  }

 private:
  mutex mu_;
  condVar cv_{&mu_};
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  size_t busy_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

class serviceCore;

// One open WebSocket. Thread-safe.
class connectionImpl : public wsConnection {
 public:
  connectionImpl(uint64_t id, std::shared_ptr<serviceCore> core,
                 std::shared_ptr<http::websocketConnection> ws)
      : id_(id), core_(std::move(core)), ws_(std::move(ws)) {}

  uint64_t id() const override { return id_; }

  void close() override EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    closing_ = true;
    ws_->close();
  }

  serviceCore& core() const { return *core_; }

  // Counts a new call against this connection's bound and then, through `admit_globally`,
  // against the service's. Returns false when the call is refused; sets `ignore` instead when
  // the connection is closing and the message should be dropped.
  bool admit(const std::function<bool()>& admit_globally, size_t max_calls, bool& ignore)
      EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    if (closing_) {
      ignore = true;
      return false;
    }
    if (calls_ >= max_calls || !admit_globally()) return false;
    ++calls_;
    return true;
  }

  void callEnded() EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    --calls_;
  }

  // Queues the reply `body` under `id`, unless the connection is closing. A reply that would
  // pile up more than `max_queued` bytes behind others closes the connection instead.
  void reply(uint32_t id, std::string_view body, size_t max_queued) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    if (closing_) return;
    size_t queued = ws_->queuedBytes();
    if (queued > 0 && queued + kIdBytes + body.size() > max_queued) {
      logf("hprose: closing WebSocket {}: {} reply bytes wait for a peer that does not read", id_,
           queued);
      closing_ = true;
      ws_->close();
      return;
    }
    ws_->send(framed(id, body));
  }

  // Queues a transport failure reply (`id` with its top bit set, `text` as the body) and stops
  // taking calls; `close_now` also starts closing the connection (the HTTP layer closes it by
  // itself after an oversized message).
  void failTransport(uint32_t id, std::string_view text, bool close_now) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    if (closing_) return;
    closing_ = true;
    ws_->send(framed(id | kTransportFailure, text));
    if (close_now) ws_->close();
  }

  // The HTTP layer reported the end of the connection.
  void markEnded() EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    closing_ = true;
  }

 private:
  // Constant after construction.
  const uint64_t id_;
  const std::shared_ptr<serviceCore> core_;
  const std::shared_ptr<http::websocketConnection> ws_;

  mutex mu_;
  bool closing_ GUARDED_BY(mu_) = false;
  size_t calls_ GUARDED_BY(mu_) = 0;  // admitted and not yet answered
};

// What the service object, its connections and its jobs share. Thread-safe: constant after
// construction except for the members under mu_ and the work queue, which locks itself.
class serviceCore : public std::enable_shared_from_this<serviceCore> {
 public:
  serviceCore(methodTable methods, wsServiceOptions options)
      : methods_(std::move(methods)),
        options_(std::move(options)),
        queue_(std::make_shared<workQueue>()) {}

  const wsServiceOptions& options() const { return options_; }
  const std::shared_ptr<workQueue>& queue() const { return queue_; }

  // Decodes, dispatches and encodes one request.
  std::string process(std::string_view request, callContext& context) const {
    result<hprose::request> call = decodeRequest(request);
    if (!call) {
      return encodeErrorReply("Invalid request:\r\n" +
                              std::string(request.substr(0, kMaxQuotedRequest)));
    }
    if (call->method == "~") return encodeReply(methods_.functionList());
    const method* m = methods_.find(call->method);
    if (m == nullptr) {
      return encodeErrorReply(fmt::format("Can't find this method {}().", call->method));
    }
    try {
      result<value> answer = (*m)(call->args, context);
      if (!answer) return encodeErrorReply(answer.error().text());
      return encodeReply(*answer);
    } catch (const std::exception& e) {
      logf("hprose: method {} failed: {}", call->method, e.what());
      return encodeErrorReply(e.what());
    }
  }

  // Creates the connection for an accepted upgrade; null once stopping.
  std::shared_ptr<connectionImpl> open(std::shared_ptr<http::websocketConnection> ws)
      EXCLUDES(mu_) {
    std::shared_ptr<connectionImpl> conn;
    {
      mutexGuard guard(mu_);
      if (stopping_) return nullptr;
      conn = std::make_shared<connectionImpl>(next_id_++, shared_from_this(), std::move(ws));
      connections_.emplace(conn->id(), conn);
    }
    if (options_.on_open) options_.on_open(conn);
    return conn;
  }

  void ended(connectionImpl& conn) EXCLUDES(mu_) {
    conn.markEnded();
    {
      mutexGuard guard(mu_);
      connections_.erase(conn.id());
    }
    if (options_.on_close) options_.on_close(conn);
  }

  // One whole message of `conn`. Runs on the connection's strand: admits and posts, no more.
  void onMessage(const std::shared_ptr<connectionImpl>& conn, std::string message) {
    if (message.size() < kIdBytes) {
      conn->failTransport(0, kNoIdText, /*close_now=*/true);
      return;
    }
    uint32_t id = readId(message);
    size_t size = message.size();
    bool ignore = false;
    bool admitted =
        conn->admit([&] { return admitGlobally(size); }, options_.max_calls_per_connection, ignore);
    if (ignore) return;
    if (!admitted) {
      conn->reply(id, encodeErrorReply(kBusyText), options_.max_queued_reply_bytes);
      return;
    }
    bool posted = queue_->post([conn, id, message = std::move(message)]() mutable {
      conn->core().runCall(*conn, id, std::move(message));
    });
    if (!posted) release(*conn, size);
  }

  // Size of the open-connections registry.
  size_t connectionCount() const EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    return connections_.size();
  }

  bool stopping() const EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    return stopping_;
  }

  // Refuses new connections and calls and closes the open connections.
  void beginStop() EXCLUDES(mu_) {
    std::vector<std::shared_ptr<connectionImpl>> open;
    {
      mutexGuard guard(mu_);
      stopping_ = true;
      for (auto& [id, weak] : connections_) {
        if (auto conn = weak.lock()) open.push_back(std::move(conn));
      }
    }
    for (auto& conn : open) conn->close();
  }

 private:
  // Counts a call of `size` request bytes against the service-wide bounds; false when refused.
  bool admitGlobally(size_t size) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    if (stopping_ || calls_ >= options_.max_calls) return false;
    if (request_bytes_ > 0 && request_bytes_ + size > options_.max_request_bytes_in_flight) {
      return false;
    }
    ++calls_;
    request_bytes_ += size;
    return true;
  }

  void release(connectionImpl& conn, size_t size) EXCLUDES(mu_) {
    conn.callEnded();
    mutexGuard guard(mu_);
    --calls_;
    request_bytes_ -= size;
  }

  // Runs one admitted call on a worker thread and queues its reply.
  void runCall(connectionImpl& conn, uint32_t id, std::string message) {
    size_t size = message.size();
    callContext context{&conn};
    std::string answer = process(std::string_view(message).substr(kIdBytes), context);
    message = std::string();  // the request may be large: free it before the reply is queued
    conn.reply(id, answer, options_.max_queued_reply_bytes);
    if (context.close_after_reply) conn.close();
    release(conn, size);
  }

  // Constant after construction.
  const methodTable methods_;
  const wsServiceOptions options_;
  const std::shared_ptr<workQueue> queue_;

  mutable mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::unordered_map<uint64_t, std::weak_ptr<connectionImpl>> connections_ GUARDED_BY(mu_);
  size_t calls_ GUARDED_BY(mu_) = 0;          // admitted and not yet answered
  size_t request_bytes_ GUARDED_BY(mu_) = 0;  // message bytes of those calls
};

// The HTTP layer's view of one connection. Called on the connection's strand only.
class connectionHandler : public http::websocketHandler {
 public:
  explicit connectionHandler(std::shared_ptr<connectionImpl> conn) : conn_(std::move(conn)) {}

  void onMessage(std::string message) override {
    conn_->core().onMessage(conn_, std::move(message));
  }

  void onTooLarge(std::string prefix) override {
    uint32_t id = prefix.size() >= kIdBytes ? readId(prefix) : 0;
    conn_->failTransport(id, kTooLargeText, /*close_now=*/false);
  }

  void onClose() override { conn_->core().ended(*conn_); }

 private:
  const std::shared_ptr<connectionImpl> conn_;
};

class websocketService : public wsService {
 public:
  websocketService(methodTable methods, wsServiceOptions options)
      : core_(std::make_shared<serviceCore>(std::move(methods), std::move(options))) {
    size_t n = std::max<size_t>(core_->options().worker_threads, 1);
    for (size_t i = 0; i < n; ++i) {
      threads_.emplace_back([queue = core_->queue()] { queue->run(); });
    }
  }

  ~websocketService() override { (void)stop(); }

  websocketService(const websocketService&) = delete;
  websocketService& operator=(const websocketService&) = delete;

  http::upgradeDecision upgrade(const http::request& request) override {
    http::upgradeDecision decision;
    if (core_->stopping()) {
      decision.refuse_status = 503;
      decision.refuse_body = "service stopping";
      return decision;
    }
    if (offersSubprotocol(request, "hprose")) decision.subprotocol = "hprose";
    decision.max_message_bytes = core_->options().max_request_bytes + kIdBytes;
    decision.open = [core = core_](std::shared_ptr<http::websocketConnection> ws)
        -> std::unique_ptr<http::websocketHandler> {
      std::shared_ptr<connectionImpl> conn = core->open(std::move(ws));
      if (!conn) return nullptr;
      return std::make_unique<connectionHandler>(std::move(conn));
    };
    return decision;
  }

  std::string handle(std::string_view request) override {
    callContext context;
    return core_->process(request, context);
  }

  size_t connectionCount() const override { return core_->connectionCount(); }

  bool stop() override EXCLUDES(stop_mu_) {
    mutexGuard guard(stop_mu_);
    if (stopped_) return all_finished_;
    stopped_ = true;
    auto deadline = std::chrono::steady_clock::now() + core_->options().stop_timeout;
    core_->beginStop();
    // Destroyed here, outside the queue's lock: the jobs hold connections.
    std::deque<std::function<void()>> dropped = core_->queue()->stop();
    dropped.clear();
    all_finished_ = core_->queue()->waitIdle(deadline);
    for (std::thread& t : threads_) {
      // Idle threads return at once; a thread still running a call keeps the queue alive and
      // returns when the call ends.
      if (all_finished_) {
        t.join();
      } else {
        t.detach();
      }
    }
    threads_.clear();
    return all_finished_;
  }

 private:
  const std::shared_ptr<serviceCore> core_;

  mutex stop_mu_;
  std::vector<std::thread> threads_ GUARDED_BY(stop_mu_);
  bool stopped_ GUARDED_BY(stop_mu_) = false;
  bool all_finished_ GUARDED_BY(stop_mu_) = false;
};

}  // namespace

void methodTable::add(std::string name, method m) {
  std::string key = lowerAscii(name);
  auto [it, inserted] = index_.emplace(std::move(key), entries_.size());
  if (inserted) {
    entries_.push_back(entry{std::move(name), std::move(m)});
  } else {
    entries_[it->second] = entry{std::move(name), std::move(m)};
  }
}

const method* methodTable::find(std::string_view name) const {
  auto it = index_.find(lowerAscii(name));
  return it == index_.end() ? nullptr : &entries_[it->second].m;
}

list methodTable::functionList() const {
  list names;
  names.reserve(entries_.size() + 1);
  names.emplace_back("~");
  for (const entry& e : entries_) names.emplace_back(e.name);
  return names;
}

std::unique_ptr<wsService> newWebsocketService(methodTable methods, wsServiceOptions options) {
  return std::make_unique<websocketService>(std::move(methods), std::move(options));
}

}  // namespace platform::hprose
