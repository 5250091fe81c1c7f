// Staged uploads: how fast "upload_write" makes chunks durable against the disk itself, and what a
// running upload costs the other members.
//
// Chunk throughput, against `dd if=CHUNK of=FILE bs=SIZE count=1 seek=N conv=notrunc,fsync` of
// the same bytes into a file beside the service's staged files (one dd run per chunk, as each
// write is made durable before it is answered):
// - 4 MiB chunks through real signed requests ("/v1/request" over TLS, the chunk in Base64 in the
//   document) to a running service with its node stand-in;
// - 4 MiB and 16 MiB chunks through the service's request path in this process, the chunk beside
//   the document as a relay chunk bound by `chunk_sha256` (the way the node carries chunks larger
//   than a direct request's body).
// Signing happens outside the measured time, as it happens on the device. Each ratio divides dd's
// time by the write's: the write's throughput as a share of the disk's (the bar is 0.7).
//
// Other members: a member's signed "identity.get" requests to the running service while another
// member uploads 4 MiB chunks without a pause, against the same requests with no upload (the bar:
// at most twice as long).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "client/caller.h"
#include "client/connection.h"
#include "client/signed_request.h"
#include "client/upload.h"
#include "core/catalogs.h"
#include "core/ids.h"
#include "core/service.h"
#include "no_node.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/process.h"
#include "protocol/envelope.h"
#include "protocol/labels.h"
#include "ratios.h"
#include "running_household.h"

namespace {

namespace json = platform::json;
namespace http = platform::http;
using household::testing::runningHousehold;
using steadyClock = std::chrono::steady_clock;
using valueMap = std::map<std::string, std::string>;

constexpr int64_t kMiB = 1 << 20;

// This process is the device: its heap is set up as marrowick's is, before any thread starts.
const bool kHeapTuned = [] {
  platform::tuneHeapForLargeRequests();
  return true;
}();
// Chunks of one upload before it is dropped and another begun, so that the disk keeps little.
constexpr int64_t kChunksPerUpload = 32;

std::string chunkOf(int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
  return out;
}

double secondsSince(steadyClock::time_point start) {
  return std::chrono::duration<double>(steadyClock::now() - start).count();
}

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "{}\n", why);
  std::exit(1);
}

client::signedRequest sign(const client::deviceKey& key, const std::string& node_id,
                           const std::string& op, const valueMap& values,
                           const std::string& chunk = "", const std::string& chunk_sha256 = "") {
  client::requestDocument doc;
  doc.op = op;
  doc.node_id = node_id;
  doc.nonce = *client::newNonce();
  doc.time = platform::now();
  doc.values = values;
  doc.chunk = chunk;
  doc.chunk_sha256 = chunk_sha256;
  return *client::signRequest(key, doc);
}

// Writes one chunk with dd at successive offsets of a file in `folder`, each run flushed.
class ddWriter {
 public:
  ddWriter(const std::string& folder, const std::string& chunk)
      : source_(folder + "/dd-chunk"), target_(folder + "/dd-target"), size_(chunk.size()) {
    if (!platform::atomicBytes(source_, chunk)) die("cannot write " + source_);
  }
  ~ddWriter() {
    (void)platform::removeFile(source_);
    (void)platform::removeFile(target_);
  }

  platform::status write() {
    if (next_ == kChunksPerUpload) {
      (void)platform::removeFile(target_);
      next_ = 0;
    }
    return platform::runProcess(
        "dd",
        {"if=" + source_, "of=" + target_, fmt::format("bs={}", size_), "count=1",
         fmt::format("seek={}", next_++), "conv=notrunc,fsync", "status=none"},
        {});
  }

 private:
  const std::string source_, target_;
  const size_t size_;
  int64_t next_ = 0;
};

