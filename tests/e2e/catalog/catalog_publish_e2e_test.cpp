// Publishing against the real node stand-in. On a pinned clock: a single change is published at
// the end of the quiet period, a stream of changes at the maximum delay, a long backup cools the
// catalog down, a failing VCBackup backs off, an expired receipt goes without moving the revision,
// and a change committed during the backup is published by the next attempt. With the worker on
// the real clock: a single change reaches "last" about 2 seconds later, and a change committed by a
// process killed before it could publish is published by the next start without any request.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "catalog/catalog_tx.h"
#include "catalog/catalog_worker.h"
#include "child_process.h"
#include "drive_fixture.h"
#include "platform/clock.h"
#include "platform/hprose/client.h"

namespace catalog {
namespace {

namespace fs = std::filesystem;
namespace hp = platform::hprose;
namespace json = platform::json;
using namespace std::chrono_literals;

constexpr int64_t kT0 = 1800000000;
const std::string kFirstCid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
const std::string kSecondCid = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";

// Passes calls to the node, running `before` first (on the calling thread) for every call.
class watchedCaller : public hp::caller {
 public:
  watchedCaller(std::unique_ptr<hp::caller> inner, std::function<void(std::string_view)>& before)
      : inner_(std::move(inner)), before_(before) {}
  platform::result<hp::value> call(std::string_view method, const hp::list& args) override {
    if (before_) before_(method);
    return inner_->call(method, args);
  }

 private:
  std::unique_ptr<hp::caller> inner_;
  std::function<void(std::string_view)>& before_;
};

class CatalogPublishE2eTest : public testing::memberOnNode {
 protected:
  // Every call to the node runs `before_` first.
  std::unique_ptr<node::nodeRpc> newRpc() override {
    std::string endpoint = cfg_.upstream + "webapi/";
    return std::make_unique<node::nodeRpc>(
        std::make_unique<watchedCaller>(hp::newHttpCaller(endpoint, {}), before_),
        std::make_unique<watchedCaller>(hp::newHttpCaller(endpoint, {}), before_));
  }
  void TearDown() override {
    platform::setNowForTest(std::nullopt);
    before_ = nullptr;
    memberOnNode::TearDown();
  }

  // Creates the folder /<name>; gives the new catalog revision.
  uint64_t change(catalogRuntime& c, const std::string& name, const std::string& op_id = "") {
    auto reply = c.writeCatalog(member_, op_id, "", [&name](catalogTx& tx) -> result<json::value> {
      RETURN_IF_ERROR(tx.ensureFolder("files", "/" + name));
      return json::value();
    });
    EXPECT_TRUE(reply) << reply.error().text();
    return reply ? std::stoull(reply->find("catalog_revision")->asString()) : 0;
  }

  // The revision of the published version ("last"), 0 when there is none.
  uint64_t lastRevision() {
    auto sid = runtime_->login(member_);
    EXPECT_TRUE(sid) << sid.error().text();
    if (!sid) return 0;
    auto versions = runtime_->containerVersions(*sid, member_.catalog_mid);
    EXPECT_TRUE(versions) << versions.error().text();
    if (!versions || versions->empty()) return 0;
    auto revision = lastCatalogRevision(*catalogs_, *sid, member_.catalog_mid);
    EXPECT_TRUE(revision) << revision.error().text();
    return revision.value_or(0);
  }

  struct indexed {
    uint64_t revision = 0;
    uint64_t published = 0;
    bool has_receipt = false;
  };
  indexed inIndex(catalogRuntime& c, const std::string& op_id = "") {
    indexed out;
    EXPECT_TRUE(c.readCatalog(member_, [&](const catalogIndex& ix) {
      out = {ix.revision(), ix.published(), !op_id.empty() && ix.hasReceipt(op_id)};
      return platform::ok();
    }));
    return out;
  }

  // Runs one publishing pass at `now`; gives the next due time and the VCBackup calls it made.
  std::pair<int64_t, int> passAt(int64_t now) {
    platform::setNowForTest(now);
    int before = backups_;
    int64_t due = publishDueCatalogs(*catalogs_);
    return {due, backups_ - before};
  }

  // Counts VCBackup calls; runs `during_backup_` (once) in front of the next one, and
  // `after_backup_` (once) in front of the next call after it, when the backup is made but
  // publishCatalog has not yet read its revision.
  void watchBackups() {
    before_ = [this](std::string_view method) {
      if (std::exchange(backed_up_, false) && after_backup_) {
        std::exchange(after_backup_, nullptr)();
      }
      if (method != "VCBackup") return;
      ++backups_;
      backed_up_ = true;
      if (during_backup_) std::exchange(during_backup_, nullptr)();
    };
  }

