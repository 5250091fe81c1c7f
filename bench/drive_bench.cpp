// Legacy drives on the node stand-in (started by the benchmark itself): one member's of about
// 100,000 entries in 99 folders of 10 folders of 100 files, another's of one file of 1 GiB.
//
// - Migrating the tree into a new catalog, against the baseline of walking the same tree with the
//   node's own listings (what any import must do at least). Bar: under 3 minutes ("migration_s").
// - Downloading the 1 GiB file by ticket through "/v1/file" (the service's handler behind a plain
//   HTTP server on loopback), against reading the same bytes straight from the node's gateway with
//   the same client. Bar: at least 0.8 of the gateway's rate, i.e. a time ratio of at most 1.25.
//   The same bytes read as 512 KiB gateway ranges one after another show what the pieces of a
//   download cost when they are not read ahead.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "catalog/catalog_entries.h"
#include "catalog/catalog_migration.h"
#include "catalog/catalog_runtime.h"
#include "core/service.h"
#include "devnode_harness.h"
#include "node/runtime_impl.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "protocol/envelope.h"
#include "protocol/operations.h"
#include "ratios.h"

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;

constexpr int kFilesPerFolder = 100;
constexpr int kFoldersPerGroup = 10;
constexpr int kGroups = 99;
constexpr int64_t kBigBytes = int64_t{1} << 30;
constexpr char kKey[] = "device-key-for-the-drive-benchmark";

struct world {
  fs::path dir;
  std::unique_ptr<devnode::testing::devnodeProcess> node;
  core::config cfg;
  std::unique_ptr<node::runtimeImpl> runtime;
  core::user member;   // the legacy tree
  core::user watcher;  // the large file alone, with a device
  std::string big_cid;
  size_t legacy_entries = 0;
  bool ok = false;

  // The service with the migrated member, and "/v1/file" served on loopback.
  std::unique_ptr<core::service> svc;
  std::unique_ptr<catalog::catalogRuntime> catalogs;
  std::unique_ptr<catalog::driveCatalogs> drive;
  std::unique_ptr<http::server> server;

