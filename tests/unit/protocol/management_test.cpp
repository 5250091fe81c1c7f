/*
 * Exercises device, household, profile, upload and lock-wait rules by sending named operations
 * from test devices and comparing the answers, where a refusal is recognised by its exact code
 * text. A test usually claims the household with a first phone, lets that phone bring in further
 * devices or members, and then acts as one of them. Where no request can create a situation, the
 * test edits the service state under svc_->mu, and it ends that locked block before the next
 * request, since dispatch takes the same lock. Time moves through advance(), so expiry is tested
 * without sleeping. The later tests hold a member's drive locks while a request runs on a second
 * thread, and change the household in between.
 */
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"

#include "protocol_fixture.h"

namespace protocol::testing {
namespace {

class ManagementTest : public serviceFixture {
 protected:
  // Takes the id from the outcome of an enrollment, so a test need not ask the new device for its
  // identity.
  std::string deviceId(const outcome& binding) { return binding.text("device_id"); }
};

// The same revocation is sent twice: from the desktop it fails while the phone is the only mobile
// device, and from the tablet it succeeds once a second mobile device is enrolled.
TEST_F(ManagementTest, RevokeNeedsAnotherPhoneAndManager) {
  testDevice phone, desktop, tablet;
  ASSERT_TRUE(claim(phone).ok());
  outcome desk = enrollDevice(phone, desktop, "desktop");
  std::string phone_id = call(phone, "identity.get").text("device_id");
  // The only phone cannot be revoked, even with a managing desktop left.
  EXPECT_EQ(call(desktop, "devices.revoke", {{"device_id", phone_id}}).code(),
            "pair a replacement mobile and device manager first");
  // The phone must enroll the tablet before it is revoked, because it is the approving device
  // here.
  outcome tab = enrollDevice(phone, tablet, "android");
  ASSERT_TRUE(call(tablet, "devices.revoke", {{"device_id", phone_id}}).ok());
  EXPECT_EQ(call(phone, "profile_get").code(), "device access revoked or not enrolled");

  // Forgetting: only devices that are no longer usable.
  EXPECT_EQ(call(desktop, "devices.forget", {{"device_id", deviceId(tab)}}).code(),
            "device not found");
  // The phone can be forgotten because it was revoked above; the tablet, still active, was
  // answered as not found. Three devices minus the forgotten phone leaves the two counted below.
  ASSERT_TRUE(call(desktop, "devices.forget", {{"device_id", phone_id}}).ok());
  outcome list = call(desktop, "devices.list");
  EXPECT_EQ(list.data().find("devices")->asArray().size(), 2u);
  EXPECT_EQ(list.text("current_device_id"), deviceId(desk));
}

// Two members may each hold a pending request for the same key; the conflict is settled at
// approval, where the first one wins and the second is refused.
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
  // Both requests are made before either approval. Approving Ann's first would change what Bob's
  // request meets, and the test would no longer cover two competing pending requests.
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
  // approvals[0] belongs to Ann and approvals[1] to Bob, following the loop order above.
  // Afterwards the laptop must report Ann's user id, which shows that Bob's refused approval did
  // not move it.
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
    // The shared container name is written straight into the state. Taking the first user is
    // enough because the claim created the one member of this household.
    platform::mutexGuard lock(svc_->mu);
    for (auto& [id, d] : svc_->st.users.begin()->second.devices) d.backup_mid = "legacy-backups-1";
  }
  std::string tablet_id = call(tablet, "identity.get").text("device_id");
  // Both devices name the same container; revoking one locks it once.
  EXPECT_TRUE(call(phone, "devices.revoke", {{"device_id", tablet_id}}).ok());
}

// A browser enrolls without the right to manage devices: it may rename itself but not the phone,
// and it may not invite.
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
  // The phone has the permission the browser lacks, so this refusal comes from the label itself: a
  // lone newline is no usable name.
  EXPECT_EQ(call(phone, "devices.rename", {{"device_id", phone_id}, {"label", "\n"}}).code(),
            "invalid device name");
  // The label was sent as " Web " and is stored without the surrounding spaces.
  EXPECT_EQ(call(browser, "identity.get").text("label"), "Web");
  EXPECT_EQ(call(browser, "devices.invite").code(), "device manager permission required");
}

