// Accepted uploads entering the catalog on the real node stand-in: a completed upload is imported
// and attached at once, published and then retired, after which its receipt answers; conflicts
// and lost staged files fail an upload for good and an abort removes it; a commit that reached
// the catalog before its record was updated completes from its receipt without a second import;
// the worker's passes take batches, back off after failures and sweep the incoming folder; an
// import that keeps timing out while the node answers otherwise fails the upload.

#include <algorithm>
#include <filesystem>
#include <set>

#include "drive_fixture.h"
#include "platform/clock.h"

namespace catalog {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testing::valueMap;
using namespace std::chrono_literals;

constexpr char kOtherKey[] = "device-key-of-the-drive-fixture-laptop";

std::string bytesOf(size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return out;
}

class CatalogUploadsE2eTest : public testing::driveFixture {
 protected:
  void SetUp() override {
    driveFixture::SetUp();
    platform::mutexGuard lock(svc_->mu);
    svc_->st.users.at(member_.id).devices["device-2"] = deviceOf("device-2", kOtherKey);
  }

  // Sends `bytes` as `name` into `folder` of `area` in one chunk; `finish` as the write's
  // finish_upload and defer_conversion. Gives the upload ID and the last reply.
  std::pair<std::string, json::value> upload(const std::string& name, const std::string& bytes,
                                             const std::string& area = "files",
                                             const std::string& folder = "/", bool defer = false) {
    json::value begun = ok("upload_begin", {{"name", name},
                                            {"parent_path", folder},
                                            {"size", std::to_string(bytes.size())},
                                            {"storage_area", area}});
    std::string id = begun.find("upload_id")->asString();
    auto written = call("upload_write",
                        {{"upload_id", id},
                         {"offset", "0"},
                         {"storage_area", area},
                         {"finish_upload", "1"},
                         {"defer_conversion", defer ? "1" : "0"}},
                        bytes);
    return {id, written ? *written : json::value(written.error().text())};
  }

  std::optional<core::upload> record(const std::string& id) {
    platform::mutexGuard lock(svc_->mu);
    auto it = svc_->uploads.find(id);
    if (it == svc_->uploads.end()) return std::nullopt;
    return it->second;
  }
  bool staged(const std::string& id) { return fs::exists(svc_->stagedPath(id)); }
  std::vector<std::string> waiting() {
    platform::mutexGuard lock(svc_->mu);
    return pendingUploadIDs(*svc_);
  }

