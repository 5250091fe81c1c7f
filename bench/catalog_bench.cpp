// The catalog of a large drive on the node stand-in: 100,000 objects in a few thousand folders up
// to 12 levels deep, with names in several scripts. Measures loading it from the node, resolving a
// deep path, and commits of 1 and of 10,000 objects, each against a baseline of the node work
// alone (the same rows read as raw bytes, the same rows written in a bare node transaction).
//
// Bars: load under 3 s, a 1-object commit under 50 ms, index memory under 600 bytes per object
// (the counters "load_s", "index_bytes_per_object").

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "catalog/catalog_runtime.h"
#include "catalog/catalog_tx.h"
#include "core/paths.h"
#include "devnode_harness.h"
#include "node/runtime_impl.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "content_ids.h"
#include "ratios.h"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using catalog::catalogObject;
using catalog::catalogTx;

// Builds a catalog of 3,000 folders and 97,000 files in a temporary node, then times loading it,
// looking up a path and committing to it, next to a plain counterpart of each. The shared world is
// built by whichever benchmark asks for it first; if setup fails, its ok flag stays false and the
// benchmarks skip themselves. Setup draws the tree from a fixed seed, stores it in batches, and
// keeps one deep path and a list of file paths that the lookups and commits use later.
constexpr int kObjects = 100000;
constexpr int kFolders = 3000;
// Counts the file's own name as a level, so folders stop one level short of it.
constexpr int kMaxDepth = 12;
// Serves both as the setup's commit size and as the cap on file_paths. The largest commit
// benchmark reads file_paths up to index 9,999, so this must not drop below 10,000.
constexpr int kBatch = 10000;

using bench::cidFor;

// Names as people give them, in several scripts.
std::string fileName(int i) {
  // A hex escape swallows any hex digits that follow it, so the character after an escape must not
  // be 0-9 or a-f. The number of forms must match the modulus below.
  static const char* kForms[] = {"IMG_%05d.jpg", "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE %d.jpeg",
                                 "\xCE\x88\xCE\xB3\xCE\xB3\xCF\x81\xCE\xB1\xCF\x86\xCE\xBF %d.pdf",
                                 "\xE5\x86\x99\xE7\x9C\x9F_%d.png", "notes-%d.txt",
                                 "Re\xCC\x81sume\xCC\x81 %d.docx", "VID_%06d.mp4"};
  char buf[96];
  // The number is part of the name, so no two files share one, even within a folder.
  std::snprintf(buf, sizeof buf, kForms[i % 7], i);
  return buf;
}
std::string folderName(int i) {
  static const char* kForms[] = {"Album %d", "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0 %d",
                                 "\xE3\x83\x95\xE3\x82\xA9\xE3\x83\xAB\xE3\x83\x80 %d",
                                 "Projects %d"};
  char buf[64];
  std::snprintf(buf, sizeof buf, kForms[i % 4], i);
  return buf;
}

