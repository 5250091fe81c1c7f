// The drive entry in front of the catalog: the migration gate (one migration at a time per member,
// a back-off after a failure), the values a catalog operation receives, and its refusals.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/catalogs.h"
#include "protocol_fixture.h"

namespace protocol::testing {
namespace {

// A catalog side whose migrations wait until released and fail while `fail` is set.
class fakeCatalogs : public core::catalogs {
 public:
  // Blocks the service's background migration until release() is called, so a test can look at the
  // time in between. `fail` is read after the wait and may therefore be set up to the release.
  platform::result<std::string> migrate(const core::user& member) override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so a migration still blocked is included.
    migrations++;
    cv_.wait(lock, [this] { return open_; });
    if (fail) return platform::fail("conflicting legacy paths need resolution before migration");
    return "catalog-" + member.id.substr(0, 8);
  }
  // Records the values and echoes the member's area and catalog, which lets a test see what the
  // service handed over.
  platform::result<json::value> entry(const core::user& member, std::string_view op,
                                      const std::map<std::string, std::string>& values) override {
    std::unique_lock lock(mu_);
    if (op == "folder_create") {
      // Writes wait at the gate while it is shut; the test sees how many are inside.
      ++writers_inside;
      cv_.notify_all();
      // Waiting gives up `mu_`, so a drive_list can pass through entry() while a write is held
      // here.
      cv_.wait(lock, [this] { return !gate_shut_; });
      --writers_inside;
    }
    // Overwritten by each call; tests read it without the lock once their call has returned.
    seen_values = values;
    json::value out;
    out["op"] = std::string(op);
    out["area"] = member.catalog_area;
    out["catalog_mid"] = member.catalog_mid;
    return out;
  }
  void shutGate() {
    std::lock_guard lock(mu_);
    gate_shut_ = true;
  }
  void openGate() {
    std::lock_guard lock(mu_);
    gate_shut_ = false;
    cv_.notify_all();
  }
  // Waits until `n` writers are inside (at most 10 s); gives how many are.
  int waitForWriters(int n) {
    // On a timeout the count is below `n`, so the caller has to check the result.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return writers_inside >= n; });
    return writers_inside;
  }
  int writersInside() {
    std::lock_guard lock(mu_);
    return writers_inside;
  }


  void requestPublish(const core::user& member) override {
    std::lock_guard lock(mu_);
    publish_requests.push_back(member.id + " " + member.catalog_mid);
  }
  // One-way: later migrations no longer wait, and a repeated call changes nothing.
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  std::atomic<int> migrations{0};
  std::atomic<bool> fail{false};
  std::map<std::string, std::string> seen_values;
  std::vector<std::string> publish_requests;

 private:
  std::mutex mu_;
  // One variable serves the waits for the release, for the gate and for arriving writers, so wake
  // with notify_all and test a predicate on waking.
  std::condition_variable cv_;
  bool open_ = false;
  bool gate_shut_ = false;
  int writers_inside = 0;
};

class DriveEntryTest : public serviceFixture {
 protected:
  void SetUp() override {
    serviceFixture::SetUp();
    svc_->catalog = &catalogs_;
    ASSERT_TRUE(claim(phone_).ok());
  }
  void TearDown() override {
    // The release comes first, because tasks.wait() would otherwise hang on a migration still
    // blocked in the fake. Both come before the fixture and `catalogs_` go away, since background
    // work still uses them.
    catalogs_.release();
    svc_->tasks.wait();
    serviceFixture::TearDown();
  }
  std::string catalogMid() {
    platform::mutexGuard lock(svc_->mu);
    return svc_->st.users.begin()->second.catalog_mid;
  }

