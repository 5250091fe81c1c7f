// The HTTP/1.1 client.
//
// Threading model: each client owns an io_context run by one I/O thread. A request runs on the
// caller's thread, which hands each network step (dial, write + read header, read a body piece)
// to the I/O thread and waits for it; the body sink therefore runs on the caller's thread and may
// block. A connection is used by one request at a time; idle ones wait in a pool guarded by a
// mutex. Every step is bounded by the request's deadline timer, which closes the socket.

#include "platform/http.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "platform/http_internal.h"
#include "platform/mutex.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using errorCode = boost::system::error_code;
using internal::handoff;
using steadyClock = std::chrono::steady_clock;
using timePoint = steadyClock::time_point;
using responseParser = bhttp::response_parser<bhttp::buffer_body>;

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kBodyPiece = 64 * 1024;
constexpr uint32_t kMaxResponseHeaderBytes = 1 << 20;
// Idle connections kept per scheme, host and port, and how long they may stay idle.
constexpr size_t kMaxIdlePerHost = 16;
constexpr std::chrono::seconds kIdleConnTimeout{90};

// An error text as Go prints it: lower-case first letter ("connection refused").
std::string errorText(const errorCode& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Where a request goes.
struct requestTarget {
  bool tls = false;
  std::string host;         // for connecting and certificate checks: no brackets
  std::string host_header;  // as in the URL: "[::1]:8080", "example.com"
  uint16_t port = 0;
  std::string target;  // path and query
  std::string pool_key;
  bool host_is_ip = false;
};

result<requestTarget> parseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(fmt::format("parse \"{}\": {}", url, parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  requestTarget t;
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return fail(fmt::format("unsupported protocol scheme \"{}\"", scheme));
  }
  t.host = u.host_address();
  if (t.host.empty()) return fail("http: no Host in request URL");
  t.host_is_ip = u.host_type() == boost::urls::host_type::ipv4 ||
                 u.host_type() == boost::urls::host_type::ipv6;
  t.host_header = std::string(u.encoded_host_and_port());
  t.port = u.has_port() ? u.port_number() : (t.tls ? 443 : 80);
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  t.pool_key = fmt::format("{}://{}:{}", scheme, t.host, t.port);
  return t;
}

// The URL as shown in errors: without a password.
std::string displayUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_password()) return std::string(url);
  boost::urls::url copy(*parsed);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

