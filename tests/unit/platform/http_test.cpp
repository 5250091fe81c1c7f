/*
 * Exercises the platform HTTP server and client against each other over loopback, and each of them
 * alone against a peer that works at socket level. Server tests start a real server on a free port
 * and talk to it through a client, or through a raw connection when the exact bytes, a stalled
 * request or a closed socket matter. Client tests on connection reuse run against a scripted peer
 * whose thread records the requests it reads. The TLS and WebSocket fixtures build their server in
 * SetUp and share it with the test body. Handlers run on other threads, so results cross over
 * through promises, one-shot gates, atomics or a locked recorder, and waits on them are mostly
 * bounded so that a broken build fails instead of hanging.
 */
#include "platform/http.h"

#if defined(_WIN32) && !defined(WIN32_LEAN_AND_MEAN)
// OpenSSL's headers pull in windows.h; its full form defines X509_NAME and other names that clash
// with OpenSSL's.
#define WIN32_LEAN_AND_MEAN
#endif
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/mutex.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Upper bound for waits on events that the test itself triggers; reached only when broken.
constexpr auto kBound = 20s;

// condVar::wait's annotation names its own mutex pointer; REQUIRES keeps the caller checked.
void waitOn(condVar& cv, [[maybe_unused]] mutex& mu) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
  // Waits in slices of at most 100ms. The caller loops over its own condition and deadline, so a
  // wake-up without a change is harmless and a deadline is noticed even when nobody signals.
  cv.waitUntil(std::chrono::steady_clock::now() + 100ms);
}

// A one-shot signal between a test and a handler thread.
class gate {
 public:
  // May be called once per gate: a second set_value() on the same promise throws
  // std::future_error. Handlers that open a gate must therefore run only once, or open it on one
  // path only.
  void open() { promise_.set_value(); }
  // True when opened within the bound.
  bool wait() const { return future_.wait_for(kBound) == std::future_status::ready; }

 private:
  // Declared before future_, whose initializer takes the future from this promise; members are
  // initialized in declaration order.
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Starts a server for a test. When serve() fails, the error is recorded as a test failure and
// nullptr comes back, so a fixture that keeps the pointer checks it before the test body uses it.
std::unique_ptr<server> start(serverOptions options, handler h) {
  // Port 0 lets the system choose a free port, so tests running at the same time don't collide.
  // The chosen port is read back through port(), as urlOf() does.
  if (options.listen.empty()) options.listen = "127.0.0.1:0";
  auto started = serve(std::move(options), std::move(h));
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
  return started ? std::move(*started) : nullptr;
}

std::string urlOf(const server& s, std::string_view path, std::string_view scheme = "http") {
  return fmt::format("{}://127.0.0.1:{}{}", scheme, s.port(), path);
}

// A plain TCP connection for exact bytes on the wire. Reads are bounded by kBound.
class rawConn {
 public:
  // `source` selects the local address the connection comes from; when it is empty the system
  // picks one. A failing bind or connect throws, which ends the test.
  explicit rawConn(uint16_t port, std::string_view source = {}) : socket_(ioc_) {
    if (!source.empty()) {
      // bind() needs an open socket, and it has to come before connect(), which would otherwise
      // fix the local address itself. Local port 0 leaves the port to the system.
      socket_.open(tcp::v4());
      socket_.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    }
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything the server sends until it closes the connection.
  std::string readToEnd() {
    // Reads in a chain: each completed read appends its bytes and starts the next, until a read
    // reports an error, which is how the end of the connection arrives. A reset ends the chain
    // just as an orderly close does. Bytes that an earlier readUntil() left in pending_ are not
    // part of the result.
    std::string out;
    bool done = false;
    std::array<char, 4096> chunk;
    // Held in a named std::function so that the lambda can pass itself to the next
    // async_read_some.
    std::function<void(boost::system::error_code, size_t)> on_read =
        [&](boost::system::error_code ec, size_t n) {
          // Appended before the error is looked at, so bytes delivered together with the end are
          // kept.
          out.append(chunk.data(), n);
          if (ec) {
            done = true;
            return;
          }
          socket_.async_read_some(asio::buffer(chunk), on_read);
        };
    socket_.async_read_some(asio::buffer(chunk), on_read);
    // An io_context that ran out of work stays stopped, and run_for() would then return at once
    // without reading. restart() makes the object usable for a second read. run_for() returns as
    // soon as the chain ends, so the full bound is spent only when the server keeps the connection
    // open.
    ioc_.restart();
    ioc_.run_for(kBound);
    EXPECT_TRUE(done) << "the server did not close the connection";
    return out;
  }
  // Everything up to and including `delimiter`.
  std::string readUntil(std::string_view delimiter) {
    std::string out;
    bool done = false;
    // The read may take in more than the delimiter, and all of it lands in pending_. `n` counts up
    // to the end of the delimiter: with "ab\r\n\r\ncd" and "\r\n\r\n", n is 6 and "cd" stays for
    // the next call. On an error the result is "".
    asio::async_read_until(socket_, asio::dynamic_buffer(pending_), delimiter,
                           [&](boost::system::error_code ec, size_t n) {
                             done = true;
                             if (ec) return;
                             out = pending_.substr(0, n);
                             pending_.erase(0, n);
                           });
    ioc_.restart();
    ioc_.run_for(kBound);
    EXPECT_TRUE(done) << "nothing ending in the delimiter arrived";
    return out;
  }
  void close() { socket_.close(); }

 private:
  // Declared before socket_, which is constructed on it and must be destroyed first.
  asio::io_context ioc_;
  tcp::socket socket_;
  std::string pending_;  // read beyond the last delimiter
};

// A peer that follows one script per connection, in the order the client opens them: each
// entry is the exact answer to one request, and "" reads a request and answers nothing. After its
// script a connection is closed. Requests are read whole (header and Content-Length body).
class scriptedPeer {
 public:
  // The acceptor listens before the thread starts, so a client may connect as soon as the
  // constructor returns; the kernel queues the connection until accept(). The vectors are sized
  // from `scripts` before the thread's lambda moves it away, because thread_ is the last member to
  // be initialized.
  explicit scriptedPeer(std::vector<std::vector<std::string>> scripts)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        closed_(scripts.size()),
        requests_(scripts.size()),
        thread_([this, scripts = std::move(scripts)] {
          // Waiting with a bound before accept() keeps the thread from blocking forever when the
          // client opens fewer connections than there are scripts; join() then still returns.
          for (size_t i = 0; i < scripts.size() && connectionWaiting(kBound); ++i) {
            tcp::socket s = acceptor_.accept();
            // Lives as long as the connection, so bytes of a following request that arrived early
            // are kept for the next readRequest().
            std::string buf;
            for (const std::string& answer : scripts[i]) {
              std::optional<std::string> request = readRequest(s, buf);
              // No whole request came, because the client closed or the read failed. The rest of
              // the script is dropped, but the connection is still closed and its gate opened
              // below.
              if (!request) break;
              requests_[i].push_back(std::move(*request));
              boost::system::error_code ec;
              // An empty answer ends the script right after its request was read, so the client
              // sees the connection close where it expected a response. A write that sent nothing
              // ends it too.
              if (answer.empty() || asio::write(s, asio::buffer(answer), ec) == 0) break;
            }
            closeAcknowledged(s);
            // Opened only after the close was acknowledged, which is what waitClosed() promises.
            // It also opens when the script ended early.
            closed_[i].open();
          }
        }) {}
  // Destroying a std::thread that is still joinable terminates the program, so the thread is
  // joined before the members it uses go away.
  ~scriptedPeer() { join(); }

