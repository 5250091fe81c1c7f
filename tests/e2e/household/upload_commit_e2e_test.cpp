// Uploads through to the node with every process real: a gigabyte sent by "marrowick put" survives
// the service killed mid-upload and the command killed mid-upload, resumes from the acknowledged
// offset each time and lands on the node with the content identifier of the local bytes; the
// worker waits out a stopped node and finishes once it continues; a commit that reached the
// catalog before a kill completes from its receipt without a second import; 500 deferred
// backups are committed, published and retired; and a small state volume refuses uploads that
// would take the room the service needs, before anything is written.

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "client/upload.h"
#include "devnode/cid.h"
#include "devnode/test_control.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "upload_household.h"

namespace household::testing {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;

class UploadCommitE2eTest : public uploadHousehold {
 protected:
  void SetUp() override {
    uploadHousehold::SetUp();
    control_ = std::make_unique<devnode::testControl>(h_.node->url());
  }

  // Sends `bytes` as `name` into `folder` of `area` in one chunk that finishes the upload.
  platform::result<json::value> upload(client::caller& c, const std::string& name,
                                       const std::string& bytes, const std::string& area,
                                       const std::string& folder, bool defer) {
    ASSIGN_OR_RETURN(json::value begun,
                     c.call("upload_begin", {{"name", name},
                                             {"parent_path", folder},
                                             {"size", std::to_string(bytes.size())},
                                             {"storage_area", area}}));
    client::requestDocument doc;
    doc.op = "upload_write";
    doc.values = {{"upload_id", begun.find("upload_id")->asString()},
                  {"offset", "0"},
                  {"storage_area", area},
                  {"finish_upload", "1"},
                  {"defer_conversion", defer ? "1" : "0"}};
    doc.chunk = bytes;
    ASSIGN_OR_RETURN(client::reply answer, c.exchange(std::move(doc)));
    return answer.data;
  }

  // The highest acknowledged offset of any receiving upload (-1 when there is none).
  int64_t highestAcknowledged() {
    std::vector<int64_t> offsets = acknowledged();
    return offsets.empty() ? -1 : *std::max_element(offsets.begin(), offsets.end());
  }
  // The upload IDs in the recovery file.
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    auto text = platform::readFile(state_dir_ + "/uploads.json");
    auto doc = text ? json::parse(*text) : platform::result<json::value>(json::value());
    if (doc && doc->isObject()) {
      for (const auto& [id, record] : doc->asObject()) out.push_back(id);
    }
    return out;
  }
  // Waits until the recovery file holds none of `ids` (they were committed and retired).
  bool waitForRetirement(const std::vector<std::string>& ids, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> held = journal();
      bool any = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return std::find(held.begin(), held.end(), id) != held.end();
      });
      if (!any) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<devnode::testControl> control_;
};

TEST_F(UploadCommitE2eTest, AGigabyteSurvivesAKilledServiceAndAKilledCommand) {
  constexpr int64_t kSize = int64_t{1} << 30;
  const std::string bytes = content(kSize);
  std::string local = h_.file("big.bin");
  ASSERT_TRUE(platform::atomicBytes(local, bytes));
  auto token = client::uploadToken({local, "/", "files"});
  ASSERT_TRUE(token) << token.error().text();

  // The service is killed a quarter of the way in; the command gives up.
  auto first = startCli({"put", local});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(waitForAcknowledged([](int64_t at) { return at >= kSize / 4; }));
  h_.killService();
  int64_t acked = highestAcknowledged();
  auto gave_up = first->wait(120s);
  ASSERT_TRUE(gave_up) << gave_up.error().text();
  EXPECT_NE(gave_up->status, 0);
  ASSERT_TRUE(h_.startService());
  // The upload goes on from the last acknowledged chunk, not from what the disk may hold beyond.
  {
    auto c = phone();
    ASSERT_TRUE(c);
    auto begun = c->call("upload_begin", {{"name", "big.bin"},
                                          {"parent_path", "/"},
                                          {"size", std::to_string(kSize)},
                                          {"upload_token", *token}});
    ASSERT_TRUE(begun) << begun.error().text();
    EXPECT_EQ(begun->find("next_offset")->toInt64(), acked);
  }

  // The command itself is killed half-way; run again, it finishes the same upload.
  auto second = startCli({"put", local});
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE(waitForAcknowledged([](int64_t at) { return at >= kSize / 2; }));
  second->kill();
  (void)second->wait(10s);
  auto third = startCli({"--json", "put", local});
  ASSERT_TRUE(third) << third.error().text();
  auto put = third->wait(600s);
  ASSERT_TRUE(put) << put.error().text();
  ASSERT_EQ(put->status, 0) << put->err;
  auto answer = json::parse(put->out);
  ASSERT_TRUE(answer) << put->out;
  EXPECT_GE(answer->find("resumed_bytes")->toInt64().value_or(-1), kSize / 2);
  EXPECT_EQ(answer->find("storage_state")->asString(), "committed");
  // The node holds the very bytes: it names them as the local bytes are named.
  EXPECT_EQ(answer->find("object")->find("content_id")->asString(),
            devnode::makeCid(devnode::contentKind::kFile, bytes));
}