  userCatalog& catalog() { return catalogs_->catalogOf(member_); }

  std::function<void(std::string_view)> before_;
  std::atomic<int> backups_{0};
  std::function<void()> during_backup_;
  std::function<void()> after_backup_;
  bool backed_up_ = false;
};

TEST_F(CatalogPublishE2eTest, PublishesOnScheduleWithCoolDownAndConcurrentCommits) {
  watchBackups();
  // A single change is published 2 seconds after it was made, not before.
  platform::setNowForTest(kT0);
  ASSERT_EQ(change(*catalogs_, "a"), 1u);
  EXPECT_EQ(passAt(kT0 + 1), std::make_pair(kT0 + 2, 0));
  EXPECT_EQ(passAt(kT0 + 2), std::make_pair(int64_t{0}, 1));
  EXPECT_EQ(lastRevision(), 1u);
  EXPECT_EQ(inIndex(*catalogs_).published, 1u);
  EXPECT_EQ(catalog().publishing().dirty_since, 0);

  // A change every second for 30 seconds is published 30 seconds after the first change.
  int64_t start = kT0 + 10;
  int64_t published_at = 0;
  for (int64_t t = start; t <= start + 31 && published_at == 0; ++t) {
    platform::setNowForTest(t);
    if (t < start + 30) change(*catalogs_, "s" + std::to_string(t - start));
    if (passAt(t).second != 0) published_at = t;
  }
  EXPECT_EQ(published_at, start + 30);
  EXPECT_EQ(lastRevision(), 31u);

  // A backup that takes 10 seconds: no new attempt within 20 seconds of its end.
  platform::setNowForTest(kT0 + 100);
  ASSERT_EQ(change(*catalogs_, "b"), 32u);
  during_backup_ = [] { platform::setNowForTest(kT0 + 112); };
  EXPECT_EQ(passAt(kT0 + 102).second, 1);
  platform::setNowForTest(kT0 + 113);
  ASSERT_EQ(change(*catalogs_, "c"), 33u);
  EXPECT_EQ(passAt(kT0 + 131), std::make_pair(kT0 + 132, 0));
  EXPECT_EQ(passAt(kT0 + 132).second, 1);
  EXPECT_EQ(lastRevision(), 33u);

  // A change committed while the backup runs stays waiting and goes out after the quiet period.
  platform::setNowForTest(kT0 + 200);
  ASSERT_EQ(change(*catalogs_, "d"), 34u);
  after_backup_ = [this] { change(*catalogs_, "during"); };
  EXPECT_EQ(passAt(kT0 + 202), std::make_pair(kT0 + 204, 1));
  indexed after = inIndex(*catalogs_);
  EXPECT_EQ(after.revision, 35u);
  EXPECT_EQ(after.published, 34u);
  EXPECT_NE(catalog().publishing().dirty_since, 0);
  EXPECT_EQ(passAt(kT0 + 203).second, 0);
  EXPECT_EQ(passAt(kT0 + 204), std::make_pair(int64_t{0}, 1));
  EXPECT_EQ(lastRevision(), 35u);
  EXPECT_EQ(inIndex(*catalogs_).published, 35u);
}

TEST_F(CatalogPublishE2eTest, AFailingBackupBacksOffAndAnExpiredReceiptGoesWithoutANewRevision) {
  watchBackups();
  platform::setNowForTest(kT0);
  ASSERT_EQ(change(*catalogs_, "a", "op-a"), 1u);
  ASSERT_TRUE(control_->failNext("VCBackup", 3, "backup refused"));
  // Attempts at 2 s, then 5, 10 and 20 seconds after each failure; the fourth succeeds.
  int64_t now = kT0 + 2;
  for (int64_t wait : {5, 10, 20}) {
    ::testing::internal::CaptureStderr();
    auto [due, backups] = passAt(now);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(backups, 1);
    EXPECT_EQ(due, now + wait);
    int64_t failures = catalog().publishing().failures;
    EXPECT_NE(log.find("Marrowick catalog backup failed; retrying failures=" +
                       std::to_string(failures) + " error=\"backup refused\""),
              std::string::npos)
        << log;
    EXPECT_EQ(passAt(now + wait - 1).second, 0);
    now += wait;
  }
  EXPECT_EQ(catalog().publishing().failures, 3);
  EXPECT_EQ(lastRevision(), 0u);
  EXPECT_EQ(passAt(now), std::make_pair(int64_t{0}, 1));
  EXPECT_EQ(catalog().publishing().failures, 0);
  EXPECT_EQ(lastRevision(), 1u);

  // Fifteen days later the receipt has expired: an early publish request alone does nothing to a
  // clean catalog; the next change's publish removes the old receipt, keeping the new revision.
  platform::setNowForTest(kT0 + kReceiptSeconds + 86400);
  requestPublish(*catalogs_, member_);
  EXPECT_EQ(catalog().publishDue(), 0);
  ASSERT_EQ(change(*catalogs_, "b", "op-b"), 2u);
  requestPublish(*catalogs_, member_);
  EXPECT_EQ(passAt(platform::now()).second, 1);
  indexed now_index = inIndex(*catalogs_, "op-a");
  EXPECT_EQ(now_index.revision, 2u);
  EXPECT_EQ(now_index.published, 2u);
  EXPECT_FALSE(now_index.has_receipt);
  EXPECT_TRUE(inIndex(*catalogs_, "op-b").has_receipt);
  EXPECT_EQ(lastRevision(), 2u);
  // The container agrees after a reload.
  catalogRuntime reloaded(*runtime_);
  indexed again = inIndex(reloaded, "op-a");
  EXPECT_EQ(again.revision, 2u);
  EXPECT_EQ(again.published, 2u);
  EXPECT_FALSE(again.has_receipt);
}

// Waits (at most `limit`) until "last" holds `revision`; gives how long that took.
template <class Fixture>
std::optional<std::chrono::milliseconds> untilPublished(Fixture& f, uint64_t revision,
                                                        std::chrono::seconds limit) {
  auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < limit) {
    if (f.lastRevision() == revision) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

class CatalogWorkerE2eTest : public CatalogPublishE2eTest {
 public:
  using CatalogPublishE2eTest::lastRevision;

 protected:
  std::unique_ptr<core::service> serviceOf(const core::user& member) {
    core::state st;
    st.node_id = cfg_.node_id;
    st.users[member.id] = member;
    return std::make_unique<core::service>(cfg_, "", std::move(st), "");
  }
};

TEST_F(CatalogWorkerE2eTest, ASingleChangeIsPublishedAboutTwoSecondsLater) {
  auto svc = serviceOf(member_);
  catalogUploads commits(*catalogs_);
  catalogWorker worker(*svc, *catalogs_, commits);
  worker.start();
  ASSERT_EQ(change(*catalogs_, "a"), 1u);
  auto took = untilPublished(*this, 1, 10s);
  ASSERT_TRUE(took);
  RecordProperty("published_after_ms", static_cast<int>(took->count()));
  // The clock counts whole seconds: 2 seconds after the second the change was made in.
  EXPECT_GE(*took, 900ms);
  EXPECT_LE(*took, 3500ms);
  worker.stop();
  EXPECT_FALSE(svc->commit_wake.waitFor(0ns));
}

TEST_F(CatalogWorkerE2eTest, AChangeLeftUnpublishedByAKilledProcessIsPublishedAtStart) {
  auto seeded = catalogs_->writeCatalog(member_, "", "", [](catalogTx& tx) -> result<json::value> {
    catalogObject f;
    f.id = tx.newID();
    f.parent = "root:files";
    f.area = "files";
    f.name = "f.txt";
    f.kind = "file";
    f.cid = kFirstCid;
    f.size = 3;
    RETURN_IF_ERROR(tx.store(std::nullopt, f));
    return json::value();
  });
  ASSERT_TRUE(seeded) << seeded.error().text();
  ASSERT_TRUE(publishCatalog(*catalogs_, catalog()));
  ASSERT_EQ(lastRevision(), 1u);

  // A process running the worker commits a change; every backup fails until it is killed.
  ASSERT_TRUE(control_->failNext("VCBackup", 1000, "backup refused"));
  auto writer = household::testing::childProcess::start(
      {CATALOG_WRITER, cfg_.upstream, cfg_.tarnvel_root, cfg_.tarnvel_binary, cfg_.state_dir,
       member_.id, member_.authority_uid, member_.catalog_mid, "/f.txt", kSecondCid, "--serve"});
  ASSERT_TRUE(writer) << writer.error().text();
  auto line = writer->readLine(30s);
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line, "committed");
  {
    auto killed = std::move(*writer);  // SIGKILL as it goes out of scope
  }
  ASSERT_TRUE(control_->reset());
  EXPECT_EQ(lastRevision(), 1u);

  // The next start publishes it without any request.
  catalogRuntime restarted(*runtime_);
  auto svc = serviceOf(member_);
  catalogUploads commits(restarted);
  catalogWorker worker(*svc, restarted, commits);
  worker.start();
  EXPECT_TRUE(untilPublished(*this, 2, 10s));
  worker.stop();
}

}  // namespace
}  // namespace catalog