  static world& get() {
    static world w;
    static bool built = (w.build(), true);
    (void)built;
    return w;
  }
  ~world() {
    if (server) server->stop();
    server.reset();
    svc.reset();
    drive.reset();
    catalogs.reset();
    runtime.reset();
    node.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  void fail(const std::string& what) {
    std::fprintf(stderr, "drive_bench setup: %s\n", what.c_str());
  }

  void build() {
    dir = fs::temp_directory_path() / ("drive-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "files");
    auto started = devnode::testing::devnodeProcess::start((dir / "root").string());
    if (!started) return fail(started.error().text());
    node = std::move(*started);
    cfg.node_id = platform::readFile((dir / "root" / "devnode" / "hostid").string()).value_or("");
    cfg.app_id = "marrowick-household";
    cfg.tarnvel_root = (dir / "root").string();
    cfg.tarnvel_binary = devnode::testing::devnodeBinary();
    cfg.state_dir = (dir / "state").string();
    cfg.upstream = node->url() + "/";
    if (!platform::makeDirectories(cfg.state_dir, 0700)) return fail("state directory");
    runtime = std::make_unique<node::runtimeImpl>(cfg, node::newNodeRpc(cfg.upstream));
    if (auto prepared = runtime->prepare(); !prepared) return fail(prepared.error().text());
    member.id = "member-drvb-00000000000000000000000000000000";
    member.state = "provisioning";
    if (auto p = runtime->provision(member); !p) return fail(p.error().text());
    member.state = "active";

    auto sid = runtime->login(member);
    if (!sid) return fail(sid.error().text());
    std::string work = node::runtimeImpl::workTree(member);
    std::vector<std::string> created;
    if (!runtime->ensureDirectory(*sid, work + "/seed", created)) return fail("mkdir");
    // One folder of 100 small files; ten copies of it make a group; 99 copies of the group.
    for (int i = 0; i < kFilesPerFolder; ++i) {
      std::string local = (dir / "files" / std::to_string(i)).string();
      if (!platform::atomicBytes(local, "file " + std::to_string(i))) return fail("write");
      auto cid = runtime->rpc().ipfsAdd(*sid, local);
      if (!cid) return fail(cid.error().text());
      auto copied = runtime->rpc().filesCopy(*sid, "ipfs/" + *cid,
                                             work + "/seed/IMG_" + std::to_string(i) + ".jpg");
      if (!copied) return fail(copied.error().text());
    }
    if (!runtime->ensureDirectory(*sid, work + "/group", created)) return fail("mkdir");
    for (int f = 0; f < kFoldersPerGroup; ++f) {
      auto copied =
          runtime->rpc().filesCopy(*sid, work + "/seed", work + "/group/Album " + std::to_string(f));
      if (!copied) return fail(copied.error().text());
    }
    for (int g = 0; g < kGroups; ++g) {
      auto copied =
          runtime->rpc().filesCopy(*sid, work + "/group", work + "/Year " + std::to_string(g));
      if (!copied) return fail(copied.error().text());
    }
    if (!runtime->rpc().filesRm(*sid, work + "/seed", true, true)) return fail("rm seed");
    if (!runtime->rpc().filesRm(*sid, work + "/group", true, true)) return fail("rm group");

    auto committed = runtime->commit(*sid, member);
    if (!committed) return fail(committed.error().text());

    // The large file, written in pieces, in the drive of a second member.
    watcher.id = "member-drvd-00000000000000000000000000000000";
    watcher.state = "provisioning";
    if (auto p = runtime->provision(watcher); !p) return fail(p.error().text());
    watcher.state = "active";
    core::device d;
    d.id = "device-1";
    d.label = "bench";
    d.public_key = kKey;
    d.state = "active";
    watcher.devices[d.id] = d;
    auto watcher_sid = runtime->login(watcher);
    if (!watcher_sid) return fail(watcher_sid.error().text());
    std::string big = (dir / "files" / "big").string();
    {
      std::ofstream out(big, std::ios::binary);
      std::string piece(1 << 20, '\0');
      for (int64_t at = 0; at < kBigBytes; at += static_cast<int64_t>(piece.size())) {
        for (size_t i = 0; i < piece.size(); i += 4096) piece[i] = static_cast<char>(at >> 20);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      }
      if (!out) return fail("writing the large file");
    }
    auto cid = runtime->rpc().ipfsAdd(*watcher_sid, big);
    if (!cid) return fail(cid.error().text());
    big_cid = *cid;
    fs::remove(big);
    std::string watcher_work = node::runtimeImpl::workTree(watcher);
    if (!runtime->rpc().filesCopy(*watcher_sid, "ipfs/" + big_cid, watcher_work + "/movie.bin")) {
      return fail("copy of the large file");
    }
    auto watcher_committed = runtime->commit(*watcher_sid, watcher);
    if (!watcher_committed) return fail(watcher_committed.error().text());
    legacy_entries =
        static_cast<size_t>(kGroups) * (1 + kFoldersPerGroup * (1 + kFilesPerFolder));
    ok = true;
  }

  // Migrates the second member and starts the service over it, with its HTTP server.
  bool serveFiles() {
    if (server) return true;
    catalog::catalogRuntime rt(*runtime);
    auto mid = catalog::migrateCatalog(rt, watcher, {});
    if (!mid) {
      fail(mid.error().text());
      return false;
    }
    watcher.catalog_mid = *mid;
    http::serverOptions options;
    options.listen = "127.0.0.1:0";
    auto listening = http::serve(std::move(options),
                                 [this](http::request& r, http::responseWriter& w) {
                                   protocol::serveFile(*svc, r, w);
                                 });
    if (!listening) {
      fail(listening.error().text());
      return false;
    }
    server = std::move(*listening);
    cfg.public_url = "http://127.0.0.1:" + std::to_string(server->port());
    core::state st;
    st.node_id = cfg.node_id;
    st.version = 2;
    st.users[watcher.id] = watcher;
    svc = std::make_unique<core::service>(cfg, "", std::move(st), "");
    svc->node = runtime.get();
    catalogs = std::make_unique<catalog::catalogRuntime>(*runtime);
    drive = std::make_unique<catalog::driveCatalogs>(*catalogs);
    svc->catalog = drive.get();
    return true;
  }

  // A fresh ticket's URL for the large file.
  std::string ticketURL() {
    protocol::request r;
    r.op = "file.ticket";
    r.values = {{"path", "/movie.bin"}};
    platform::mutexGuard lock(svc->mu);
    auto t = protocol::fileTicket(*svc, kKey, r);
    if (!t) {
      fail(t.error().text());
      return "";
    }
    return t->find("url")->asString();
  }
};

// Baseline: every folder of the legacy tree listed by the node, as an import walks it.
void BM_ListLegacyTree(benchmark::State& state) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  auto sid = w.runtime->login(w.member);
  if (!sid) return state.SkipWithError(sid.error().text().c_str());
  size_t entries = 0;
  for (auto _ : state) {
    entries = 0;
    std::vector<std::string> folders = {"vc://" + w.member.drive_mid + ":last/"};
    while (!folders.empty()) {
      std::string path = std::move(folders.back());
      folders.pop_back();
      auto links = w.runtime->rpc().filesLs(*sid, path);
      if (!links) return state.SkipWithError(links.error().text().c_str());
      for (const auto& link : *links) {
        ++entries;
        if (link.isFolder()) folders.push_back("ipfs/" + link.hash);
      }
    }
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ListLegacyTree)->Iterations(1)->Unit(benchmark::kMillisecond);

// The whole migration: the catalog container, the import in batches, publishing, the reference
// from the root container. Once: a second run finds the catalog migrated.
void BM_MigrateLegacyTree(benchmark::State& state) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  double seconds = 0;
  size_t objects = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    catalog::catalogRuntime rt(*w.runtime);
    auto mid = catalog::migrateCatalog(rt, w.member, {});
    if (!mid) return state.SkipWithError(mid.error().text().c_str());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    w.member.catalog_mid = *mid;
    core::user copy = w.member;
    auto read = rt.readCatalog(copy, [&objects](const catalog::catalogIndex& ix) {
      objects = ix.objectCount();
      return platform::ok();
    });
    if (!read) return state.SkipWithError(read.error().text().c_str());
  }
  state.counters["migration_s"] = seconds;
  state.counters["objects"] = static_cast<double>(objects);
  if (objects != w.legacy_entries) state.SkipWithError("the catalog misses legacy entries");
}
BENCHMARK(BM_MigrateLegacyTree)->Iterations(1)->Unit(benchmark::kMillisecond);
RATIO("BM_MigrateLegacyTree/iterations:1", "BM_ListLegacyTree/iterations:1",
      "migrating ~100,000 legacy entries / listing them with the node's own listings");