  uploadPass workerPass(std::deque<std::string>& pending) {
    return commitPendingUploads(*svc_, *commits_, pending);
  }
  void publishAndRetire() {
    auto publish = publishCatalog(*catalogs_, catalogs_->catalogOf(member_));
    ASSERT_TRUE(publish) << publish.error().text();
    retirePublishedUploads(*svc_, *catalogs_);
  }
  // Path and storage state of everything a recursive listing of the area shows.
  std::vector<std::string> listedPaths(const std::string& area) {
    json::value page = ok("drive_list", {{"path", "/"}, {"storage_area", area}});
    std::vector<std::string> out;
    for (const auto& o : page.find("objects")->asArray()) {
      const json::value* state = o.find("storage_state");
      out.push_back(o.find("path")->asString() + ":" + (state ? state->asString() : ""));
    }
    return out;
  }
};

TEST_F(CatalogUploadsE2eTest,
       ACompletedUploadIsCommittedPublishedRetiredAndThenAnsweredByItsReceipt) {
  const std::string bytes = bytesOf(300000, 1);
  auto [id, reply] = upload("photo.jpg", bytes);
  ASSERT_TRUE(reply.isObject()) << reply.asString();
  std::string cid = addContent(bytes);
  EXPECT_EQ(reply.find("storage_state")->asString(), "committed");
  EXPECT_EQ(reply.find("object")->find("content_id")->asString(), cid);
  EXPECT_EQ(reply.find("object")->find("path")->asString(), "/photo.jpg");
  EXPECT_EQ(reply.find("upload_device")->asString(), kDevice);
  EXPECT_EQ(reply.find("next_offset")->toInt64(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(reply.find("upload_id")->asString(), id);
  auto committed = record(id);
  ASSERT_TRUE(committed);
  EXPECT_TRUE(committed->complete);
  EXPECT_EQ(committed->imported_cid, cid);
  EXPECT_EQ(std::to_string(committed->committed_revision),
            reply.find("catalog_revision")->asString());
  // Listed once, from the catalog, and read from the node.
  EXPECT_EQ(listedPaths("files"), std::vector<std::string>{"/photo.jpg:committed"});
  json::value read = ok("file_read", {{"path", "/photo.jpg"}, {"count", "10"}});
  EXPECT_EQ(read.find("content_id")->asString(), cid);

  // The staged file stays until a published version holds the upload.
  retirePublishedUploads(*svc_, *catalogs_);
  EXPECT_TRUE(record(id));
  EXPECT_TRUE(staged(id));
  publishAndRetire();
  EXPECT_FALSE(record(id));
  EXPECT_FALSE(staged(id));
  EXPECT_FALSE(fs::exists(svc_->ackPath(id)));

  // Gone from the upload list, the upload is answered by its receipt, to its own device only.
  json::value again = ok("upload_complete", {{"upload_id", id}});
  EXPECT_EQ(again.find("object")->find("content_id")->asString(), cid);
  EXPECT_EQ(again.find("next_offset")->toInt64(), static_cast<int64_t>(bytes.size()));
  json::value status = ok("upload_status", {{"upload_id", id}});
  EXPECT_EQ(status.find("next_offset")->toInt64(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(status.find("size")->toInt64(), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(status.find("node_staging")->asBool());
  struct refusal {
    std::string op;
    valueMap values;
    std::string key;
    std::string error;
  };
  std::vector<refusal> refusals = {
      {"upload_complete",
       {{"upload_id", id}, {"storage_area", "backups"}},
       kKey,
       "upload belongs to another area"},
      {"upload_write",
       {{"upload_id", id}, {"offset", "0"}},
       kOtherKey,
       "upload expired or belongs to another device"},
      {"upload_status",
       {{"upload_id", id}},
       kOtherKey,
       "upload expired or belongs to another device"},
      {"upload_status",
       {{"upload_id", id}, {"storage_area", "backups"}},
       kKey,
       "upload expired or belongs to another device"},
      {"upload_write",
       {{"upload_id", std::string(21, 'u')}, {"offset", "0"}},
       kKey,
       "invalid upload ID"},
      {"upload_status",
       {{"upload_id", std::string(21, 'u')}},
       kKey,
       "upload expired or belongs to another device"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(errorOf(r.op, r.values, "x", r.key), r.error) << r.op << " " << r.key;
  }
}

TEST_F(CatalogUploadsE2eTest, UploadsThatCanNeverBeCommittedFailForGoodUntilAborted) {
  ok("ipfs_pin", {{"cid", addContent("the file already there")}, {"name", "taken.txt"}});
  auto [conflict, refused] = upload("taken.txt", "other bytes");
  EXPECT_EQ(refused.asString(), "upload conflict: a different file already uses this name");
  // A replacement whose file went away before its commit.
  json::value begun = ok("upload_begin", {{"name", "gone.txt"},
                                          {"parent_path", "/"},
                                          {"size", "4"},
                                          {"expected_content_id", addContent("was here")}});
  std::string replacement = begun.find("upload_id")->asString();
  EXPECT_EQ(errorOf("upload_write",
                    {{"upload_id", replacement}, {"offset", "0"}, {"finish_upload", "1"}}, "abcd"),
            "upload conflict: file changed before replacement");
  // Deferred backups whose staged file is lost, or whose drive was reset meanwhile. Failures for
  // good are no failures of the worker's pass: nothing is tried again.
  auto [lost, lost_reply] = upload("lost.jpg", "lost bytes", "backups", "/DCIM", true);
  EXPECT_EQ(lost_reply.find("storage_state")->asString(), "staged");
  ASSERT_TRUE(platform::removeFile(svc_->stagedPath(lost)));
  std::deque<std::string> pending;
  EXPECT_FALSE(workerPass(pending).failed);
  auto [reset, reset_reply] = upload("reset.jpg", "reset bytes", "backups", "/DCIM", true);
  {
    platform::mutexGuard lock(svc_->mu);
    svc_->st.users.at(member_.id).content_generation = 1;
  }
  EXPECT_FALSE(workerPass(pending).failed);
  {
    platform::mutexGuard lock(svc_->mu);
    svc_->st.users.at(member_.id).content_generation = 0;
  }

  struct failed {
    std::string id;
    std::string area;
    std::string text;
  };
  std::vector<failed> cases = {
      {conflict, "files", "upload conflict: a different file already uses this name"},
      {replacement, "files", "upload conflict: file changed before replacement"},
      {lost, "backups", "incomplete upload"},
      {reset, "backups", "upload generation changed"},
  };
  for (const auto& c : cases) {
    auto r = record(c.id);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->failed, c.text);
    EXPECT_FALSE(r->complete);
    // Every later completion gives the same answer; the worker leaves it alone.
    EXPECT_EQ(errorOf("upload_complete",
                      {{"upload_id", c.id}, {"storage_area", c.area}, {"defer_conversion", "1"}}),
              c.text);
  }
  EXPECT_TRUE(waiting().empty());
  std::vector<std::string> listed = listedPaths("backups");
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            (std::set<std::string>{"/DCIM:", "/DCIM/lost.jpg:failed", "/DCIM/reset.jpg:failed"}));
  for (const auto& c : cases) {
    json::value aborted = ok("upload_abort", {{"upload_id", c.id}, {"storage_area", c.area}});
    EXPECT_EQ(aborted.find("state")->asString(), "aborted");
    EXPECT_FALSE(record(c.id));
    EXPECT_FALSE(staged(c.id));
  }
}

TEST_F(CatalogUploadsE2eTest, ACommitThatReachedTheCatalogIsCompletedFromItsReceipt) {
  const std::string bytes = bytesOf(70000, 2);
  std::string cid = addContent(bytes);
  // The node commits the attach but its answer is lost: the device hears "staged".
  ASSERT_TRUE(control_->loseReply("Commit", 1));
  auto [id, reply] = upload("clip.mov", bytes);
  ASSERT_TRUE(reply.isObject()) << reply.asString();
  EXPECT_EQ(reply.find("storage_state")->asString(), "staged");
  EXPECT_FALSE(record(id)->complete);

  // After a restart, nothing is imported again: the receipt completes the record.
  restart();
  ASSERT_TRUE(control_->failNext("IpfsAdd", 10, "imported twice"));
  std::deque<std::string> pending;
  EXPECT_FALSE(workerPass(pending).failed);
  auto done = record(id);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->complete);
  EXPECT_EQ(done->imported_cid, cid);
  EXPECT_EQ(listedPaths("files"), std::vector<std::string>{"/clip.mov:committed"});
}

TEST_F(CatalogUploadsE2eTest, TheWorkerCommitsBatchesAndTakesFailuresUpAgain) {
  // 20 deferred backups: listed as staged before any commit, in folders the catalog lacks.
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto [id, reply] = upload("p" + std::to_string(100 + i) + ".jpg",
                              bytesOf(1000 + static_cast<size_t>(i), static_cast<unsigned>(i)),
                              "backups", "/DCIM/2026", true);
    ASSERT_EQ(reply.find("storage_state")->asString(), "staged");
    ids.push_back(id);
  }
  std::vector<std::string> listed = listedPaths("backups");
  auto shown = [&listed](const std::string& entry) {
    return std::count(listed.begin(), listed.end(), entry);
  };
  ASSERT_EQ(listed.size(), 22u);
  EXPECT_EQ(shown("/DCIM:"), 1);
  EXPECT_EQ(shown("/DCIM/2026:"), 1);
  EXPECT_EQ(shown("/DCIM/2026/p100.jpg:staged"), 1);
  EXPECT_EQ(errorOf("object_move", {{"source_path", "/DCIM"},
                                    {"destination_parent", "/"},
                                    {"name", "Camera"},
                                    {"storage_area", "backups"}}),
            "This backup is being prepared on your node. Try again shortly.");
  std::vector<std::string> order = waiting();
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()),
            std::set<std::string>(ids.begin(), ids.end()));

  // The first pass takes 16, the first of which meets an unavailable node.
  ASSERT_TRUE(control_->failNext("IpfsAdd", 1, "node unavailable"));
  std::deque<std::string> pending;
  uploadPass first = workerPass(pending);
  EXPECT_TRUE(first.failed);
  EXPECT_TRUE(first.more);
  EXPECT_EQ(pending.size(), 4u);
  uploadPass second = workerPass(pending);
  EXPECT_FALSE(second.failed);
  EXPECT_FALSE(second.more);
  EXPECT_EQ(waiting(), std::vector<std::string>{order.front()});
  // The next list takes the failed one up again.
  EXPECT_FALSE(workerPass(pending).failed);
  EXPECT_TRUE(waiting().empty());

  publishAndRetire();
  for (const auto& id : ids) EXPECT_FALSE(record(id)) << id;
  listed = listedPaths("backups");
  ASSERT_EQ(listed.size(), 22u);
  EXPECT_EQ(shown("/DCIM/2026/p100.jpg:committed"), 1);
  EXPECT_EQ(published(), 20u);
}

TEST_F(CatalogUploadsE2eTest, TheSweepAtStartRemovesAbandonedUploadsAndStrayFiles) {
  json::value begun =
      ok("upload_begin", {{"name", "half.bin"}, {"parent_path", "/"}, {"size", "100"}});
  std::string live = begun.find("upload_id")->asString();
  json::value old = ok("upload_begin", {{"name", "old.bin"}, {"parent_path", "/"}, {"size", "9"}});
  std::string abandoned = old.find("upload_id")->asString();
  {
    platform::mutexGuard lock(svc_->mu);
    svc_->uploads.edit().at(abandoned).expires = platform::now() - 1;
  }
  std::string incoming = cfg_.state_dir + "/incoming/";
  std::string stray = incoming + std::string(64, 'a');
  std::string stray_ack = stray + ".ack";
  std::string notes = incoming + "notes.txt";
  for (const auto& path : {stray, stray_ack, notes}) ASSERT_TRUE(platform::atomicBytes(path, "x"));

  sweepIngress(*svc_);
  EXPECT_TRUE(record(live));
  EXPECT_TRUE(staged(live));
  EXPECT_TRUE(fs::exists(svc_->ackPath(live)));
  EXPECT_FALSE(record(abandoned));
  EXPECT_FALSE(staged(abandoned));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(stray_ack));
  EXPECT_TRUE(fs::exists(notes));
}

