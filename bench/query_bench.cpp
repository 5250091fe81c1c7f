// The paged queries over a 100,000-object drive held in memory: the first page of a 5,000-entry
// folder, a search page, the trash page and the folder totals of the root. Each is compared with
// a baseline over the same drive: building the views of one page of rows (what any page must do at
// least) for the listing, and searching every object's lower-cased name once, each held as its own
// string in a plain vector (the simplest whole-drive scan), for search, trash and totals.
//
// Bars: a list or search page under 5 ms (the counters give the time per page).

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "catalog/catalog_queries.h"
#include "content_ids.h"
#include "ratios.h"

namespace {

using catalog::catalogIndex;
using catalog::catalogObject;

constexpr int kObjects = 100000;
constexpr int kBigFolder = 5000;
constexpr int kTrashed = 500;

using bench::cidFor;

std::string fileName(int i) {
  static const char* kForms[] = {"IMG_%05d.jpg", "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE %d.jpeg",
                                 "\xE5\x86\x99\xE7\x9C\x9F_%d.png", "notes-%d.txt", "VID_%06d.mp4"};
  char buf[96];
  std::snprintf(buf, sizeof buf, kForms[i % 5], i);
  return buf;
}

// One folder of 5,000 files under the root, 950 folders of about 100 files each (some nested),
// and 500 trashed files.
struct drive {
  catalogIndex ix;
  uint64_t seq = 0;
  uint64_t big_folder = 0;
  std::vector<std::string> lower_names;  // every object's lower-cased name, for the baseline

  std::string put(const std::string& parent, const std::string& name, bool folder,
                  bool trash = false) {
    catalogObject o;
    o.id = catalog::catalogID(++seq);
    o.parent = parent;
    o.area = "files";
    o.name = name;
    o.kind = folder ? "folder" : "file";
    if (!folder) o.cid = cidFor(seq);
    o.size = folder ? 0 : static_cast<int64_t>(seq % 100000);
    o.created = 1700000000;
    o.modified = 1700000000 + static_cast<int64_t>(seq);
    o.revision = 1;
    if (trash) {
      o.trash = true;
      o.original_path = "/old/" + name;
    }
    ix.put(o);
    lower_names.push_back(catalog::foldName(name));
    return o.id;
  }

  drive() {
    std::string big = put("root:files", "Camera", true);
    big_folder = seq;
    for (int i = 0; i < kBigFolder; ++i) put(big, fileName(i), false);
    std::string parent = "root:files";
    int n = kBigFolder;
    for (int f = 0; seq < kObjects - kTrashed; ++f) {
      // Every tenth folder nests under the previous one.
      std::string folder =
          put(f % 10 == 0 ? "root:files" : parent, "Album " + std::to_string(f), true);
      parent = folder;
      for (int i = 0; i < 100 && seq < kObjects - kTrashed; ++i) put(folder, fileName(n++), false);
    }
    for (int i = 0; i < kTrashed; ++i) put("root:files", "gone-" + std::to_string(i), false, true);
    ix.setNext(seq);
    ix.setRevision(7);
  }

  static drive& get() {
    static drive d;
    return d;
  }
};

const catalog::folderTotalMap& noTotals() {
  static const catalog::folderTotalMap empty;
  return empty;
}

void BM_ViewsOfOnePage(benchmark::State& state) {
  drive& d = drive::get();
  for (auto _ : state) {
    size_t n = 0;
    for (uint64_t s = d.big_folder + 1; s <= d.big_folder + 1000; ++s) {
      auto view = catalog::catalogView(d.ix, *d.ix.objectAt(s));
      n += view ? 1 : 0;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ViewsOfOnePage)->Unit(benchmark::kMillisecond);

void BM_ListFirstPage(benchmark::State& state) {
  drive& d = drive::get();
  for (auto _ : state) {
    auto page =
        catalog::catalogList(d.ix, "files", {{"path", "/Camera"}}, "drive", "catalog", noTotals);
    if (!page) state.SkipWithError(page.error().text().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListFirstPage)->Unit(benchmark::kMillisecond);
RATIO("BM_ListFirstPage", "BM_ViewsOfOnePage",
      "first 1000-row page of a 5,000-entry folder / building 1000 views");

void BM_VisitEveryName(benchmark::State& state) {
  drive& d = drive::get();
  for (auto _ : state) {
    size_t n = 0;
    for (const std::string& name : d.lower_names) n += name.find("notes-99999") != std::string::npos;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_VisitEveryName)->Unit(benchmark::kMillisecond);

void BM_SearchPage(benchmark::State& state) {
  drive& d = drive::get();
  for (auto _ : state) {
    auto page = catalog::catalogSearch(d.ix, "files", {{"query", "img_"}});
    if (!page) state.SkipWithError(page.error().text().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_SearchPage)->Unit(benchmark::kMillisecond);
RATIO("BM_SearchPage", "BM_VisitEveryName", "a 100-row search page / visiting every name once");

void BM_SearchRareName(benchmark::State& state) {
  drive& d = drive::get();
  for (auto _ : state) {
    auto page = catalog::catalogSearch(d.ix, "files", {{"query", "notes-99999"}});
    if (!page) state.SkipWithError(page.error().text().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_SearchRareName)->Unit(benchmark::kMillisecond);
RATIO("BM_SearchRareName", "BM_VisitEveryName",
      "a search that scans the whole drive / visiting every name once");

void BM_TrashPage(benchmark::State& state) {
  drive& d = drive::get();
  for (auto _ : state) {
    auto page = catalog::catalogTrashList(d.ix, "files", {});
    if (!page) state.SkipWithError(page.error().text().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_TrashPage)->Unit(benchmark::kMillisecond);
RATIO("BM_TrashPage", "BM_ViewsOfOnePage", "the trash page (500 rows) / building 1000 views");

void BM_FolderTotals(benchmark::State& state) {
  drive& d = drive::get();
  for (auto _ : state) {
    auto totals = catalog::folderTotals(d.ix, "files");
    benchmark::DoNotOptimize(totals);
  }
}
BENCHMARK(BM_FolderTotals)->Unit(benchmark::kMillisecond);
RATIO("BM_FolderTotals", "BM_VisitEveryName",
      "totals of every folder (once per revision) / visiting every name once");

}  // namespace