  std::string url(std::string_view path = "/") const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }
  // True once connection `i` was closed and the client's side has seen it (acknowledged the
  // close).
  bool waitClosed(size_t i) const { return closed_[i].wait(); }
  // Ends the scripts and returns the requests read on each connection as "METHOD target:body".
  const std::vector<std::vector<std::string>>& requests() {
    // requests_ has no lock: the peer's thread writes it until it ends, and joining is what makes
    // reading it here race-free. This can block while scripts are still waiting for connections,
    // so tests call it after their last request.
    join();
    return requests_;
  }
  // After the scripts: whether the client opened a connection beyond the scripted ones.
  bool extraConnection() {
    // The kernel completes a handshake without accept(), so a surplus connection sits in the
    // acceptor's queue, where a poll without waiting finds it. The thread must have ended first,
    // or it could still take that connection for one of its scripts.
    join();
    return connectionWaiting(0ms);
  }

 private:
  void join() {
    // Makes repeated calls harmless: requests(), extraConnection() and the destructor all come
    // through here, and only the first one finds a joinable thread.
    if (thread_.joinable()) thread_.join();
  }

  // A listening socket polls as readable when a connection is queued for accept(). A result of 1
  // means this one descriptor is ready; 0 (bound passed) and -1 (error) both count as no
  // connection.
  bool connectionWaiting(std::chrono::milliseconds bound) {
#ifdef _WIN32
    WSAPOLLFD p{acceptor_.native_handle(), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, static_cast<int>(bound.count())) == 1;
#else
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
#endif
  }

  // Reads one request and reduces it to a comparable line: "POST /first HTTP/1.1" with the body
  // "one" becomes "POST /first:one", and a GET without a body ends in the bare colon. Returns
  // nullopt when the connection ends before the request is whole.
  static std::optional<std::string> readRequest(tcp::socket& s, std::string& buf) {
    boost::system::error_code ec;
    size_t header_end = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
    if (ec) return std::nullopt;
    std::string header = buf.substr(0, header_end);
    size_t length = 0;
    // The header name is matched in exactly this spelling; without a match the body counts as
    // empty. The 16 below is the length of "Content-Length: ", and stoul stops at the line end
    // after the digits.
    if (size_t at = header.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(header.substr(at + 16));
    }
    // read_until may already have taken part of the body, or all of it, into `buf`. Only the
    // missing bytes are read, and the comparison keeps the unsigned subtraction from wrapping.
    if (buf.size() < header_end + length) {
      asio::read(s, asio::dynamic_buffer(buf),
                 asio::transfer_exactly(header_end + length - buf.size()), ec);
      if (ec) return std::nullopt;
    }
    std::string line = header.substr(0, header.find(" HTTP/1.1"));
    std::string out = line + ":" + buf.substr(header_end, length);
    // Removes exactly this request, leaving whatever followed it on the connection.
    buf.erase(0, header_end + length);
    return out;
  }

  // Sends FIN and waits (bounded) until the client's kernel acknowledged it: from then on the
  // client's socket reports the close.
  static void closeAcknowledged(tcp::socket& s) {
    // Errors are collected and ignored here, since the client may already have closed its side.
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
#ifdef _WIN32
    // No TCP_INFO here: on loopback the acknowledgement takes far less than this.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
#else
    auto limit = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      tcp_info info{};
      socklen_t size = sizeof(info);
      if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) break;
      // The socket stays in FIN_WAIT1 until the FIN is acknowledged. FIN_WAIT2 means acknowledged,
      // TIME_WAIT means the client closed as well, and CLOSE covers a connection that is already
      // gone, for example after a reset. The time limit ends the loop if none of them is reached.
      if (info.tcpi_state == TCP_FIN_WAIT2 || info.tcpi_state == TCP_TIME_WAIT ||
          info.tcpi_state == TCP_CLOSE || std::chrono::steady_clock::now() > limit) {
        break;
      }
      std::this_thread::yield();
    }
#endif
    s.close(ec);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<gate> closed_;
  std::vector<std::vector<std::string>> requests_;  // written by thread_ until it ends
  // Declared last, so it starts after the members it uses have been constructed.
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Request helpers

TEST(HttpHelpersTest, HeaderMapIsCaseInsensitiveAndKeepsOrder) {
  headerMap h;
  h.add("X-A", "1");
  h.add("x-a", "2");
  h.add("Other", "3");
  // Two entries now share the name in different case; get() returns the first one added.
  EXPECT_EQ(h.get("X-a"), "1");
  EXPECT_TRUE(h.has("OTHER"));
  EXPECT_EQ(h.entries().size(), 3u);
  // set() replaces every entry of that name, whatever its case: both "X-A" entries become one, and
  // with "Other" the count falls from 3 to 2.
  h.set("X-A", "9");
  EXPECT_EQ(h.get("x-A"), "9");
  EXPECT_EQ(h.entries().size(), 2u);
  h.remove("other");
  EXPECT_FALSE(h.has("Other"));
  // An absent name reads as "", just like an empty value; has() tells the two apart.
  EXPECT_EQ(h.get("missing"), "");
}

TEST(HttpHelpersTest, RequestPath) {
  struct testCase {
    std::string target;
    std::string path;
  };
  // The path is cut at the query and percent-decoded, so %2F turns into a real slash. A target in
  // absolute form loses scheme and host. "+" stays a plus sign, unlike in a query value, where it
  // means a space.
  for (const auto& c : std::vector<testCase>{{"/a/b?x=1", "/a/b"},
                                             {"/a%20b/c%2Fd", "/a b/c/d"},
                                             {"http://host:1/p/q?z", "/p/q"},
                                             {"/", "/"},
                                             {"/plus+sign", "/plus+sign"}}) {
    request r;
    r.target = c.target;
    EXPECT_EQ(requestPath(r), c.path) << c.target;
  }
}

TEST(HttpHelpersTest, QueryParameter) {
  request r;
  // One query with the awkward cases side by side: a repeated name, escaped and plain "+", a name
  // without "=", an invalid escape, a pair containing ";" and an empty value.
  r.target = "/p?a=1&b=x%2By&c=a+b&d&e=%zz&semi=1;2&a=2&empty=";
  struct testCase {
    std::string name;
    std::optional<std::string> value;
  };
  // The first of two equal names wins. A name without "=" is present with the value "", which
  // differs from nullopt for a missing one. A pair with a bad escape or a ";" counts as missing,
  // while the pairs around it still parse.
  for (const auto& c : std::vector<testCase>{{"a", "1"},
                                             {"b", "x+y"},
                                             {"c", "a b"},
                                             {"d", ""},
                                             {"e", std::nullopt},
                                             {"semi", std::nullopt},
                                             {"empty", ""},
                                             {"missing", std::nullopt}}) {
    EXPECT_EQ(queryParameter(r, c.name), c.value) << c.name;
  }
  r.target = "/no-query";
  EXPECT_EQ(queryParameter(r, "a"), std::nullopt);
}

TEST(HttpHelpersTest, ReadBodyLimit) {
  request r;
  r.body = std::make_unique<stringBody>("hello");
  // The limit is inclusive: five bytes pass with a limit of 5, and the same five are too large
  // with 4.
  auto whole = readBody(r, 5);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, "hello");

  r.body = std::make_unique<stringBody>("hello");
  auto too_long = readBody(r, 4);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().isTooLarge());
}

// ---------------------------------------------------------------------------------------------
// Server and client over loopback

// Answers with what it saw: "METHOD path q=<query q> body=<body>".
void echoHandler(request& r, responseWriter& w) {
  // Reads at most 1 MiB. An oversized body is answered with 413, any other read failure with 400.
  auto body = readBody(r, 1 << 20);
  if (!body) {
    w.writeHeader(body.error().isTooLarge() ? 413 : 400);
    return;
  }
  // Set before the write, because headers can't change once the answer's header is fixed. In the
  // answer "q=-" stands for a missing q, while an empty one shows nothing after "q=".
  w.header().set("Content-Type", "text/plain");
  (void)w.write(fmt::format("{} {} q={} body={}", r.method, requestPath(r),
                            queryParameter(r, "q").value_or("-"), *body));
}

