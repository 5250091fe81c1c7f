// Load generator for the signed request path: the devices of a household send pre-signed requests
// from 1, 4, 16 and 64 client threads straight into the request handler (the client costs nothing
// but the hand-over), against states of the sizes a household reaches. Each run measures the floor
// of the path on this machine in the same run: one Ed25519 verification plus one durable atomic
// write of a file of the state's size at that moment.
//
// Each load benchmark reports the time per request (the inverse of its throughput) and the
// counters req_per_s, p50_ms, p99_ms, cpu_ms_per_req and user_ms_per_req (the process's CPU time,
// and its user part, per request), faults_per_req (minor page faults), state_bytes (state.json at
// the end), floor_ms, floor_cpu_ms, floor_user_ms and floor_p99_ms (the floor's time, CPU and user
// CPU per write, and its 99th percentile) and per_floor (time per request / floor_ms).
// - One client alternates blocks of requests with blocks of floor writes, so that a change of the
//   machine's load or of the disk's speed falls on both alike; per_floor is the median of the
//   blocks' ratios (per_floor_of_sums keeps the blocks a stall fell on); own_cpu_ms_per_req is the
//   CPU a request costs beyond the floor's (verify, write and flush). Bars: per_floor below 1/0.9
//   (at least 0.9 of the floor's throughput) at every size; own_cpu_ms_per_req below 0.5 ms at 1.8
//   MB.
// - Several clients: the floor is measured just before and just after the load. Bars at 16
//   clients: per_floor below 0.5 (at least twice the one-client floor's throughput) and
//   p99_per_p50 below 3.
// "Sustained" runs 100,000 read requests from 16 clients with the clock advancing 1 second per 60
// requests, so that the live nonces grow as they do in use and level off where they expire; it
// reports the resident memory after 1,000, 10,000 (the live nonces have levelled off) and
// 100,000 requests without the client's pre-signed requests (bar: rss_growth, 100,000 per 1,000,
// below 1.1; rss_growth_after_10k is the growth once the live nonces no longer grow), and the
// throughput of the first and the last 10,000 requests. "Strangers" floods the service with 200
// requests per (simulated) second from fresh keys that are not enrolled, for three minutes, while
// enrolled devices go on working; it reports how they were answered.

#include <malloc.h>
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
#include "no_node.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "protocol/envelope.h"
#include "protocol/labels.h"
#include "ratios.h"

namespace {

// This process stands in for the service: its heap is set up as the service's is, before any
// thread starts.
const bool kHeapTuned = [] {
  platform::tuneHeapForLargeRequests();
  return true;
}();

namespace json = platform::json;
using clockType = std::chrono::steady_clock;

constexpr int64_t kStart = 1800000000;
constexpr int kMembers = 8;
constexpr int kDevicesPerMember = 4;
constexpr int64_t kNoncesOutlive = 10000000;  // seconds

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
    // The household's own nonces outlive every run.
    for (int n = 0; n < nonces; n++) {
      st.nonces.insert(core::digest(core::randomID()), kStart + kNoncesOutlive);
    }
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

// What the process used over a stretch of time: CPU time (user and system) and minor page faults.
struct usage {
  double user = 0;    // seconds
  double system = 0;  // seconds
  double faults = 0;

  static usage now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    usage u;
    u.user = static_cast<double>(r.ru_utime.tv_sec) + static_cast<double>(r.ru_utime.tv_usec) / 1e6;
    u.system =
        static_cast<double>(r.ru_stime.tv_sec) + static_cast<double>(r.ru_stime.tv_usec) / 1e6;
    u.faults = static_cast<double>(r.ru_minflt);
    return u;
  }
  double cpu() const { return user + system; }
  usage operator-(const usage& o) const {
    return {user - o.user, system - o.system, faults - o.faults};
  }
  usage& operator+=(const usage& o) {
    user += o.user;
    system += o.system;
    faults += o.faults;
    return *this;
  }
};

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