// Streams `url` through a client, counting the bytes.
void download(benchmark::State& state, const std::function<std::string()>& url) {
  http::clientOptions options;
  options.timeout = 600s;
  options.max_response_bytes = static_cast<size_t>(kBigBytes) * 2;
  auto client = http::newClient(options);
  for (auto _ : state) {
    state.PauseTiming();
    std::string target = url();
    state.ResumeTiming();
    if (target.empty()) return state.SkipWithError("no URL");
    int64_t received = 0;
    auto answer = client->sendStreaming("GET", target, {}, "", [&received](std::string_view p) {
      received += static_cast<int64_t>(p.size());
      return platform::ok();
    });
    if (!answer) return state.SkipWithError(answer.error().text().c_str());
    if (answer->status != 200 || received != kBigBytes) {
      return state.SkipWithError("short or refused download");
    }
  }
  state.SetBytesProcessed(state.iterations() * kBigBytes);
}

// Baseline: the node's gateway.
void BM_DownloadFromGateway(benchmark::State& state) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  download(state, [&w] { return w.node->url() + "/ipfs/" + w.big_cid; });
}
BENCHMARK(BM_DownloadFromGateway)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The node reads a download is made of: 512 KiB ranges of the gateway, one after another.
void BM_GatewayPieces(benchmark::State& state) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  catalog::catalogRuntime rt(*w.runtime);
  for (auto _ : state) {
    for (int64_t at = 0; at < kBigBytes; at += 524288) {
      auto piece = rt.readContent(w.big_cid, at, 524288);
      if (!piece || piece->size() != 524288) return state.SkipWithError("short piece");
    }
  }
  state.SetBytesProcessed(state.iterations() * kBigBytes);
}
BENCHMARK(BM_GatewayPieces)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
RATIO("BM_GatewayPieces/iterations:1/real_time", "BM_DownloadFromGateway/iterations:2/real_time",
      "the 1 GiB read as 512 KiB gateway ranges one after another / in one gateway stream");

void BM_DownloadThroughService(benchmark::State& state) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  if (!w.serveFiles()) return state.SkipWithError("no server");
  download(state, [&w] { return w.ticketURL(); });
}
BENCHMARK(BM_DownloadThroughService)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
RATIO("BM_DownloadThroughService/iterations:2/real_time",
      "BM_DownloadFromGateway/iterations:2/real_time",
      "a 1 GiB download through /v1/file / the same bytes from the node's gateway "
      "(at most 1.25 for 0.8 of the gateway's rate)");

}  // namespace