TEST(HttpServerTest, GetAndPostRoundTrip) {
  auto s = start({}, echoHandler);
  auto c = newClient({});
  headerMap h;
  h.set("X-Test", "1");
  // The query is split before it is decoded, so the escaped "&" in x%26y stays inside the value
  // instead of starting a new parameter.
  auto get = c->send("GET", urlOf(*s, "/a%20b?q=x%26y"), h, "");
  ASSERT_TRUE(get) << get.error().text();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "GET /a b q=x&y body=");
  EXPECT_EQ(get->header.get("content-type"), "text/plain");
  // The handler set neither a length nor a date; the server filled in both.
  EXPECT_EQ(get->header.get("Content-Length"), std::to_string(get->body.size()));
  EXPECT_TRUE(get->header.has("Date"));

  auto post = c->send("POST", urlOf(*s, "/p"), {}, "payload bytes");
  ASSERT_TRUE(post) << post.error().text();
  EXPECT_EQ(post->body, "POST /p q=- body=payload bytes");
}

TEST(HttpServerTest, HandlerSeesRequestFields) {
  std::promise<request> seen;
  auto s = start({}, [&seen](request& r, responseWriter&) {
    // The fields are copied out one by one, without the body, and the checks run on the test's
    // thread. The promise takes one value, which fits the single request sent below.
    request copy;
    copy.method = r.method;
    copy.target = r.target;
    copy.header = r.header;
    copy.remote_address = r.remote_address;
    seen.set_value(std::move(copy));
  });
  headerMap h;
  h.add("X-Multi", "1");
  h.add("X-Multi", "2");
  auto got = newClient({})->send("DELETE", urlOf(*s, "/x?y=1"), h, "");
  ASSERT_TRUE(got) << got.error().text();
  // A handler that returns without writing yields status 200 with an empty body.
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "");
  request r = seen.get_future().get();
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.target, "/x?y=1");
  EXPECT_EQ(r.header.get("Host"), fmt::format("127.0.0.1:{}", s->port()));
  int multi = 0;
  // Compares the exact spelling, so this also shows that the name arrives in the case it was sent
  // and that repeated fields are not joined into one.
  for (const auto& [name, value] : r.header.entries()) multi += name == "X-Multi";
  EXPECT_EQ(multi, 2);
  EXPECT_TRUE(r.remote_address.starts_with("127.0.0.1:")) << r.remote_address;
}

TEST(HttpServerTest, ReadBodyLimitAnswers413) {
  auto s = start({}, [](request& r, responseWriter& w) {
    auto body = readBody(r, 10);
    // Ten bytes are within the limit and give 200; the eleventh makes readBody fail as too large
    // and gives 413.
    w.writeHeader(body ? 200 : (body.error().isTooLarge() ? 413 : 400));
  });
  auto c = newClient({});
  auto small = c->send("POST", urlOf(*s, "/"), {}, "0123456789");
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(small->status, 200);
  auto large = c->send("POST", urlOf(*s, "/"), {}, "0123456789x");
  ASSERT_TRUE(large) << large.error().text();
  EXPECT_EQ(large->status, 413);
}

TEST(HttpServerTest, ChunkedRequestBody) {
  auto s = start({}, echoHandler);
  rawConn raw(s->port());
  // Two chunks of 5 and 6 bytes make up "hello world", and the chunk of size 0 ends the body.
  // "Connection: close" is needed for readToEnd(), which returns only when the server closes.
  raw.send(
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  std::string answer = raw.readToEnd();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("POST /c q=- body=hello world")) << answer;
}

