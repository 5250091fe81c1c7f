// Drive changes on the node stand-in, through the catalog's drive entry as a device's request
// reaches it: moving one file in a 100,000-object drive, and copying and purging a 10,000-object
// subtree, each against a bare node transaction writing as many rows (measured in the same run).
//
// Bars: a 1-object move under 50 ms, a 10,000-object copy under 10 s (the counters "move_ms",
// "copy_s" and "purge_s").

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "catalog/catalog_entries.h"
#include "catalog/catalog_runtime.h"
#include "catalog/catalog_tx.h"
#include "core/paths.h"
#include "devnode_harness.h"
#include "node/runtime_impl.h"
#include "platform/fs.h"
#include "content_ids.h"
#include "ratios.h"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using catalog::catalogObject;
using catalog::catalogTx;

constexpr int kObjects = 100000;
// The folder /subtree counts too: 1 + 99 + 99 * 100 = 10,000. BM_Copy10000 skips with an error
// unless it finds exactly that many objects.
constexpr int kSubtreeFolders = 99;  // under /subtree, each with 100 files: 10,000 objects in all
constexpr int kFilesPerFolder = 100;
// Size at which a setup transaction stops adding files to /rest. The first transaction already
// holds 5 + 99 + 9,900 = 10,004 objects, so it adds none there.
constexpr int kBatch = 10000;

using bench::cidFor;

// The node stand-in with one member whose drive holds /subtree (10,000 objects), /a/moving.txt,
// /b, and the rest of the 100,000 objects in /rest. Built once.
struct world {
  fs::path dir;
  std::unique_ptr<devnode::testing::devnodeProcess> node;
  core::config cfg;
  std::unique_ptr<node::runtimeImpl> runtime;
  core::user member;
  std::unique_ptr<catalog::catalogRuntime> catalogs;
  std::unique_ptr<catalog::driveCatalogs> drive;
  // Set only as the last step of build(), so a setup that stops halfway leaves it false and the
  // benchmarks skip.
  bool ok = false;
  int ops = 0;

  // The first benchmark to call this pays for the setup, before its timing loop starts. The second
  // static runs build() once; later calls get the same drive, with whatever changes earlier
  // benchmarks left in it.
  static world& get() {
    static world w;
    static bool built = (w.build(), true);
    (void)built;
    return w;
  }
  ~world() {
    // Torn down from the top layer to the bottom, since each was built on the next. Without the
    // resets the members would be destroyed only after this body, leaving the node alive while its
    // directory is removed.
    drive.reset();
    catalogs.reset();
    runtime.reset();
    node.reset();
    std::error_code ec;
    // dir is still empty if build() never ran. The error code form keeps a failed removal from
    // throwing out of the destructor.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  void fail(const std::string& what) {
    std::fprintf(stderr, "mutation_bench setup: %s\n", what.c_str());
  }

  // One change as a device asks for it, with a fresh operation ID.
  catalog::result<json::value> change(const std::string& op,
                                      std::map<std::string, std::string> values) {
    values["operation_id"] = "bench-" + std::to_string(++ops);
    return drive->catalogEntry(member, op, values);
  }