double millisecondsSince(clockType::time_point start) {
  return std::chrono::duration<double, std::milli>(clockType::now() - start).count();
}

// Time, resources and latencies of a number of operations (requests, or floor writes).
struct phase {
  size_t count = 0;
  double seconds = 0;
  usage used;
  std::vector<double> latencies_ms;
};

// The floor of one request: one proof verified, then a file of the state's size written durably
// beside the state, as the state is written.
class floorWrite {
 public:
  explicit floorWrite(household& h)
      : path_(h.dir() + "/floor.json"), in_(h.sign(0, "identity.get", kStart)) {
    key_ = h.keys[0].public_key;
    signature_ = *platform::base64UrlDecode(in_.signature);
    message_ = std::string(protocol::kRequestDomainLabel) + in_.body;
    platform::mutexGuard lock(h.svc->mu);
    text_ = core::encodeState(h.svc->st);
  }

  // Makes the file as large as the state is now.
  void follow(household& h) {
    std::error_code ec;
    auto size = std::filesystem::file_size(h.svc->statePath(), ec);
    if (!ec) text_.resize(static_cast<size_t>(size), ' ');
  }

  // Runs `count` floor writes one after the other.
  bool run(size_t count, phase& out) {
    usage before = usage::now();
    auto started = clockType::now();
    bool fine = true;
    for (size_t i = 0; i < count; i++) {
      auto at = clockType::now();
      fine &= platform::crypto::ed25519Verify(key_, message_, signature_);
      fine &= platform::atomicBytes(path_, text_).has_value();
      out.latencies_ms.push_back(millisecondsSince(at));
    }
    out.seconds += millisecondsSince(started) / 1000;
    out.used += usage::now() - before;
    out.count += count;
    return fine;
  }

  size_t bytes() const { return text_.size(); }

 private:
  std::string path_;
  protocol::signedRequest in_;
  std::string key_;
  std::string signature_;
  std::string message_;
  std::string text_;
};

// Sends requests [first, last) from `clients` threads, each taking the next request in turn;
// before request i is sent, `before(i)` runs (it moves the clock). The latencies follow those
// already in `out`; the completion time of request i (ms since the start) goes to done_ms[i] when
// given. Gives the number of refused requests and the first refusal's body.
template <class Before>
std::pair<int, std::string> sendAll(core::service& svc,
                                    const std::vector<protocol::signedRequest>& requests,
                                    size_t first, size_t last, int clients, phase& out,
                                    Before before, std::vector<double>* done_ms = nullptr) {
  size_t offset = out.count;
  if (out.latencies_ms.size() < offset + (last - first))
    out.latencies_ms.resize(offset + (last - first));
  std::atomic<size_t> next{first};
  std::atomic<int> failures{0};
  platform::mutex failure_mu;
  std::string failure;  // guarded by failure_mu
  usage used_before = usage::now();
  auto start = clockType::now();
  auto one = [&] {
    for (size_t i = next++; i < last; i = next++) {
      before(i);
      auto sent = clockType::now();
      platform::http::recordedResponse w;
      protocol::handleSigned(svc, requests[i], w);
      out.latencies_ms[offset + (i - first)] = millisecondsSince(sent);
      if (done_ms != nullptr) (*done_ms)[i] = millisecondsSince(start);
      if (w.statusCode() != 200 && failures++ == 0) {
        platform::mutexGuard lock(failure_mu);
        failure = w.body();
      }
    }
  };
  if (clients == 1) {
    one();  // on this thread: nothing but the request path runs meanwhile
  } else {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) threads.emplace_back(one);
    for (auto& t : threads) t.join();
  }
  out.seconds += millisecondsSince(start) / 1000;
  out.used += usage::now() - used_before;
  out.count += last - first;
  platform::mutexGuard lock(failure_mu);
  return {failures.load(), failure};
}

