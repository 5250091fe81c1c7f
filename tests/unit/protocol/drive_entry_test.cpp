// The drive entry in front of the catalog: the migration gate (one migration at a time per member,
// a back-off after a failure), the values a catalog operation receives, and its refusals.

#include <condition_variable>
#include <mutex>

#include "core/catalogs.h"
#include "protocol_fixture.h"

namespace protocol::testing {
namespace {

// A catalog side whose migrations wait until released and fail while `fail` is set.
class fakeCatalogs : public core::catalogs {
 public:
  platform::result<std::string> migrate(const core::user& member) override {
    std::unique_lock lock(mu_);
    migrations++;
    cv_.wait(lock, [this] { return open_; });
    if (fail) return platform::fail("conflicting legacy paths need resolution before migration");
    return "catalog-" + member.id.substr(0, 8);
  }
  platform::result<json::value> entry(const core::user& member, std::string_view op,
                                      const std::map<std::string, std::string>& values) override {
    std::lock_guard lock(mu_);
    seen_values = values;
    json::value out;
    out["op"] = std::string(op);
    out["area"] = member.catalog_area;
    out["catalog_mid"] = member.catalog_mid;
    return out;
  }
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  std::atomic<int> migrations{0};
  std::atomic<bool> fail{false};
  std::map<std::string, std::string> seen_values;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class DriveEntryTest : public serviceFixture {
 protected:
  void SetUp() override {
    serviceFixture::SetUp();
    svc_->catalog = &catalogs_;
    ASSERT_TRUE(claim(phone_).ok());
  }
  void TearDown() override {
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
  EXPECT_EQ(listed.text("area"), "backups");
  EXPECT_EQ(listed.text("storage_area"), "backups");
  EXPECT_EQ(listed.text("catalog_mid"), catalogMid());
  EXPECT_EQ(catalogs_.seen_values.count("drive_mid"), 0u);
  EXPECT_EQ(catalogs_.seen_values.count("storage_area"), 0u);
  EXPECT_EQ(catalogs_.seen_values.at("path"), "/x");
  EXPECT_TRUE(catalogs_.seen_values.at("operation_id").starts_with("nonce-"));

  struct refusal {
    std::string op;
    std::map<std::string, std::string> values;
    std::string code;
  };
  for (const auto& r : std::vector<refusal>{
           {"drive_list", {{"storage_area", "photos"}}, "unknown storage area"},
           {"file_read", {{"operation_id", std::string(129, 'x')}}, "invalid operation ID"},
           {"object_move", {}, "operation object_move is not available in household mode"},
           {"upload_begin", {}, "invalid upload"},
       }) {
    EXPECT_EQ(call(phone_, r.op, r.values).code(), r.code) << r.op;
  }
  EXPECT_TRUE(call(phone_, "file_read", {{"operation_id", std::string(128, 'x')}}).ok());
  EXPECT_EQ(catalogs_.migrations.load(), 1);
}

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
