// The identity service answering while a thousand TLS connections trickle request bodies at one
// byte per second each: the real service and node stand-in on loopback, probed with `/health` and
// a signed request as a device sends them.
//
// What the ratios show: the time of a probe under the attack against the same probe on an idle
// service, measured in the same run. The counters give the slowest probe (max_ms), which must
// stay under 100 ms.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "client/signed_request.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/json.h"
#include "protocol/labels.h"
#include "ratios.h"
#include "running_household.h"
#include "tls_conn.h"

namespace {

namespace json = platform::json;
namespace http = platform::http;
using household::testing::runningHousehold;
using household::testing::tlsConn;
using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

constexpr int kConnections = 1000;
constexpr int kPerAddress = 10;  // within the service's limits per client address

// A claimed household and one member's phone, started once for the whole run.
class householdUnderTest {
 public:
  static householdUnderTest& get() {
    static householdUnderTest h;
    return h;
  }

  // One probe: `/health` when `health`, else a signed "identity.get". False when it failed.
  bool probe(bool health) {
    if (health) {
      auto answer = client_->send("GET", h_.endpoint + "/health", {}, "");
      return answer && answer->status == 200;
    }
    return post("identity.get", {}) == 200;
  }

  // Opens the trickling connections (once) and keeps each sending a byte per second until the
  // process ends.
  void startAttack() {
    if (!slow_.empty()) return;
    slow_.resize(kConnections);
    std::vector<std::thread> openers;
    constexpr int kOpeners = 8;  // handshakes overlap, as many clients' would
    for (int t = 0; t < kOpeners; ++t) {
      openers.emplace_back([this, t] {
        for (int i = t; i < kConnections; i += kOpeners) {
          auto conn = tlsConn::open(port_, fmt::format("127.0.1.{}", 1 + i / kPerAddress));
          if (!conn) continue;
          // Far more body than the run lasts, so that no connection completes its request.
          (void)(*conn)->send(
              "POST /v1/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n{");
          slow_[i] = std::move(*conn);
        }
      });
    }
    for (auto& t : openers) t.join();
    open_ = std::count_if(slow_.begin(), slow_.end(), [](const auto& c) { return c != nullptr; });
    // A tenth of the connections every 100 ms: each sends one byte a second, spread over it.
    trickler_ = std::thread([this] {
      auto tick = steadyClock::now();
      for (int n = 0; !stop_; ++n) {
        for (int i = n % 10; i < kConnections; i += 10) {
          if (slow_[i] != nullptr) (void)slow_[i]->send(" ");
        }
        tick += 100ms;
        std::this_thread::sleep_until(tick);
      }
    });
  }
  int openConnections() const { return open_; }

  ~householdUnderTest() {
    stop_ = true;
    if (trickler_.joinable()) trickler_.join();
  }

 private:
  householdUnderTest() {
    // A thousand connections need as many descriptors here and in the service, which inherits
    // the limit.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
      files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
      setrlimit(RLIMIT_NOFILE, &files);
    }
    auto started = h_.start();
    if (!started) {
      fmt::print(stderr, "the household did not start: {}\n", started.error().text());
      std::exit(1);
    }
    port_ = std::stoi(h_.endpoint.substr(h_.endpoint.rfind(':') + 1));
    http::clientOptions options;
    options.pinned_sha256 = h_.fingerprint;
    options.timeout = 10s;
    client_ = http::newClient(options);
    key_ = *client::deviceKey::generate();
    auto invitation = *json::parse(h_.setup_invitation);
    int claimed = post("setup.claim", {{"request_id", invitation.find("request_id")->asString()},
                                       {"secret", invitation.find("secret")->asString()},
                                       {"label", "phone"},
                                       {"platform", "ios"},
                                       {"display_name", "Ann"}});
    if (claimed != 200) {
      fmt::print(stderr, "the claim failed with status {}\n", claimed);
      std::exit(1);
    }
  }

  int post(std::string op, std::map<std::string, std::string> values) {
    client::requestDocument doc;
    doc.op = std::move(op);
    doc.node_id = h_.node_id;
    doc.nonce = *client::newNonce();
    doc.time = platform::now();
    doc.values = std::move(values);
    auto in = *client::signRequest(key_, doc);
    http::headerMap headers;
    headers.set(protocol::kKeyHeader, in.key);
    headers.set(protocol::kSignatureHeader, in.signature);
    auto answer = client_->send("POST", h_.endpoint + "/v1/request", headers, in.body);
    return answer ? answer->status : 0;
  }

  runningHousehold h_;
  int port_ = 0;
  std::unique_ptr<http::client> client_;
  client::deviceKey key_;
  std::vector<std::unique_ptr<tlsConn>> slow_;
  int open_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread trickler_;
};

// Probes one at a time; manual time is the probe's own, max_ms the slowest of the run.
void probe(benchmark::State& state, bool health, bool attacked) {
  auto& h = householdUnderTest::get();
  if (attacked) h.startAttack();
  double slowest = 0;
  for (auto _ : state) {
    auto start = steadyClock::now();
    bool ok = h.probe(health);
    double seconds = std::chrono::duration<double>(steadyClock::now() - start).count();
    if (!ok) {
      state.SkipWithError("the probe failed");
      break;
    }
    slowest = std::max(slowest, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["max_ms"] = slowest * 1000;
  if (attacked) state.counters["slow_connections"] = h.openConnections();
}

void BM_HealthIdle(benchmark::State& state) { probe(state, true, false); }
void BM_SignedIdle(benchmark::State& state) { probe(state, false, false); }
void BM_HealthUnderSlowBodies(benchmark::State& state) { probe(state, true, true); }
void BM_SignedUnderSlowBodies(benchmark::State& state) { probe(state, false, true); }

// The idle probes run first: the attack, once started, lasts until the process ends.
BENCHMARK(BM_HealthIdle)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignedIdle)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HealthUnderSlowBodies)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignedUnderSlowBodies)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

RATIO("BM_HealthUnderSlowBodies/iterations:200/manual_time",
      "BM_HealthIdle/iterations:200/manual_time",
      "/health under 1,000 trickling bodies against an idle service");
RATIO("BM_SignedUnderSlowBodies/iterations:200/manual_time",
      "BM_SignedIdle/iterations:200/manual_time",
      "a signed request under 1,000 trickling bodies against an idle service");

}  // namespace
