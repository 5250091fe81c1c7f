// Load generator for the signed request path: the devices of a household send pre-signed requests
// from 1, 4, 16 and 64 client threads straight into the request handler (the client costs nothing
// but the hand-over), against states of the sizes a household reaches. Next to each state size,
// the floor of the path on this machine is measured in the same run: one Ed25519 verification plus
// one durable atomic write of a file of the state's size.
//
// Each load benchmark reports the time per request (the inverse of its throughput) and the
// counters req_per_s, p50_ms, p99_ms, cpu_ms_per_req (the process's CPU time per request) and
// state_bytes. The ratios at the end compare the time per request with the floor's time per
// request at the same size:
// - one client: at most 1/0.9 = 1.11 (at least 0.9 of the floor);
// - 16 clients, against the one-client floor: at most 0.5 (at least twice the floor).
// "Sustained" runs 100,000 read requests from 16 clients with the clock advancing 1 second per 60
// requests, so that the live nonces grow as they do in use and level off where they expire; it
// reports the resident memory after 1,000 and after 100,000 requests. "Strangers" floods the
// service with 200 requests per (simulated) second from fresh keys that are not enrolled, for
// three minutes, while enrolled devices go on working; it reports how they were answered.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/signed_request.h"
#include "core/ids.h"
#include "core/service.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/mutex.h"
#include "protocol/envelope.h"
#include "protocol/labels.h"
#include "no_node.h"
#include "ratios.h"

namespace {

namespace json = platform::json;
using clockType = std::chrono::steady_clock;

constexpr int64_t kStart = 1800000000;
constexpr int kMembers = 8;
constexpr int kDevicesPerMember = 4;

using bench::noNode;

// The state sizes measured: live nonces, and share links as padding for the largest.
struct stateSize {
  const char* name;
  int nonces;
  int shares;
};
constexpr stateSize kSizes[] = {
    {"207KB", 0, 0}, {"413KB", 2500, 0}, {"618KB", 5000, 0}, {"1.8MB", 0, 2800}};

// A claimed household of kMembers members with kDevicesPerMember phones each, a full audit trail,
// `nonces` live nonces and `shares` share links, saved once in a temporary folder that goes away
// with it.
class household {
 public:
  household(int nonces, int shares) {
    platform::setNowForTest(kStart);
    dir_ = std::filesystem::temp_directory_path() / ("marrowick-load-" + core::randomID());
    std::filesystem::create_directories(dir_);
    core::config cfg;
    cfg.state_dir = dir_.string();
    cfg.node_id = "node-1";
    cfg.app_id = "marrowick-household";
    cfg.public_url = "https://home.example/";

    core::state st;
    st.node_id = cfg.node_id;
    std::vector<std::string> device_ids;
    for (int m = 0; m < kMembers; m++) {
      core::user member;
      member.id = core::randomID();
      member.display_name = "Member " + std::to_string(m);
      member.state = "active";
      member.admin = m == 0;
      member.revision = 1;
      member.authority_uid = core::randomID();
      member.drive_mid = core::randomID();
      member.identity_mid = core::randomID();
      member.backup_mid = core::randomID();
      for (int d = 0; d < kDevicesPerMember; d++) {
        keys.push_back(*client::deviceKey::generate());
        core::device phone;
        phone.id = core::randomID();
        phone.public_key = keys.back().keyText();
        phone.label = "Phone " + std::to_string(d);
        phone.platform = "ios";
        phone.manage_devices = true;
        phone.state = "active";
        phone.added_at = kStart;
        member.devices[phone.id] = phone;
        device_ids.push_back(phone.id);
      }
      st.users[member.id] = member;
    }
    for (size_t i = 0; i < core::kMaxEvents; i++) {
      core::audit(st, kStart - 100000 + static_cast<int64_t>(i), device_ids[i % device_ids.size()],
                  device_ids[(i * 7) % device_ids.size()], "devices.set_sync_root");
    }
    for (int n = 0; n < nonces; n++) st.nonces.insert(core::digest(core::randomID()), kStart + 120);
    for (int n = 0; n < shares; n++) {
      core::managedShare share;
      share.token = core::randomID();
      share.user_id = st.users.begin()->first;
      share.area = "files";
      share.path = "/Photos/Holiday " + std::to_string(n) + "/IMG_" + std::to_string(n) + ".HEIC";
      share.kind = "file";
      share.created_at = "2027-01-15T08:00:00Z";
      share.expires_at = "2027-02-15T08:00:00Z";
      share.max_viewers = 10;
      share.password_hash = core::digest(core::randomID());
      share.mid = core::randomID();
      share.version = "3";
      st.shares.edit()[share.token] = share;
    }
    state_bytes = core::encodeState(st).size();

    svc = std::make_unique<core::service>(cfg, "fingerprint", st, "");
    svc->node = &node_;
    platform::mutexGuard lock(svc->mu);
    (void)svc->save();
  }
  ~household() {
    svc.reset();
    std::filesystem::remove_all(dir_);
    platform::setNowForTest(std::nullopt);
  }