// A browser session lasts 604800 seconds (seven days) counted from its latest request, while a
// phone reports 0 because its access has no session end.
TEST_F(ManagementTest, BrowserSessionsSlideAndExpire) {
  testDevice phone, browser;
  ASSERT_TRUE(claim(phone).ok());
  ASSERT_TRUE(enrollDevice(phone, browser, "browser").ok());
  advance(1000);
  outcome seen = call(browser, "profile_get");
  ASSERT_TRUE(seen.ok());
  // The expiry is measured from the request made after the 1000-second step, not from enrollment;
  // a fixed session would end 1000 seconds earlier than this value.
  EXPECT_EQ(seen.body.find("session_expires_at")->toInt64(), now_ + 604800);
  EXPECT_EQ(call(phone, "profile_get").body.find("session_expires_at")->toInt64(), 0);
  // This lands exactly on the reported expiry. The browser is refused at that second, so the end
  // time itself no longer counts as valid.
  advance(604800);
  EXPECT_EQ(call(browser, "profile_get").code(), "device access revoked or not enrolled");
  outcome list = call(phone, "devices.list");
  int expired = 0;
  for (const auto& d : list.data().find("devices")->asArray()) {
    // The comparison adds 1 or 0. An expired browser stays in the list with its own state instead
    // of vanishing, and the phone beside it must not be counted.
    expired += d.find("state")->asString() == "expired";
  }
  EXPECT_EQ(expired, 1);
}

// Covers who may manage members and on whom: Bob joins as an ordinary member, the administrator
// cannot suspend itself, and a suspended member cannot be promoted.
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
  // Suspending the member also shuts out his device, as the next request shows. The promotion
  // check has to follow this step, since it depends on Bob being inactive.
  ASSERT_TRUE(call(admin, "household.suspend", {{"user_id", bob_id}}).ok());
  EXPECT_EQ(call(bob, "profile_get").code(), "device access revoked or not enrolled");
  EXPECT_EQ(call(admin, "household.promote", {{"user_id", bob_id}}).code(), "member is not active");
}

// No upload starts here. The answer that upload_begin is not available means the request got past
// the generation and backup checks, so it serves as the sign of success for those gates.
TEST_F(ManagementTest, ContentGates) {
  testDevice phone;
  ASSERT_TRUE(claim(phone).ok());
  // Before any reset a write may leave the generation out.
  EXPECT_EQ(call(phone, "upload_begin").code(),
            "operation upload_begin is not available in household mode");
  {
    // Puts the member in the state after a reset: generation 1, with backups paused. From here a
    // write must name generation 1; leaving it out or sending 0 gives the changed answer.
    platform::mutexGuard lock(svc_->mu);
    auto& member = svc_->st.users.begin()->second;
    member.content_generation = 1;
    member.content_reset_mode = "empty";
  }
  const std::string changed =
      "content_generation_changed: refresh this drive with an updated Marrowick app";
  EXPECT_EQ(call(phone, "upload_begin").code(), changed);
  EXPECT_EQ(call(phone, "backups.resume", {{"content_generation", "0"}}).code(), changed);
  // The generation is right this time, so the pause is what stops the request. It concerns the
  // backups area: the same call without that area passes further down.
  outcome paused =
      call(phone, "upload_begin", {{"content_generation", "1"}, {"storage_area", "backups"}});
  EXPECT_EQ(paused.code(), "backups_paused_after_reset: tap Sync now to resume");
  // The refusal also carries the reset mode in its body, so an app can learn the reason without
  // parsing the code text.
  EXPECT_EQ(paused.body.find("content_reset_mode")->asString(), "empty");
  EXPECT_EQ(call(phone, "upload_begin", {{"content_generation", "1"}}).code(),
            "operation upload_begin is not available in household mode");
  // Resuming needs the current generation too; the attempt with 0 above was refused. After it, the
  // backups upload that was paused gets through the gate.
  ASSERT_TRUE(call(phone, "backups.resume", {{"content_generation", "1"}}).ok());
  EXPECT_EQ(call(phone, "upload_begin", {{"content_generation", "1"}, {"storage_area", "backups"}})
                .code(),
            "operation upload_begin is not available in household mode");
}