TEST(HttpServerTest, StreamingResponseWithContentLength) {
  constexpr size_t kPiece = 100000;
  auto s = start({}, [](request&, responseWriter& w) {
    // Declares 300000 bytes before the first write, so the body can go out piece by piece instead
    // of being collected to find its length.
    w.header().set("Content-Length", std::to_string(3 * kPiece));
    w.writeHeader(200);
    for (char c : {'a', 'b', 'c'}) {
      // The second request below gives up in the middle of the transfer, so a write may fail here.
      // Returning then leaves the check after the loop to answers that were written in full.
      if (!w.write(std::string(kPiece, c))) return;
    }
    // More than declared is refused.
    EXPECT_FALSE(w.write("x"));
  });
  auto c = newClient({});
  std::string received;
  int pieces = 0;
  // The sink receives the body in pieces, and the body field of the result stays empty.
  auto r = c->sendStreaming("GET", urlOf(*s, "/"), {}, "", [&](std::string_view piece) -> status {
    received.append(piece);
    ++pieces;
    return ok();
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header.get("Content-Length"), std::to_string(3 * kPiece));
  ASSERT_EQ(received.size(), 3 * kPiece);
  EXPECT_EQ(received,
            std::string(kPiece, 'a') + std::string(kPiece, 'b') + std::string(kPiece, 'c'));
  // More than one piece shows that the client handed the body on as it arrived.
  EXPECT_GT(pieces, 1);

  // A sink error stops the transfer and is returned as it is.
  auto stopped = c->sendStreaming("GET", urlOf(*s, "/"), {}, "",
                                  [](std::string_view) -> status { return fail("sink full"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "sink full");
}

TEST(HttpServerTest, BufferedResponseAndStatus) {
  auto s = start({}, [](request&, responseWriter& w) {
    w.header().set("X-Before", "1");
    w.writeHeader(201);
    // writeHeader() has already fixed the header, so this field must not reach the client.
    w.header().set("X-After", "ignored");
    (void)w.write("ab");
    (void)w.write("cd");
  });
  auto r = newClient({})->send("GET", urlOf(*s, "/"), {}, "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "abcd");
  // No length was declared, so the server counted both writes: 2 + 2 bytes.
  EXPECT_EQ(r->header.get("Content-Length"), "4");
  EXPECT_EQ(r->header.get("X-Before"), "1");
  EXPECT_FALSE(r->header.has("X-After"));
}

TEST(HttpServerTest, HeadSendsHeadersOnly) {
  auto s = start({}, [](request& r, responseWriter& w) {
    // Covers both ways to a Content-Length: declared by the handler for "/stream" and counted by
    // the server for "/buffered". With HEAD the write still succeeds, but "hello" is not sent.
    if (requestPath(r) == "/stream") w.header().set("Content-Length", "5");
    w.header().set("X-Remote", r.remote_address);
    EXPECT_TRUE(w.write("hello"));
  });
  auto c = newClient({});
  // Holds the client address and port as the server saw them. A new connection would come from
  // another port, so a single entry after three requests means that one connection served them
  // all.
  std::set<std::string> remotes;
  for (std::string path : {"/buffered", "/stream"}) {
    auto head = c->send("HEAD", urlOf(*s, path), {}, "");
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->header.get("Content-Length"), "5") << path;
    remotes.insert(head->header.get("X-Remote"));
  }
  auto get = c->send("GET", urlOf(*s, "/stream"), {}, "");
  ASSERT_TRUE(get) << get.error().text();
  EXPECT_EQ(get->body, "hello");
  remotes.insert(get->header.get("X-Remote"));
  EXPECT_EQ(remotes.size(), 1u) << "HEAD answers must leave the connection reusable";
}

// Bodies under "/stream" are read by the handler as they arrive; others are read whole first,
// within 2 MiB.
bodyRule streamUnderStream(const request& r) {
  bodyRule rule;
  // 2 << 20 is 2097152 bytes, above the 1 MiB body the keep-alive test sends, so that body is not
  // refused for its size.
  rule.max_bytes = 2 << 20;
  rule.stream = requestPath(r).starts_with("/stream");
  return rule;
}

TEST(HttpServerTest, KeepAliveReusesConnectionAndDrainsSmallBodies) {
  // The handler reads no body: a buffered one was read before it ran; an unread streamed one is
  // drained after the answer when small, and ends the connection when large.
  for (std::string path : {"/buffered", "/stream"}) {
    SCOPED_TRACE(path);
    serverOptions o;
    o.body_rule = streamUnderStream;
    // The answer is the client's address and port, so equal bodies mean the same connection and
    // different bodies mean a new one.
    auto s = start(o, [](request& r, responseWriter& w) { (void)w.write(r.remote_address); });
    auto c = newClient({});
    auto first = c->send("GET", urlOf(*s, path), {}, "");
    auto second = c->send("POST", urlOf(*s, path), {}, std::string(1000, 'x'));
    auto third = c->send("GET", urlOf(*s, path), {}, "");
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body, second->body);
    EXPECT_EQ(second->body, third->body);
    EXPECT_FALSE(second->header.has("Connection"));

    auto large = c->send("POST", urlOf(*s, path), {}, std::string(1 << 20, 'x'));
    ASSERT_TRUE(large) << large.error().text();
    auto after = c->send("GET", urlOf(*s, path), {}, "");
    ASSERT_TRUE(after) << after.error().text();
    // The unread 1 MiB body is too much to drain, so the server announces the close and the next
    // request comes from a new port. On the buffered path the body was already consumed, and the
    // connection lives on.
    if (path == "/stream") {
      EXPECT_EQ(large->header.get("Connection"), "close");
      EXPECT_NE(after->body, first->body);
    } else {
      EXPECT_FALSE(large->header.has("Connection"));
      EXPECT_EQ(after->body, first->body);
    }
  }
}

TEST(HttpServerTest, ConnectionCloseAndHttp10AreHonoured) {
  auto s = start({}, [](request&, responseWriter& w) { (void)w.write("ok"); });
  // HTTP/1.1 keeps a connection open unless told otherwise, so the first request asks for the
  // close. HTTP/1.0 closes by default and requires no Host field.
  for (std::string req :
       {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
    rawConn raw(s->port());
    raw.send(req);
    std::string answer = raw.readToEnd();  // ends: the server closed after one answer
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  }
}

TEST(HttpServerTest, HeaderLimitAnswers431) {
  serverOptions o;
  o.max_header_bytes = 1024;
  std::atomic<int> calls{0};
  auto s = start(o, [&calls](request&, responseWriter&) { ++calls; });
  rawConn raw(s->port());
  // The 4000-byte field alone passes the limit of 1024. The request is answered before any handler
  // runs, which the call counter confirms.
  raw.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n");
  std::string answer = raw.readToEnd();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << answer;
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServerTest, MalformedRequestAnswers400) {
  auto s = start({}, [](request&, responseWriter&) {});
  // Three different faults: a line that is no request line, HTTP/1.1 without the mandatory Host,
  // and an invalid percent escape in the target.
  for (std::string req : {"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\n\r\n" /* no Host */,
                          "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    rawConn raw(s->port());
    raw.send(req);
    std::string answer = raw.readToEnd();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << req << " -> " << answer;
  }
}

TEST(HttpServerTest, ReadHeaderTimeoutClosesConnection) {
  serverOptions o;
  o.read_header_timeout = 100ms;
  std::atomic<int> calls{0};
  auto s = start(o, [&calls](request&, responseWriter&) { ++calls; });
  rawConn raw(s->port());
  raw.send("GET / HTTP/1.1\r\nHost: x\r\n");  // the blank line never comes
  // The connection ends without a status line, in contrast to the malformed and oversized headers
  // above, which do get an answer.
  EXPECT_EQ(raw.readToEnd(), "");
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServerTest, BlockedHandlerDoesNotStopOthers) {
  gate entered;
  gate release;
  auto s = start({}, [&](request& r, responseWriter& w) {
    // "/wait" occupies its handler until "/release" runs in another one. If handlers ran one at a
    // time, the gate would stay shut for kBound and the body would read "bound passed".
    if (requestPath(r) == "/wait") {
      entered.open();
      (void)w.write(release.wait() ? "released" : "bound passed");
    } else {
      release.open();
      (void)w.write("released the other");
    }
  });
  auto c = newClient({});
  // send() blocks until the answer arrives, so the waiting request needs a thread of its own.
  auto waiting =
      std::async(std::launch::async, [&] { return c->send("GET", urlOf(*s, "/wait"), {}, ""); });
  // Makes sure the first handler is already blocked; otherwise "/release" could be finished before
  // it and the test would show nothing.
  ASSERT_TRUE(entered.wait());
  auto other = c->send("GET", urlOf(*s, "/release"), {}, "");
  ASSERT_TRUE(other) << other.error().text();
  auto first = waiting.get();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->body, "released");
}

TEST(HttpServerTest, FullWorkerQueueAnswers503) {
  serverOptions o;
  // One worker and no queue: while a handler runs, there is no room for a second request.
  o.worker_threads = 1;
  o.max_queued_requests = 0;
  gate entered;
  gate release;
  auto s = start(o, [&](request&, responseWriter& w) {
    // Runs once in this test, as the gate requires, because the refused request must not reach the
    // handler.
    entered.open();
    (void)w.write(release.wait() ? "done" : "bound passed");
  });
  auto c = newClient({});
  auto busy =
      std::async(std::launch::async, [&] { return c->send("GET", urlOf(*s, "/"), {}, ""); });
  ASSERT_TRUE(entered.wait());
  auto refused = c->send("GET", urlOf(*s, "/"), {}, "");
  // Opened before the assertions: a failed one leaves the function, and the destructor of `busy`
  // waits for the first request to finish.
  release.open();
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 503);
  auto served = busy.get();
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ(served->body, "done");
}

TEST(HttpServerTest, ClientGoneIsSeenByHandler) {
  gate entered;
  std::promise<bool> gone;
  auto s = start({}, [&](request&, responseWriter& w) {
    entered.open();
    // clientGone() has no signal to wait on: poll it within the bound.
    auto until = std::chrono::steady_clock::now() + kBound;
    while (!w.clientGone() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    gone.set_value(w.clientGone());
  });
  rawConn raw(s->port());
  raw.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client may disappear only after the handler has started; closed earlier, the request might
  // not be served at all.
  ASSERT_TRUE(entered.wait());
  raw.close();
  EXPECT_TRUE(gone.get_future().get());
}

TEST(HttpServerTest, StreamedBodyReadFailsAfterReadTimeout) {
  serverOptions o;
  o.read_timeout = 100ms;
  // With stream set, the handler starts before the body is complete, so the timeout comes up
  // inside its own readBody().
  o.body_rule = [](const request&) { return bodyRule{.max_bytes = 100, .stream = true}; };
  std::promise<error> failure;
  auto s = start(o, [&failure](request& r, responseWriter&) {
    auto body = readBody(r, 100);
    // An unexpected success is turned into an error as well, so the test's thread receives a value
    // either way and the check below prints what happened.
    failure.set_value(body ? error("read the whole body") : body.error());
  });
  rawConn raw(s->port());
  raw.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");  // 7 bytes short
  error e = failure.get_future().get();
  EXPECT_TRUE(e.isTimeout()) << e.text();
}

TEST(HttpServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  serverOptions o;
  o.body_rule = streamUnderStream;
  auto s = start(o, echoHandler);
  for (std::string path : {"/buffered", "/stream"}) {
    rawConn raw(s->port());
    // Sends the header only. The body follows once the interim answer is there, whether the server
    // reads it ahead of the handler or the handler reads it itself.
    raw.send("POST " + path +
             " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n"
             "Connection: close\r\n\r\n");
    EXPECT_EQ(raw.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    raw.send("hello");
    std::string answer = raw.readToEnd();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("POST " + path + " q=- body=hello")) << answer;
  }
}

TEST(HttpServerTest, SlowBodiesHoldNoWorker) {
  // One worker and no queue: a handler reading a slow body would leave nothing for others.
  serverOptions o;
  o.worker_threads = 1;
  o.max_queued_requests = 0;
  std::atomic<int> calls{0};
  auto s = start(o, [&calls](request& r, responseWriter& w) {
    ++calls;
    echoHandler(r, w);
  });
  // rawConn owns an io_context, which can be neither copied nor moved, so the vector holds
  // pointers.
  std::vector<std::unique_ptr<rawConn>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<rawConn>(s->port()));
    // Declares 4 bytes and sends 2, so each of these requests stays unfinished.
    slow.back()->send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  }
  auto c = newClient({});
  for (int i = 0; i < 3; ++i) {
    auto other = c->send("GET", urlOf(*s, "/other"), {}, "");
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_EQ(other->status, 200);
  }
  // The three calls are the GET requests; none of the slow bodies may have reached the handler
  // yet.
  EXPECT_EQ(calls.load(), 3) << "a handler ran before its body was whole";
  // The rest of a body arrives: the request is served.
  slow[0]->send("cd");
  EXPECT_NE(slow[0]->readUntil("body=abcd").find("200 OK"), std::string::npos);
  EXPECT_EQ(calls.load(), 4);
}

TEST(HttpServerTest, BufferedBodyPastTheReadTimeoutEndsTheConnectionUnserved) {
  serverOptions o;
  o.read_timeout = 100ms;
  std::atomic<int> calls{0};
  auto s = start(o, [&calls](request&, responseWriter&) { ++calls; });
  rawConn raw(s->port());
  raw.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  // Here the server reads the body itself. When 3 of 10 bytes have come and the time is up, it
  // closes without an answer and without calling the handler, whereas a streaming handler gets a
  // timeout error.
  EXPECT_EQ(raw.readToEnd(), "");
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServerTest, BodyOverTheLimitIsRefusedWithoutReadingIt) {
  serverOptions o;
  o.body_rule = [](const request&) { return bodyRule{.max_bytes = 10}; };
  std::atomic<int> refused{0};
  // The handler still runs for an oversized body. It learns of the size from readBody() and
  // chooses the answer, so each of the three cases raises the counter once.
  auto s = start(o, [&refused](request& r, responseWriter& w) {
    auto body = readBody(r, 10);
    if (!body && body.error().isTooLarge()) ++refused;
    w.writeHeader(body ? 200 : 413);
  });
  struct {
    const char* name;
    std::string request;
  } cases[] = {
      // Declared far beyond the limit and never sent: answered at once.
      {"declared", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n"},
      {"declared with 100-continue",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n"},
      // Chunked: refused once the bytes pass the limit, before the body ends.
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "6\r\nhello \r\n6\r\nworld!\r\n"},
  };
  // The chunked case passes the limit with its second chunk (6 + 6 = 12 bytes against 10) and
  // never sends the final chunk. "Content-Length: 11" is one byte over, and its client must get
  // the 413 without being told to continue.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rawConn raw(s->port());
    raw.send(tc.request);
    std::string answer = raw.readToEnd();  // the connection ends after the answer
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  }
  EXPECT_EQ(refused.load(), 3);
  // Exactly the limit is kept.
  auto exact = newClient({})->send("POST", urlOf(*s, "/"), {}, "0123456789");
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->status, 200);
}