long residentBytes() {
  // Hands freed heap pages back to the system first; otherwise memory left over from earlier loads
  // could absorb a new index and hide its size.
  malloc_trim(0);
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  // The second field of statm is the resident size in pages, hence the multiplication by the page
  // size below. An unreadable file gives 0.
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// The node stand-in with one member whose catalog holds the large drive. Built once.
struct world {
  fs::path dir;
  std::unique_ptr<devnode::testing::devnodeProcess> node;
  core::config cfg;
  std::unique_ptr<node::runtimeImpl> runtime;
  core::user member;
  std::unique_ptr<catalog::catalogRuntime> catalogs;
  std::string deep_path;                  // a file 12 levels down
  std::vector<std::string> file_paths;    // some files, for the commits
  bool ok = false;

  static world& get() {
    static world w;
    // The static initializer runs build() exactly once, after w is constructed. A failed build is
    // not retried.
    static bool built = (w.build(), true);
    (void)built;
    return w;
  }
  // Tears down in reverse order of construction: the catalogs were made from the runtime, and the
  // runtime talks to the node. The folder goes last, once the node process object using it is
  // gone.
  ~world() {
    catalogs.reset();
    runtime.reset();
    node.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // Only prints; callers return right after it, which leaves ok false.
  void fail(const std::string& what) { std::fprintf(stderr, "catalog_bench setup: %s\n", what.c_str()); }

  void build() {
    dir = fs::temp_directory_path() / ("catalog-bench-" + std::to_string(::getpid()));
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
    member.id = "member-bench-000000000000000000000000000000";
    // The member is provisioned in this state and becomes active only afterwards, before the login
    // whose session creates the catalog container.
    member.state = "provisioning";
    if (auto p = runtime->provision(member); !p) return fail(p.error().text());
    member.state = "active";
    auto sid = runtime->login(member);
    if (!sid) return fail(sid.error().text());
    auto mid = runtime->rpc().vcCreate(*sid, cfg.app_id, "marrowick.catalog/v1",
                                       "catalog:" + member.id, 2, cfg.private_right);
    if (!mid) return fail(mid.error().text());
    // Must be set before the first writeCatalog below, which is handed this member.
    member.catalog_mid = *mid;
    catalogs = std::make_unique<catalog::catalogRuntime>(*runtime);

    // Folders: each under an earlier one (chosen by a fixed pseudo-random sequence) that is
    // less than 12 levels deep; the first 20 at the top.
    std::vector<int> depth(kFolders), parent(kFolders);
    std::vector<std::string> path(kFolders);
    uint64_t seed = 12345;
    auto next = [&seed] {
      // Unsigned overflow wraps by definition, so the sequence is the same on each run. Parents
      // and file homes share it, so an extra draw anywhere changes the rest of the tree.
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // Keeps the top 31 of 64 bits, so the value fits a non-negative int and the remainders taken
      // from it are valid indexes.
      return static_cast<int>(seed >> 33);
    };
    for (int i = 0; i < kFolders; ++i) {
      parent[i] = -1;
      if (i >= 20) {
        for (;;) {
          // Picking below i means the parent's depth and path are already filled in.
          int p = next() % i;
          // Accepts parents down to depth 10, so a folder is at most at depth 11 and a file in it
          // at level 12. The loop ends because the first 20 folders, at depth 1, always qualify.
          if (depth[p] < kMaxDepth - 1) {
            parent[i] = p;
            break;
          }
        }
      }
      depth[i] = parent[i] < 0 ? 1 : depth[parent[i]] + 1;
      path[i] = (parent[i] < 0 ? std::string() : path[parent[i]]) + "/" + folderName(i);
    }
    int deepest = 0;
    for (int i = 0; i < kFolders; ++i) {
      // The strict comparison keeps the earliest folder among equally deep ones.
      if (depth[i] > depth[deepest]) deepest = i;
    }
    // Files spread over the folders; the deepest folder gets file 0.
    std::vector<int> home(kObjects - kFolders);
    for (size_t f = 0; f < home.size(); ++f) home[f] = f == 0 ? deepest : next() % kFolders;
    deep_path = path[deepest] + "/" + fileName(0);

    std::vector<std::string> ids(kFolders);
    int made = 0;
    while (made < kObjects) {
      int until = std::min(kObjects, made + kBatch);
      auto wrote = catalogs->writeCatalog(member, "", "", [&](catalogTx& tx) -> catalog::result<json::value> {
        for (int k = made; k < until; ++k) {
          catalogObject o;
          o.id = tx.newID();
          o.area = "files";
          if (k < kFolders) {
            // A parent has a smaller index than its child, so its id is already recorded. All
            // 3,000 folders fall in the first batch of 10,000, ahead of the first file.
            o.parent = parent[k] < 0 ? catalog::rootID("files") : ids[parent[k]];
            o.name = folderName(k);
            o.kind = "folder";
            ids[k] = o.id;
          } else {
            int f = k - kFolders;
            o.parent = ids[home[f]];
            o.name = fileName(f);
            o.kind = core::kindOf(o.name, false, "");
            o.cid = cidFor(static_cast<uint64_t>(f));
            o.size = 1000 + f;
            // Takes every ninth file until 10,000 are held; the last is file 9 * 9,999 = 89,991,
            // within the 97,000. As 9 and 7 share no factor, the sample runs through all seven
            // name forms. File 0 comes first, so file_paths[0] equals deep_path.
            if (file_paths.size() < static_cast<size_t>(kBatch) && f % 9 == 0) {
              file_paths.push_back(path[home[f]] + "/" + o.name);
            }
          }
          // No previous object is passed, as these are new; catalogCommit passes one.
          RETURN_IF_ERROR(tx.store(std::nullopt, o));
        }
        return json::value();
      });
      if (!wrote) return fail(wrote.error().text());
      made = until;
    }
    // Reached only when all ten batches were written.
    ok = true;
  }
};

// Baseline: the "objects" hash read as raw rows, nothing decoded.
void BM_ScanRawRows(benchmark::State& state) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  // Login and opening stay outside the timed loop, so only the scan counts.
  auto h = w.runtime->rpc().vcOpen(*w.runtime->login(w.member), w.member.catalog_mid, "cur");
  size_t rows = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter shows the rows of one scan, not the sum of three.
    rows = 0;
    std::string after;
    for (;;) {
      auto batch = w.runtime->rpc().hscan(*h, "objects", after);
      if (!batch || batch->empty()) break;
      rows += batch->size();
      // The last field of a batch is the cursor for the next; an empty batch ends the scan.
      after = batch->back().field;
      benchmark::DoNotOptimize(batch->data());
    }
  }
  (void)w.runtime->rpc().vcClose(*h);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ScanRawRows)->Iterations(3)->Unit(benchmark::kMillisecond);