// The stranger was neither claimed nor enrolled, so its profile request is refused like that of a
// revoked device, while asking after a binding is answered as not found.
TEST_F(ManagementTest, ProfileRules) {
  testDevice phone, stranger;
  ASSERT_TRUE(claim(phone).ok());
  EXPECT_EQ(call(stranger, "profile_get").code(), "device access revoked or not enrolled");
  EXPECT_EQ(call(stranger, "devices.binding_status", {{"request_id", "x"}}).code(),
            "binding not found");
  EXPECT_TRUE(
      call(phone, "profile_set", {{"display_name", "Ann"}, {"bio", std::string(2000, 'b')}}).ok());
  // One character over the limit: 2000 pass above and 2001 fail here. An avatar action the service
  // does not know is refused with the same code.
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
  // Builds an upload record owned by the phone's user. An accepted one has its offset at the full
  // 1000 bytes, an unaccepted one stops at 400, so the status answer can be told apart from the
  // size.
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
    // The records vary one property at a time. "late" and "kept" both expired a second ago, but
    // "kept" was fully accepted and must still be answered; "failed" matches "queued" except for
    // its error.
    platform::mutexGuard lock(svc_->mu);
    svc_->uploads.edit()["mine"] = record(phone_id, "files", false, kStart + 60);
    svc_->uploads.edit()["late"] = record(phone_id, "files", false, kStart - 1);
    svc_->uploads.edit()["kept"] = record(phone_id, "backups", true, kStart - 1);
    svc_->uploads.edit()["queued"] = record(phone_id, "backups", true, kStart + 60);
    svc_->uploads.edit()["failed"] = record(phone_id, "backups", true, kStart + 60);
    svc_->uploads.edit()["failed"].failed = "import failed";
  }
  outcome mine = call(phone, "upload_status", {{"upload_id", "mine"}});
  ASSERT_TRUE(mine.ok()) << mine.code();
  // Comparing the encoded text pins the whole answer, including that no further field appears. The
  // expiry 1800000060 is kStart + 60, and next_offset 400 tells the device where to continue.
  EXPECT_EQ(json::encodeCompact(mine.data()),
            R"({"expires":1800000060,"next_offset":400,"node_staging":true,"size":1000,)"
            R"("upload_id":"mine"})");
  EXPECT_TRUE(
      call(phone, "upload_status", {{"upload_id", "kept"}, {"storage_area", "backups"}}).ok());
  // Four reasons for one answer: another device of the same user, the wrong area, an expired
  // partial upload and an unknown id. The first row spells out std::tuple so the element type can
  // be deduced; the other rows convert to it.
  for (auto [who, id, area] : {std::tuple{&tablet, "mine", ""},
                               {&phone, "mine", "backups"},
                               {&phone, "late", "files"},
                               {&phone, "none", ""}}) {
    EXPECT_EQ(call(*who, "upload_status", {{"upload_id", id}, {"storage_area", area}}).code(),
              "upload expired or belongs to another device")
        << id;
  }
  // Counts the accepted backups of the calling device: "kept" and "queued" at 1000 bytes each give
  // 2000. "failed" is left out because of its error, "mine" and "late" because they are in the
  // files area.
  EXPECT_EQ(json::encodeCompact(call(phone, "backups.commit").data()),
            R"({"queued_bytes":2000,"queued_files":2,"requested":true})");
  // The tablet belongs to the same user but has no uploads of its own, so nothing is requested.
  EXPECT_EQ(json::encodeCompact(call(tablet, "backups.commit").data()),
            R"({"queued_bytes":0,"queued_files":0,"requested":false})");
}