  fakeCatalogs catalogs_;
  testDevice phone_;
};

TEST_F(DriveEntryTest, MigratesOnceThenPassesCleanValuesToTheCatalog) {
  const std::string migrating = std::string(core::kCatalogMigrating);
  // The first call starts the migration and the next two find it running; all three get the same
  // answer, yet the count below is 1.
  EXPECT_EQ(call(phone_, "drive_list").code(), migrating);
  EXPECT_EQ(call(phone_, "drive_open").code(), migrating);
  EXPECT_EQ(call(phone_, "file.ticket", {{"path", "/a.txt"}}).code(), migrating);
  catalogs_.release();
  svc_->tasks.wait();
  EXPECT_EQ(catalogs_.migrations.load(), 1);
  EXPECT_FALSE(catalogMid().empty());
  {
    platform::mutexGuard lock(svc_->mu);
    EXPECT_EQ(svc_->st.version, 2);
  }

  outcome listed = call(phone_, "drive_list",
                        {{"storage_area", "backups"}, {"path", "/x"}, {"drive_mid", "forged"}});
  ASSERT_TRUE(listed.ok()) << listed.code();
  // The area does not travel among the values: the service puts it into the member it passes on
  // and adds it to the answer itself, as the fake writes no storage_area.
  EXPECT_EQ(listed.text("area"), "backups");
  EXPECT_EQ(listed.text("storage_area"), "backups");
  EXPECT_EQ(listed.text("catalog_mid"), catalogMid());
  // A catalog named by the caller is dropped; the one used comes from the member's record.
  EXPECT_EQ(catalogs_.seen_values.count("drive_mid"), 0u);
  EXPECT_EQ(catalogs_.seen_values.count("storage_area"), 0u);
  EXPECT_EQ(catalogs_.seen_values.at("path"), "/x");
  // Without an operation_id from the caller the service makes one up.
  EXPECT_TRUE(catalogs_.seen_values.at("operation_id").starts_with("nonce-"));

  struct refusal {
    std::string op;
    std::map<std::string, std::string> values;
    std::string code;
  };
  // An operation ID may have 128 characters: 129 is refused here, and 128 passes below.
  for (const auto& r : std::vector<refusal>{
           {"drive_list", {{"storage_area", "photos"}}, "unknown storage area"},
           {"file_read", {{"operation_id", std::string(129, 'x')}}, "invalid operation ID"},
           {"drive_defragment", {}, "operation drive_defragment is not available in household mode"},
           {"upload_begin", {}, "invalid upload"},
       }) {
    EXPECT_EQ(call(phone_, r.op, r.values).code(), r.code) << r.op;
  }
  EXPECT_TRUE(call(phone_, "file_read", {{"operation_id", std::string(128, 'x')}}).ok());
  EXPECT_EQ(catalogs_.migrations.load(), 1);
}

TEST_F(DriveEntryTest, BackupCommitRequestsAPublishAndWakesTheWorker) {
  // Without a catalog there is nothing to publish, but the worker is still woken.
  ASSERT_TRUE(call(phone_, "backups.commit").ok());
  EXPECT_TRUE(catalogs_.publish_requests.empty());
  // A zero wait tests for a signal and takes it if present, so the later checks start from none.
  EXPECT_TRUE(svc_->commit_wake.waitFor(std::chrono::nanoseconds::zero()));

  EXPECT_EQ(call(phone_, "drive_list").code(), std::string(core::kCatalogMigrating));
  catalogs_.release();
  svc_->tasks.wait();
  // Two requests leave one signal pending: the worker runs one pass for both.
  for (int i = 0; i < 2; ++i) {
    outcome committed = call(phone_, "backups.commit");
    ASSERT_TRUE(committed.ok()) << committed.code();
    EXPECT_EQ(json::encodeCompact(committed.data()),
              R"({"queued_bytes":0,"queued_files":0,"requested":false})");
  }
  std::string member_id;
  {
    platform::mutexGuard lock(svc_->mu);
    member_id = svc_->st.users.begin()->first;
  }
  // Both commits reach the catalog, though the worker gets a single wake: the first zero wait
  // below takes it and the second finds none.
  EXPECT_EQ(catalogs_.publish_requests,
            std::vector<std::string>(2, member_id + " " + catalogMid()));
  EXPECT_TRUE(svc_->commit_wake.waitFor(std::chrono::nanoseconds::zero()));
  EXPECT_FALSE(svc_->commit_wake.waitFor(std::chrono::nanoseconds::zero()));
}

// The first failure blocks attempts for 60 s: the call at 59 s starts nothing, the one at 61 s
// runs and fails again. The wait is then doubled to 120 s, until 181 s, and the call at exactly
// that time starts the attempt that succeeds.
TEST_F(DriveEntryTest, FailedMigrationBacksOffBeforeTheNextAttempt) {
  catalogs_.fail = true;
  catalogs_.release();
  const std::string migrating = std::string(core::kCatalogMigrating);
  EXPECT_EQ(call(phone_, "drive_list").code(), migrating);
  svc_->tasks.wait();
  EXPECT_EQ(catalogs_.migrations.load(), 1);
  advance(59);
  EXPECT_EQ(call(phone_, "drive_list").code(), migrating);
  svc_->tasks.wait();
  EXPECT_EQ(catalogs_.migrations.load(), 1);  // still backing off
  advance(2);
  EXPECT_EQ(call(phone_, "drive_list").code(), migrating);
  svc_->tasks.wait();
  EXPECT_EQ(catalogs_.migrations.load(), 2);
  {
    platform::mutexGuard lock(svc_->mu);
    const core::migrationRetry& retry = svc_->migration_retry.begin()->second;
    EXPECT_EQ(retry.failures, 2);
    EXPECT_EQ(retry.not_before, now_ + 120);  // doubled
  }
  catalogs_.fail = false;
  advance(120);
  EXPECT_EQ(call(phone_, "drive_list").code(), migrating);
  svc_->tasks.wait();
  EXPECT_FALSE(catalogMid().empty());
  EXPECT_TRUE(call(phone_, "drive_list").ok());
}

}  // namespace
}  // namespace protocol::testing