// The counters of a load: throughput, latency percentiles and resources per request.
void report(benchmark::State& bench, const phase& load) {
  double n = static_cast<double>(load.count);
  bench.SetIterationTime(load.seconds / n);
  bench.counters["req_per_s"] = n / load.seconds;
  double p50 = percentile(load.latencies_ms, 0.5);
  double p99 = percentile(load.latencies_ms, 0.99);
  bench.counters["p50_ms"] = p50;
  bench.counters["p99_ms"] = p99;
  bench.counters["p99_per_p50"] = p50 > 0 ? p99 / p50 : 0;
  bench.counters["cpu_ms_per_req"] = load.used.cpu() * 1000 / n;
  bench.counters["user_ms_per_req"] = load.used.user * 1000 / n;
  bench.counters["faults_per_req"] = load.used.faults / n;
}

// The counters comparing a load with the floor measured in the same run.
void reportFloor(benchmark::State& bench, const phase& load, const phase& floor) {
  double floor_ms = floor.seconds * 1000 / static_cast<double>(floor.count);
  bench.counters["floor_ms"] = floor_ms;
  bench.counters["floor_cpu_ms"] = floor.used.cpu() * 1000 / static_cast<double>(floor.count);
  bench.counters["floor_user_ms"] = floor.used.user * 1000 / static_cast<double>(floor.count);
  // The disk's own tail, to tell a slow flush of the system from one of the service.
  bench.counters["floor_p99_ms"] = percentile(floor.latencies_ms, 0.99);
  bench.counters["per_floor"] = load.seconds * 1000 / static_cast<double>(load.count) / floor_ms;
}

// Requests from the household's devices in turn: "identity.get" (reads; writes its nonce) or
// "devices.set_sync_root" (changes the device's record). Request i is signed at kStart + i and
// sent when the clock says so (onTime), so that each request's nonce expires as the 120th after it
// arrives: the live nonces stay as many as the household had, plus 120, and the state keeps its
// size through the run.
std::vector<protocol::signedRequest> loadRequests(household& h, bool changing, size_t count) {
  std::vector<protocol::signedRequest> requests;
  for (size_t i = 0; i < count; i++) {
    int64_t at = kStart + static_cast<int64_t>(i);
    if (changing) {
      // Each device flips between two folders, so that every request changes the state.
      std::string folder = (i / h.keys.size()) % 2 ? "/SyncA" : "/SyncB";
      requests.push_back(h.sign(i, "devices.set_sync_root", at, {{"path", folder}}));
    } else {
      requests.push_back(h.sign(i, "identity.get", at));
    }
  }
  return requests;
}

// Moves the clock to the signing time of request i of loadRequests. Requests still running from
// other clients (fewer than 90) stay within their freshness window.
void onTime(size_t i) {
  platform::setNowForTest(kStart + static_cast<int64_t>(i));
}

size_t stateBytes(household& h) {
  std::error_code ec;
  auto size = std::filesystem::file_size(h.svc->statePath(), ec);
  return ec ? 0 : static_cast<size_t>(size);
}

// One client: blocks of requests alternate with blocks of floor writes of the state's size.
void oneClientRun(benchmark::State& bench, stateSize size, bool changing) {
  constexpr size_t kCount = 1000;
  constexpr size_t kBlock = 25;
  household h(size.nonces, size.shares);
  std::vector<protocol::signedRequest> requests = loadRequests(h, changing, kCount);
  floorWrite floor(h);
  for (auto _ : bench) {
    phase load;
    phase floor_phase;
    std::vector<double> block_ratios;
    for (size_t at = 0; at < kCount; at += kBlock) {
      double load_before = load.seconds;
      double floor_before = floor_phase.seconds;
      auto [refused, refusal] = sendAll(*h.svc, requests, at, at + kBlock, 1, load, onTime);
      if (refused > 0) bench.SkipWithError(("refused: " + refusal).c_str());
      floor.follow(h);
      if (!floor.run(kBlock, floor_phase)) bench.SkipWithError("floor write failed");
      block_ratios.push_back((load.seconds - load_before) / (floor_phase.seconds - floor_before));
    }
    report(bench, load);
    reportFloor(bench, load, floor_phase);
    // A stall of the disk or the machine (other programs' work) falls on one block or two: the
    // median of the blocks' ratios leaves them out, the ratio of the sums keeps them.
    bench.counters["per_floor_of_sums"] = bench.counters["per_floor"];
    bench.counters["per_floor"] = percentile(block_ratios, 0.5);
    bench.counters["own_cpu_ms_per_req"] =
        (load.used.cpu() - floor_phase.used.cpu()) * 1000 / static_cast<double>(load.count);
    bench.counters["state_bytes"] = static_cast<double>(stateBytes(h));
  }
}