TEST_F(ManagementTest, OperationsOfOtherServicesAreNotAvailable) {
  testDevice phone;
  ASSERT_TRUE(claim(phone).ok());
  // The storage area sent along is not a known one, yet the answer names the operation, so an
  // unavailable operation is refused before its area is looked at.
  for (const char* op : {"recovery.export", "photos.status"}) {
    EXPECT_EQ(call(phone, op, {{"storage_area", "elsewhere"}}).code(),
              std::string("operation ") + op + " is not available in household mode");
  }
  // File tickets are served; a path that is not a file path is refused before anything else.
  EXPECT_EQ(call(phone, "file.ticket", {{"path", "relative"}}).code(), "invalid file path");
}

TEST_F(ManagementTest, NodeOperationsGoThroughTheDriveEntry) {
  testDevice phone;
  ASSERT_TRUE(claim(phone).ok());
  outcome health = call(phone, "health", {{"storage_area", "backups"}});
  ASSERT_TRUE(health.ok()) << health.code();
  EXPECT_EQ(health.text("storage_area"), "backups");
  EXPECT_EQ(health.text("drive_mid").substr(0, 8), "backups-");
  // Area names are matched with their case: "Files" is unknown, while "files" is what storage_get
  // reports below when no area is sent.
  EXPECT_EQ(call(phone, "health", {{"storage_area", "Files"}}).code(), "unknown storage area");
  EXPECT_EQ(call(phone, "storage_get").text("storage_area"), "files");
}

// Follows the tablet's invitations, upload record and staged file through revocation and then
// forgetting, with the phone's upload as a control that must survive both.
TEST_F(ManagementTest, RevokeAndForgetDropTheDevicesWork) {
  testDevice phone, tablet, desk, laptop;
  ASSERT_TRUE(claim(phone).ok());
  ASSERT_TRUE(enrollDevice(phone, tablet, "android").ok());
  // The tablet enrolls the desktop (that invitation becomes active), and leaves one invitation
  // unused and one requested but not approved.
  ASSERT_TRUE(enrollDevice(tablet, desk, "desktop").ok());
  std::string unused = call(tablet, "devices.invite").text("request_id");
  outcome asked = call(tablet, "devices.invite");
  ASSERT_TRUE(call(laptop, "devices.request_binding",
                   {{"request_id", asked.text("request_id")},
                    {"secret", asked.text("secret")},
                    {"label", "Laptop"},
                    {"platform", "desktop"}})
                  .ok());
  std::string user_id = call(phone, "identity.get").text("user_id");
  std::string phone_id = call(phone, "identity.get").text("device_id");
  std::string tablet_id = call(tablet, "identity.get").text("device_id");
  std::filesystem::create_directories(dir_ / "incoming");
  // Adds a record together with a real staged file and returns its path, so a test can check that
  // cleanup removes both. It takes the service lock itself and must be called outside the locked
  // blocks.
  auto addUpload = [&](const std::string& id, const std::string& device) {
    platform::mutexGuard lock(svc_->mu);
    core::upload u;
    u.user_id = user_id;
    u.device_id = device;
    u.area = "files";
    u.local = true;
    u.size = 10;
    u.expires = kStart + 600;
    svc_->uploads.edit()[id] = u;
    EXPECT_TRUE(platform::atomicBytes(svc_->stagedPath(id), "staged"));
    return svc_->stagedPath(id);
  };
  std::string tablets = addUpload("tablet-upload", tablet_id);
  std::string phones = addUpload("phone-upload", phone_id);
  std::string tablet_invitation;  // the one that enrolled the tablet: its device id is the tablet's
  {
    platform::mutexGuard lock(svc_->mu);
    // An invitation's device_id names the device it enrolled, while issuer names the device that
    // sent it. The tablet appears in both roles here, and the two are treated differently below.
    for (const auto& [id, inv] : svc_->st.invitations) {
      if (inv.device_id == tablet_id) tablet_invitation = id;
    }
  }
  // Without a real id the later check that this invitation is gone would pass without proving
  // anything.
  ASSERT_FALSE(tablet_invitation.empty());

  ASSERT_TRUE(call(phone, "devices.revoke", {{"device_id", tablet_id}}).ok());
  {
    platform::mutexGuard lock(svc_->mu);
    // Revoking removes the two invitations the tablet had left open, unused or merely requested.
    // The one that enrolled the tablet stays until the device is forgotten.
    EXPECT_FALSE(svc_->st.invitations.contains(unused));
    EXPECT_FALSE(svc_->st.invitations.contains(asked.text("request_id")));
    EXPECT_TRUE(svc_->st.invitations.contains(tablet_invitation));
    // Counts the tablet's finished invitations; the one that brought in the desktop is expected to
    // remain, which gives 1.
    size_t active_from_tablet = 0;
    for (const auto& [id, inv] : svc_->st.invitations) {
      active_from_tablet += inv.issuer == tablet_id && inv.state == "active";
    }
    EXPECT_EQ(active_from_tablet, 1u);
    EXPECT_FALSE(svc_->uploads.records().contains("tablet-upload"));
    EXPECT_TRUE(svc_->uploads.records().contains("phone-upload"));
  }
  EXPECT_FALSE(std::filesystem::exists(tablets));
  EXPECT_TRUE(std::filesystem::exists(phones));
  EXPECT_TRUE(call(desk, "profile_get").ok());  // what the tablet approved stays approved

  // Forgetting drops work that appeared since (as after a restart) and the invitation that made
  // the device.
  tablets = addUpload("tablet-late", tablet_id);
  ASSERT_TRUE(call(phone, "devices.forget", {{"device_id", tablet_id}}).ok());
  // This lock is held to the end of the test, so no request may be added after it.
  platform::mutexGuard lock(svc_->mu);
  EXPECT_FALSE(svc_->uploads.records().contains("tablet-late"));
  EXPECT_FALSE(std::filesystem::exists(tablets));
  EXPECT_FALSE(svc_->st.invitations.contains(tablet_invitation));
  EXPECT_TRUE(svc_->uploads.records().contains("phone-upload"));
}

