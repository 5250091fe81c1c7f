// Our Hprose transports against the npm reference implementation (@hprose/rpc-node):
// - our HTTP client calling its HTTP server (hprose_http_server.js, started here);
// - its WebSocket client (hprose_ws_client.js) calling our WebSocket service, which runs in this
//   process.
// Skipped when node or the npm packages are missing.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "../unit/platform/temp_dir.h"
#include "platform/hprose/client.h"
#include "platform/hprose/service.h"
#include "platform/http.h"
#include "platform/mutex.h"
#include "platform/process.h"

// POSIX leaves the declaration of this variable to the program. Handing it to posix_spawn gives
// the child the test's own environment.
extern char** environ;

namespace platform::hprose {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kInteropDir = MARROWICK_INTEROP_DIR;
// Upper bound for waits on events that the test itself triggers; reached only when broken.
constexpr auto kBound = 20s;

// Skips the test unless node and the npm packages are present; returns node's path.
std::string nodeOrSkip() {
  // An empty string stands for either missing part. GTEST_SKIP only returns from the function it
  // is written in, so the callers check for the empty string and skip there.
  if (!std::filesystem::exists(kInteropDir / "node_modules" / "@hprose" / "rpc-node")) return "";
  result<std::string> node = findExecutable("node");
  return node ? *node : "";
}

// A node script running beside the test with pipes on its standard input and output. It is
// asked to end by closing its input, and killed if it is still there. Not thread-safe.
class nodeProcess {
 public:
  // The child reads from `in` and writes to `out`; the parent keeps the opposite ends, in[1] and
  // out[0]. When the constructor gives up, pid_ is -1, which makes readLine return "" at once and
  // the destructor signal nobody.
  nodeProcess(const std::string& node, const std::string& script) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added, so both copies onto 0 and 1 are made before the
    // originals are closed. The child must also lose in[1]: holding the write end of its own
    // input, it would never see that input end.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> args = {node, script};
    // posix_spawn takes a null-terminated array of mutable pointers. They point into the strings
    // of `args`, which therefore must not change or go away before the call.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ);
    // After the spawn the parent drops the child's two ends. If it kept out[1] open, the pipe
    // would still have a writer after the script ended, and readLine would wait for its deadline
    // instead of seeing the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    // posix_spawn returns the error number itself. The content of pid_ is unspecified after a
    // failure, hence the reset to -1.
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << node << ": " << rc;
      pid_ = -1;
    }
  }

  // SIGTERM follows the closes without a pause. The pid cannot pass to another process before
  // waitpid collects the child, so the signal is right even when the script has already ended.
  ~nodeProcess() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    // The test matters: kill with a pid of -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int ignored;
      ::waitpid(pid_, &ignored, 0);
    }
  }

  // A copy would close the same descriptors and signal the same child a second time.
  nodeProcess(const nodeProcess&) = delete;
  nodeProcess& operator=(const nodeProcess&) = delete;

  // The first line the script writes, without its line feed; "" when it ends or stays silent
  // for kBound.
  std::string readLine() {
    std::string line;
    // The deadline covers the whole line, not each byte: when 5 s have passed, poll gets the
    // remaining 15000 ms.
    auto until = std::chrono::steady_clock::now() + kBound;
    while (pid_ > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char c;
      // Reading single bytes leaves whatever follows the line feed in the pipe for the next call.
      // At the end of the output read returns 0, and a line begun but not finished is dropped.
      if (::read(output_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Our HTTP client, their HTTP server.

class HproseHttpInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string node = nodeOrSkip();
    if (node.empty()) GTEST_SKIP() << "node or the npm packages in " << kInteropDir << " missing";
    server_ = std::make_unique<nodeProcess>(node, (kInteropDir / "hprose_http_server.js").string());
    // The port line doubles as the ready signal: no call is made before the script has reported
    // where it listens.
    std::string port = server_->readLine();
    ASSERT_FALSE(port.empty()) << "the node server did not report its port";
    caller_ = newHttpCaller(fmt::format("http://127.0.0.1:{}/", port), {});
  }

  // Declared before caller_ and so destroyed after it: the client goes away while its server still
  // runs.
  std::unique_ptr<nodeProcess> server_;
  std::unique_ptr<caller> caller_;
};

// Used on both sides of the file: as an expected result of the HTTP calls and as the answer of our
// own Session method.
value session(std::string sid, std::string uid) {
  return object{"Session", {{"Sid", std::move(sid)}, {"Uid", std::move(uid)}}};
}

TEST_F(HproseHttpInteropTest, ResultsOfEveryShape) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // The Echo case with a list wraps it in value(...), so that its six items travel as one
  // argument. The largest uint64 lies beyond int64 and must still return as the same unsigned
  // number. The lower-case "echo" checks that the server finds methods whatever the case.
  const struct {
    std::string method;
    list args;
    value expected;
  } cases[] = {
      {"Session", {"s-123", "u-456"}, session("s-123", "u-456")},
      // The server writes the repeated object and string as references.
      {"Sessions", {}, list{session("s-1", "u-1"), session("s-2", "u-1"), session("s-1", "u-1")}},
      {"Extremes", {}, list{max, min, -5, 5}},
      {"Bytes", {}, bytes{std::string("\x00\x01\xff", 3)}},
      {"Echo", {bytes{std::string("\x00hi\xff", 4)}}, bytes{std::string("\x00hi\xff", 4)}},
      {"Echo", {max}, max},
      {"Echo", {min}, min},
      {"Echo", {std::numeric_limits<uint64_t>::max()}, std::numeric_limits<uint64_t>::max()},
      {"Echo",
       {value(list{1, "h\xc3\xa9llo", nullptr, true, 1.5, "h\xc3\xa9llo"})},
       list{1, "h\xc3\xa9llo", nullptr, true, 1.5, "h\xc3\xa9llo"}},
      {"Echo", {map{{"k", "v"}, {"n", 2}}}, map{{"k", "v"}, {"n", 2}}},
      {"echo", {"any case"}, "any case"},
  };
  for (const auto& tc : cases) {
    result<value> got = caller_->call(tc.method, tc.args);
    ASSERT_TRUE(got.has_value()) << tc.method << ": " << got.error().text();
    EXPECT_EQ(*got, tc.expected) << tc.method << " gave " << textForm(*got);
  }
}

// The error must carry exactly the server's words, with no prefix from our client. The text for
// NoSuch is also the one our own service has to give in the WebSocket test below.
TEST_F(HproseHttpInteropTest, ErrorRepliesKeepTheServersText) {
  const struct {
    std::string method;
    std::string text;
  } cases[] = {
      {"Deny", "1101:Permission denied"},
      {"NoSuch", "Can't find this method NoSuch()."},
  };
  for (const auto& tc : cases) {
    result<value> got = caller_->call(tc.method, {});
    ASSERT_FALSE(got.has_value()) << tc.method;
    EXPECT_EQ(got.error().text(), tc.text);
  }
}

// ---------------------------------------------------------------------------------------------
// Their WebSocket client, our WebSocket service.

// Holds calls of Wait until Open is called. Thread-safe.
class gate {
 public:
  void wait() EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    // The deadline is fixed once, so waking up early does not extend it. The loop ends when the
    // gate is open or when waitUntil reports false, and wait returns in both cases; a handler is
    // never held much longer than kBound.
    auto until = std::chrono::steady_clock::now() + kBound;
    while (!open_ && cv_.waitUntil(until)) {
    }
  }
  void open() EXCLUDES(mu_) {
    mutexGuard guard(mu_);
    // The flag stays set, so a wait that begins after this returns at once and a second open
    // changes nothing.
    open_ = true;
    cv_.signalAll();
  }

 private:
  mutex mu_;
  condVar cv_{&mu_};
  bool open_ GUARDED_BY(mu_) = false;
};