// Several clients at once; the floor is measured just before and just after, at the state's size
// then.
void clientsRun(benchmark::State& bench, stateSize size, bool changing, int clients) {
  // Long enough that a stall of the disk of some tens of milliseconds stays within the slowest
  // hundredth of the requests.
  const size_t count = clients >= 16 ? 10000 : 2000;
  constexpr size_t kFloorWrites = 100;
  household h(size.nonces, size.shares);
  std::vector<protocol::signedRequest> requests = loadRequests(h, changing, count);
  floorWrite floor(h);
  for (auto _ : bench) {
    phase load;
    phase floor_phase;
    bool fine = floor.run(kFloorWrites / 2, floor_phase);
    auto [refused, refusal] = sendAll(*h.svc, requests, 0, count, clients, load, onTime);
    if (refused > 0) bench.SkipWithError(("refused: " + refusal).c_str());
    floor.follow(h);
    fine &= floor.run(kFloorWrites / 2, floor_phase);
    if (!fine) bench.SkipWithError("floor write failed");
    report(bench, load);
    reportFloor(bench, load, floor_phase);
    bench.counters["state_bytes"] = static_cast<double>(stateBytes(h));
  }
}

// The service's own share of a save at each size: bringing the encoding up to date after one
// device's record changed and one nonce was replaced by another (the state keeps its size).
void encodeRun(benchmark::State& bench, stateSize size) {
  household h(size.nonces, size.shares);
  core::state st = [&] {
    platform::mutexGuard lock(h.svc->mu);
    return h.svc->st;
  }();
  core::stateEncoder encoder;
  (void)encoder.encode(st);
  core::device& dev = st.users.begin()->second.devices.begin()->second;
  int64_t n = 0;
  for (auto _ : bench) {
    dev.last_seen = ++n;
    // Times far below the household's nonces: the purge removes only the previous one.
    st.nonces.insert(core::digest(std::to_string(n)), n);
    st.nonces.purgeBefore(n);
    if (!encoder.encode(st)) bench.SkipWithError("no change seen");
  }
  size_t bytes = 0;
  for (auto piece : encoder.pieces()) bytes += piece.size();
  bench.counters["state_bytes"] = static_cast<double>(bytes);
  bench.counters["pieces"] = static_cast<double>(encoder.pieces().size());
}