// A connection from a chosen loopback address (127.0.0.0/8 is all local on Linux).
std::unique_ptr<rawConn> connectFrom(std::string_view source, uint16_t port) {
  // The source address is what the per-address limits count by, so different loopback addresses
  // act as different clients.
  return std::make_unique<rawConn>(port, source);
}

TEST(HttpServerTest, ClientAddressLimits) {
  serverOptions o;
  // Limits small enough to reach by hand: 3 connections and 2 unfinished bodies per address, and
  // 1000 bytes for bodies in progress, while a single body may have 5000.
  o.max_connections_per_address = 3;
  o.max_unfinished_bodies_per_address = 2;
  o.max_body_memory = 1000;
  o.body_rule = [](const request&) { return bodyRule{.max_bytes = 5000}; };
  auto s = start(o, echoHandler);
  std::string partial = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab";
  // The server answers "100 Continue" once it has counted the body, so the test knows the count
  // before it sends the next request (the connections are served concurrently).
  std::string counted =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nab";

  // Two unfinished bodies and an idle connection from 127.0.0.2: a fourth connection ends at
  // once, unanswered.
  auto first = connectFrom("127.0.0.2", s->port());
  auto second = connectFrom("127.0.0.2", s->port());
  first->send(counted);
  second->send(counted);
  EXPECT_EQ(first->readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(second->readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  auto third = connectFrom("127.0.0.2", s->port());
  auto fourth = connectFrom("127.0.0.2", s->port());
  fourth->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(fourth->readToEnd(), "");

  // A third body is refused, while another address is served.
  third->send(partial);
  EXPECT_TRUE(third->readToEnd().starts_with("HTTP/1.1 503 ")) << "third body";
  auto other = connectFrom("127.0.0.3", s->port());
  other->send(partial + "cde");
  EXPECT_NE(other->readUntil("body=abcde").find("200 OK"), std::string::npos);

  // A finished body frees its place for the next one.
  first->send("cde");
  EXPECT_NE(first->readUntil("body=abcde").find("200 OK"), std::string::npos);
  // Reuses the same connection. If the finished body still held its place, this one would be the
  // third and would get 503.
  first->send(partial);
  first->send("cde");
  EXPECT_NE(first->readUntil("body=abcde").find("200 OK"), std::string::npos);

  // All bodies being received together stay within max_body_memory.
  auto big = connectFrom("127.0.0.4", s->port());
  // The declared 2000 bytes are within the 5000 allowed per body, but the 1500 sent exceed the
  // 1000 shared by all bodies in progress. Hence 503, the server being out of room, and not 413.
  big->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" +
            std::string(1500, 'x'));
  EXPECT_TRUE(big->readToEnd().starts_with("HTTP/1.1 503 "));
}

TEST(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  auto s = start({}, echoHandler);
  rawConn raw(s->port());
  // Both requests go out in one write. Only the second asks for the close, so readToEnd() returns
  // after both answers.
  raw.send(
      "POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na"
      "GET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = raw.readToEnd();
  size_t first = answer.find("POST /1 q=- body=a");
  size_t second = answer.find("GET /2 q=- body=");
  EXPECT_NE(first, std::string::npos) << answer;
  EXPECT_NE(second, std::string::npos) << answer;
  EXPECT_LT(first, second);
}

TEST(HttpServerTest, StreamingWriteFailsAfterWriteTimeout) {
  serverOptions o;
  o.write_timeout = 200ms;
  std::promise<error> failure;
  auto s = start(o, [&failure](request&, responseWriter& w) {
    constexpr size_t kPiece = 1 << 20;
    // 1024 pieces of 1 MiB declare 1 GiB. Once the buffers on both sides are full, a write can
    // make no progress, and the 200ms limit applies.
    constexpr size_t kPieces = 1024;  // far more than the socket buffers take
    w.header().set("Content-Length", std::to_string(kPiece * kPieces));
    std::string piece(kPiece, 'x');
    for (size_t i = 0; i < kPieces; ++i) {
      status st = w.write(piece);
      if (!st) {
        // The return below keeps the promise from being set a second time after the loop.
        failure.set_value(st.error());
        return;
      }
    }
    failure.set_value(error("every write succeeded"));
  });
  rawConn raw(s->port());  // sends a request and never reads the answer
  raw.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits while `raw` is still open: a closed client would make the write fail with a different
  // error than the timeout.
  error e = failure.get_future().get();
  EXPECT_TRUE(e.isTimeout()) << e.text();
}

TEST(HttpServerTest, StopEndsWaitAndIsIdempotent) {
  auto s = start({}, [](request&, responseWriter&) {});
  // wait() blocks until the server has stopped, so it runs on another thread. The result must be
  // the same if stop() gets in before it.
  auto waiter = std::async(std::launch::async, [&] { return s->wait(); });
  s->stop();
  EXPECT_TRUE(waiter.get());
  s->stop();
  // After stop() nothing listens on the port, so the request fails.
  EXPECT_FALSE(newClient({})->send("GET", urlOf(*s, "/"), {}, ""));
}

TEST(HttpServerTest, ListenFailures) {
  auto s = start({}, [](request&, responseWriter&) {});
  serverOptions taken;
  // Names the port that `s` is holding, so the second listen must fail.
  taken.listen = fmt::format("127.0.0.1:{}", s->port());
  auto r = serve(taken, [](request&, responseWriter&) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("listen tcp 127.0.0.1:")) << r.error().text();

  serverOptions bad;
  // An address without a port is refused.
  bad.listen = "127.0.0.1";
  EXPECT_FALSE(serve(bad, [](request&, responseWriter&) {}));
}

TEST(HttpServerTest, Ipv6Literal) {
  serverOptions o;
  o.listen = "[::1]:0";
  auto r = serve(o, [](request& req, responseWriter& w) { (void)w.write(req.remote_address); });
  // A machine without an IPv6 loopback address can't run this test, so it is skipped there, not
  // failed.
  if (!r) GTEST_SKIP() << "no IPv6 loopback: " << r.error().text();
  auto got = newClient({})->send("GET", fmt::format("http://[::1]:{}/x", (*r)->port()), {}, "");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->body.starts_with("[::1]:")) << got->body;
}

// ---------------------------------------------------------------------------------------------
// Client behaviour

TEST(HttpClientTest, TimeoutIsReported) {
  // Declared before the server, so it is destroyed after it and outlives the handler that waits on
  // it.
  gate release;
  auto s = start({}, [&](request&, responseWriter& w) {
    release.wait();
    (void)w.write("late");
  });
  clientOptions o;
  o.timeout = 200ms;
  auto r = newClient(o)->send("POST", urlOf(*s, "/slow"), {}, "x");
  // Lets the handler finish right away; otherwise it would hold its thread until kBound, also when
  // an assertion below ends the test.
  release.open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout());
  // The error names the method with only its first letter in upper case, then the quoted URL and
  // the configured limit.
  EXPECT_EQ(r.error().text(), fmt::format("Post \"{}\": timeout after 200ms", urlOf(*s, "/slow")));
}

