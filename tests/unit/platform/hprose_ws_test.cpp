/*
 * Exercises an RPC service over real WebSocket connections on loopback, checking call dispatch,
 * error replies, size and concurrency bounds, and shutdown. The fixture builds a service with a
 * small method table, puts an HTTP server in front of it that hands upgrade requests to it, and
 * connects raw clients that write and read the binary frames themselves. A message is a four-byte
 * big-endian call id followed by the encoded call or reply, so replies are matched to calls by id
 * and not by order. Tests avoid sleeping: a shared gate holds chosen calls inside a method, and a
 * shared log of the connection hooks shows when connections have closed. Teardown opens the gate,
 * then stops the server, then the service.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/hprose/codec.h"
#include "platform/hprose/service.h"
#include "platform/http.h"
#include "platform/mutex.h"

namespace platform::hprose {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using errorCode = boost::system::error_code;
using namespace std::chrono_literals;

// Upper bound for waits on events that the test itself triggers; reached only when broken.
constexpr auto kBound = 20s;
// Marks a reply as a transport failure instead of a method's answer; the rest of the id is kept,
// so a failure for call 5 arrives as 0x80000005.
constexpr uint32_t kTopBit = 0x80000000u;

// Counts the calls that entered a blocking method and holds them until opened. Thread-safe.
class gate {
 public:
  // Returns after open(), or after kBound if nobody opens the gate; both ways out count in left_.
  // Once the gate is open, later callers pass straight through but are still counted as entered.
  void enter() EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    ++entered_;
    cv_.signalAll();
    // The deadline is fixed before the loop, so wake-ups caused by other calls entering do not
    // extend the wait.
    auto until = std::chrono::steady_clock::now() + kBound;
    while (!open_ && cv_.waitUntil(until)) {
    }
    ++left_;
  }
  void open() EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    // Nothing sets this back to false, so a gate serves for one hold per test.
    open_ = true;
    cv_.signalAll();
  }
  // Calls that left enter().
  int left() EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    return left_;
  }
  // True when `n` calls entered within the bound.
  bool waitEntered(int n) EXCLUDES(mu_) {
    // The count is cumulative and does not drop when calls leave: a test that has already seen two
    // calls enter waits for the next with n = 3.
    mutexGuard guard(mu_);
    auto until = std::chrono::steady_clock::now() + kBound;
    while (entered_ < n && cv_.waitUntil(until)) {
    }
    // Tests the count again rather than how the wait ended, so an arrival right at the deadline
    // still counts.
    return entered_ >= n;
  }

 private:
  mutex mu_;
  condVar cv_{&mu_};
  int entered_ GUARDED_BY(mu_) = 0;
  int left_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
};

// What the service's connection hooks saw. Thread-safe.
class hookLog {
 public:
  void opened(const std::shared_ptr<wsConnection>& c) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    opened_.push_back(c->id());
    // Overwritten by each newly opened connection, which is why tests must know the order in which
    // their clients connected.
    last_ = c;
    cv_.signalAll();
  }
  void closed(wsConnection& c) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    closed_.push_back(c.id());
    cv_.signalAll();
  }
  // True when `n` connections were reported closed within the bound.
  bool waitClosed(size_t n) EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    auto until = std::chrono::steady_clock::now() + kBound;
    while (closed_.size() < n && cv_.waitUntil(until)) {
    }
    return closed_.size() >= n;
  }
  std::vector<uint64_t> opened() EXCLUDES(mu_) {
    // Hands out a copy made under the lock, so the caller can compare it while hooks keep
    // appending.
    mutexGuard guard(mu_);
    return opened_;
  }
  std::vector<uint64_t> closed() EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    return closed_;
  }
  // The connection opened last.
  std::shared_ptr<wsConnection> last() EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    // Null when no connection was opened yet or the last one has already been destroyed.
    return last_.lock();
  }

 private:
  mutex mu_;
  condVar cv_{&mu_};
  std::vector<uint64_t> opened_ GUARDED_BY(mu_);
  std::vector<uint64_t> closed_ GUARDED_BY(mu_);
  // Weak: a connection holds the service, whose hooks hold this log.
  std::weak_ptr<wsConnection> last_ GUARDED_BY(mu_);
};

// Prefixes the body with the id, most significant byte first: 0x01020304 becomes the bytes 01 02
// 03 04, and 7 becomes 00 00 00 07.
std::string withId(uint32_t id, std::string_view body) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((id >> shift) & 0xff);
  out.append(body);
  return out;
}

struct message {
  uint32_t id = 0;
  std::string body;
};

// A raw WebSocket client. Reads run on the client's own io_context within kBound, so a broken
// server fails the test instead of hanging it.
class wsClient {
 public:
  // Connects to `port` at "/ws3/", offering `offer` as Sec-WebSocket-Protocol when non-empty.
  wsClient(uint16_t port, const std::string& offer) : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Has to be installed before the handshake, because the decorator edits the upgrade request as
    // it is being built.
    ws_.set_option(websocket::stream_base::decorator([offer](websocket::request_type& req) {
      if (!offer.empty()) req.set(beast::http::field::sec_websocket_protocol, offer);
    }));
    ws_.handshake(response_, fmt::format("127.0.0.1:{}", port), "/ws3/");
    // Ids and encoded bytes need not be valid UTF-8, which WebSocket text messages require.
    ws_.binary(true);
  }

  const websocket::response_type& handshakeResponse() const { return response_; }

  void send(std::string_view bytes) { ws_.write(asio::buffer(bytes)); }
  void call(uint32_t id, std::string_view method, const list& args) {
    send(withId(id, encodeCall(method, args)));
  }
  // The id in one frame without FIN, the request in a continuation frame, as the Node client
  // sends every message.
  void callFragmented(uint32_t id, std::string_view method, const list& args) {
    // Kept in a named string because asio::buffer only refers to the bytes. The temporary in the
    // last write is fine too: it lives until that synchronous call returns.
    std::string framed = withId(id, "");
    ws_.write_some(false, asio::buffer(framed));
    ws_.write_some(true, asio::buffer(encodeCall(method, args)));
  }

  // The next message; an error (websocket::error::closed after a close frame) otherwise.
  errorCode read(message& out) {
    beast::flat_buffer buf;
    // Doubles as the marker for "the handler has not run"; the handler overwrites it with the real
    // outcome, success included.
    errorCode result = asio::error::timed_out;
    ws_.async_read(buf, [&](errorCode ec, size_t) { result = ec; });
    // A run that ends for lack of work leaves the context stopped, and without a restart the next
    // run would return at once without reading.
    ioc_.restart();
    ioc_.run_for(kBound);
    if (result == asio::error::timed_out) {
      errorCode ignored;
      // The pending read still refers to buf and result on this stack frame. Closing the socket
      // makes it complete, and the run below lets its handler finish before the frame goes away;
      // the error returned is then the one that handler stored.
      ws_.next_layer().close(ignored);
      ioc_.restart();
      ioc_.run();
      return result;
    }
    if (result) return result;
    std::string data = beast::buffers_to_string(buf.data());
    EXPECT_GE(data.size(), 4u);
    // EXPECT_GE records the failure but carries on, so this return is what keeps the loop below
    // from indexing past the end.
    if (data.size() < 4) return asio::error::message_size;
    out.id = 0;
    // The cast to unsigned char prevents sign extension: where char is signed, a byte such as 0xff
    // would otherwise set all the higher bits of the id. The bytes 80 00 00 05 give 0x80000005.
    for (int i = 0; i < 4; ++i) out.id = (out.id << 8) | static_cast<unsigned char>(data[i]);
    out.body = data.substr(4);
    return {};
  }

  // The next `n` messages, by id; fails the test when one is missing or an id repeats.
  std::map<uint32_t, std::string> readReplies(size_t n) {
    // Keyed by id because concurrent calls may finish in any order; callers compare the whole map
    // at once.
    std::map<uint32_t, std::string> out;
    for (size_t i = 0; i < n; ++i) {
      message m;
      errorCode ec = read(m);
      EXPECT_FALSE(ec) << "reply " << i << ": " << ec.message();
      // Leaves the map short, so a caller that compares it fails as well, after at most one
      // timed-out read.
      if (ec) break;
      EXPECT_TRUE(out.emplace(m.id, m.body).second) << "id " << m.id << " twice";
    }
    return out;
  }

  // Reads until the server's close frame; returns its close code (or -1 without one).
  int readUntilClosed(size_t* messages_before = nullptr) {
    size_t count = 0;
    for (;;) {
      message m;
      errorCode ec = read(m);
      if (!ec) {
        ++count;
        continue;
      }
      if (messages_before != nullptr) *messages_before = count;
      // Beast reports this error after a close handshake; a connection that is merely dropped ends
      // with a different one and fails the test.
      if (ec != websocket::error::closed) {
        ADD_FAILURE() << "read ended with " << ec.message() << " instead of a close frame";
        return -1;
      }
      return static_cast<int>(ws_.reason().code);
    }
  }

  void close() {
    // Takes the error code instead of throwing, so closing a connection the server has already
    // ended is harmless to the test.
    errorCode ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }

 private:
  // Must stay declared before ws_, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type response_;
};

std::string replyOf(const value& v) {
  return encodeReply(v);
}

// Tests call start() first and connect() afterwards, since connect() needs the running server's
// port. The gate and log exist from construction and are shared with the method and hook closures.
class HproseWsTest : public ::testing::Test {
 protected:
  // Starts the service with `options` (hooks added) behind an HTTP server on a free port.
  void start(wsServiceOptions options = {}) {
    // Replaces any hook the caller put in options. The closures own a share of the log, so it
    // stays valid for hooks that run late in shutdown.
    options.on_open = [log = log_](const std::shared_ptr<wsConnection>& c) { log->opened(c); };
    options.on_close = [log = log_](wsConnection& c) { log->closed(c); };
    service_ = newWebsocketService(methods(), options);
    http::serverOptions o;
    o.listen = "127.0.0.1:0";
    o.websocket_path = "/ws3/";
    // Holds a plain pointer, so no upgrade request may arrive once service_ is gone. TearDown
    // stops the server first, and server_ is declared after service_ so that it is also destroyed
    // first.
    o.on_upgrade = [svc = service_.get()](const http::request& r) { return svc->upgrade(r); };
    auto started = http::serve(
        std::move(o), [](http::request&, http::responseWriter& w) { (void)w.write("plain"); });
    // On failure server_ stays null, which TearDown allows for.
    ASSERT_TRUE(started.has_value()) << started.error().text();
    server_ = std::move(*started);
  }

  void TearDown() override {
    gate_->open();  // lets blocked calls end before the service waits for them
    if (server_) server_->stop();
    if (service_) {
      // A repeated stop gives the same answer as the first, so a test that made stop fail must
      // reset service_ before it gets here.
      EXPECT_TRUE(service_->stop());
    }
  }

  methodTable methods() {
    // The order of registration matters: the function list test expects these names in this order.
    methodTable t;
    t.add("Echo", [](const list& args, callContext&) -> result<value> {
      return args.empty() ? value() : args[0];
    });
    // Shares ownership of the gate, so a call still blocked here does not depend on the fixture
    // for its lifetime.
    t.add("Wait", [g = gate_](const list& args, callContext&) -> result<value> {
      g->enter();
      return args.empty() ? value("slow") : args[0];
    });
    t.add("Open", [g = gate_](const list&, callContext&) -> result<value> {
      g->open();
      return "opened";
    });
    t.add("Deny", [](const list&, callContext&) -> result<value> {
      return fail("1101:Permission denied");
    });
    t.add("Bye", [](const list&, callContext& c) -> result<value> {
      // Set on the call's context, so it takes effect for this call's connection once the reply is
      // out. Through handle() there is no connection, and the other text is returned.
      c.close_after_reply = true;
      return c.connection != nullptr ? "bye" : "no connection";
    });
    t.add("Big", [](const list& args, callContext&) -> result<value> {
      // The first argument is the reply's length in bytes: 262144 yields 256 KiB of payload from a
      // tiny request, which lets a test flood a connection cheaply.
      return bytes{std::string(static_cast<size_t>(number(args.at(0))), 'x')};
    });
    return t;
  }

  std::unique_ptr<wsClient> connect(const std::string& offer = "") {
    return std::make_unique<wsClient>(server_->port(), offer);
  }

  std::shared_ptr<gate> gate_ = std::make_shared<gate>();
  std::shared_ptr<hookLog> log_ = std::make_shared<hookLog>();
  std::unique_ptr<wsService> service_;
  std::unique_ptr<http::server> server_;
};

TEST_F(HproseWsTest, CallsRunConcurrentlyAndRepliesGoOutInCompletionOrder) {
  start();
  auto c = connect();
  // The explicit length is needed because the data starts with a zero byte, where the constructor
  // without a length would stop and give an empty string.
  const std::string raw("\x00\x01\xff", 3);
  c->call(7, "Wait", {"slow"});
  ASSERT_TRUE(gate_->waitEntered(1));
  c->callFragmented(8, "Echo", {int64_t{9223372036854775807LL}});
  c->call(9, "echo", {bytes{raw}});  // names match ignoring case
  // Call 7 is still held at the gate, so getting both of these replies now proves that it blocks
  // neither its connection nor the other calls.
  auto first = c->readReplies(2);
  EXPECT_EQ(first, (std::map<uint32_t, std::string>{
                       {8, replyOf(int64_t{9223372036854775807LL})},
                       {9, replyOf(bytes{raw})},
                   }));
  c->call(10, "Open", {});
  // Opening the gate releases call 7 before call 10 has returned, so the two replies may arrive in
  // either order.
  auto second = c->readReplies(2);
  EXPECT_EQ(second, (std::map<uint32_t, std::string>{
                        {7, replyOf("slow")},
                        {10, replyOf("opened")},
                    }));
  c->close();
  // The close hook runs on the server's side some time after the client's close, so the log and
  // the connection count are checked only after this wait.
  ASSERT_TRUE(log_->waitClosed(1));
  EXPECT_EQ(log_->opened(), log_->closed());
  EXPECT_EQ(service_->connectionCount(), 0u);
}

TEST_F(HproseWsTest, HandleAnswersEveryKindOfRequest) {
  start();
  // The list starts with "~" and continues in registration order; a method added to methods() must
  // be added here too.
  const list functions{"~", "Echo", "Wait", "Open", "Deny", "Bye", "Big"};
  // These requests go straight to handle(), so they carry no id and the reply comes back as the
  // return value. In the literal replies the number after "s" is the text's length:
  // "1101:Permission denied" has 22 characters. An invalid request is quoted back in the error,
  // cut to 1024 bytes, as the 5000-byte case shows.
  const struct {
    std::string name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"result", encodeCall("Echo", {"hi"}), replyOf("hi")},
      {"no arguments", encodeCall("ECHO", {}), "Rnz"},
      {"method error", encodeCall("Deny", {}), R"(Es22"1101:Permission denied"z)"},
      {"unknown method", "Cs6\"NoSuch\"a1{1}z", R"(Es32"Can't find this method NoSuch()."z)"},
      {"malformed", "garbage", "Es25\"Invalid request:\r\ngarbage\"z"},
      {"malformed and long", std::string(5000, 'C'),
       encodeErrorReply("Invalid request:\r\n" + std::string(1024, 'C'))},
      {"function list, empty", "", replyOf(functions)},
      {"function list, z", "z", replyOf(functions)},
      {"function list, ~", "Cu~z", replyOf(functions)},
      {"no connection outside a WebSocket", encodeCall("Bye", {}), replyOf("no connection")},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(service_->handle(tc.request), tc.reply) << tc.name;
  }
}

TEST_F(HproseWsTest, ErrorsAreOrdinaryRepliesUnderTheCallId) {
  start();
  auto c = connect();
  // All three fail above the transport level, so the ids come back without the top bit and the
  // connection stays open.
  c->call(1, "NoSuch", {1});
  c->send(withId(2, "garbage"));
  c->call(3, "Deny", {});
  auto replies = c->readReplies(3);
  EXPECT_EQ(replies, (std::map<uint32_t, std::string>{
                         {1, R"(Es32"Can't find this method NoSuch()."z)"},
                         {2, "Es25\"Invalid request:\r\ngarbage\"z"},
                         {3, R"(Es22"1101:Permission denied"z)"},
                     }));
  // The connection still serves calls.
  c->call(4, "Echo", {"still here"});
  EXPECT_EQ(c->readReplies(1), (std::map<uint32_t, std::string>{{4, replyOf("still here")}}));
}

TEST_F(HproseWsTest, TransportFailuresSetTheTopBitAndClose) {
  wsServiceOptions o;
  // Counts the request without its four-byte id: 65 bytes after the id are refused below, while
  // exactly 64 are served.
  o.max_request_bytes = 64;
  start(o);
  // An oversized message still returns its own id with the top bit set, 0x01020304 becoming
  // 0x81020304. With two bytes there is no id to read, so the reply carries 0 with the top bit,
  // and the close code is the normal one.
  const struct {
    std::string name;
    std::string message;
    uint32_t id;
    std::string text;
    int close_code;
  } cases[] = {
      {"oversized", withId(0x01020304, std::string(200, 'z')), 0x01020304 | kTopBit,
       "Request entity too large", websocket::close_code::too_big},
      {"largest accepted plus one", withId(5, std::string(65, 'z')), 5 | kTopBit,
       "Request entity too large", websocket::close_code::too_big},
      {"no room for an id", "ab", kTopBit, "Invalid request", websocket::close_code::normal},
  };
  for (const auto& tc : cases) {
    // A new connection for each case, because the server closes it after the failure.
    auto c = connect();
    c->send(tc.message);
    message m;
    ASSERT_FALSE(c->read(m)) << tc.name;
    EXPECT_EQ(m.id, tc.id) << tc.name;
    EXPECT_EQ(m.body, tc.text) << tc.name;
    EXPECT_EQ(c->readUntilClosed(), tc.close_code) << tc.name;
  }
  // A request of exactly the limit is served.
  auto c = connect();
  // Encoding a ten-character text and subtracting 10 gives the fixed overhead; the rest of the 64
  // bytes is filled with text. With an overhead of 19, for instance, that is 45 characters. The
  // sample needs a two-digit length like the final text, so that the length prefix is equally wide
  // in both; the assertion below checks the sum.
  const std::string text(64 - (encodeCall("Echo", {std::string(10, 'a')}).size() - 10), 'a');
  std::string request = encodeCall("Echo", {text});
  ASSERT_EQ(request.size(), 64u);
  c->send(withId(6, request));
  EXPECT_EQ(c->readReplies(1), (std::map<uint32_t, std::string>{{6, replyOf(text)}}));
}

TEST_F(HproseWsTest, SubprotocolEchoedOnlyWhenOffered) {
  start();
  // The offer is matched by whole list entries: "chat, hprose" is accepted with just "hprose"
  // echoed, while "hprose2" does not match. A missing or unknown offer does not refuse the
  // connection, as the call at the end of the loop shows.
  const struct {
    std::string offer;
    bool echoed;
  } cases[] = {
      {"", false}, {"hprose", true}, {"chat, hprose", true}, {"chat", false}, {"hprose2", false},
  };
  for (const auto& tc : cases) {
    auto c = connect(tc.offer);
    const auto& res = c->handshakeResponse();
    if (tc.echoed) {
      EXPECT_EQ(res[beast::http::field::sec_websocket_protocol], "hprose") << tc.offer;
    } else {
      EXPECT_EQ(res.count(beast::http::field::sec_websocket_protocol), 0u) << tc.offer;
    }
    EXPECT_EQ(res.count(beast::http::field::sec_websocket_extensions), 0u) << tc.offer;
    c->call(1, "Echo", {"x"});
    EXPECT_EQ(c->readReplies(1), (std::map<uint32_t, std::string>{{1, replyOf("x")}}));
  }
}

TEST_F(HproseWsTest, CallsBeyondTheBoundsAreRefusedAtOnce) {
  wsServiceOptions o;
  // Three calls will block at the gate, so four workers leave one free.
  o.worker_threads = 4;
  o.max_calls_per_connection = 2;
  o.max_calls = 3;
  start(o);
  const std::string busy = encodeErrorReply("too many calls in progress");
  auto a = connect();
  auto b = connect();
  a->call(1, "Wait", {});
  a->call(2, "Wait", {});
  ASSERT_TRUE(gate_->waitEntered(2));
  // Connection a already has two calls running, its own limit, although the service as a whole
  // would still take a third.
  a->call(3, "Echo", {"over the connection's bound"});
  EXPECT_EQ(a->readReplies(1), (std::map<uint32_t, std::string>{{3, busy}}));
  b->call(1, "Wait", {});
  ASSERT_TRUE(gate_->waitEntered(3));
  // Here b has one call of its two allowed, but together with a's two the service is at its limit
  // of three. Both refusals arrive while the gate is shut, so they did not wait for a slot.
  b->call(2, "Echo", {"over the service's bound"});
  EXPECT_EQ(b->readReplies(1), (std::map<uint32_t, std::string>{{2, busy}}));
  gate_->open();
  EXPECT_EQ(a->readReplies(2), (std::map<uint32_t, std::string>{
                                   {1, replyOf("slow")},
                                   {2, replyOf("slow")},
                               }));
  EXPECT_EQ(b->readReplies(1), (std::map<uint32_t, std::string>{{1, replyOf("slow")}}));
  // The slots are free again.
  a->call(4, "Echo", {"a"});
  // Together with the call above, this needs the finished calls to have given back their slots by
  // the time their replies were read.
  b->call(3, "Echo", {"b"});
  EXPECT_EQ(a->readReplies(1), (std::map<uint32_t, std::string>{{4, replyOf("a")}}));
  EXPECT_EQ(b->readReplies(1), (std::map<uint32_t, std::string>{{3, replyOf("b")}}));
}

TEST_F(HproseWsTest, RequestBytesInFlightAreBounded) {
  wsServiceOptions o;
  o.max_request_bytes_in_flight = 300;
  start(o);
  auto c = connect();
  c->call(1, "Wait", {std::string(200, 'a')});  // alone, so accepted
  ASSERT_TRUE(gate_->waitEntered(1));
  c->call(2, "Echo", {std::string(100, 'b')});  // 200+ and 100+ bytes pass 300
  EXPECT_EQ(c->readReplies(1),
            (std::map<uint32_t, std::string>{{2, encodeErrorReply("too many calls in progress")}}));
  // The refused request does not count towards the total, so a small one still fits beside the
  // 200-byte one that is waiting.
  c->call(3, "Echo", {"small"});
  EXPECT_EQ(c->readReplies(1), (std::map<uint32_t, std::string>{{3, replyOf("small")}}));
  gate_->open();
  EXPECT_EQ(c->readReplies(1),
            (std::map<uint32_t, std::string>{{1, replyOf(std::string(200, 'a'))}}));
}

TEST_F(HproseWsTest, PeerThatStopsReadingIsClosedInsteadOfQueuedFor) {
  constexpr int kCalls = 128;
  constexpr int kReplyBytes = 256 * 1024;  // 32 MiB in all: more than the socket buffers hold
  wsServiceOptions o;
  o.worker_threads = 1;  // calls run one after another, in arrival order
  // Room for the Wait call and all 128 Big calls, 129 in total, so the Echo sent after them is the
  // first to be refused.
  o.max_calls_per_connection = kCalls + 1;
  // 1 MiB, about four of the 256 KiB replies, so the limit is reached long before all 128 are
  // queued.
  o.max_queued_reply_bytes = 1 << 20;
  start(o);
  auto c = connect();
  // The worker waits at the gate while the calls queue up behind it.
  c->call(0, "Wait", {});
  // Makes sure the single worker is held before the Big calls are sent, so that none of them runs
  // early.
  ASSERT_TRUE(gate_->waitEntered(1));
  for (int i = 1; i <= kCalls; ++i) c->call(i, "Big", {kReplyBytes});
  // Refused at once because the calls before it were all taken: a barrier.
  c->call(kCalls + 1, "Echo", {});
  ASSERT_EQ(c->readReplies(1), (std::map<uint32_t, std::string>{
                                   {kCalls + 1, encodeErrorReply("too many calls in progress")}}));
  // Queued behind every call of the first connection; once it runs, their replies were queued
  // or dropped.
  auto marker = connect();
  // Sent on a second connection because the first has no slot left. With one worker it enters the
  // gate only after the calls queued before it.
  marker->call(1, "Wait", {});
  gate_->open();
  // The gate is already open, so this call does not block; its entry just shows that the worker
  // has got past the 128 Big calls.
  ASSERT_TRUE(gate_->waitEntered(2));
  size_t received = 0;
  EXPECT_EQ(c->readUntilClosed(&received), websocket::close_code::normal);
  EXPECT_GT(received, 1u);  // the first call's reply and at least one large one
  // Fewer than 128 proves that replies were dropped. The refusal read earlier is not part of this
  // count.
  EXPECT_LT(received, static_cast<size_t>(kCalls));
  EXPECT_TRUE(log_->waitClosed(1));
  EXPECT_EQ(marker->readReplies(1), (std::map<uint32_t, std::string>{{1, replyOf("slow")}}));
}

TEST_F(HproseWsTest, MethodMayCloseItsConnectionAfterReplying) {
  start();
  auto c = connect();
  c->call(1, "Bye", {});
  // The reply has to be read before the close frame; a close that overtook it would fail here.
  EXPECT_EQ(c->readReplies(1), (std::map<uint32_t, std::string>{{1, replyOf("bye")}}));
  EXPECT_EQ(c->readUntilClosed(), websocket::close_code::normal);
  EXPECT_TRUE(log_->waitClosed(1));
}

TEST_F(HproseWsTest, ApplicationClosesConnectionsThroughTheirHandles) {
  start();
  auto first = connect();
  first->call(1, "Echo", {1});
  // Waiting for this reply before opening the second connection fixes the order in the log, so
  // ids[0] belongs to first and last() to second.
  ASSERT_EQ(first->readReplies(1).size(), 1u);
  auto second = connect();
  second->call(1, "Echo", {2});
  ASSERT_EQ(second->readReplies(1).size(), 1u);
  EXPECT_EQ(service_->connectionCount(), 2u);
  std::vector<uint64_t> ids = log_->opened();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  // As an idle timer would.
  log_->last()->close();
  EXPECT_EQ(second->readUntilClosed(), websocket::close_code::normal);
  ASSERT_TRUE(log_->waitClosed(1));
  // The other connection must not be reported closed, which the count of one below confirms.
  EXPECT_EQ(log_->closed(), std::vector<uint64_t>{ids[1]});
  EXPECT_EQ(service_->connectionCount(), 1u);
  // Stopping closes the rest.
  EXPECT_TRUE(service_->stop());
  EXPECT_EQ(first->readUntilClosed(), websocket::close_code::normal);
  ASSERT_TRUE(log_->waitClosed(2));
  EXPECT_EQ(service_->connectionCount(), 0u);
}

TEST_F(HproseWsTest, StopRefusesUpgradesAndWaitsForRunningCalls) {
  wsServiceOptions o;
  // Short because the test needs stop to run out of time while the call is held at the gate.
  o.stop_timeout = 1ms;
  start(o);
  auto c = connect();
  c->call(1, "Wait", {});
  ASSERT_TRUE(gate_->waitEntered(1));
  // The call cannot finish while the gate is shut: stop gives up after its time limit.
  EXPECT_FALSE(service_->stop());
  EXPECT_FALSE(service_->stop());  // idempotent, same answer
  // The close frame arrives even though the call is still blocked, so closing connections does not
  // wait for their calls.
  EXPECT_EQ(c->readUntilClosed(), websocket::close_code::normal);
  gate_->open();  // the call now ends on its own; its reply is dropped

  // The upgrade is written out as a plain HTTP request so that the status and body of the refusal
  // can be read; the server itself is still running and answers it.
  auto refused = http::newClient({})->send(
      "GET", fmt::format("http://127.0.0.1:{}/ws3/", server_->port()),
      [] {
        http::headerMap h;
        h.set("Connection", "Upgrade");
        h.set("Upgrade", "websocket");
        h.set("Sec-WebSocket-Version", "13");
        h.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
        return h;
      }(),
      "");
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "service stopping");
  // TearDown skips a null service_, which matters because stop() would repeat its false answer
  // there. The gate is already open, so the held call can end.
  service_.reset();  // TearDown would expect a clean stop
}

TEST_F(HproseWsTest, StopWaitsForCallsThatFinishInTime) {
  start();
  auto c = connect();
  c->call(1, "Wait", {});
  ASSERT_TRUE(gate_->waitEntered(1));
  // Written by the stopper thread, so it is atomic; it is read after the join.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] { stopped = service_->stop(); });
  // The gate may open before or after stop() begins to wait, and the result must be true in both
  // orders.
  gate_->open();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(gate_->left(), 1);  // it returned only after the call
}

}  // namespace
}  // namespace platform::hprose