TEST_F(UploadCommitE2eTest, TheWorkerWaitsOutAStoppedNodeAndFinishesAfterItContinues) {
  auto c = phone();
  ASSERT_TRUE(c);
  // The node stops while the backup is queued; once it continues, its first two imports fail.
  ASSERT_TRUE(control_->failNext("IpfsAdd", 2, "node unavailable"));
  ASSERT_EQ(::kill(h_.node->pid(), SIGSTOP), 0);
  const std::string bytes = content(300000, 1);
  auto queued = upload(*c, "IMG_0001.HEIC", bytes, "backups", "/DCIM", true);
  ASSERT_TRUE(queued) << queued.error().text();
  EXPECT_EQ(queued->find("storage_state")->asString(), "staged");
  std::string id = queued->find("upload_id")->asString();
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(::kill(h_.node->pid(), SIGCONT), 0);

  ASSERT_TRUE(waitForRetirement({id}, 90s));
  auto status = c->call("upload_status", {{"upload_id", id}, {"storage_area", "backups"}});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->find("next_offset")->toInt64(), static_cast<int64_t>(bytes.size()));
  finished listed = cli({"ls", "--backups", "/DCIM"});
  EXPECT_NE(listed.out.find("IMG_0001.HEIC"), std::string::npos) << listed.out << listed.err;
}

TEST_F(UploadCommitE2eTest, CommitsBeforeAKillCompleteFromTheirReceiptsWithoutASecondImport) {
  auto c = phone();
  ASSERT_TRUE(c);
  // One upload is committed and answered; the other's commit reaches the catalog but its answer
  // is lost, and the reload that would find it is held up until the service is killed.
  auto done = upload(*c, "done.txt", "committed and answered", "files", "/", false);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->find("storage_state")->asString(), "committed");
  ASSERT_TRUE(control_->loseReply("Commit", 1));
  ASSERT_TRUE(control_->delay("Hscan", 5000ms));
  auto lost = upload(*c, "lost.txt", "committed, answer lost", "files", "/", false);
  ASSERT_TRUE(lost) << lost.error().text();
  EXPECT_EQ(lost->find("storage_state")->asString(), "staged");
  h_.killService();

  ASSERT_TRUE(control_->reset());
  ASSERT_TRUE(control_->failNext("IpfsAdd", 1000, "imported a second time"));
  ASSERT_TRUE(h_.startService());
  auto again = phone();
  ASSERT_TRUE(again);
  std::string done_id = done->find("upload_id")->asString();
  auto answered = again->call("upload_complete", {{"upload_id", done_id}});
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->find("storage_state")->asString(), "committed");
  EXPECT_EQ(answered->find("object")->find("content_id")->asString(),
            done->find("object")->find("content_id")->asString());
  ASSERT_TRUE(waitForRetirement({done_id, lost->find("upload_id")->asString()}, 60s));
  EXPECT_EQ(cli({"cat", "/lost.txt"}).out, "committed, answer lost");
}