TEST(HttpClientTest, MaxResponseBytes) {
  auto s = start({}, [](request& r, responseWriter& w) {
    // "/stream" declares its 2000 bytes itself and "/buffered" leaves the length to the server;
    // both must fail. "/exact" shows that a body of precisely 1000 bytes is still accepted.
    if (requestPath(r) == "/stream") w.header().set("Content-Length", "2000");
    size_t n = requestPath(r) == "/exact" ? 1000 : 2000;
    (void)w.write(std::string(n, 'x'));
  });
  clientOptions o;
  o.max_response_bytes = 1000;
  auto c = newClient(o);
  auto exact = c->send("GET", urlOf(*s, "/exact"), {}, "");
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->body.size(), 1000u);
  for (std::string path : {"/buffered", "/stream"}) {
    auto r = c->send("GET", urlOf(*s, path), {}, "");
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().isTooLarge()) << r.error().text();
  }
}

TEST(HttpClientTest, ChunkedAndCloseDelimitedAnswers) {
  // Three ways to end a body: by the last chunk, by the close when no length is given, and by a
  // declared length. The last answer promises 10 bytes and sends 5, so its close counts as a
  // truncation. Each script holds one answer, so each request is served on a connection of its
  // own.
  scriptedPeer peer({
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"},
  });
  auto c = newClient({});
  auto chunked = c->send("GET", peer.url(), {}, "");
  ASSERT_TRUE(chunked) << chunked.error().text();
  EXPECT_EQ(chunked->body, "hello world");
  auto until_close = c->send("GET", peer.url(), {}, "");
  ASSERT_TRUE(until_close) << until_close.error().text();
  EXPECT_EQ(until_close->body, "until the end");
  auto truncated = c->send("GET", peer.url(), {}, "");
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error().text().find("unexpected EOF"), std::string::npos)
      << truncated.error().text();
}

TEST(HttpClientTest, RedirectsAreNotFollowed) {
  auto s = start({}, [](request&, responseWriter& w) {
    w.header().set("Location", "/elsewhere");
    w.writeHeader(302);
  });
  auto r = newClient({})->send("GET", urlOf(*s, "/"), {}, "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header.get("Location"), "/elsewhere");
}

TEST(HttpClientTest, ConnectionRefusedAndBadUrls) {
  uint16_t port = 0;
  {
    // Binding to port 0 and closing the acceptor at the end of the block yields a port number on
    // which nothing is listening any more.
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto c = newClient({});
  std::string url = fmt::format("http://127.0.0.1:{}/x", port);
  auto refused = c->send("POST", url, {}, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      fmt::format("Post \"{}\": dial tcp 127.0.0.1:{}: connect: connection refused", url, port));
  // An unsupported scheme and a string that doesn't parse as a URL both come back as errors.
  EXPECT_FALSE(c->send("GET", "ftp://127.0.0.1/x", {}, ""));
  EXPECT_FALSE(c->send("GET", "not a url", {}, ""));
}

// Has a length and no "Connection: close", so the client keeps the connection for its next
// request, which the tests below depend on.
constexpr std::string_view kKeptAlive = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";

// A peer that answers the first request of a connection and closes the connection as soon as
// the next request arrived on it: a request that is safe to repeat is sent again, once, on a new
// connection.
TEST(HttpClientTest, StaleConnectionIsRetriedOnce) {
  // The first script answers "/first", then reads "/second" and closes without a word. The second
  // script serves the repeated request on a new connection.
  scriptedPeer peer({
      {std::string(kKeptAlive), ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond"},
  });
  auto c = newClient({});
  auto first = c->send("GET", peer.url("/first"), {}, "");
  auto second = c->send("GET", peer.url("/second"), {}, "");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(first->body, "first");
  EXPECT_EQ(second->body, "second");
  // "/second" appears once on each connection, which shows the single repetition. The trailing
  // colons stand before empty bodies.
  EXPECT_EQ(peer.requests(), (std::vector<std::vector<std::string>>{{"GET /first:", "GET /second:"},
                                                                    {"GET /second:"}}));
  EXPECT_FALSE(peer.extraConnection());
}

// The same peer, for requests it may have acted on before it closed: they fail and are not sent
// again, as the server may have executed them.
TEST(HttpClientTest, RequestReadWholeIsNotSentAgain) {
  struct testCase {
    std::string method;
    std::string body;
    std::string operation;  // as the error names it
  };
  // POST and DELETE may change something on the server. The GET is here because it carries a body,
  // which also rules out repeating it.
  for (const testCase& tc : {testCase{"POST", "two", "Post"}, testCase{"DELETE", "", "Delete"},
                             testCase{"GET", "with a body", "Get"}}) {
    SCOPED_TRACE(tc.method + " " + tc.body);
    // Has a script for one connection only, so a repeated request would leave its connection in
    // the queue, where extraConnection() finds it.
    scriptedPeer peer({{std::string(kKeptAlive), ""}});
    clientOptions o;
    o.timeout = 5s;  // a wrongly repeated request waits for an answer that never comes
    auto c = newClient(o);
    auto first = c->send("POST", peer.url("/first"), {}, "one");
    auto second = c->send(tc.method, peer.url("/second"), {}, tc.body);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(),
              fmt::format("{} \"{}\": EOF", tc.operation, peer.url("/second")));
    // One connection with two requests: the second was read whole and sent exactly once.
    EXPECT_EQ(peer.requests(), (std::vector<std::vector<std::string>>{
                                   {"POST /first:one", tc.method + " /second:" + tc.body}}));
    EXPECT_FALSE(peer.extraConnection());
  }
}

// An idle kept-alive connection the server closed is not used: the next request goes out once,
// on a new connection.
TEST(HttpClientTest, IdleConnectionClosedByServerIsNotUsed) {
  scriptedPeer peer({{std::string(kKeptAlive)}, {std::string(kKeptAlive)}});
  auto c = newClient({});
  auto first = c->send("POST", peer.url("/first"), {}, "one");
  // Without this wait the second request could leave before the close arrived, which is the
  // situation of the previous test and would fail for a POST.
  ASSERT_TRUE(peer.waitClosed(0));
  auto second = c->send("POST", peer.url("/second"), {}, "two");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(peer.requests(),
            (std::vector<std::vector<std::string>>{{"POST /first:one"}, {"POST /second:two"}}));
  EXPECT_FALSE(peer.extraConnection());
}

// ---------------------------------------------------------------------------------------------
// TLS

struct certFiles {
  // `cert` and `key` are file paths, not contents; `sha256` is the certificate's digest in
  // lower-case hex, the form the client's pin takes.
  std::string cert;
  std::string key;
  std::string sha256;
};

// A self-signed P-256 certificate for "localhost" written as PEM files into `dir`.
certFiles makeSelfSigned(const std::filesystem::path& dir, const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day from now, in seconds relative to the current time.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed. The signature
  // covers the fields set above, so signing has to come last.
  X509_set_issuer_name(x, subject);
  X509_sign(x, key, EVP_sha256());

  certFiles files{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string(), ""};
  std::FILE* f = std::fopen(files.cert.c_str(), "wb");
  PEM_write_X509(f, x);
  // Closing flushes the PEM text, so the file is complete when loadTlsServer() opens it.
  std::fclose(f);
  f = std::fopen(files.key.c_str(), "wb");
  // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest covers the DER encoding, not the PEM text in the file. Its 32 bytes become 64 hex
  // digits.
  X509_digest(x, EVP_sha256(), md, &len);
  for (unsigned int i = 0; i < len; ++i) files.sha256 += fmt::format("{:02x}", md[i]);
  X509_free(x);
  // X509_set_pubkey took a reference of its own, so the key is released here separately from the
  // certificate.
  EVP_PKEY_free(key);
  return files;
}

class HttpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number and the clock make the directory name unique, so test processes running side
    // by side don't overwrite each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("http_tls_test_{}_{}", std::random_device()(),
                       std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(dir_);
    files_ = makeSelfSigned(dir_, "server");
    auto tls = loadTlsServer(files_.cert, files_.key, tlsMinimum::kTls13);
    // A fatal failure in SetUp makes googletest skip the test body; TearDown still runs and
    // removes the directory.
    ASSERT_TRUE(tls) << tls.error().text();
    serverOptions o;
    o.tls = *tls;
    server_ = start(o, [](request& r, responseWriter& w) { (void)w.write("secure " + r.method); });
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    // The server goes first, then the files it was loaded from.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  certFiles files_;
  std::unique_ptr<server> server_;
};

TEST_F(HttpTlsTest, PinnedClientConnects) {
  clientOptions o;
  // The pin stands in for a trusted issuer: this self-signed certificate is accepted because its
  // digest matches.
  o.pinned_sha256 = files_.sha256;
  auto c = newClient(o);
  for (int i = 0; i < 2; ++i) {
    auto r = c->send("GET", urlOf(*server_, "/", "https"), {}, "");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "secure GET");
  }
}