// A request that waits for a member's drive locks with the service lock released; the test holds
// those locks, changes the household meanwhile, then lets the request go on.
class LockWaitTest : public ManagementTest {
 protected:
  // Holds the drive locks of `member_id` until the returned object goes.
  core::heldDriveLocks holdMember(const std::string& member_id) {
    // The guard ends with this function, but the returned drive locks live on. That split is the
    // point: a request can then take the service lock and get as far as waiting for the drive. An
    // unknown member id makes at() throw.
    platform::mutexGuard lock(svc_->mu);
    return svc_->lockUser(svc_->st.users.at(member_id));
  }

  // Sends `op` from `d` on another thread and returns once the request waits for a drive lock:
  // dispatch stamps `last_seen` and keeps the service lock until the wait releases it.
  std::thread sendAndWait(testDevice& d, const std::string& device_id, const std::string& op,
                          std::map<std::string, std::string> values, outcome& out) {
    // Moves the clock to a second in which no device has been seen yet. Otherwise the stamp left
    // by an earlier request, such as identity.get, would match at once and the wait would be
    // reported too early.
    advance(1);
    // The operation and its values are copied into the thread, but the device and the outcome are
    // captured by reference. Both must outlive the thread, and the outcome may be read only after
    // join().
    std::thread t([&, op, values] { out = call(d, op, values); });
    // Uses real time, not the test clock, so a request that gets stuck fails the test after 20
    // seconds instead of hanging this loop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        platform::mutexGuard lock(svc_->mu);
        for (const auto& [id, u] : svc_->st.users) {
          auto it = u.devices.find(device_id);
          // Seeing the stamp while holding the service lock means dispatch has given that lock up.
          // As the caller holds the drive locks, the request must be waiting for them.
          if (it != u.devices.end() && it->second.last_seen == now_) return t;
        }
      }
      std::this_thread::yield();
    }
    // Records the failure but still returns the thread, because the caller has to release the
    // locks and join it; destroying a joinable std::thread ends the program.
    ADD_FAILURE() << op << " never reached its wait";
    return t;
  }
};