// 100,000 reads from 16 clients; the clock advances one second per 60 requests, so that the live
// nonces level off near 60 * 120 = 7,200 as they expire.
void sustainedRun(benchmark::State& bench) {
  constexpr size_t kCount = 100000;
  constexpr size_t kPerSecond = 60;
  constexpr size_t kEarly = 1000;     // the resident memory is first taken after this many
  constexpr size_t kLevel = 10000;    // and again once the live nonces have levelled off
  constexpr size_t kStretch = 10000;  // the first and the last stretch whose throughput is given
  // Memory that earlier benchmarks freed goes back to the system, so that the growth shows.
  malloc_trim(0);
  household h(0, 0);
  double before_requests = residentBytes();
  std::vector<protocol::signedRequest> requests;
  requests.reserve(kCount);
  for (size_t i = 0; i < kCount; i++) {
    requests.push_back(h.sign(i, "identity.get", kStart + static_cast<int64_t>(i / kPerSecond)));
  }
  std::vector<double> done_ms(kCount);
  phase load;
  load.latencies_ms.resize(kCount);
  // What the client holds (the pre-signed requests and the result lists) is not the service's.
  double client_bytes = residentBytes() - before_requests;
  std::atomic<double> resident_early{0};
  std::atomic<double> resident_level{0};
  for (auto _ : bench) {
    auto [refused, refusal] = sendAll(
        *h.svc, requests, 0, kCount, 16, load,
        [&](size_t i) {
          if (i % kPerSecond == 0)
            platform::setNowForTest(kStart + static_cast<int64_t>(i / kPerSecond));
          if (i == kEarly) resident_early = residentBytes() - client_bytes;
          if (i == kLevel) resident_level = residentBytes() - client_bytes;
        },
        &done_ms);
    if (refused > 0) bench.SkipWithError(("refused: " + refusal).c_str());
    report(bench, load);
  }
  double resident_end = residentBytes() - client_bytes;
  std::sort(done_ms.begin(), done_ms.end());
  bench.counters["rate_first_10k"] = kStretch * 1000 / done_ms[kStretch - 1];
  bench.counters["rate_last_10k"] =
      kStretch * 1000 / (done_ms[kCount - 1] - done_ms[kCount - kStretch - 1]);
  platform::mutexGuard lock(h.svc->mu);
  bench.counters["live_nonces"] = static_cast<double>(h.svc->st.nonces.size());
  bench.counters["client_MB"] = client_bytes / 1e6;
  bench.counters["rss_1k_MB"] = resident_early.load() / 1e6;
  bench.counters["rss_100k_MB"] = resident_end / 1e6;
  bench.counters["rss_growth"] = resident_end / resident_early.load();
  bench.counters["rss_10k_MB"] = resident_level.load() / 1e6;
  bench.counters["rss_growth_after_10k"] = resident_end / resident_level.load();
  bench.counters["state_bytes"] = static_cast<double>(stateBytes(h));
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
  using bench::bound;
  for (const stateSize& size : kSizes) {
    benchmark::RegisterBenchmark((std::string("Encode/") + size.name).c_str(), encodeRun, size)
        ->Unit(benchmark::kMicrosecond);
    for (bool changing : {false, true}) {
      for (int clients : {1, 4, 16, 64}) {
        std::string name = loadName(size, changing, clients);
        auto* registered =
            clients == 1
                ? benchmark::RegisterBenchmark(name.c_str(), oneClientRun, size, changing)
                : benchmark::RegisterBenchmark(name.c_str(), clientsRun, size, changing, clients);
        registered->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        std::string subject = name + "/iterations:1/manual_time";
        if (clients == 1) {
          bench::addBar(subject, "per_floor", bound::kBelow, 1 / 0.9,
                        "time per request per the floor's (at least 0.9 of its throughput)");
          if (std::string_view(size.name) == "1.8MB") {
            bench::addBar(subject, "own_cpu_ms_per_req", bound::kBelow, 0.5,
                          "CPU per request beyond the floor's, ms");
          }
        } else if (clients == 16) {
          bench::addBar(subject, "per_floor", bound::kBelow, 0.5,
                        "time per request per the one-client floor's (at least twice its "
                        "throughput)");
          bench::addBar(subject, "p99_per_p50", bound::kBelow, 3, "p99 latency per p50");
        }
      }
    }
  }
  benchmark::RegisterBenchmark("Sustained/identity.get/clients:16", sustainedRun)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  bench::addBar("Sustained/identity.get/clients:16/iterations:1/manual_time", "rss_growth",
                bound::kBelow, 1.1,
                "resident memory after 100,000 requests per after 1,000 (within 10%)");
  benchmark::RegisterBenchmark("Strangers/200_per_s/180s", strangersRun)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}

const bool registered = registerAll();

}  // namespace