// "POST" -> "Post", as Go names the operation in its errors.
std::string operationName(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Connections

// A failure of one step, with what the retry decision needs.
struct stepError {
  std::string text;
  bool timed_out = false;
  bool got_response_bytes = false;  // false: the server sent nothing for this request
  // True: the request write failed before the peer accepted any of it (for TLS: any whole
  // record), so the server cannot have acted on it.
  bool nothing_written = false;
};

template <class T>
using stepResult = tl::expected<T, stepError>;

// The byte stream of one client connection: TCP or TLS over TCP. Used on the I/O thread only.
class clientStream {
 public:
  using ioCallback = std::function<void(errorCode, size_t)>;
  virtual ~clientStream() = default;
  virtual void readSome(asio::mutable_buffer into, ioCallback done) = 0;
  virtual void write(std::array<asio::const_buffer, 2> data, ioCallback done) = 0;
  virtual tcp::socket& socket() = 0;
};

template <class Stream>
class streamImpl : public clientStream {
 public:
  explicit streamImpl(Stream stream) : stream_(std::move(stream)) {}
  void readSome(asio::mutable_buffer into, ioCallback done) override {
    stream_.async_read_some(into, std::move(done));
  }
  void write(std::array<asio::const_buffer, 2> data, ioCallback done) override {
    asio::async_write(stream_, data, std::move(done));
  }
  tcp::socket& socket() override { return beast::get_lowest_layer(stream_); }
  Stream& stream() { return stream_; }

 private:
  Stream stream_;
};

using tlsStream = asio::ssl::stream<tcp::socket>;

// One connection to a server. Used by one request at a time; every member function runs on the
// client's I/O thread (the caller thread only holds the pointer between steps, which the
// hand-offs order).
class clientConn : public std::enable_shared_from_this<clientConn> {
 public:
  explicit clientConn(asio::io_context& ioc) : ioc_(ioc), timer_(ioc), resolver_(ioc) {}

  // Resolves, connects, and for TLS shakes hands and checks the certificate.
  void dial(const requestTarget& t, SSL_CTX* tls_ctx, const std::string& pin, timePoint deadline,
            std::function<void(stepResult<bool>)> done) {
    target_ = t;
    pin_ = pin;
    tls_ctx_ = tls_ctx;
    dial_done_ = std::move(done);
    arm(deadline);
    errorCode ec;
    asio::ip::address address = asio::ip::make_address(t.host, ec);
    if (!ec) {
      connectTo({tcp::endpoint(address, t.port)});
      return;
    }
    resolver_.async_resolve(
        t.host, std::to_string(t.port),
        [self = shared_from_this()](errorCode rec, tcp::resolver::results_type results) {
          if (rec) {
            self->dialFailed(
                fmt::format("dial tcp: lookup {}: {}", self->target_.host, errorText(rec)));
            return;
          }
          std::vector<tcp::endpoint> endpoints;
          for (const auto& r : results) endpoints.push_back(r.endpoint());
          self->connectTo(std::move(endpoints));
        });
  }

  // Writes the request and reads the response header (skipping 1xx answers but 101). The
  // header is read while the request is still being written: a server may answer (and close)
  // before it took the whole body, and that answer is the result, as with Go's client.
  void exchange(std::string request_bytes, bool head, timePoint deadline,
                std::function<void(stepResult<bool>)> done) {
    request_ = std::move(request_bytes);
    header_done_ = std::move(done);
    head_ = head;
    got_bytes_ = false;
    writing_ = true;
    write_failed_ = false;
    nothing_written_ = false;
    header_error_.reset();
    arm(deadline);
    stream_->write({asio::buffer(request_), asio::const_buffer()},
                   [self = shared_from_this()](errorCode ec, size_t written) {
                     self->writing_ = false;
                     // A failed write also fails the header read, unless an answer came first.
                     if (ec) {
                       self->write_failed_ = true;
                       self->nothing_written_ = written == 0;
                       self->reusable_ = false;
                     }
                     if (self->header_error_) self->deliverHeaderError();
                   });
    startParser();
    parseHeader();
  }

  // Reads up to `max` body bytes; "" at the end of the body.
  void readBody(size_t max, timePoint deadline, std::function<void(stepResult<std::string>)> done) {
    body_done_ = std::move(done);
    piece_.assign(std::max<size_t>(max, 1), '\0');
    if (parser_->is_done()) {
      deliverBody(std::string());
      return;
    }
    arm(deadline);
    parseBody();
  }

  // Whether an idle pooled connection still looks usable: the server has not closed it and has
  // sent nothing unasked.
  bool isAlive() {
    if (buffer_.size() > 0) return false;
    tcp::socket& s = stream_->socket();
    errorCode ec;
    s.non_blocking(true, ec);
    if (ec) return false;
    char byte = 0;
    s.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    errorCode ignored;
    s.non_blocking(false, ignored);
    return ec == asio::error::would_block;
  }

  void close() {
    errorCode ignored;
    timer_.cancel();
    if (stream_) stream_->socket().close(ignored);
  }

  // After a whole response: the server allows another request on this connection.
  bool reusable() const { return reusable_.load(); }
  void forbidReuse() { reusable_.store(false); }

  // The parsed response header (valid after exchange succeeded).
  int status() const { return parser_->get().result_int(); }
  headerMap header() const {
    headerMap h;
    for (const auto& field : parser_->get()) {
      h.add(std::string(field.name_string()), std::string(field.value()));
    }
    return h;
  }
  std::optional<uint64_t> contentLength() const {
    auto length = parser_->content_length();
    if (!length) return std::nullopt;
    return *length;
  }

  timePoint idle_since;  // set by the pool; read by the pool under its lock

 private:
  // --- Deadline ---

  void arm(timePoint deadline) {
    timed_out_ = false;
    ++gen_;
    if (deadline == timePoint::max()) return;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), gen = gen_](errorCode ec) {
      if (ec || gen != self->gen_) return;
      self->timed_out_ = true;
      errorCode ignored;
      self->resolver_.cancel();
      if (self->stream_) self->stream_->socket().close(ignored);
      if (self->raw_socket_) self->raw_socket_->close(ignored);
    });
  }
  void disarm() {
    ++gen_;
    timer_.cancel();
  }

  std::string ioText(const errorCode& ec) const {
    return timed_out_ ? std::string("i/o timeout") : errorText(ec);
  }

  // --- Dialing ---

  void connectTo(std::vector<tcp::endpoint> endpoints) {
    raw_socket_ = std::make_unique<tcp::socket>(ioc_);
    asio::async_connect(
        *raw_socket_, endpoints,
        [self = shared_from_this(), endpoints](errorCode ec, const tcp::endpoint&) {
          if (ec) {
            std::string where = endpoints.empty()
                                    ? self->target_.host
                                    : internal::joinHostPort(endpoints.back().address().to_string(),
                                                             endpoints.back().port());
            self->dialFailed(self->timed_out_
                                 ? std::string("i/o timeout")
                                 : fmt::format("dial tcp {}: connect: {}", where, errorText(ec)));
            return;
          }
          self->onConnected();
        });
  }

  void onConnected() {
    errorCode ignored;
    raw_socket_->set_option(tcp::no_delay(true), ignored);
    raw_socket_->set_option(asio::socket_base::keep_alive(true), ignored);
    if (!target_.tls) {
      stream_ = std::make_unique<streamImpl<tcp::socket>>(std::move(*raw_socket_));
      raw_socket_.reset();
      dialSucceeded();
      return;
    }
    if (tls_ctx_ == nullptr) {
      dialFailed("tls: no TLS context");
      return;
    }
    SSL* ssl = SSL_new(tls_ctx_);
    if (ssl == nullptr) {
      dialFailed("tls: " + internal::lastOpenSslError());
      return;
    }
    if (pin_.empty()) {
      // Verify the chain against the trusted roots and the name (or address) in the URL.
      SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (target_.host_is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), target_.host.size());
      }
    } else {
      // Pinning is the whole trust decision: the chain and name are not looked at, the leaf
      // certificate is compared after the handshake.
      SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    }
    if (!target_.host_is_ip) SSL_set_tlsext_host_name(ssl, target_.host.c_str());
    auto tls = std::make_unique<streamImpl<tlsStream>>(tlsStream(std::move(*raw_socket_), ssl));
    raw_socket_.reset();
    tlsStream& s = tls->stream();
    stream_ = std::move(tls);
    s.async_handshake(asio::ssl::stream_base::client,
                      [self = shared_from_this()](errorCode ec) { self->onHandshake(ec); });
  }

  void onHandshake(errorCode ec) {
    auto* tls = static_cast<streamImpl<tlsStream>*>(stream_.get());
    SSL* ssl = tls->stream().native_handle();
    if (ec) {
      if (timed_out_) {
        dialFailed("i/o timeout");
        return;
      }
      long verify = SSL_get_verify_result(ssl);
      if (pin_.empty() && verify != X509_V_OK) {
        dialFailed(fmt::format("tls: failed to verify certificate: {}",
                               X509_verify_cert_error_string(verify)));
        return;
      }
      dialFailed("tls: handshake: " + errorText(ec));
      return;
    }
    if (!pin_.empty()) {
      X509* cert = SSL_get1_peer_certificate(ssl);
      std::string fingerprint;
      if (cert != nullptr) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
        unsigned int len = 0;
        if (X509_digest(cert, EVP_sha256(), md.data(), &len) == 1) {
          for (unsigned int i = 0; i < len; ++i) fingerprint += fmt::format("{:02x}", md[i]);
        }
        X509_free(cert);
      }
      if (fingerprint.empty() || !internal::equalFold(fingerprint, pin_)) {
        dialFailed("tls: server certificate does not match the pinned SHA-256");
        return;
      }
    }
    dialSucceeded();
  }

  void dialSucceeded() {
    disarm();
    auto done = std::move(dial_done_);
    done(true);
  }

  void dialFailed(std::string text) {
    disarm();
    close();
    if (raw_socket_) {
      errorCode ignored;
      raw_socket_->close(ignored);
    }
    auto done = std::move(dial_done_);
    done(
        tl::unexpected(stepError{timed_out_ ? "i/o timeout" : std::move(text), timed_out_, false}));
  }

  // --- Response header ---

  void startParser() {
    parser_.emplace();
    parser_->header_limit(kMaxResponseHeaderBytes);
    parser_->body_limit(boost::none);
    if (head_) parser_->skip(true);
  }

  void parseHeader() {
    if (buffer_.size() > 0) {
      errorCode ec;
      size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (!ec && parser_->is_header_done()) {
        int code = parser_->get().result_int();
        if (code / 100 == 1 && code != 101) {
          startParser();  // an interim answer: the real one follows
          parseHeader();
          return;
        }
        disarm();
        // An answer before the whole request was sent leaves the connection out of step.
        reusable_ = parser_->get().keep_alive() && code != 101 && !writing_ && !write_failed_;
        auto done = std::move(header_done_);
        done(true);
        return;
      }
      if (ec && ec != bhttp::error::need_more) {
        headerFailed("malformed HTTP response: " + errorText(ec));
        return;
      }
    }
    readMore([self = shared_from_this()](errorCode ec) {
      if (ec) {
        self->headerFailed(ec == asio::error::eof ? std::string("EOF") : self->ioText(ec));
        return;
      }
      self->got_bytes_ = true;
      self->parseHeader();
    });
  }

  void headerFailed(std::string text) {
    disarm();
    close();
    reusable_ = false;
    header_error_ = stepError{timed_out_ ? "i/o timeout" : std::move(text), timed_out_, got_bytes_};
    // Whether any of the request was written decides whether it may be sent again, so a write
    // still in progress is awaited; closing the socket above ends it at once.
    if (!writing_) deliverHeaderError();
  }

  void deliverHeaderError() {
    stepError failure = std::move(*header_error_);
    header_error_.reset();
    failure.nothing_written = nothing_written_;
    auto done = std::move(header_done_);
    done(tl::unexpected(std::move(failure)));
  }

  // --- Response body ---

  void parseBody() {
    // A put() may consume framing only (a chunk header), so parse until body bytes come out or
    // the buffered bytes are not enough.
    while (buffer_.size() > 0) {
      auto& body = parser_->get().body();
      body.data = piece_.data();
      body.size = piece_.size();
      body.more = true;
      errorCode ec;
      size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      size_t got = piece_.size() - body.size;
      body.data = nullptr;
      bool need_more = ec == bhttp::error::need_more;
      if (ec == bhttp::error::need_buffer || need_more) ec = {};
      if (ec) {
        bodyFailed("malformed HTTP response body: " + errorText(ec));
        return;
      }
      if (got > 0 || parser_->is_done()) {
        disarm();
        piece_.resize(got);
        deliverBody(std::move(piece_));
        return;
      }
      if (need_more || n == 0) break;
    }
    readMore([self = shared_from_this()](errorCode ec) {
      if (ec == asio::error::eof ||
          (ec == asio::ssl::error::stream_truncated && !self->timed_out_)) {
        errorCode eof_ec;
        self->parser_->put_eof(eof_ec);
        if (!eof_ec && self->parser_->is_done()) {
          self->disarm();
          self->reusable_ = false;
          self->deliverBody(std::string());
          return;
        }
        self->bodyFailed("unexpected EOF");
        return;
      }
      if (ec) {
        self->bodyFailed(self->ioText(ec));
        return;
      }
      self->parseBody();
    });
  }

  void deliverBody(std::string piece) {
    auto done = std::move(body_done_);
    done(std::move(piece));
  }

  void bodyFailed(std::string text) {
    disarm();
    close();
    reusable_ = false;
    auto done = std::move(body_done_);
    done(tl::unexpected(stepError{timed_out_ ? "i/o timeout" : std::move(text), timed_out_, true}));
  }

  void readMore(std::function<void(errorCode)> then) {
    if (timed_out_) {
      asio::post(ioc_, [then = std::move(then)] { then(asio::error::timed_out); });
      return;
    }
    stream_->readSome(buffer_.prepare(kReadChunk),
                      [self = shared_from_this(), then = std::move(then)](errorCode ec, size_t n) {
                        self->buffer_.commit(n);
                        then(ec);
                      });
  }

  asio::io_context& ioc_;
  asio::steady_timer timer_;
  tcp::resolver resolver_;
  uint64_t gen_ = 0;  // bumped on every arm/disarm; a timer firing for an older value is stale
  bool timed_out_ = false;

  requestTarget target_;
  std::string pin_;
  SSL_CTX* tls_ctx_ = nullptr;
  std::unique_ptr<tcp::socket> raw_socket_;  // while connecting
  std::unique_ptr<clientStream> stream_;     // once connected
  beast::flat_buffer buffer_;
  std::optional<responseParser> parser_;
  std::string piece_;
  std::string request_;  // the request being written
  bool writing_ = false;
  bool write_failed_ = false;
  bool nothing_written_ = false;
  std::optional<stepError> header_error_;  // a failed header read waiting for the write to end
  bool head_ = false;
  bool got_bytes_ = false;
  // Written on the I/O thread, also while the caller reads the body (a request write that
  // outlived an early answer); read by the caller.
  std::atomic<bool> reusable_{false};

  std::function<void(stepResult<bool>)> dial_done_;
  std::function<void(stepResult<bool>)> header_done_;
  std::function<void(stepResult<std::string>)> body_done_;
};