  // A request of `op` from device `d`, signed at `time` with a fresh nonce.
  protocol::signedRequest sign(size_t d, const std::string& op, int64_t time,
                               std::map<std::string, std::string> values = {}) {
    client::requestDocument doc;
    doc.op = op;
    doc.node_id = "node-1";
    doc.nonce = *client::newNonce();
    doc.time = time;
    doc.values = std::move(values);
    client::signedRequest s = *client::signRequest(keys[d % keys.size()], doc);
    protocol::signedRequest in;
    in.body = std::move(s.body);
    in.key = std::move(s.key);
    in.signature = std::move(s.signature);
    return in;
  }

  std::string dir() const { return dir_.string(); }

  std::vector<client::deviceKey> keys;
  std::unique_ptr<core::service> svc;
  size_t state_bytes = 0;

 private:
  std::filesystem::path dir_;
  noNode node_;
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Resident memory of the process in bytes.
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  size_t at =
      std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(at), values.end());
  return values[at];
}

struct runResult {
  double seconds = 0;
  double cpu = 0;
  std::vector<double> latencies_ms;
  int failures = 0;
  std::string failure;
};

// Sends `requests` from `clients` threads, each taking the next request in turn; before request i
// is sent, `before(i)` runs (the sustained load moves the clock there).
template <class Before>
runResult sendAll(core::service& svc, const std::vector<protocol::signedRequest>& requests,
                  int clients, Before before) {
  runResult out;
  out.latencies_ms.resize(requests.size());
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  platform::mutex failure_mu;
  std::string failure;  // guarded by failure_mu
  double cpu_before = cpuSeconds();
  auto start = clockType::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < requests.size(); i = next++) {
        before(i);
        auto sent = clockType::now();
        platform::http::recordedResponse w;
        protocol::handleSigned(svc, requests[i], w);
        out.latencies_ms[i] =
            std::chrono::duration<double, std::milli>(clockType::now() - sent).count();
        if (w.statusCode() != 200) {
          if (failures++ == 0) {
            platform::mutexGuard lock(failure_mu);
            failure = w.body();
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(clockType::now() - start).count();
  out.cpu = cpuSeconds() - cpu_before;
  out.failures = failures.load();
  platform::mutexGuard lock(failure_mu);
  out.failure = failure;
  return out;
}

void report(benchmark::State& bench, const runResult& r, size_t count, size_t state_bytes) {
  double n = static_cast<double>(count);
  bench.SetIterationTime(r.seconds / n);
  bench.counters["req_per_s"] = n / r.seconds;
  bench.counters["p50_ms"] = percentile(r.latencies_ms, 0.5);
  bench.counters["p99_ms"] = percentile(r.latencies_ms, 0.99);
  bench.counters["cpu_ms_per_req"] = r.cpu * 1000 / n;
  bench.counters["state_bytes"] = static_cast<double>(state_bytes);
  if (r.failures > 0) bench.SkipWithError(("refused: " + r.failure).c_str());
}

// Requests from the household's devices in turn: "identity.get" (reads; writes its nonce) or
// "devices.set_sync_root" (changes the device's record).
void loadRun(benchmark::State& bench, stateSize size, bool changing, int clients) {
  household h(size.nonces, size.shares);
  size_t count = static_cast<size_t>(std::clamp(clients * 40, 400, 2000));
  std::vector<protocol::signedRequest> requests;
  for (size_t i = 0; i < count; i++) {
    if (changing) {
      // Each device flips between two folders, so that every request changes the state.
      std::string folder = (i / h.keys.size()) % 2 ? "/SyncA" : "/SyncB";
      requests.push_back(h.sign(i, "devices.set_sync_root", kStart, {{"path", folder}}));
    } else {
      requests.push_back(h.sign(i, "identity.get", kStart));
    }
  }
  for (auto _ : bench) {
    runResult r = sendAll(*h.svc, requests, clients, [](size_t) {});
    report(bench, r, count, h.state_bytes);
  }
}

// The floor at the same size: verify one proof, then write and flush a file of the state's size
// atomically.
void floorRun(benchmark::State& bench, stateSize size) {
  household h(size.nonces, size.shares);
  protocol::signedRequest in = h.sign(0, "identity.get", kStart);
  std::string key = h.keys[0].public_key;
  std::string signature = *platform::base64UrlDecode(in.signature);
  std::string message = std::string(protocol::kRequestDomainLabel) + in.body;
  std::string text = core::encodeState([&] {
    platform::mutexGuard lock(h.svc->mu);
    return h.svc->st;
  }());
  std::string path = h.dir() + "/floor.json";
  std::vector<double> latencies;
  double cpu_before = cpuSeconds();
  for (auto _ : bench) {
    auto started = clockType::now();
    if (!platform::crypto::ed25519Verify(key, message, signature)) bench.SkipWithError("verify");
    if (!platform::atomicBytes(path, text)) bench.SkipWithError("write failed");
    latencies.push_back(
        std::chrono::duration<double, std::milli>(clockType::now() - started).count());
  }
  double n = static_cast<double>(bench.iterations());
  bench.counters["req_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  bench.counters["p50_ms"] = percentile(latencies, 0.5);
  bench.counters["p99_ms"] = percentile(latencies, 0.99);
  bench.counters["cpu_ms_per_req"] = (cpuSeconds() - cpu_before) * 1000 / n;
  bench.counters["state_bytes"] = static_cast<double>(text.size());
}

// The service's own share of a save at each size: encoding the state after one device's record
// changed (what a request costs besides its proof and the write itself).
void encodeRun(benchmark::State& bench, stateSize size) {
  household h(size.nonces, size.shares);
  core::state st = [&] {
    platform::mutexGuard lock(h.svc->mu);
    return h.svc->st;
  }();
  core::stateEncoder encoder;
  std::string out;
  (void)encoder.encode(st, out);
  core::device& dev = st.users.begin()->second.devices.begin()->second;
  int64_t n = 0;
  for (auto _ : bench) {
    dev.last_seen = ++n;
    st.nonces.insert(core::digest(std::to_string(n)), kStart + 120);
    if (!encoder.encode(st, out)) bench.SkipWithError("no change seen");
  }
  bench.counters["state_bytes"] = static_cast<double>(out.size());
}

// 100,000 reads from 16 clients; the clock advances one second per 60 requests, so that the live
// nonces level off near 60 * 120 = 7,200 as they expire.
void sustainedRun(benchmark::State& bench) {
  constexpr size_t kCount = 100000;
  constexpr size_t kPerSecond = 60;
  household h(0, 0);
  std::vector<protocol::signedRequest> requests;
  requests.reserve(kCount);
  for (size_t i = 0; i < kCount; i++) {
    requests.push_back(h.sign(i, "identity.get", kStart + static_cast<int64_t>(i / kPerSecond)));
  }
  std::atomic<double> resident_1k{0};
  for (auto _ : bench) {
    runResult r = sendAll(*h.svc, requests, 16, [&](size_t i) {
      if (i % kPerSecond == 0)
        platform::setNowForTest(kStart + static_cast<int64_t>(i / kPerSecond));
      if (i == 1000) resident_1k = residentBytes();
    });
    report(bench, r, kCount, h.state_bytes);
  }
  platform::mutexGuard lock(h.svc->mu);
  bench.counters["live_nonces"] = static_cast<double>(h.svc->st.nonces.size());
  bench.counters["rss_1k_MB"] = resident_1k.load() / 1e6;
  bench.counters["rss_100k_MB"] = residentBytes() / 1e6;
  bench.counters["rss_growth"] = residentBytes() / resident_1k.load();
}

// 200 requests a second from fresh keys that are not enrolled, for three (simulated) minutes, from
// 50 addresses, while 4 enrolled devices go on sending reads; the enrolled devices must all be
// answered normally.
void strangersRun(benchmark::State& bench) {
  constexpr int kSeconds = 180;
  constexpr int kStrangersPerSecond = 200;
  constexpr int kEnrolledPerSecond = 10;
  household h(0, 0);
  std::vector<protocol::signedRequest> strangers;
  std::vector<protocol::signedRequest> enrolled;
  for (int second = 0; second < kSeconds; second++) {
    for (int i = 0; i < kStrangersPerSecond; i++) {
      client::deviceKey key = *client::deviceKey::generate();
      client::requestDocument doc;
      doc.op = "identity.get";
      doc.node_id = "node-1";
      doc.nonce = *client::newNonce();
      doc.time = kStart + second;
      client::signedRequest s = *client::signRequest(key, doc);
      protocol::signedRequest in;
      in.body = std::move(s.body);
      in.key = std::move(s.key);
      in.signature = std::move(s.signature);
      in.remote_address = "203.0.113." + std::to_string(i % 50) + ":5" + std::to_string(i);
      strangers.push_back(std::move(in));
    }
    for (int i = 0; i < kEnrolledPerSecond; i++) {
      enrolled.push_back(h.sign(static_cast<size_t>(second * kEnrolledPerSecond + i),
                                "identity.get", kStart + second));
    }
  }
  for (auto _ : bench) {
    std::atomic<int> second{0};
    std::atomic<int> enrolled_done{-1};  // the last second whose enrolled requests were sent
    std::atomic<int> stranger_busy{0};
    std::atomic<int> stranger_other{0};
    auto start = clockType::now();
    // The flood moves the clock: one second per 200 of its requests.
    std::thread flood([&] {
      for (size_t i = 0; i < strangers.size(); i++) {
        if (i % kStrangersPerSecond == 0) {
          int next = static_cast<int>(i / kStrangersPerSecond);
          // Stay within a second of the enrolled devices, so that both share each second.
          while (enrolled_done.load() < next - 1) std::this_thread::yield();
          platform::setNowForTest(kStart + next);
          second = next;
        }
        platform::http::recordedResponse w;
        protocol::handleSigned(*h.svc, strangers[i], w);
        if (w.body().find("node busy") != std::string::npos) {
          stranger_busy++;
        } else {
          stranger_other++;
        }
      }
      second = kSeconds;
    });
    // The enrolled devices send their requests of each second while the flood is in it.
    std::vector<double> latencies;
    int refused = 0;
    std::string refusal;
    for (int s = 0; s < kSeconds; s++) {
      while (second.load() < s) std::this_thread::yield();
      for (int i = 0; i < kEnrolledPerSecond; i++) {
        auto sent = clockType::now();
        platform::http::recordedResponse w;
        protocol::handleSigned(*h.svc, enrolled[static_cast<size_t>(s * kEnrolledPerSecond + i)],
                               w);
        latencies.push_back(
            std::chrono::duration<double, std::milli>(clockType::now() - sent).count());
        if (w.statusCode() != 200) {
          if (refused++ == 0) refusal = w.body();
        }
      }
      enrolled_done = s;
    }
    flood.join();
    double seconds = std::chrono::duration<double>(clockType::now() - start).count();
    bench.SetIterationTime(seconds);
    bench.counters["enrolled_answered"] =
        static_cast<double>(latencies.size() - static_cast<size_t>(refused));
    bench.counters["enrolled_refused"] = refused;
    bench.counters["enrolled_p99_ms"] = percentile(latencies, 0.99);
    bench.counters["stranger_busy"] = stranger_busy.load();
    bench.counters["stranger_refused_other"] = stranger_other.load();
    if (refused > 0) bench.SkipWithError(("enrolled device refused: " + refusal).c_str());
  }
}

std::string loadName(const stateSize& size, bool changing, int clients) {
  return std::string("Load/") + (changing ? "set_sync_root" : "identity.get") + "/" + size.name +
         "/clients:" + std::to_string(clients);
}

bool registerAll() {
  for (const stateSize& size : kSizes) {
    std::string floor = std::string("Floor/") + size.name;
    benchmark::RegisterBenchmark(floor.c_str(), floorRun, size)
        ->Iterations(200)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Encode/") + size.name).c_str(), encodeRun, size)
        ->Unit(benchmark::kMicrosecond);
    for (bool changing : {false, true}) {
      for (int clients : {1, 4, 16, 64}) {
        std::string name = loadName(size, changing, clients);
        benchmark::RegisterBenchmark(name.c_str(), loadRun, size, changing, clients)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        std::string subject = name + "/iterations:1/manual_time";
        std::string base = floor + "/iterations:200/real_time";
        if (clients == 1) {
          bench::addRatio(subject, base, "time per request per the floor's; at most 1.11");
        } else if (clients == 16) {
          bench::addRatio(subject, base,
                          "time per request per the one-client floor's; at most 0.5");
        }
      }
    }
  }
  benchmark::RegisterBenchmark("Sustained/identity.get/clients:16", sustainedRun)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Strangers/200_per_s/180s", strangersRun)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}

const bool registered = registerAll();

}  // namespace