// Times dd writes of `size` bytes into `folder`.
void ddRuns(benchmark::State& state, const std::string& folder, int64_t size) {
  ddWriter dd(folder, chunkOf(size));
  for (auto _ : state) {
    auto start = steadyClock::now();
    if (auto done = dd.write(); !done) {
      state.SkipWithError(done.error().text().c_str());
      break;
    }
    state.SetIterationTime(secondsSince(start));
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// Sends the chunks of one member's uploads, an upload after the other: `next()` signs the next
// chunk's request (outside any measured time), `send` gives it to the service. `post` runs one
// signed request and gives the HTTP status and the reply's data.
class chunkSender {
 public:
  using poster = std::function<std::pair<int, json::value>(const client::signedRequest&,
                                                           const std::string* relay_chunk)>;
  chunkSender(const client::deviceKey& key, std::string node_id, std::string area,
              int64_t chunk_size, bool relay, poster post)
      : key_(key),
        node_id_(std::move(node_id)),
        area_(std::move(area)),
        chunk_(chunkOf(chunk_size)),
        relay_(relay),
        post_(std::move(post)) {
    if (relay_) sha256_ = platform::base64UrlEncode(platform::crypto::sha256(chunk_));
  }
  ~chunkSender() { drop(); }

  // False when no upload could begin.
  bool next() {
    if (id_.empty() || offset_ == size()) {
      drop();
      auto begun = post_(sign(key_, node_id_, "upload_begin",
                              {{"name", "bench-" + core::randomID().substr(0, 12) + ".bin"},
                               {"parent_path", "/"},
                               {"size", std::to_string(size())},
                               {"storage_area", area_}}),
                         nullptr);
      if (begun.first != 200) {
        fmt::print(stderr, "upload_begin: {}\n", json::encodeCompact(begun.second));
        return false;
      }
      id_ = begun.second.find("upload_id")->asString();
      offset_ = 0;
    }
    valueMap values = {
        {"upload_id", id_}, {"offset", std::to_string(offset_)}, {"storage_area", area_}};
    request_ = relay_ ? sign(key_, node_id_, "upload_write", values, "", sha256_)
                      : sign(key_, node_id_, "upload_write", values, chunk_);
    return true;
  }
  // False when the write was refused.
  bool send() {
    auto written = post_(request_, relay_ ? &chunk_ : nullptr);
    if (written.first != 200) {
      fmt::print(stderr, "upload_write: {}\n", json::encodeCompact(written.second));
      return false;
    }
    offset_ += static_cast<int64_t>(chunk_.size());
    return true;
  }

 private:
  int64_t size() const { return kChunksPerUpload * static_cast<int64_t>(chunk_.size()); }
  void drop() {
    if (id_.empty()) return;
    (void)post_(sign(key_, node_id_, "upload_abort", {{"upload_id", id_}, {"storage_area", area_}}),
                nullptr);
    id_.clear();
  }

  const client::deviceKey& key_;
  const std::string node_id_, area_, chunk_;
  const bool relay_;
  const poster post_;
  std::string sha256_;
  std::string id_;
  int64_t offset_ = 0;
  client::signedRequest request_;
};

class runningUploads;

// The chunks of one upload sent with two on their way at once, as the device client keeps them:
// two connections, each sending every other chunk once its previous one was answered. The
// chunks are signed before the measured time.
class windowSender {
 public:
  static constexpr int64_t kChunks = 16;
  explicit windowSender(runningUploads& h);
  // Begins an upload and signs its chunks; false when no upload could begin.
  bool next();
  // Sends them all; false when a write was refused.
  bool send();

 private:
  runningUploads& h_;
  std::unique_ptr<http::client> connections_[2];
  const std::string chunk_ = chunkOf(4 * kMiB);
  std::string id_;
  std::vector<client::signedRequest> writes_;
};

// Times the writes of `sender` (each send() is `chunks` chunks of `size` bytes): the time per
// chunk; the bytes per second are the chunks'.
template <class Sender>
void writeRuns(benchmark::State& state, Sender& sender, int64_t size, int64_t chunks = 1) {
  for (auto _ : state) {
    if (!sender.next()) {
      state.SkipWithError("no upload began");
      break;
    }
    auto start = steadyClock::now();
    if (!sender.send()) {
      state.SkipWithError("a write was refused");
      break;
    }
    state.SetIterationTime(secondsSince(start) / static_cast<double>(chunks));
  }
  state.SetBytesProcessed(state.iterations() * chunks * size);
}

// ----- the running household ---------------------------------------------------------------------

// The service and the node stand-in as processes, claimed by Ann, with Ben as a second member;
// started once for the whole run.
class runningUploads {
 public:
  static runningUploads& get() {
    static runningUploads h;
    return h;
  }

  std::unique_ptr<http::client> newClient() const {
    http::clientOptions options;
    options.pinned_sha256 = h_.fingerprint;
    options.timeout = std::chrono::seconds(60);
    return http::newClient(options);
  }

  // Posts a signed request; the HTTP status and the reply's data (or the whole reply on failure).
  std::pair<int, json::value> post(http::client& via, const client::signedRequest& in) const {
    http::headerMap headers;
    headers.set(protocol::kKeyHeader, in.key);
    headers.set(protocol::kSignatureHeader, in.signature);
    auto answer = via.send("POST", h_.endpoint + "/v1/request", headers, in.body);
    if (!answer) return {0, json::value(answer.error().text())};
    auto doc = json::parse(answer->body);
    if (!doc) return {0, json::value(answer->body)};
    const json::value* data = doc->find("data");
    return {answer->status, answer->status == 200 && data != nullptr ? *data : *doc};
  }
  std::pair<int, json::value> call(http::client& via, const client::deviceKey& key,
                                   const std::string& op, const valueMap& values = {}) const {
    return post(via, sign(key, h_.node_id, op, values));
  }

  // A sender of Ann's chunks over its own connection.
  std::unique_ptr<chunkSender> annSender(int64_t chunk_size) {
    auto via = std::shared_ptr<http::client>(newClient());
    return std::make_unique<chunkSender>(
        ann, h_.node_id, "files", chunk_size, false,
        [this, via](const client::signedRequest& in, const std::string*) {
          return post(*via, in);
        });
  }

  // The household's folder, which holds the service's state (dd writes beside it).
  const std::string& folder() const { return h_.dir.path(); }
  const std::string& nodeId() const { return h_.node_id; }
  const std::string& endpoint() const { return h_.endpoint; }
  const std::string& fingerprint() const { return h_.fingerprint; }

  const client::deviceKey ann = *client::deviceKey::generate();
  const client::deviceKey ben = *client::deviceKey::generate();

 private:
  runningUploads() {
    auto started = h_.start();
    if (!started) die("the household did not start: " + started.error().text());
    auto via = newClient();
    auto setup = *json::parse(h_.setup_invitation);
    auto claimed = call(*via, ann, "setup.claim",
                        {{"request_id", setup.find("request_id")->asString()},
                         {"secret", setup.find("secret")->asString()},
                         {"label", "Ann's phone"},
                         {"platform", "ios"},
                         {"display_name", "Ann"}});
    if (claimed.first != 200) die("the claim failed: " + json::encodeCompact(claimed.second));
    auto invited = call(*via, ann, "household.invite");
    if (invited.first != 200) die("no member invitation: " + json::encodeCompact(invited.second));
    auto joined = call(*via, ben, "member.accept",
                       {{"request_id", invited.second.find("request_id")->asString()},
                        {"secret", invited.second.find("secret")->asString()},
                        {"label", "Ben's phone"},
                        {"platform", "android"},
                        {"display_name", "Ben"}});
    if (joined.first != 200) die("Ben did not join: " + json::encodeCompact(joined.second));
    // Ann's first drive request makes her catalog in the background.
    for (int i = 0; i < 600; ++i) {
      if (call(*via, ann, "drive_list").first == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    die("Ann's catalog was not made");
  }

  runningHousehold h_;
};

void BM_DdFsync4MiB(benchmark::State& state) {
  ddRuns(state, runningUploads::get().folder(), 4 * kMiB);
}
void BM_WriteSigned4MiB(benchmark::State& state) {
  auto sender = runningUploads::get().annSender(4 * kMiB);
  writeRuns(state, *sender, 4 * kMiB);
}

// A 64 MiB file sent by the device client as the command line sends it (signing each chunk's
// request included), with `in_flight` chunks on their way at once; the time per 4 MiB chunk.
void putFile(benchmark::State& state, size_t in_flight) {
  auto& h = runningUploads::get();
  constexpr int64_t kChunks = 16;
  std::string local = h.folder() + "/put-source.bin";
  if (!platform::atomicBytes(local, chunkOf(kChunks * 4 * kMiB))) die("cannot write " + local);
  client::serviceInfo service;
  service.node_id = h.nodeId();
  service.app_id = "marrowick-household";
  service.endpoint = h.endpoint();
  service.certificate_sha256 = h.fingerprint();
  auto conn = client::newHttpConnection(service);
  if (!conn) die("no connection: " + conn.error().text());
  client::caller c(h.ann, service, std::move(*conn), client::transportMode::kDirect);
  client::sendPolicy policy;
  policy.chunks_in_flight = in_flight;
  for (auto _ : state) {
    // Each run is a new upload: the file's token names the folder, which changes.
    client::uploadRequest request{local, "/", "files"};
    auto start = steadyClock::now();
    auto sent = client::uploadFile(c, request, nullptr, {}, policy);
    double seconds = secondsSince(start);
    if (!sent) {
      state.SkipWithError(sent.error().error.text().c_str());
      break;
    }
    state.SetIterationTime(seconds / kChunks);
    // The next run sends the same bytes anew: the committed file goes to the trash first.
    (void)h.call(*h.newClient(), h.ann, "object_trash", {{"path", "/put-source.bin"}});
    (void)h.call(
        *h.newClient(), h.ann, "object_purge",
        {{"trash_path",
          "/.marrowick-trash/" + sent->finished.find("object")->find("object_id")->asString()}});
  }
  state.SetBytesProcessed(state.iterations() * kChunks * 4 * kMiB);
  (void)platform::removeFile(local);
}
void BM_PutOneChunkAtATime(benchmark::State& state) {
  putFile(state, 1);
}
void BM_PutTwoChunksInFlight(benchmark::State& state) {
  putFile(state, 2);
}

windowSender::windowSender(runningUploads& h) : h_(h), connections_{h.newClient(), h.newClient()} {}

bool windowSender::next() {
  if (!id_.empty()) (void)h_.call(*connections_[0], h_.ann, "upload_abort", {{"upload_id", id_}});
  auto begun = h_.call(*connections_[0], h_.ann, "upload_begin",
                       {{"name", "window-" + core::randomID().substr(0, 12) + ".bin"},
                        {"parent_path", "/"},
                        {"size", std::to_string(kChunks * 4 * kMiB)}});
  if (begun.first != 200) return false;
  id_ = begun.second.find("upload_id")->asString();
  writes_.clear();
  for (int64_t c = 0; c < kChunks; ++c) {
    writes_.push_back(sign(h_.ann, h_.nodeId(), "upload_write",
                           {{"upload_id", id_}, {"offset", std::to_string(c * 4 * kMiB)}}, chunk_));
  }
  return true;
}

bool windowSender::send() {
  std::atomic<bool> refused = false;
  auto every_other = [&](int first) {
    for (size_t c = static_cast<size_t>(first); c < writes_.size() && !refused; c += 2) {
      auto answer = h_.post(*connections_[first], writes_[c]);
      if (answer.first != 200) {
        fmt::print(stderr, "upload_write: {}\n", json::encodeCompact(answer.second));
        refused = true;
      }
    }
  };
  std::thread odd(every_other, 1);
  every_other(0);
  odd.join();
  return !refused;
}

void BM_WriteSigned4MiBTwoInFlight(benchmark::State& state) {
  windowSender sender(runningUploads::get());
  writeRuns(state, sender, 4 * kMiB, windowSender::kChunks);
}

// Ben's requests, one at a time; with `upload`, while Ann sends chunks without a pause.
void otherMember(benchmark::State& state, bool upload) {
  auto& h = runningUploads::get();
  auto via = h.newClient();
  std::atomic<bool> stop = false;
  std::atomic<int64_t> chunks = 0;
  std::thread uploader;
  if (upload) {
    uploader = std::thread([&] {
      auto sender = h.annSender(4 * kMiB);
      while (!stop && sender->next() && sender->send()) chunks++;
    });
    // Under way before the first measured request.
    while (chunks == 0 && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double slowest = 0;
  for (auto _ : state) {
    auto request = sign(h.ben, h.nodeId(), "identity.get", {});
    auto start = steadyClock::now();
    auto answer = h.post(*via, request);
    double seconds = secondsSince(start);
    if (answer.first != 200) {
      state.SkipWithError("Ben's request failed");
      break;
    }
    slowest = std::max(slowest, seconds);
    state.SetIterationTime(seconds);
  }
  stop = true;
  if (uploader.joinable()) uploader.join();
  state.counters["max_ms"] = slowest * 1000;
  if (upload) state.counters["chunks_meanwhile"] = static_cast<double>(chunks);
}
void BM_OtherMemberIdle(benchmark::State& state) {
  otherMember(state, false);
}
void BM_OtherMemberDuringUpload(benchmark::State& state) {
  otherMember(state, true);
}

// ----- the request path in this process ----------------------------------------------------------

// A catalog that knows only the top folder: all an upload's beginning asks.
class topFolderOnly : public core::catalogs {
 public:
  platform::result<std::string> migrate(const core::user&) override {
    return platform::fail("no catalog in this benchmark");
  }
  platform::result<json::value> entry(const core::user&, std::string_view,
                                      const std::map<std::string, std::string>&) override {
    return platform::fail("no catalog in this benchmark");
  }
  void requestPublish(const core::user&) override {}
  platform::result<std::string> folderID(const core::user&, std::string_view path) override {
    return path == "/" ? std::string("n0") : std::string();
  }
};

// A service in this process with one member whose catalog exists, its state in a folder beside
// the running household's (the same disk).
class inProcessUploads {
 public:
  static inProcessUploads& get() {
    static inProcessUploads h;
    return h;
  }

  std::unique_ptr<chunkSender> sender(int64_t chunk_size) {
    return std::make_unique<chunkSender>(
        key, "node-1", "files", chunk_size, true,
        [this](const client::signedRequest& in, const std::string* relay_chunk) {
          protocol::signedRequest r;
          r.body = in.body;
          r.key = in.key;
          r.signature = in.signature;
          r.relay_chunk = relay_chunk;
          http::recordedResponse w;
          protocol::handleSigned(*svc_, r, w);
          auto doc = json::parse(w.body());
          const json::value* data = doc ? doc->find("data") : nullptr;
          return std::pair<int, json::value>(w.statusCode(),
                                             data != nullptr ? *data : json::value(w.body()));
        });
  }
  const std::string& dir() const { return dir_; }

  const client::deviceKey key = *client::deviceKey::generate();

 private:
  inProcessUploads() {
    dir_ = runningUploads::get().folder() + "/in-process";
    if (!platform::makeDirectories(dir_, 0700)) die("cannot make " + dir_);
    core::config cfg;
    cfg.state_dir = dir_;
    cfg.node_id = "node-1";
    cfg.app_id = "marrowick-household";
    cfg.public_url = "https://home.example/";
    core::state st;
    st.node_id = cfg.node_id;
    core::user member;
    member.id = core::randomID();
    member.display_name = "Ann";
    member.state = "active";
    member.drive_mid = "drive-1";
    member.identity_mid = "identity-1";
    member.backup_mid = "backups-1";
    member.catalog_mid = "catalog-1";
    core::device phone;
    phone.id = core::randomID();
    phone.public_key = key.keyText();
    phone.label = "Ann's phone";
    phone.platform = "ios";
    phone.manage_devices = true;
    phone.state = "active";
    phone.added_at = platform::now();
    member.devices[phone.id] = phone;
    st.users[member.id] = member;
    svc_ = std::make_unique<core::service>(cfg, "fingerprint", st, "");
    svc_->node = &node_;
    svc_->catalog = &catalog_;
    platform::mutexGuard lock(svc_->mu);
    if (!svc_->save()) die("the in-process state was not saved");
  }

  std::string dir_;
  bench::noNode node_;
  topFolderOnly catalog_;
  std::unique_ptr<core::service> svc_;
};

void BM_WriteRelayed4MiB(benchmark::State& state) {
  auto sender = inProcessUploads::get().sender(4 * kMiB);
  writeRuns(state, *sender, 4 * kMiB);
}
void BM_DdFsync16MiB(benchmark::State& state) {
  ddRuns(state, inProcessUploads::get().dir(), 16 * kMiB);
}
void BM_WriteRelayed16MiB(benchmark::State& state) {
  auto sender = inProcessUploads::get().sender(16 * kMiB);
  writeRuns(state, *sender, 16 * kMiB);
}

// Each write right after its dd baseline, so that both meet the disk in the same state.
BENCHMARK(BM_DdFsync4MiB)->UseManualTime()->Iterations(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSigned4MiB)->UseManualTime()->Iterations(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSigned4MiBTwoInFlight)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRelayed4MiB)->UseManualTime()->Iterations(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutOneChunkAtATime)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutTwoChunksInFlight)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DdFsync16MiB)->UseManualTime()->Iterations(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRelayed16MiB)->UseManualTime()->Iterations(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OtherMemberIdle)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OtherMemberDuringUpload)
    ->UseManualTime()
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond);

RATIO("BM_DdFsync4MiB/iterations:64/manual_time", "BM_WriteSigned4MiB/iterations:64/manual_time",
      "4 MiB upload_write through signed requests to the running service, throughput as a share "
      "of dd conv=fsync (bar: at least 0.7)");
RATIO("BM_DdFsync4MiB/iterations:64/manual_time",
      "BM_WriteSigned4MiBTwoInFlight/iterations:4/manual_time",
      "4 MiB upload_write through signed requests, two chunks of the upload in flight as the "
      "device client keeps them, throughput as a share of dd conv=fsync (bar: at least 0.7)");
RATIO("BM_DdFsync4MiB/iterations:64/manual_time",
      "BM_PutTwoChunksInFlight/iterations:4/manual_time",
      "a 64 MiB file put by the device client with two 4 MiB chunks in flight (signing included), "
      "throughput as a share of dd conv=fsync (bar: at least 0.7)");
RATIO("BM_DdFsync4MiB/iterations:64/manual_time", "BM_PutOneChunkAtATime/iterations:4/manual_time",
      "the same file put one chunk at a time, as a share of dd conv=fsync");
RATIO("BM_DdFsync4MiB/iterations:64/manual_time", "BM_WriteRelayed4MiB/iterations:64/manual_time",
      "4 MiB upload_write with a relay chunk through the request path in process, throughput as a "
      "share of dd conv=fsync (bar: at least 0.7)");
RATIO("BM_DdFsync16MiB/iterations:32/manual_time", "BM_WriteRelayed16MiB/iterations:32/manual_time",
      "16 MiB upload_write with a relay chunk through the request path in process, throughput as "
      "a share of dd conv=fsync (bar: at least 0.7)");
RATIO("BM_OtherMemberDuringUpload/iterations:1000/manual_time",
      "BM_OtherMemberIdle/iterations:1000/manual_time",
      "another member's signed request while a member uploads 4 MiB chunks, against no upload "
      "(bar: at most 2)");

}  // namespace