// ---------------------------------------------------------------------------------------------
// The client

// Thread-safe; see the threading model at the top of this file.
class clientImpl : public client {
 public:
  explicit clientImpl(clientOptions options)
      : options_(std::move(options)), work_(asio::make_work_guard(ioc_)) {
    tls_ctx_ = SSL_CTX_new(TLS_client_method());
    if (tls_ctx_ != nullptr) {
      SSL_CTX_set_min_proto_version(tls_ctx_, TLS1_2_VERSION);
      SSL_CTX_set_options(tls_ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
      if (options_.pinned_sha256.empty()) internal::useSystemRoots(tls_ctx_);
    }
    ERR_clear_error();
    io_thread_ = std::thread([this] { ioc_.run(); });
  }

  ~clientImpl() override {
    std::unordered_map<std::string, std::vector<std::shared_ptr<clientConn>>> idle;
    {
      mutexGuard guard(mu_);
      idle.swap(idle_);
    }
    onIo<bool>([&idle] {
      for (auto& [key, conns] : idle) {
        for (auto& c : conns) c->close();
      }
      idle.clear();
      return true;
    });
    work_.reset();
    ioc_.stop();
    io_thread_.join();
    if (tls_ctx_ != nullptr) SSL_CTX_free(tls_ctx_);
  }

  result<response> send(std::string_view method, std::string_view url, const headerMap& headers,
                        std::string_view body) override {
    std::string collected;
    auto r = exchange(method, url, headers, body, [&collected](std::string_view piece) -> status {
      collected.append(piece);
      return ok();
    });
    if (!r) return r.error();
    r->body = std::move(collected);
    return r;
  }

  result<response> sendStreaming(std::string_view method, std::string_view url,
                                 const headerMap& headers, std::string_view body,
                                 const std::function<status(std::string_view)>& sink) override {
    return exchange(method, url, headers, body, sink);
  }

 private:
  // Runs `step` on the I/O thread and returns its value.
  template <class T, class F>
  T onIo(F step) {
    auto out = std::make_shared<handoff<T>>();
    asio::post(ioc_, [out, &step] { out->deliver(step()); });
    return out->take();
  }

  // Starts an asynchronous step on the I/O thread and waits for its completion.
  template <class T, class F>
  stepResult<T> runStep(F start) {
    auto out = std::make_shared<handoff<stepResult<T>>>();
    asio::post(ioc_, [out, start = std::move(start)] {
      start([out](stepResult<T> r) { out->deliver(std::move(r)); });
    });
    return out->take();
  }

  std::shared_ptr<clientConn> takeIdle(const std::string& key) EXCLUDES(mu_) {
    for (;;) {
      std::shared_ptr<clientConn> conn;
      {
        mutexGuard guard(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        conn = std::move(it->second.back());
        it->second.pop_back();
      }
      bool fresh = steadyClock::now() - conn->idle_since < kIdleConnTimeout;
      bool alive = onIo<bool>([&conn, fresh] {
        if (fresh && conn->isAlive()) return true;
        conn->close();
        return false;
      });
      if (alive) return conn;
    }
  }

  void putIdle(const std::string& key, std::shared_ptr<clientConn> conn) EXCLUDES(mu_) {
    conn->idle_since = steadyClock::now();
    std::shared_ptr<clientConn> evicted;
    {
      mutexGuard guard(mu_);
      auto& list = idle_[key];
      if (list.size() >= kMaxIdlePerHost) {
        evicted = std::move(list.front());
        list.erase(list.begin());
      }
      list.push_back(std::move(conn));
    }
    if (evicted) discard(evicted);
  }

  void discard(const std::shared_ptr<clientConn>& conn) {
    onIo<bool>([&conn] {
      conn->close();
      return true;
    });
  }

  std::string formatRequest(std::string_view method, const requestTarget& t,
                            const headerMap& headers, std::string_view body) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, t.target);
    std::string host = headers.has("Host") ? headers.get("Host") : t.host_header;
    out += "Host: " + host + "\r\n";
    for (const auto& [name, value] : headers.entries()) {
      if (internal::equalFold(name, "Host") || internal::equalFold(name, "Content-Length") ||
          internal::equalFold(name, "Transfer-Encoding")) {
        continue;
      }
      out += name + ": " + value + "\r\n";
    }
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      out += fmt::format("Content-Length: {}\r\n", body.size());
    }
    out += "\r\n";
    out.append(body);
    return out;
  }

  result<response> exchange(std::string_view method, std::string_view url, const headerMap& headers,
                            std::string_view body,
                            const std::function<status(std::string_view)>& sink) {
    std::string op = fmt::format("{} \"{}\"", operationName(method), displayUrl(url));
    auto failure = [&op](const std::string& text, errorKind kind = errorKind::kGeneric) {
      return error(fmt::format("{}: {}", op, text), kind);
    };
    auto timeout = [&] {
      return failure("timeout after " + internal::goDuration(options_.timeout),
                     errorKind::kTimeout);
    };
    auto parsed = parseTarget(url);
    if (!parsed) return failure(parsed.error().text());
    const requestTarget& t = *parsed;
    // As with Go's client, a zero time-out means none.
    timePoint deadline =
        options_.timeout.count() > 0 ? steadyClock::now() + options_.timeout : timePoint::max();
    std::string request_bytes = formatRequest(method, t, headers, body);
    bool head = method == "HEAD";
    // Sending a request again cannot execute it twice: a safe method without a body.
    bool replayable = body.empty() && (method == "GET" || method == "HEAD" || method == "OPTIONS" ||
                                       method == "TRACE");
    bool caller_closes = internal::equalFold(headers.get("Connection"), "close");

    std::shared_ptr<clientConn> conn;
    for (int attempt = 0;; ++attempt) {
      conn = attempt == 0 ? takeIdle(t.pool_key) : nullptr;
      bool reused = conn != nullptr;
      if (!conn) {
        conn = std::make_shared<clientConn>(ioc_);
        auto dialed = runStep<bool>([conn, &t, this, deadline](auto done) {
          conn->dial(t, tls_ctx_, options_.pinned_sha256, deadline, std::move(done));
        });
        if (!dialed) {
          if (dialed.error().timed_out) return timeout();
          return failure(dialed.error().text);
        }
      }
      auto answered = runStep<bool>([conn, &request_bytes, head, deadline](auto done) {
        conn->exchange(request_bytes, head, deadline, std::move(done));
      });
      if (answered) break;
      const stepError& e = answered.error();
      if (e.timed_out) return timeout();
      // The server may close a kept-alive connection just as the request goes out (one it
      // closed while idle is left out by takeIdle). The request is sent again once, on a new
      // connection, only when the server cannot have acted on it or acting twice is harmless:
      // a POST it read whole before closing may have been executed.
      if (reused && attempt == 0 && (e.nothing_written || (replayable && !e.got_response_bytes))) {
        continue;
      }
      return failure(e.text);
    }

    response resp;
    resp.status = conn->status();
    resp.header = conn->header();
    if (caller_closes) conn->forbidReuse();
    auto too_large = [&] {
      discard(conn);
      return failure(
          fmt::format("response body too large (more than {} bytes)", options_.max_response_bytes),
          errorKind::kTooLarge);
    };
    if (!head) {
      if (auto length = conn->contentLength(); length && *length > options_.max_response_bytes) {
        return too_large();
      }
    }
    uint64_t total = 0;
    for (;;) {
      auto piece = runStep<std::string>(
          [conn, deadline](auto done) { conn->readBody(kBodyPiece, deadline, std::move(done)); });
      if (!piece) {
        if (piece.error().timed_out) return timeout();
        return failure(piece.error().text);
      }
      if (piece->empty()) break;
      total += piece->size();
      if (total > options_.max_response_bytes) return too_large();
      status st = sink(*piece);
      if (!st) {
        discard(conn);
        return st.error();
      }
    }
    if (conn->reusable()) {
      putIdle(t.pool_key, std::move(conn));
    } else {
      discard(conn);
    }
    return resp;
  }

  // Constant after construction.
  const clientOptions options_;
  SSL_CTX* tls_ctx_ = nullptr;  // null when OpenSSL could not make one: https requests fail

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread io_thread_;

  mutex mu_;
  // Idle connections per pool key, oldest first.
  std::unordered_map<std::string, std::vector<std::shared_ptr<clientConn>>> idle_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<client> newClient(clientOptions options) {
  return std::make_unique<clientImpl>(std::move(options));
}

}  // namespace platform::http