namespace protocol::testing {
namespace {

TEST_F(DriveEntryTest, WritesOfOneMemberRunOneAtATimeAndReadsGoOn) {
  catalogs_.release();
  EXPECT_EQ(call(phone_, "drive_list").code(), std::string(core::kCatalogMigrating));
  svc_->tasks.wait();
  ASSERT_TRUE(call(phone_, "drive_list").ok());

  // Signed here, sent from two threads.
  auto send = [this](const signedRequest& in, outcome& out) {
    // One response per sender; `first` and `second` are each written by one thread and read after
    // its join.
    platform::http::recordedResponse w;
    handleSigned(*svc_, in, w);
    out = {w.statusCode(), json::parse(w.body()).value_or(json::value())};
  };
  signedRequest request_a = phone_.sign("folder_create", {{"name", "a"}});
  signedRequest request_b = phone_.sign("folder_create", {{"name", "b"}});
  catalogs_.shutGate();
  outcome first, second;
  std::thread a([&] { send(request_a, first); });
  // The first write must be parked inside before the second is sent, so that the member's drive
  // lock is certainly taken.
  ASSERT_EQ(catalogs_.waitForWriters(1), 1);
  std::thread b([&] { send(request_b, second); });
  // A read is answered while the first write holds the member's drive lock...
  EXPECT_TRUE(call(phone_, "drive_list").ok());
  // ...and the second write still waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The pause gives the second write time to come in if nothing held it back.
  EXPECT_EQ(catalogs_.writersInside(), 1);
  // Open before joining: the first write is stuck at the gate and the second behind it.
  catalogs_.openGate();
  a.join();
  b.join();
  EXPECT_TRUE(first.ok()) << first.code();
  EXPECT_TRUE(second.ok()) << second.code();
}

TEST_F(DriveEntryTest, WriteRefusals) {
  catalogs_.release();
  EXPECT_EQ(call(phone_, "drive_list").code(), std::string(core::kCatalogMigrating));
  svc_->tasks.wait();
  struct refusal {
    std::string op;
    std::map<std::string, std::string> values;
    std::string code;
  };
  // The two copy operations refuse the backups area as their destination; the other rows each try
  // one prefix the service keeps for itself.
  for (const auto& r : std::vector<refusal>{
           {"ipfs_pin", {{"storage_area", "backups"}}, "copy destination must be Files"},
           {"backup_copy_to_files", {{"storage_area", "backups"}},
            "copy destination must be Files"},
           {"object_move", {{"operation_id", "upload:u-1"}},
            "invalid operation ID: the prefix \"upload:\" is reserved for the service"},
           {"trash_restore", {{"operation_id", "delivery:d"}},
            "invalid operation ID: the prefix \"delivery:\" is reserved for the service"},
           {"object_purge", {{"operation_id", "hold:h"}},
            "invalid operation ID: the prefix \"hold:\" is reserved for the service"},
           {"folder_create", {{"operation_id", "discard:x"}},
            "invalid operation ID: the prefix \"discard:\" is reserved for the service"},
       }) {
    EXPECT_EQ(call(phone_, r.op, r.values).code(), r.code) << r.op;
  }
  // Reads keep no receipts: their operation ID is not checked for the service's prefixes.
  EXPECT_TRUE(call(phone_, "drive_list", {{"operation_id", "upload:u-1"}}).ok());
  // "uploads-are-mine" lacks the colon, so it does not match the reserved "upload:" and reaches
  // the catalog unchanged.
  outcome moved = call(phone_, "object_move", {{"operation_id", "uploads-are-mine"}});
  ASSERT_TRUE(moved.ok()) << moved.code();
  // A request without an area means "files".
  EXPECT_EQ(moved.text("storage_area"), "files");
  EXPECT_EQ(catalogs_.seen_values.at("operation_id"), "uploads-are-mine");
  // The backup copy reports its own area ("files"), not the request's.
  outcome copied = call(phone_, "backup_copy_to_files", {});
  ASSERT_TRUE(copied.ok()) << copied.code();
  // The fake writes no storage_area, so the empty text shows that the service added none.
  EXPECT_EQ(copied.text("storage_area"), "");
}

}  // namespace
}  // namespace protocol::testing