// The whole catalog loaded from the node by a runtime that has never seen it.
void BM_LoadCatalog(benchmark::State& state) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  size_t objects = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    // A new runtime in each pass keeps an index loaded earlier from being reused.
    catalog::catalogRuntime fresh(*w.runtime);
    auto read = fresh.readCatalog(w.member, [&objects](const catalog::catalogIndex& ix) {
      objects = ix.objectCount();
      return platform::ok();
    });
    if (!read) return state.SkipWithError(read.error().text().c_str());
    // Read before fresh is destroyed, so load_s leaves out freeing the index, while the
    // benchmark's own time includes it.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  state.counters["load_s"] = seconds / static_cast<double>(state.iterations());
  state.counters["objects"] = static_cast<double>(objects);
  // Index memory: resident bytes with one more index loaded and kept, per object.
  long before = residentBytes();
  auto kept = std::make_unique<catalog::catalogRuntime>(*w.runtime);
  if (!kept->readCatalog(w.member, [](const catalog::catalogIndex&) { return platform::ok(); })) {
    return state.SkipWithError("load failed");
  }
  // kept must still be alive at this point, or its index would be missing from the difference.
  long after = residentBytes();
  state.counters["index_bytes_per_object"] =
      static_cast<double>(after - before) / static_cast<double>(objects);
}
BENCHMARK(BM_LoadCatalog)->Iterations(3)->Unit(benchmark::kMillisecond);
// A fixed iteration count becomes part of the benchmark's registered name, so these strings must
// change together with Iterations(3).
RATIO("BM_LoadCatalog/iterations:3", "BM_ScanRawRows/iterations:3",
      "loading 100,000 objects compared with reading their rows as raw bytes");

// Baseline: the path split into its names.
void BM_SplitDeepPath(benchmark::State& state) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) benchmark::DoNotOptimize(core::splitCleanPath(w.deep_path));
}
BENCHMARK(BM_SplitDeepPath);

void BM_ResolveDeepPath(benchmark::State& state) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  auto read = w.catalogs->readCatalog(w.member, [&](const catalog::catalogIndex& ix) -> catalog::status {
    // The timed loop runs inside the read callback, so getting the index ready is not timed and
    // one index serves all the lookups.
    for (auto _ : state) {
      auto found = catalog::catalogResolve(ix, "files", w.deep_path);
      if (!found) return found.error();
      benchmark::DoNotOptimize(found->id);
    }
    return platform::ok();
  });
  // Covers both a read that never reached the callback and a lookup that failed inside it.
  if (!read) state.SkipWithError(read.error().text().c_str());
}
BENCHMARK(BM_ResolveDeepPath);
// Neither benchmark fixes its iterations, so the names carry no suffix.
RATIO("BM_ResolveDeepPath", "BM_SplitDeepPath",
      "resolving a 12-level path compared with splitting it into names");

// Baseline: a bare node transaction writing `rows` rows, as a commit of that many objects does.
void rawCommit(benchmark::State& state, int rows) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  auto h = w.runtime->rpc().vcOpen(*w.runtime->login(w.member), w.member.catalog_mid, "cur");
  node::nodeRpc& rpc = w.runtime->rpc();
  for (auto _ : state) {
    if (!rpc.begin(*h)) return state.SkipWithError("Begin failed");
    for (int i = 0; i < rows; ++i) {
      // Writes to a hash of its own in the catalog's container, leaving "objects" alone. The row
      // names repeat in each iteration, so later passes overwrite rows instead of growing the
      // hash.
      if (!rpc.hset(*h, "bench", "row" + std::to_string(i), "value")) {
        return state.SkipWithError("Hset failed");
      }
    }
    if (!rpc.commit(*h)) return state.SkipWithError("Commit failed");
  }
  (void)rpc.vcClose(*h);
}

// A commit that restamps `count` files.
void catalogCommit(benchmark::State& state, int count) {
  world& w = world::get();
  if (!w.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    // All count files go through one writeCatalog call, so the time is that of a single commit,
    // path lookups included.
    auto wrote = w.catalogs->writeCatalog(w.member, "", "", [&](catalogTx& tx) -> catalog::result<json::value> {
      for (int i = 0; i < count; ++i) {
        ASSIGN_OR_RETURN(catalogObject f, catalog::catalogResolve(tx, "files", w.file_paths[i]));
        // The same object is passed as old and new, so the paths stay valid for the next
        // iteration. count must not exceed the size of file_paths.
        RETURN_IF_ERROR(tx.store(f, f));
      }
      return json::value();
    });
    if (!wrote) return state.SkipWithError(wrote.error().text().c_str());
  }
}

void BM_RawCommit1(benchmark::State& state) { rawCommit(state, 1); }
void BM_Commit1(benchmark::State& state) { catalogCommit(state, 1); }
void BM_RawCommit10000(benchmark::State& state) { rawCommit(state, 10000); }
void BM_Commit10000(benchmark::State& state) { catalogCommit(state, 10000); }
BENCHMARK(BM_RawCommit1)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Commit1)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCommit10000)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Commit10000)->Iterations(2)->Unit(benchmark::kMillisecond);
RATIO("BM_Commit1/iterations:50", "BM_RawCommit1/iterations:50",
      "a 1-object catalog commit compared with a bare 1-row node transaction");
RATIO("BM_Commit10000/iterations:2", "BM_RawCommit10000/iterations:2",
      "a 10,000-object catalog commit compared with a bare 10,000-row node transaction");

}  // namespace