// The service must run calls side by side: Wait blocks its handler until another handler, Open,
// releases it. Run one after the other, Wait would hold back Open until kBound had passed.
TEST(HproseWsInteropTest, NodeClientCallsOurService) {
  std::string node = nodeOrSkip();
  if (node.empty()) GTEST_SKIP() << "node or the npm packages in " << kInteropDir << " missing";
  constexpr size_t kLimit = 4096;

  // Shared with the Wait and Open handlers, whose copies keep the gate alive as long as the method
  // table holds them.
  auto g = std::make_shared<gate>();
  methodTable methods;
  methods.add("Echo", [](const list& args, callContext&) -> result<value> {
    return args.empty() ? value() : args[0];
  });
  methods.add("Wait", [g](const list&, callContext&) -> result<value> {
    g->wait();
    return "slow";
  });
  methods.add("Open", [g](const list&, callContext&) -> result<value> {
    g->open();
    return "opened";
  });
  methods.add("Deny", [](const list&, callContext&) -> result<value> {
    return fail("1101:Permission denied");
  });
  methods.add("Session", [](const list& args, callContext&) -> result<value> {
    if (args.size() != 2) return fail("Session takes two arguments");
    return session(std::string(args[0].asText().value_or("")),
                   std::string(args[1].asText().value_or("")));
  });
  wsServiceOptions options;
  // The script is given twice this limit, 8192 bytes, for the request that must be refused as too
  // large.
  options.max_request_bytes = kLimit;
  auto service = newWebsocketService(std::move(methods), options);

  http::serverOptions o;
  o.listen = "127.0.0.1:0";
  o.websocket_path = "/ws3/";
  // The lambda holds a plain pointer, so the service has to outlive the server. Declaring it first
  // ensures that, and the stops below follow the same order.
  o.on_upgrade = [svc = service.get()](const http::request& r) { return svc->upgrade(r); };
  auto server = http::serve(std::move(o),
                            [](http::request&, http::responseWriter& w) { w.writeHeader(404); });
  ASSERT_TRUE(server.has_value()) << server.error().text();

  tempDir dir;
  const std::string out = dir.file("out");
  // The status is kept and checked only after both stops and after reading the output, so a failed
  // run still shuts down in order and its message shows the lines the script managed to write.
  status run = runProcess(
      node,
      {(kInteropDir / "hprose_ws_client.js").string(),
       fmt::format("ws://127.0.0.1:{}/ws3/", (*server)->port()), out, std::to_string(2 * kLimit)},
      processOptions{kInteropDir.string(), std::chrono::seconds(60)});
  g->open();  // in case the script failed before Open
  (*server)->stop();
  EXPECT_TRUE(service->stop());

  std::ifstream in(out, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_TRUE(run.has_value()) << run.error().text() << "\n"
                               << fmt::format("{}", fmt::join(lines, "\n"));
  // The result lines are expected in alphabetical order, so their order says nothing about timing;
  // the last line is the one that states the slow call settled after the others. A missing, extra
  // or moved line fails the comparison.
  const std::vector<std::string> expected = {
      R"(bytes={"bytes":[0,1,127,128,255]})",
      R"(int64 max={"bigint":"9223372036854775807"})",
      R"(int64 min={"bigint":"-9223372036854775808"})",
      R"(list=[1,"x",null,true,1.5,"x"])",
      R"(method error={"error":"1101:Permission denied"})",
      R"(open="opened")",
      R"(oversized={"error":"Request entity too large"})",
      R"(session={"Session":{"Sid":"s-1","Uid":"u-1"}})",
      R"(slow="slow")",
      R"(unknown method={"error":"Can't find this method NoSuch()."})",
      "slow settled last=true",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace platform::hprose