// Imports of this fixture time out after one second.
class SlowImportE2eTest : public CatalogUploadsE2eTest {
 protected:
  std::unique_ptr<node::nodeRpc> newRpc() override {
    std::string endpoint = cfg_.upstream + "webapi/";
    return std::make_unique<node::nodeRpc>(
        platform::hprose::newHttpCaller(endpoint, {}),
        platform::hprose::newHttpCaller(endpoint, {.timeout = std::chrono::milliseconds(1000)}));
  }
};

TEST_F(SlowImportE2eTest, AnImportThatKeepsTimingOutFailsTheUploadForGood) {
  ASSERT_TRUE(control_->delay("IpfsAdd", 2000ms));
  auto [id, reply] = upload("huge.bin", "takes too long", "backups", "/", true);
  std::deque<std::string> pending;
  // A node that answers nothing else in time either is unavailable: that time-out is not counted.
  ASSERT_TRUE(control_->failNext("RepoStat", 1, "node unavailable"));
  EXPECT_TRUE(workerPass(pending).failed);
  for (int attempt = 1; attempt < kMaxImportTimeouts; ++attempt) {
    EXPECT_TRUE(workerPass(pending).failed) << attempt;
    EXPECT_TRUE(record(id)->failed.empty()) << attempt;
  }
  EXPECT_FALSE(workerPass(pending).failed);
  EXPECT_EQ(record(id)->failed, kImportTimedOut);
  EXPECT_EQ(errorOf("upload_complete",
                    {{"upload_id", id}, {"storage_area", "backups"}, {"defer_conversion", "1"}}),
            kImportTimedOut);
}

}  // namespace
}  // namespace catalog