TEST_F(HttpTlsTest, PinMismatchAndUntrustedCertificateAreRefused) {
  clientOptions pinned;
  pinned.pinned_sha256 = std::string(64, '0');
  auto wrong_pin = newClient(pinned)->send("GET", urlOf(*server_, "/", "https"), {}, "");
  ASSERT_FALSE(wrong_pin);
  EXPECT_NE(wrong_pin.error().text().find("pinned"), std::string::npos) << wrong_pin.error().text();

  // Without a pin the usual chain check applies, and a self-signed certificate that no trust store
  // lists fails it.
  auto untrusted = newClient({})->send("GET", urlOf(*server_, "/", "https"), {}, "");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos)
      << untrusted.error().text();

  EXPECT_FALSE(newClient({})->send("GET", urlOf(*server_, "/"), {}, "")) << "plain HTTP to TLS";
}

TEST_F(HttpTlsTest, Tls12ClientIsRefusedByTls13Server) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // Verification is off, so the certificate can't be the reason for a failure and the handshake
  // depends on the protocol version alone.
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  EXPECT_TRUE(ec) << "a TLS 1.2 handshake succeeded";
}

TEST_F(HttpTlsTest, LoadErrorsNameTheFile) {
  auto missing = loadTlsServer((dir_ / "missing.crt").string(), files_.key, tlsMinimum::kTls12);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing.crt"), std::string::npos)
      << missing.error().text();

  certFiles other = makeSelfSigned(dir_, "other");
  // The certificate of one pair with the key of the other: both files load, but they don't belong
  // together.
  auto mismatch = loadTlsServer(files_.cert, other.key, tlsMinimum::kTls12);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().text().find("does not match"), std::string::npos)
      << mismatch.error().text();

  // The key file is passed as the certificate too. It is valid PEM but holds no certificate, and
  // the error must name that file.
  auto not_pem = loadTlsServer(files_.key, files_.key, tlsMinimum::kTls12);
  ASSERT_FALSE(not_pem);
  EXPECT_NE(not_pem.error().text().find("server.key"), std::string::npos) << not_pem.error().text();
}

// ---------------------------------------------------------------------------------------------
// WebSocket

// Records what a WebSocket handler saw. Thread-safe.
class wsRecorder {
 public:
  struct events {
    std::vector<std::string> messages;
    std::vector<std::string> too_large;
    int closes = 0;
    // Set when a session opens and cleared when it closes, so a non-null value tells a test that
    // the server side is ready.
    std::shared_ptr<websocketConnection> conn;
  };

  // `f` runs with mu_ held, so it must not call back into the recorder. Each change wakes the
  // waiters, which then check their own conditions again.
  void update(const std::function<void(events&)>& f) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    f(events_);
    cv_.signalAll();
  }
  // Waits (within the bound) until `ready` holds; returns a copy of the events.
  events waitFor(const std::function<bool(const events&)>& ready) EXCLUDES(mu_) {
    // When the bound passes, the events are returned as they are, and the caller's expectations
    // report what is missing. The copy shares ownership of `conn`, so the pointer stays usable
    // after the session has cleared its own entry.
    auto until = std::chrono::steady_clock::now() + kBound;
    mutexGuard guard(mu_);
    while (!ready(events_) && std::chrono::steady_clock::now() < until) waitOn(cv_, mu_);
    return events_;
  }

 private:
  mutex mu_;
  // Tied to mu_, which therefore has to be declared first.
  condVar cv_{&mu_};
  events events_ GUARDED_BY(mu_);
};

// Echoes messages as "echo:<message>", answers an oversized one with "too-large".
class echoWs : public websocketHandler {
 public:
  echoWs(std::shared_ptr<websocketConnection> conn, wsRecorder& rec)
      : conn_(std::move(conn)), rec_(rec) {
    // Publishes the connection, so tests can send from the server side and can wait for the
    // session to exist.
    rec_.update([this](wsRecorder::events& e) { e.conn = conn_; });
  }
  void onMessage(std::string message) override {
    // Recorded before the echo is sent: a client that has the echo in hand can rely on the message
    // being in the events.
    rec_.update([&](wsRecorder::events& e) { e.messages.push_back(message); });
    conn_->send("echo:" + message);
  }
  void onTooLarge(std::string prefix) override {
    rec_.update([&](wsRecorder::events& e) { e.too_large.push_back(prefix); });
    conn_->send("too-large");
  }
  void onClose() override {
    rec_.update([](wsRecorder::events& e) {
      ++e.closes;
      // Drops the recorder's reference, so it doesn't keep a closed connection alive.
      e.conn.reset();
    });
  }

 private:
  std::shared_ptr<websocketConnection> conn_;
  // Not owned. The fixture declares its recorder before the server, so the recorder is destroyed
  // after it.
  wsRecorder& rec_;
};

class HttpWebsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverOptions o;
    o.websocket_path = "/ws";
    o.on_upgrade = [this](const request& r) {
      upgradeDecision d;
      // The mere presence of "refuse" is enough, since an empty value still makes a filled
      // optional.
      if (queryParameter(r, "refuse")) {
        d.refuse_status = 403;
        d.refuse_body = "go away";
        return d;
      }
      // A subprotocol is named in the answer only when the client offered it; otherwise the field
      // stays unset.
      if (r.header.get("Sec-WebSocket-Protocol").find("hprose") != std::string::npos) {
        d.subprotocol = "hprose";
      }
      // Applies to messages from the client only; the server itself sends texts of about 3000
      // bytes in one of the tests.
      d.max_message_bytes = 64;
      d.open = [this](std::shared_ptr<websocketConnection> conn) {
        return std::make_unique<echoWs>(std::move(conn), rec_);
      };
      return d;
    };
    // Serves the requests that are no upgrade, including plain ones to "/ws".
    server_ = start(o, [](request&, responseWriter& w) { (void)w.write("plain"); });
    ASSERT_NE(server_, nullptr);
  }

  // A connected client WebSocket; `offer` goes into Sec-WebSocket-Protocol when non-empty.
  std::unique_ptr<websocket::stream<tcp::socket>> connect(const std::string& offer,
                                                          websocket::response_type& res,
                                                          bool offer_deflate = false) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc_);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    // The decorator edits the upgrade request before it goes out, so it has to be installed ahead
    // of handshake().
    ws->set_option(websocket::stream_base::decorator([offer](websocket::request_type& req) {
      if (!offer.empty()) req.set(beast::http::field::sec_websocket_protocol, offer);
    }));
    if (offer_deflate) {
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      ws->set_option(pmd);
    }
    // Throws when the server refuses, which fails the test. `res` keeps the server's answer for
    // checks on its header fields.
    ws->handshake(res, fmt::format("127.0.0.1:{}", server_->port()), "/ws");
    return ws;
  }

  static std::string readMessage(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }

  asio::io_context ioc_;
  wsRecorder rec_;
  // Declared last and so destroyed first: its callbacks use rec_ through `this`.
  std::unique_ptr<server> server_;
};

TEST_F(HttpWebsocketTest, HandshakeEchoAndCloseOnce) {
  websocket::response_type res;
  auto ws = connect("hprose", res);
  EXPECT_EQ(res[beast::http::field::sec_websocket_protocol], "hprose");
  ws->binary(true);
  ws->write(asio::buffer(std::string("ping")));
  EXPECT_EQ(readMessage(*ws), "echo:ping");
  EXPECT_TRUE(ws->got_binary());
  ws->close(websocket::close_code::normal);
  // The client's close() may return before the server has called onClose(), so the test waits for
  // the count and doesn't read it straight away.
  auto e = rec_.waitFor([](const auto& e) { return e.closes > 0; });
  EXPECT_EQ(e.closes, 1);
  EXPECT_EQ(e.messages, std::vector<std::string>{"ping"});
}

TEST_F(HttpWebsocketTest, NoSubprotocolAndNoCompressionUnlessAgreed) {
  websocket::response_type res;
  auto ws = connect("", res, /*offer_deflate=*/true);
  EXPECT_EQ(res.count(beast::http::field::sec_websocket_protocol), 0u);
  // The client did offer compression; the missing extensions field means the server declined it.
  EXPECT_EQ(res.count(beast::http::field::sec_websocket_extensions), 0u);
  ws->text(true);  // text frames are accepted too
  ws->write(asio::buffer(std::string("text")));
  EXPECT_EQ(readMessage(*ws), "echo:text");
  ws->close(websocket::close_code::normal);
}

TEST_F(HttpWebsocketTest, FragmentedMessageIsReassembled) {
  websocket::response_type res;
  auto ws = connect("", res);
  ws->binary(true);
  // `false` marks a frame that is not the last one. The three pieces form one message, so a single
  // echo comes back.
  ws->write_some(false, asio::buffer(std::string("frag")));
  ws->write_some(false, asio::buffer(std::string("men")));
  ws->write_some(true, asio::buffer(std::string("ted")));
  EXPECT_EQ(readMessage(*ws), "echo:fragmented");
  ws->close(websocket::close_code::normal);
}

TEST_F(HttpWebsocketTest, OversizedMessageReportsPrefixThenCloses) {
  websocket::response_type res;
  auto ws = connect("", res);
  ws->binary(true);
  // 204 bytes against the limit of 64. The handler gets the beginning of the message, at most 64
  // bytes, which is why it starts with a recognizable "ABCD".
  ws->write(asio::buffer("ABCD" + std::string(200, 'z')));
  EXPECT_EQ(readMessage(*ws), "too-large");  // queued by onTooLarge, sent before the close
  beast::flat_buffer buf;
  boost::system::error_code ec;
  // Takes an error code because the close is the expected result here; the other overload would
  // throw.
  ws->read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws->reason().code, websocket::close_code::too_big);
  auto e = rec_.waitFor([](const auto& e) { return e.closes > 0; });
  ASSERT_EQ(e.too_large.size(), 1u);
  EXPECT_TRUE(e.too_large[0].starts_with("ABCD"));
  EXPECT_LE(e.too_large[0].size(), 64u);
  EXPECT_TRUE(e.messages.empty());
  EXPECT_EQ(e.closes, 1);
}

TEST_F(HttpWebsocketTest, ConcurrentSendsArriveWhole) {
  websocket::response_type res;
  auto ws = connect("", res);
  // The connection is recorded on a server thread, possibly after the client's handshake has
  // returned.
  auto e = rec_.waitFor([](const auto& e) { return e.conn != nullptr; });
  std::shared_ptr<websocketConnection> conn = e.conn;
  ASSERT_NE(conn, nullptr);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([conn, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread number, sequence number and 3000 repeated letters: bytes of another sender mixed
        // into a message would break the comparison below.
        conn->send(fmt::format("{}:{}:{}", t, i, std::string(3000, static_cast<char>('a' + t))));
      }
    });
  }
  // The next sequence number expected from each sender. Messages of different threads may
  // alternate freely, but those of one thread must arrive in the order they were sent.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::string m = readMessage(*ws);
    // One digit is enough to identify the sender, as there are only 4 threads.
    int t = m[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << m.substr(0, 20);
    std::string expected =
        fmt::format("{}:{}:{}", t, next[t], std::string(3000, static_cast<char>('a' + t)));
    ASSERT_EQ(m, expected) << "message " << n;
    ++next[t];
  }
  for (auto& s : senders) s.join();
  // All 200 messages have been read by now, so the next thing the client sees is the close.
  conn->close();
  beast::flat_buffer buf;
  boost::system::error_code ec;
  ws->read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(rec_.waitFor([](const auto& e) { return e.closes > 0; }).closes, 1);
  // `conn` still holds the object although the session has ended; the call must return without
  // effect.
  conn->send("after close is dropped");
}

TEST_F(HttpWebsocketTest, RefusalAndOtherRoutes) {
  auto c = newClient({});
  // The upgrade fields are set by hand on an ordinary request, so that a refusal can be read as a
  // normal response.
  headerMap upgrade;
  upgrade.set("Connection", "Upgrade");
  upgrade.set("Upgrade", "websocket");
  upgrade.set("Sec-WebSocket-Version", "13");
  upgrade.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  auto refused = c->send("GET", urlOf(*server_, "/ws?refuse=1"), upgrade, "");
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "go away");

  // An upgrade to a path other than "/ws" gets 404 and doesn't reach the plain handler.
  auto other = c->send("GET", urlOf(*server_, "/elsewhere"), upgrade, "");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->status, 404);

  // The same path without the upgrade fields is an ordinary request and goes to the plain handler.
  auto plain = c->send("GET", urlOf(*server_, "/ws"), {}, "");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->body, "plain");
}

TEST_F(HttpWebsocketTest, StopClosesOpenSessions) {
  websocket::response_type res;
  auto ws = connect("", res);
  // Makes sure the session exists on the server before stop(); otherwise there might be nothing to
  // close yet.
  rec_.waitFor([](const auto& e) { return e.conn != nullptr; });
  server_->stop();
  EXPECT_EQ(rec_.waitFor([](const auto& e) { return e.closes > 0; }).closes, 1);
  beast::flat_buffer buf;
  boost::system::error_code ec;
  ws->read(buf, ec);
  // An error of whatever kind is accepted, so the test doesn't depend on how the connection ends.
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace platform::http
