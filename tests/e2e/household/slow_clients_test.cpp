// The identity service under attacks that need no key, spoken to over real TLS sockets: a
// thousand connections trickling request bodies, and bodies far over the size limit. The
// service must keep answering and keep its memory.

#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/signed_request.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/json.h"
#include "protocol/labels.h"
#include "running_household.h"
#include "tls_conn.h"

namespace household::testing {
namespace {

namespace json = platform::json;
namespace http = platform::http;
using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

class SlowClientsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resident memory should show what the service keeps, not the sanitizer's quarantine of
    // freed blocks; the service inherits this.
    std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    // A thousand connections need as many descriptors here and in the service, which inherits
    // the limit.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
      files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
      setrlimit(RLIMIT_NOFILE, &files);
    }
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
    auto started = h_.start();
    ASSERT_TRUE(started) << started.error().text();
    port_ = std::stoi(h_.endpoint.substr(h_.endpoint.rfind(':') + 1));
    http::clientOptions options;
    options.pinned_sha256 = h_.fingerprint;
    options.timeout = 5s;
    client_ = http::newClient(options);
    key_ = *client::deviceKey::generate();
    // A member, so that signed requests do real work under the service lock.
    auto invitation = *json::parse(h_.setup_invitation);
    auto [status, reply] = post({"setup.claim",
                                 {{"request_id", invitation.find("request_id")->asString()},
                                  {"secret", invitation.find("secret")->asString()},
                                  {"label", "phone"},
                                  {"platform", "ios"},
                                  {"display_name", "Ann"}}});
    ASSERT_EQ(status, 200) << json::encodeCompact(reply);
  }

  std::pair<int, json::value> post(
      std::pair<std::string, std::map<std::string, std::string>> call) {
    client::requestDocument doc;
    doc.op = call.first;
    doc.node_id = h_.node_id;
    doc.nonce = *client::newNonce();
    doc.time = platform::now();
    doc.values = std::move(call.second);
    auto in = *client::signRequest(key_, doc);
    http::headerMap headers;
    headers.set(protocol::kKeyHeader, in.key);
    headers.set(protocol::kSignatureHeader, in.signature);
    auto answer = client_->send("POST", h_.endpoint + "/v1/request", headers, in.body);
    EXPECT_TRUE(answer) << answer.error().text();
    if (!answer) return {0, {}};
    return {answer->status, json::parse(answer->body).value_or(json::value())};
  }

  // How long `/health` and a signed request take now; fails the test when either fails.
  std::pair<std::chrono::milliseconds, std::chrono::milliseconds> probe() {
    auto t0 = steadyClock::now();
    auto health = client_->send("GET", h_.endpoint + "/health", {}, "");
    auto t1 = steadyClock::now();
    EXPECT_TRUE(health && health->status == 200) << (health ? "" : health.error().text());
    auto [status, reply] = post({"identity.get", {}});
    auto t2 = steadyClock::now();
    EXPECT_EQ(status, 200) << json::encodeCompact(reply);
    return {std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0),
            std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1)};
  }

  size_t resident() {
    auto bytes = residentBytes(h_.service->pid());
    EXPECT_TRUE(bytes) << bytes.error().text();
    return bytes.value_or(0);
  }

  runningHousehold h_;
  int port_ = 0;
  std::unique_ptr<http::client> client_;
  client::deviceKey key_;
};

TEST_F(SlowClientsE2eTest, ThousandSlowBodiesLeaveTheServiceAnswering) {
  constexpr int kConnections = 1000;
  constexpr int kPerAddress = 10;  // within the service's limits per client address
  constexpr int kTicks = 10;       // per second: each tick sends one byte on a tenth of them
  probe();                         // the probing connection is open before the attack
  size_t before = resident();

  auto opening = steadyClock::now();
  // Opened by a few threads at once, so that the handshakes overlap.
  constexpr int kOpeners = 8;
  std::vector<std::unique_ptr<tlsConn>> slow(kConnections);
  std::vector<std::thread> openers;
  for (int t = 0; t < kOpeners; ++t) {
    openers.emplace_back([&, t] {
      for (int i = t; i < kConnections; i += kOpeners) {
        auto conn = tlsConn::open(port_, fmt::format("127.0.1.{}", 1 + i / kPerAddress));
        if (!conn) {
          ADD_FAILURE() << i << ": " << conn.error().text();
          return;
        }
        EXPECT_TRUE(
            (*conn)->send("POST /v1/request HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Length: 1000\r\n\r\n{"));
        slow[i] = std::move(*conn);
      }
    });
  }
  for (auto& t : openers) t.join();
  for (const auto& conn : slow) ASSERT_NE(conn, nullptr);
  auto opened = steadyClock::now();

  // Two seconds of one byte per second on every connection, spread over each second as such
  // clients would be, probing the service at every tick.
  std::vector<std::chrono::milliseconds> health_times, signed_times;
  auto tick_start = steadyClock::now();
  for (int tick = 0; tick < 2 * kTicks; ++tick) {
    for (int i = tick % kTicks; i < kConnections; i += kTicks) EXPECT_TRUE(slow[i]->send(" "));
    auto [health, signed_request] = probe();
    health_times.push_back(health);
    signed_times.push_back(signed_request);
    if (HasFailure()) break;  // the service stopped answering: no use waiting for each probe
    tick_start += std::chrono::milliseconds(1000 / kTicks);
    std::this_thread::sleep_until(tick_start);
  }
  size_t during = resident();
  std::sort(health_times.begin(), health_times.end());
  std::sort(signed_times.begin(), signed_times.end());
  std::printf(
      "%d connections opened in %lld ms; with their bodies at 1 byte/s: /health median %lld ms, "
      "worst %lld ms; signed request median %lld ms, worst %lld ms; resident memory %zu MiB -> "
      "%zu MiB\n",
      kConnections,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(opened - opening).count()),
      static_cast<long long>(health_times[health_times.size() / 2].count()),
      static_cast<long long>(health_times.back().count()),
      static_cast<long long>(signed_times[signed_times.size() / 2].count()),
      static_cast<long long>(signed_times.back().count()), before >> 20, during >> 20);
  // The service answers at once; a worker held per slow body would make these wait for the
  // 60-second read time-out. The bound leaves room for a loaded machine and the sanitizers.
  EXPECT_LT(health_times.back(), 1s);
  EXPECT_LT(signed_times.back(), 1s);
  // A slow connection costs its TLS state and buffers, nothing that grows with the wait.
  EXPECT_LT(during, before + kConnections * (256u << 10));
}

TEST_F(SlowClientsE2eTest, BodiesOverTheLimitAreRefusedUnreadAndLeaveNoMemory) {
  constexpr int kRequests = 30;
  const std::string head =
      "POST /v1/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n";
  auto attack = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto conn = tlsConn::open(port_, "127.0.2.1");
      ASSERT_TRUE(conn) << conn.error().text();
      ASSERT_TRUE((*conn)->send(head + std::string(64 << 10, 'x')));
      // Answered without the rest of the body, which never comes.
      auto answer = (*conn)->readToEnd(10s);
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_NE(answer->find("\"code\":\"request too large\""), std::string::npos) << *answer;
    }
  };
  attack(2);  // the first use of this path allocates what every later use shares
  size_t before = resident();
  attack(kRequests);
  size_t after = resident();
  std::printf("after %d refused 100 MB bodies: resident memory %zu MiB -> %zu MiB\n", kRequests,
              before >> 20, after >> 20);
  EXPECT_LT(after, before + (16u << 20));
  auto [health, signed_request] = probe();
  EXPECT_LT(health, 2s);
}

}  // namespace
}  // namespace household::testing