TEST_F(UploadCommitE2eTest, FiveHundredDeferredBackupsAreCommittedPublishedAndRetired) {
  auto c = phone();
  ASSERT_TRUE(c);
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    auto queued =
        upload(*c, "IMG_" + std::to_string(1000 + i) + ".JPG",
               content(2000 + i, static_cast<unsigned>(i)), "backups", "/DCIM/2026-12", true);
    ASSERT_TRUE(queued) << i << ": " << queued.error().text();
    ids.push_back(queued->find("upload_id")->asString());
  }
  auto committed = c->call("backups.commit", {});
  ASSERT_TRUE(committed) << committed.error().text();
  ASSERT_TRUE(waitForRetirement(ids, 300s));
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(fs::is_empty(fs::path(state_dir_) / "incoming"));
  auto listed = c->call(
      "drive_list", {{"path", "/DCIM/2026-12"}, {"storage_area", "backups"}, {"limit", "1000"}});
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->find("objects")->asArray().size(), 500u);
}

// A state volume of 64 MiB with a reserve of 16 MiB.
class SmallStateVolumeE2eTest : public UploadCommitE2eTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the small state volume needs root";
    volume_ = h_.file("state");
    fs::create_directories(volume_);
    ASSERT_EQ(::mount("tmpfs", volume_.c_str(), "tmpfs", 0, "size=64m,mode=0700"), 0)
        << std::strerror(errno);
    mounted_ = true;
    h_.settings["upload_reserve_bytes"] = int64_t{16} << 20;
    UploadCommitE2eTest::SetUp();
  }
  void TearDown() override {
    h_.killService();
    if (mounted_) ::umount2(volume_.c_str(), MNT_DETACH);
  }

  std::string volume_;
  bool mounted_ = false;
};

TEST_F(SmallStateVolumeE2eTest, UploadsThatWouldTakeTheReserveAreRefusedBeforeAnythingIsWritten) {
  auto c = phone();
  ASSERT_TRUE(c);
  const std::string kFull = "not enough free space on the service's disk for this upload";
  auto begin = [&](const std::string& name, int64_t size) {
    return c->call("upload_begin",
                   {{"name", name}, {"parent_path", "/"}, {"size", std::to_string(size)}});
  };
  auto too_big = begin("too-big.bin", int64_t{60} << 20);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), kFull);
  EXPECT_TRUE(journal().empty());

  // Two that fit alone; the second's chunks stop where the reserve begins.
  auto first = begin("first.bin", int64_t{30} << 20);
  auto second = begin("second.bin", int64_t{30} << 20);
  ASSERT_TRUE(first && second);
  auto send = [&](const json::value& begun, int64_t offset) {
    client::requestDocument doc;
    doc.op = "upload_write";
    doc.values = {{"upload_id", begun.find("upload_id")->asString()},
                  {"offset", std::to_string(offset)}};
    doc.chunk = content(int64_t{4} << 20, static_cast<unsigned>(offset));
    return c->exchange(std::move(doc));
  };
  int64_t offset = 0;
  for (; offset < (int64_t{28} << 20); offset += int64_t{4} << 20) {
    auto written = send(*first, offset);
    ASSERT_TRUE(written) << written.error().text();
  }
  int64_t second_offset = 0;
  platform::error refused("none");
  for (; second_offset < (int64_t{28} << 20); second_offset += int64_t{4} << 20) {
    auto written = send(*second, second_offset);
    if (!written) {
      refused = written.error();
      break;
    }
  }
  EXPECT_EQ(refused.text(), kFull);
  EXPECT_LT(second_offset, int64_t{28} << 20);
  auto status = c->call("upload_status", {{"upload_id", second->find("upload_id")->asString()}});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->find("next_offset")->toInt64(), second_offset);

  // The service still saves its state, and the room an aborted upload frees lets the other go on.
  auto renamed = c->call("devices.set_sync_root", {{"path", "/Phone"}});
  EXPECT_TRUE(renamed) << renamed.error().text();
  ASSERT_TRUE(c->call("upload_abort", {{"upload_id", first->find("upload_id")->asString()}}));
  auto resumed = send(*second, second_offset);
  EXPECT_TRUE(resumed) << resumed.error().text();
}

}  // namespace
}  // namespace household::testing
