#include <gtest/gtest.h>

#include "protocol_fixture.h"

namespace protocol::testing {
namespace {

class ManagementTest : public serviceFixture {
 protected:
  std::string deviceId(const outcome& binding) { return binding.text("device_id"); }
};

TEST_F(ManagementTest, RevokeNeedsAnotherPhoneAndManager) {
  testDevice phone, desktop, tablet;
  ASSERT_TRUE(claim(phone).ok());
  outcome desk = enrollDevice(phone, desktop, "desktop");
  std::string phone_id = call(phone, "identity.get").text("device_id");
  // The only phone cannot be revoked, even with a managing desktop left.
  EXPECT_EQ(call(desktop, "devices.revoke", {{"device_id", phone_id}}).code(),
            "pair a replacement mobile and device manager first");
  outcome tab = enrollDevice(phone, tablet, "android");
  ASSERT_TRUE(call(tablet, "devices.revoke", {{"device_id", phone_id}}).ok());
  EXPECT_EQ(call(phone, "profile_get").code(), "device access revoked or not enrolled");

  // Forgetting: only devices that are no longer usable.
  EXPECT_EQ(call(desktop, "devices.forget", {{"device_id", deviceId(tab)}}).code(),
            "device not found");
  ASSERT_TRUE(call(desktop, "devices.forget", {{"device_id", phone_id}}).ok());
  outcome list = call(desktop, "devices.list");
  EXPECT_EQ(list.data().find("devices")->asArray().size(), 2u);
  EXPECT_EQ(list.text("current_device_id"), deviceId(desk));
}

TEST_F(ManagementTest, OneKeyEnrollsOnceAcrossInvitations) {
  testDevice ann, bob, laptop;
  ASSERT_TRUE(claim(ann).ok());
  outcome member = call(ann, "household.invite");
  ASSERT_TRUE(call(bob, "member.accept",
                   {{"request_id", member.text("request_id")},
                    {"secret", member.text("secret")},
                    {"label", "Bob's phone"},
                    {"platform", "ios"},
                    {"display_name", "Bob"}})
                  .ok());
  // The laptop asks both members to let it in with the same key.
  std::vector<std::map<std::string, std::string>> approvals;
  for (testDevice* manager : {&ann, &bob}) {
    outcome inv = call(*manager, "devices.invite");
    outcome req = call(laptop, "devices.request_binding",
                       {{"request_id", inv.text("request_id")},
                        {"secret", inv.text("secret")},
                        {"label", "Laptop"},
                        {"platform", "desktop"}});
    ASSERT_TRUE(req.ok()) << req.code();
    approvals.push_back({{"request_id", inv.text("request_id")},
                         {"verification_code", req.text("verification_code")}});
  }
  ASSERT_TRUE(call(ann, "devices.approve", approvals[0]).ok());
  EXPECT_EQ(call(bob, "devices.approve", approvals[1]).code(),
            "generate a new key for this enrollment");
  EXPECT_EQ(call(laptop, "identity.get").text("user_id"),
            call(ann, "identity.get").text("user_id"));
}

TEST_F(ManagementTest, RevokeLocksASharedLegacyBackupContainerOnce) {
  testDevice phone, tablet;
  ASSERT_TRUE(claim(phone).ok());
  enrollDevice(phone, tablet, "android");
  {
    platform::mutexGuard lock(svc_->mu);
    for (auto& [id, d] : svc_->st.users.begin()->second.devices) d.backup_mid = "legacy-backups-1";
  }
  std::string tablet_id = call(tablet, "identity.get").text("device_id");
  // Both devices name the same container; revoking one locks it once.
  EXPECT_TRUE(call(phone, "devices.revoke", {{"device_id", tablet_id}}).ok());
}

TEST_F(ManagementTest, RenamePermissions) {
  testDevice phone, browser;
  ASSERT_TRUE(claim(phone).ok());
  outcome b = enrollDevice(phone, browser, "browser");
  ASSERT_TRUE(b.ok()) << b.code();
  EXPECT_EQ(b.data().find("manage_devices")->asBool(), false);
  std::string phone_id = call(phone, "identity.get").text("device_id");
  EXPECT_TRUE(
      call(browser, "devices.rename", {{"device_id", deviceId(b)}, {"label", " Web "}}).ok());
  EXPECT_EQ(call(browser, "devices.rename", {{"device_id", phone_id}, {"label", "x"}}).code(),
            "device manager permission required");
  EXPECT_EQ(call(phone, "devices.rename", {{"device_id", phone_id}, {"label", "\n"}}).code(),
            "invalid device name");
  EXPECT_EQ(call(browser, "identity.get").text("label"), "Web");
  EXPECT_EQ(call(browser, "devices.invite").code(), "device manager permission required");
}

TEST_F(ManagementTest, BrowserSessionsSlideAndExpire) {
  testDevice phone, browser;
  ASSERT_TRUE(claim(phone).ok());
  ASSERT_TRUE(enrollDevice(phone, browser, "browser").ok());
  advance(1000);
  outcome seen = call(browser, "profile_get");
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen.body.find("session_expires_at")->toInt64(), now_ + 604800);
  EXPECT_EQ(call(phone, "profile_get").body.find("session_expires_at")->toInt64(), 0);
  advance(604800);
  EXPECT_EQ(call(browser, "profile_get").code(), "device access revoked or not enrolled");
  outcome list = call(phone, "devices.list");
  int expired = 0;
  for (const auto& d : list.data().find("devices")->asArray()) {
    expired += d.find("state")->asString() == "expired";
  }
  EXPECT_EQ(expired, 1);
}

TEST_F(ManagementTest, MembersPromoteAndSuspend) {
  testDevice admin, bob;
  ASSERT_TRUE(claim(admin).ok());
  outcome inv = call(admin, "household.invite");
  outcome joined = call(bob, "member.accept",
                        {{"request_id", inv.text("request_id")},
                         {"secret", inv.text("secret")},
                         {"label", "Bob"},
                         {"platform", "ios"},
                         {"display_name", "Bob"}});
  ASSERT_TRUE(joined.ok()) << joined.code();
  std::string bob_id = joined.text("user_id");
  std::string admin_id = call(admin, "identity.get").text("user_id");
  EXPECT_EQ(call(bob, "household.members").code(), "household administrator required");
  EXPECT_EQ(call(admin, "household.members").data().find("members")->asArray().size(), 2u);
  EXPECT_EQ(call(admin, "household.suspend", {{"user_id", admin_id}}).code(),
            "manage your account from another administrator");
  EXPECT_EQ(call(admin, "household.promote", {{"user_id", "nobody"}}).code(), "member not found");
  ASSERT_TRUE(call(admin, "household.suspend", {{"user_id", bob_id}}).ok());
  EXPECT_EQ(call(bob, "profile_get").code(), "device access revoked or not enrolled");
  EXPECT_EQ(call(admin, "household.promote", {{"user_id", bob_id}}).code(), "member is not active");
}

TEST_F(ManagementTest, ContentGates) {
  testDevice phone;
  ASSERT_TRUE(claim(phone).ok());
  // Before any reset a write may leave the generation out.
  EXPECT_EQ(call(phone, "upload_begin").code(),
            "operation upload_begin is not available in household mode");
  {
    platform::mutexGuard lock(svc_->mu);
    auto& member = svc_->st.users.begin()->second;
    member.content_generation = 1;
    member.content_reset_mode = "empty";
  }
  const std::string changed =
      "content_generation_changed: refresh this drive with an updated Marrowick app";
  EXPECT_EQ(call(phone, "upload_begin").code(), changed);
  EXPECT_EQ(call(phone, "backups.resume", {{"content_generation", "0"}}).code(), changed);
  outcome paused =
      call(phone, "upload_begin", {{"content_generation", "1"}, {"storage_area", "backups"}});
  EXPECT_EQ(paused.code(), "backups_paused_after_reset: tap Sync now to resume");
  EXPECT_EQ(paused.body.find("content_reset_mode")->asString(), "empty");
  EXPECT_EQ(call(phone, "upload_begin", {{"content_generation", "1"}}).code(),
            "operation upload_begin is not available in household mode");
  ASSERT_TRUE(call(phone, "backups.resume", {{"content_generation", "1"}}).ok());
  EXPECT_EQ(call(phone, "upload_begin", {{"content_generation", "1"}, {"storage_area", "backups"}})
                .code(),
            "operation upload_begin is not available in household mode");
}

TEST_F(ManagementTest, ProfileRules) {
  testDevice phone, stranger;
  ASSERT_TRUE(claim(phone).ok());
  EXPECT_EQ(call(stranger, "profile_get").code(), "device access revoked or not enrolled");
  EXPECT_EQ(call(stranger, "devices.binding_status", {{"request_id", "x"}}).code(),
            "binding not found");
  EXPECT_TRUE(
      call(phone, "profile_set", {{"display_name", "Ann"}, {"bio", std::string(2000, 'b')}}).ok());
  EXPECT_EQ(
      call(phone, "profile_set", {{"display_name", "Ann"}, {"bio", std::string(2001, 'b')}}).code(),
      "invalid profile");
  EXPECT_EQ(call(phone, "profile_set", {{"display_name", "Ann"}, {"avatar_action", "drop"}}).code(),
            "invalid profile");
}

TEST_F(ManagementTest, UploadRecordsAnswerStatusAndBackupCommits) {
  testDevice phone, tablet;
  ASSERT_TRUE(claim(phone).ok());
  enrollDevice(phone, tablet, "android");
  std::string user_id = call(phone, "identity.get").text("user_id");
  std::string phone_id = call(phone, "identity.get").text("device_id");
  auto record = [&](std::string device, std::string area, bool accepted, int64_t expires) {
    core::upload u;
    u.user_id = user_id;
    u.device_id = std::move(device);
    u.area = std::move(area);
    u.local = true;
    u.accepted = accepted;
    u.size = 1000;
    u.offset = accepted ? 1000 : 400;
    u.expires = expires;
    return u;
  };
  {
    platform::mutexGuard lock(svc_->mu);
    svc_->uploads["mine"] = record(phone_id, "files", false, kStart + 60);
    svc_->uploads["late"] = record(phone_id, "files", false, kStart - 1);
    svc_->uploads["kept"] = record(phone_id, "backups", true, kStart - 1);
    svc_->uploads["queued"] = record(phone_id, "backups", true, kStart + 60);
    svc_->uploads["failed"] = record(phone_id, "backups", true, kStart + 60);
    svc_->uploads["failed"].failed = "import failed";
  }
  outcome mine = call(phone, "upload_status", {{"upload_id", "mine"}});
  ASSERT_TRUE(mine.ok()) << mine.code();
  EXPECT_EQ(json::encodeCompact(mine.data()),
            R"({"expires":1800000060,"next_offset":400,"node_staging":true,"size":1000,)"
            R"("upload_id":"mine"})");
  EXPECT_TRUE(
      call(phone, "upload_status", {{"upload_id", "kept"}, {"storage_area", "backups"}}).ok());
  for (auto [who, id, area] : {std::tuple{&tablet, "mine", ""},
                               {&phone, "mine", "backups"},
                               {&phone, "late", "files"},
                               {&phone, "none", ""}}) {
    EXPECT_EQ(call(*who, "upload_status", {{"upload_id", id}, {"storage_area", area}}).code(),
              "upload expired or belongs to another device")
        << id;
  }
  EXPECT_EQ(json::encodeCompact(call(phone, "backups.commit").data()),
            R"({"queued_bytes":2000,"queued_files":2,"requested":true})");
  EXPECT_EQ(json::encodeCompact(call(tablet, "backups.commit").data()),
            R"({"queued_bytes":0,"queued_files":0,"requested":false})");
}

TEST_F(ManagementTest, OperationsOfOtherServicesAreNotAvailable) {
  testDevice phone;
  ASSERT_TRUE(claim(phone).ok());
  for (const char* op :
       {"recovery.export", "devices.pair_browser", "photos.status", "file.ticket"}) {
    EXPECT_EQ(call(phone, op, {{"storage_area", "elsewhere"}}).code(),
              std::string("operation ") + op + " is not available in household mode");
  }
}

TEST_F(ManagementTest, NodeOperationsGoThroughTheDriveEntry) {
  testDevice phone;
  ASSERT_TRUE(claim(phone).ok());
  outcome health = call(phone, "health", {{"storage_area", "backups"}});
  ASSERT_TRUE(health.ok()) << health.code();
  EXPECT_EQ(health.text("storage_area"), "backups");
  EXPECT_EQ(health.text("drive_mid").substr(0, 8), "backups-");
  EXPECT_EQ(call(phone, "health", {{"storage_area", "Files"}}).code(), "unknown storage area");
  EXPECT_EQ(call(phone, "storage_get").text("storage_area"), "files");
}

}  // namespace
}  // namespace protocol::testing