TEST_F(LockWaitTest, SuspendRechecksTheCallerAfterWaiting) {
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
  std::string admin_device = call(admin, "identity.get").text("device_id");

  // The locks must be taken before the request is sent, or the suspension could finish before the
  // test changes anything.
  auto held = holdMember(bob_id);
  outcome suspended;
  std::thread t =
      sendAndWait(admin, admin_device, "household.suspend", {{"user_id", bob_id}}, suspended);
  {
    platform::mutexGuard lock(svc_->mu);
    svc_->st.users.at(admin_id).admin = false;  // demoted while the suspension waited
  }
  // Release comes before join: the request is waiting for these locks, so joining first would
  // block for good.
  held.release();
  t.join();
  // The caller was an administrator when the request began, so this answer shows the right is
  // checked again after the wait. Bob's working request confirms that nothing was suspended.
  EXPECT_EQ(suspended.code(), "household administrator required");
  EXPECT_TRUE(call(bob, "profile_get").ok());
}

TEST_F(LockWaitTest, RevokeRechecksTheCallerAfterWaiting) {
  testDevice phone, tablet;
  ASSERT_TRUE(claim(phone).ok());
  ASSERT_TRUE(enrollDevice(phone, tablet, "android").ok());
  std::string user_id = call(phone, "identity.get").text("user_id");
  std::string phone_id = call(phone, "identity.get").text("device_id");
  std::string tablet_id = call(tablet, "identity.get").text("device_id");

  // The phone and the tablet belong to one member, so holding that member's drive locks is what
  // makes the revocation wait.
  auto held = holdMember(user_id);
  outcome revoked;
  std::thread t =
      sendAndWait(phone, phone_id, "devices.revoke", {{"device_id", tablet_id}}, revoked);
  {
    platform::mutexGuard lock(svc_->mu);
    // The state is set directly because sending another devices.revoke from this thread would wait
    // for the very locks it holds.
    svc_->st.users.at(user_id).devices.at(phone_id).state = "revoked";  // revoked meanwhile
  }
  held.release();
  t.join();
  // The refusal is the one a revoked device gets for other requests, and the tablet it tried to
  // revoke keeps working.
  EXPECT_EQ(revoked.code(), "device access revoked or not enrolled");
  EXPECT_TRUE(call(tablet, "profile_get").ok());
}

TEST_F(ManagementTest, AFailedPublicationIsRepeatedByTheNextChangeOrAtStart) {
  testDevice phone;
  ASSERT_TRUE(claim(phone).ok());
  std::string user_id = call(phone, "identity.get").text("user_id");
  // Makes the node refuse identity writes until the flag is cleared, so a profile change is saved
  // by the service but not mirrored.
  node_.fail_identity = true;
  // The change is kept and saved; the device learns that the node did not get it.
  EXPECT_EQ(call(phone, "profile_set", {{"display_name", "Ann B"}}).code(),
            "identity write failed");
  EXPECT_EQ(call(phone, "profile_get").data().find("profile")->find("display_name")->asString(),
            "Ann B");
  node_.fail_identity = false;
  {
    platform::mutexGuard lock(svc_->mu);
    // Confirms that the failed write left the member marked as pending; without that mark the
    // publication below would have nothing to repeat. The service lock is held around the call and
    // both checks.
    ASSERT_TRUE(node_.identityPending(svc_->st.users.at(user_id)));
    publishPendingRecords(*svc_);
    EXPECT_FALSE(node_.identityPending(svc_->st.users.at(user_id)));
  }
  EXPECT_NE(node_.mirrored(user_id).find("Ann B"), std::string::npos);

  // Second way to recover: the write for "Ann C" fails, and the next profile change publishes by
  // itself with no call to publishPendingRecords. The mirror then holds the newest name, "Ann D".
  node_.fail_identity = true;
  EXPECT_FALSE(call(phone, "profile_set", {{"display_name", "Ann C"}}).ok());
  node_.fail_identity = false;
  ASSERT_TRUE(call(phone, "profile_set", {{"display_name", "Ann D"}}).ok());
  EXPECT_NE(node_.mirrored(user_id).find("Ann D"), std::string::npos);
}

}  // namespace
}  // namespace protocol::testing
