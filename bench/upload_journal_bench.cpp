// The upload recovery file (uploads.json) with a long queue: 10,000 accepted uploads waiting for
// their commit, as a phone backing up its whole camera roll leaves them. Every commit of one of
// them changes its record and saves the file, with the service lock held.
//
// What the ratios show:
// - a save after one record changed against the floor: a durable atomic write of a file of the
//   same size (what a whole-file journal cannot avoid);
// - a save after a chunk of a receiving upload against the same floor: the file keeps no progress,
//   so it is neither encoded nor written.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "core/ids.h"
#include "core/service.h"
#include "platform/fs.h"
#include "ratios.h"

namespace {

constexpr int kWaiting = 10000;

// A service whose upload map holds kWaiting accepted uploads of one member, saved once, in a
// temporary folder that goes away with it.
class queue {
 public:
  queue() {
    dir_ = std::filesystem::temp_directory_path() / ("marrowick-bench-" + core::randomID());
    std::filesystem::create_directories(dir_);
    core::config cfg;
    cfg.state_dir = dir_.string();
    cfg.node_id = "node-1";
    core::state st;
    st.node_id = cfg.node_id;
    svc = std::make_unique<core::service>(cfg, "", std::move(st), "");
    platform::mutexGuard lock(svc->mu);
    std::string member = core::randomID();
    std::string device = core::randomID();
    for (int i = 0; i < kWaiting; i++) {
      core::upload u;
      u.upload_token = core::digest("token " + std::to_string(i));
      u.target_parent_id = "n1";
      u.user_id = member;
      u.device_id = device;
      u.target = "/DCIM/2026/IMG_" + std::to_string(10000 + i) + ".HEIC";
      u.kind = "image";
      u.area = "backups";
      u.size = 2400000 + i;
      u.offset = u.size;
      u.local = true;
      u.accepted = true;
      u.media_type = "image/heic";
      u.accepted_at = 1800000000 + i;
      ids.push_back(core::randomID());
      svc->uploads.edit(ids.back()) = u;
    }
    (void)svc->saveUploads();
  }
  ~queue() {
    svc.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::unique_ptr<core::service> svc;
  std::vector<std::string> ids;

 private:
  std::filesystem::path dir_;
};

queue& waiting() {
  static queue q;
  return q;
}

// One upload committed, as the catalog worker records it, and the file saved.
void BM_SaveAfterOneCommit(benchmark::State& state) {
  queue& q = waiting();
  size_t next = 0;
  uint64_t revision = 0;
  for (auto _ : state) {
    platform::mutexGuard lock(q.svc->mu);
    core::upload& u = q.svc->uploads.edit(q.ids[next++ % q.ids.size()]);
    u.complete = !u.complete;
    u.imported_cid =
        u.complete ? "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku" : "";
    u.committed_revision = ++revision;
    if (!q.svc->saveUploads()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveAfterOneCommit)->UseRealTime()->Unit(benchmark::kMillisecond);

// A chunk of another upload, still receiving, recorded and saved: its progress is not in the file.
void BM_SaveAfterAChunk(benchmark::State& state) {
  queue& q = waiting();
  std::string receiving = core::randomID();
  {
    platform::mutexGuard lock(q.svc->mu);
    core::upload& u = q.svc->uploads.edit(receiving);
    u.local = true;
    u.size = int64_t{1} << 40;
    (void)q.svc->saveUploads();
  }
  for (auto _ : state) {
    platform::mutexGuard lock(q.svc->mu);
    q.svc->uploads.edit(receiving).offset += 4194304;
    if (!q.svc->saveUploads()) state.SkipWithError("save failed");
  }
  platform::mutexGuard lock(q.svc->mu);
  q.svc->uploads.erase(receiving);
  (void)q.svc->saveUploads();
}
BENCHMARK(BM_SaveAfterAChunk)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: the same number of bytes written durably and moved into place.
void BM_DurableWriteOfTheSameSize(benchmark::State& state) {
  queue& q = waiting();
  std::string text = *platform::readFile(q.path(std::string(core::kUploadsFile)));
  state.counters["file_bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    if (!platform::atomicBytes(q.path("floor.json"), text)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_DurableWriteOfTheSameSize)->UseRealTime()->Unit(benchmark::kMillisecond);

RATIO("BM_SaveAfterOneCommit/real_time", "BM_DurableWriteOfTheSameSize/real_time",
      "a commit's save of a 10,000-upload queue against a durable write of its size (floor)");
RATIO("BM_SaveAfterAChunk/real_time", "BM_DurableWriteOfTheSameSize/real_time",
      "a chunk's save of a receiving upload beside the queue against the floor (no write)");

}  // namespace