  void build() {
    // The process ID keeps two simultaneous runs apart, and the removal clears what an earlier
    // process with the same ID may have left.
    dir = fs::temp_directory_path() / ("mutation-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    auto started = devnode::testing::devnodeProcess::start((dir / "root").string());
    if (!started) return fail(started.error().text());
    node = std::move(*started);
    cfg.node_id = platform::readFile((dir / "root" / "devnode" / "hostid").string()).value_or("");
    cfg.app_id = "marrowick-household";
    cfg.tarnvel_root = (dir / "root").string();
    cfg.tarnvel_binary = devnode::testing::devnodeBinary();
    cfg.state_dir = (dir / "state").string();
    cfg.upstream = node->url() + "/";
    runtime = std::make_unique<node::runtimeImpl>(cfg, node::newNodeRpc(cfg.upstream));
    if (auto prepared = runtime->prepare(); !prepared) return fail(prepared.error().text());
    member.id = "member-mbench-00000000000000000000000000000";
    member.state = "provisioning";
    if (auto p = runtime->provision(member); !p) return fail(p.error().text());
    member.state = "active";
    auto sid = runtime->login(member);
    if (!sid) return fail(sid.error().text());
    auto mid = runtime->rpc().vcCreate(*sid, cfg.app_id, "marrowick.catalog/v1",
                                       "catalog:" + member.id, 2, cfg.private_right);
    if (!mid) return fail(mid.error().text());
    // The catalog writes below get the member with this set. rawCommit opens the same mid, so the
    // baseline writes where the drive does.
    member.catalog_mid = *mid;
    catalogs = std::make_unique<catalog::catalogRuntime>(*runtime);
    drive = std::make_unique<catalog::driveCatalogs>(*catalogs);

    // The first transaction makes /a/moving.txt, /b, /rest and the subtree (/subtree, 99
    // folders of 100 files: 10,000 objects); the others fill /rest up to 100,000 objects.
    int made = 0;
    // Kept outside the loop because only the first transaction looks up /rest; later ones file
    // straight under its ID.
    std::string rest_id;
    // Takes ten transactions: 10,004 objects, then eight times 10,000, then 9,996 to end at
    // exactly 100,000.
    while (made < kObjects) {
      auto wrote = catalogs->writeCatalog(
          member, "", "", [&](catalogTx& tx) -> catalog::result<json::value> {
            auto file = [&tx](const std::string& parent, std::string name,
                              uint64_t n) -> catalog::status {
              catalogObject o;
              o.id = tx.newID();
              o.parent = parent;
              o.area = "files";
              o.name = std::move(name);
              // Read from o.name, since name has just been moved from.
              o.kind = core::kindOf(o.name, false, "");
              o.cid = cidFor(n);
              o.size = static_cast<int64_t>(1000 + n);
              ASSIGN_OR_RETURN(catalogObject stored, tx.store(std::nullopt, o));
              (void)stored;
              return platform::ok();
            };
            int count = 0;
            if (made == 0) {
              ASSIGN_OR_RETURN(catalogObject a, tx.ensureFolder("files", "/a"));
              RETURN_IF_ERROR(tx.ensureFolder("files", "/b"));
              RETURN_IF_ERROR(file(a.id, "moving.txt", 999999));
              ASSIGN_OR_RETURN(catalogObject rest, tx.ensureFolder("files", "/rest"));
              rest_id = rest.id;
              RETURN_IF_ERROR(tx.ensureFolder("files", "/subtree"));
              count = 5;
              for (int f = 0; f < kSubtreeFolders; ++f) {
                ASSIGN_OR_RETURN(catalogObject folder,
                                 tx.ensureFolder("files", "/subtree/folder " + std::to_string(f)));
                ++count;
                for (int i = 0; i < kFilesPerFolder; ++i) {
                  // Numbers run on across folders, from 0 to 98 * 100 + 99 = 9,899, so no file
                  // name repeats within the subtree.
                  uint64_t n = static_cast<uint64_t>(f * kFilesPerFolder + i);
                  RETURN_IF_ERROR(file(folder.id, "IMG_" + std::to_string(n) + ".jpg", n));
                  ++count;
                }
              }
            }
            for (; count < kBatch && made + count < kObjects; ++count) {
              // Starts at 110,004 (made 10,004, count 0) and ends at 199,999, clear of the
              // subtree's numbers and of the 999999 given to moving.txt.
              uint64_t n = static_cast<uint64_t>(100000 + made + count);
              RETURN_IF_ERROR(file(rest_id, "notes-" + std::to_string(n) + ".txt", n));
            }
            made += count;
            return json::value();
          });
      if (!wrote) return fail(wrote.error().text());
    }
    ok = true;
  }
};

// The number of objects in the subtree at `path` (the top included).
size_t subtreeSize(world& w, const std::string& path) {
  size_t n = 0;
  (void)w.catalogs->readCatalog(w.member, [&](const catalog::catalogIndex& ix) -> catalog::status {
    // A path that does not resolve ends the callback here with n still 0. The status is discarded,
    // so the caller sees a size of 0 and no error.
    ASSIGN_OR_RETURN(catalogObject top, catalog::catalogResolve(ix, "files", path));
    std::vector<std::string> stack{top.id};
    while (!stack.empty()) {
      std::string id = stack.back();
      stack.pop_back();
      ++n;
      for (auto& child : ix.childIDs(id)) stack.push_back(std::move(child));
    }
    return platform::ok();
  });
  return n;
}

// Baseline: a bare node transaction writing `rows` rows, as a commit of that many objects does.
void rawCommit(benchmark::State& state, int rows) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  // Opened once, outside the loop, so that only begin, the row writes and the commit are timed.
  auto h = w.runtime->rpc().vcOpen(*w.runtime->login(w.member), w.member.catalog_mid, "cur");
  node::nodeRpc& rpc = w.runtime->rpc();
  for (auto _ : state) {
    if (!rpc.begin(*h)) return state.SkipWithError("Begin failed");
    for (int i = 0; i < rows; ++i) {
      // One call per row. The row names are the same in each iteration, so a second pass writes
      // over row0, row1 and so on instead of adding more.
      if (!rpc.hset(*h, "bench", "row" + std::to_string(i), "value")) {
        return state.SkipWithError("Hset failed");
      }
    }
    if (!rpc.commit(*h)) return state.SkipWithError("Commit failed");
  }
  (void)rpc.vcClose(*h);
}

void BM_RawCommit1(benchmark::State& state) { rawCommit(state, 1); }
void BM_RawCommit10000(benchmark::State& state) { rawCommit(state, 10000); }

// One file moved between two folders, back and forth.
void BM_Move1(benchmark::State& state) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  // Assumes the file is in /a on entry. An even number of iterations, such as the 50 registered
  // below, puts it back there.
  bool in_a = true;
  double seconds = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto moved = w.change("object_move", {{"source_path", in_a ? "/a/moving.txt" : "/b/moving.txt"},
                                          {"destination_parent", in_a ? "/b" : "/a"}});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!moved) return state.SkipWithError(moved.error().text().c_str());
    // Flipped only after a move that succeeded, to stay in step with where the file is.
    in_a = !in_a;
  }
  // Mean time per move in milliseconds: 0.5 s over 50 moves gives 10.
  state.counters["move_ms"] = 1000 * seconds / static_cast<double>(state.iterations());
}

// The 10,000-object subtree copied (each copy under a new name).
void BM_Copy10000(benchmark::State& state) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  // Without this check a subtree that came out too small would make the copy look faster than it
  // is.
  if (subtreeSize(w, "/subtree") != 10000) return state.SkipWithError("subtree is not 10,000");
  double seconds = 0;
  int i = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    // Copies go to the root, next to /subtree and not into it, so the source stays at 10,000
    // objects while the drive grows by 10,000 with each iteration.
    auto copied = w.change("object_copy", {{"source_path", "/subtree"},
                                           {"destination_parent", "/"},
                                           {"name", "copy " + std::to_string(i++)}});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!copied) return state.SkipWithError(copied.error().text().c_str());
  }
  state.counters["copy_s"] = seconds / static_cast<double>(state.iterations());
}

// A trashed 10,000-object copy purged (the copy and trash are made outside the timing).
void BM_Purge10000(benchmark::State& state) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  double seconds = 0;
  int i = 0;
  for (auto _ : state) {
    // A purge uses up its item, so each iteration first needs a new copy in the trash.
    state.PauseTiming();
    std::string name = "doomed " + std::to_string(i++);
    auto copied = w.change("object_copy", {{"source_path", "/subtree"},
                                           {"destination_parent", "/"}, {"name", name}});
    if (!copied) return state.SkipWithError(copied.error().text().c_str());
    auto trashed = w.change("object_trash", {{"path", "/" + name}});
    if (!trashed) return state.SkipWithError(trashed.error().text().c_str());
    // The purge is addressed by the trash path that the trash reply returns, not by the path the
    // folder had in the drive.
    std::string item = trashed->find("trash_path")->asString();
    state.ResumeTiming();
    auto started = std::chrono::steady_clock::now();
    auto purged = w.change("object_purge", {{"trash_path", item}});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!purged) return state.SkipWithError(purged.error().text().c_str());
  }
  state.counters["purge_s"] = seconds / static_cast<double>(state.iterations());
}

// Google Benchmark runs these in the order registered, and the order matters: the moves come
// before the copies, which stay in the drive and bring it to 120,000 objects.
BENCHMARK(BM_RawCommit1)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Move1)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCommit10000)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy10000)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Purge10000)->Iterations(2)->Unit(benchmark::kMillisecond);
// The names must match those the library generates, which end in "/iterations:N" when the count is
// fixed, so a changed Iterations() above needs the same change here.
RATIO("BM_Move1/iterations:50", "BM_RawCommit1/iterations:50",
      "a 1-object move in a 100,000-object drive compared with a bare 1-row node transaction");
RATIO("BM_Copy10000/iterations:2", "BM_RawCommit10000/iterations:2",
      "a 10,000-object copy compared with a bare 10,000-row node transaction");
RATIO("BM_Purge10000/iterations:2", "BM_RawCommit10000/iterations:2",
      "a 10,000-object purge compared with a bare 10,000-row node transaction");

}  // namespace
