#include <functional>

#include <gtest/gtest.h>

#include "protocol_fixture.h"

namespace protocol::testing {
namespace {

// Adds nothing to the fixture, so a test here starts without a household and makes its own setup
// invitation or claim, unlike those on ClaimTest.
class EnrollmentTest : public serviceFixture {};

// Sends one setup invitation four times: from a browser, from the phone, from the phone again and
// from another device. Only the second creates a member.
TEST_F(EnrollmentTest, SetupClaimBindsTheFirstPhoneOnly) {
  testDevice phone, other;
  auto [id, secret] = setupInvitation();
  std::map<std::string, std::string> values = {{"request_id", id},
                                               {"secret", secret},
                                               {"label", "Ann's phone"},
                                               {"platform", "ios"},
                                               {"display_name", "Ann"}};
  // A refused claim from a browser leaves the invitation usable for the phone.
  auto browser_values = values;
  browser_values["platform"] = "browser";
  EXPECT_EQ(call(other, "setup.claim", browser_values).code(),
            "use the mobile app to create a household user");

  outcome first = call(phone, "setup.claim", values);
  ASSERT_TRUE(first.ok()) << first.code();
  EXPECT_EQ(first.text("display_name"), "Ann");
  EXPECT_EQ(first.data().find("administrator")->asBool(), true);
  EXPECT_EQ(first.text("drive_mid").substr(0, 6), "drive-");
  EXPECT_EQ(first.text("certificate_sha256"), "fingerprint");
  EXPECT_EQ(first.text("browser_url"), "https://home.example/?n=node-1");
  // Read from the whole body: this field stands beside the data, not inside it.
  EXPECT_EQ(first.body.find("content_generation")->asString(), "0");

  // Repeating a completed claim from the same phone gives the same data again, so a phone that
  // lost the first answer can ask once more. Another device with the same secret is refused.
  outcome again = call(phone, "setup.claim", values);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.data(), first.data());
  EXPECT_EQ(call(other, "setup.claim", values).code(), "invitation already claimed");
  // One provisioning for four claims: neither the refusals nor the repeat reached the node.
  EXPECT_EQ(node_.provisions, 1);

  platform::mutexGuard lock(svc_->mu);
  const auto& member = svc_->st.users.begin()->second;
  EXPECT_EQ(member.state, "active");
  EXPECT_EQ(svc_->st.events.back().action, "user.created");
  EXPECT_NE(node_.mirrored(member.id).find("\"state\":\"active\""), std::string::npos);
}

// The cases share one invitation on purpose. Had a refusal used it up, the later cases would
// answer differently. The expiry check has to come last, because moving the clock spoils the
// invitation for the others.
TEST_F(EnrollmentTest, InvitationRefusals) {
  testDevice phone;
  // Plain names, not structured bindings: the lambda below captures them.
  const auto invitation = setupInvitation();
  const std::string& id = invitation.first;
  const std::string& secret = invitation.second;
  // Lays the changes over a complete, valid set of values, so a case differs from a good claim in
  // one field only; with no changes the claim is valid in itself and just the clock can refuse it.
  auto claimWith = [&](std::map<std::string, std::string> changes) {
    std::map<std::string, std::string> values = {{"request_id", id},
                                                 {"secret", secret},
                                                 {"label", "phone"},
                                                 {"platform", "android"},
                                                 {"display_name", "Ann"}};
    for (auto& [k, v] : changes) values[k] = v;
    return call(phone, "setup.claim", values).code();
  };
  // A wrong secret and an unknown id get the same answer, which does not tell the caller whether
  // the id exists.
  EXPECT_EQ(claimWith({{"secret", "wrong"}}), "invalid invitation");
  EXPECT_EQ(claimWith({{"request_id", "missing"}}), "invalid invitation");
  EXPECT_EQ(claimWith({{"label", " "}}), "invalid device details");
  EXPECT_EQ(claimWith({{"platform", "windows"}}), "invalid device details");
  EXPECT_EQ(claimWith({{"display_name", ""}}), "display name required");
  // No claim has succeeded at this point: a setup invitation sent to member.accept gets this text
  // as well.
  EXPECT_EQ(call(phone, "member.accept", {{"request_id", id}, {"secret", secret}}).code(),
            "invitation already claimed");
  advance(601);
  EXPECT_EQ(claimWith({}), "invitation expired");
}

// A claim that fails on the node keeps its reservation: the member stays "provisioning" and the
// invitation "reserved". The same phone can then finish it, however late.
TEST_F(EnrollmentTest, InterruptedClaimResumesAfterExpiry) {
  testDevice phone;
  auto [id, secret] = setupInvitation();
  std::map<std::string, std::string> values = {{"request_id", id},
                                               {"secret", secret},
                                               {"label", "phone"},
                                               {"platform", "ios"},
                                               {"display_name", "Ann"}};
  node_.fail_provision = true;
  EXPECT_EQ(call(phone, "setup.claim", values).code(), "private Velloc creation failed");
  std::string member_id;
  {
    platform::mutexGuard lock(svc_->mu);
    ASSERT_EQ(svc_->st.users.size(), 1u);
    member_id = svc_->st.users.begin()->first;
    EXPECT_EQ(svc_->st.users.begin()->second.state, "provisioning");
    EXPECT_EQ(svc_->st.invitations[id].state, "reserved");
  }
  // Devices of a member still being provisioned cannot act.
  EXPECT_EQ(call(phone, "profile_get").code(), "device access revoked or not enrolled");

  // Far beyond the 601 that expires an unused invitation in InvitationRefusals; a reserved one is
  // still accepted.
  advance(3600);
  node_.fail_provision = false;
  outcome resumed = call(phone, "setup.claim", values);
  ASSERT_TRUE(resumed.ok()) << resumed.code();
  // The same id shows that the claim was continued, not started over with a second member.
  EXPECT_EQ(resumed.text("user_id"), member_id);
}

TEST_F(EnrollmentTest, MemberInvitationsAndTheMemberLimit) {
  testDevice admin, joiner;
  ASSERT_TRUE(claim(admin).ok());
  outcome inv = call(admin, "household.invite");
  ASSERT_TRUE(inv.ok()) << inv.code();
  EXPECT_EQ(inv.text("type"), "marrowick-household-invite");
  std::map<std::string, std::string> values = {{"request_id", inv.text("request_id")},
                                               {"secret", inv.text("secret")},
                                               {"label", "Bob's phone"},
                                               {"platform", "android"},
                                               {"display_name", "Bob"}};
  {
    // Fill the household up to the limit: an invitation can still be issued, but not used.
    platform::mutexGuard lock(svc_->mu);
    // i runs from 1 to 63, which with the administrator makes 64 users, so Bob would be the 65th.
    for (int i = 1; i < 64; i++) {
      core::user u;
      u.id = "filler" + std::to_string(i);
      u.state = "active";
      svc_->st.users[u.id] = u;
    }
  }
  EXPECT_EQ(call(joiner, "member.accept", values).code(), "household member limit reached");
  {
    platform::mutexGuard lock(svc_->mu);
    // Makes room again. The same values then succeed, so the refusal at the limit did not use up
    // the invitation.
    std::erase_if(svc_->st.users, [](const auto& e) { return e.first.starts_with("filler"); });
  }
  outcome joined = call(joiner, "member.accept", values);
  ASSERT_TRUE(joined.ok()) << joined.code();
  EXPECT_EQ(joined.data().find("administrator")->asBool(), false);
  // A member without administrator rights cannot invite members.
  EXPECT_EQ(call(joiner, "household.invite").code(), "household administrator required");
}

// Follows one binding from both ends: the phone invites, the desktop requests and gets a code, the
// phone approves by repeating that code, and the desktop learns the result by asking for the
// status.
TEST_F(EnrollmentTest, DeviceRequestAndApproval) {
  testDevice phone, desktop;
  ASSERT_TRUE(claim(phone).ok());
  outcome inv = call(phone, "devices.invite");
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(inv.text("type"), "marrowick-user-identity");
  std::string id = inv.text("request_id");
  outcome req = call(desktop, "devices.request_binding",
                     {{"request_id", id},
                      {"secret", inv.text("secret")},
                      {"label", "Desk"},
                      {"platform", "desktop"}});
  ASSERT_TRUE(req.ok()) << req.code();
  std::string code = req.text("verification_code");
  ASSERT_EQ(code.size(), 8u);
  outcome status = call(desktop, "devices.binding_status", {{"request_id", id}});
  EXPECT_EQ(status.text("status"), "requested");
  EXPECT_EQ(status.text("verification_code"), code);
  outcome list = call(phone, "devices.list");
  ASSERT_EQ(list.data().find("pending")->asArray().size(), 1u);
  // Both devices must show the same code, since comparing the two is how the user knows which
  // device is being approved.
  EXPECT_EQ(list.data().find("pending")->asArray()[0].find("verification_code")->asString(), code);

  std::string upper = code;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Seven of the eight characters, then the uppercase form: the code must match in full and in
  // case. A wrong code does not end the request, as the right one is accepted afterwards.
  for (const std::string& wrong : {code.substr(0, 7), upper}) {
    // A code without lowercase letters equals its uppercase form. Sending it would approve the
    // device here, and the real approval below would fail as a repeat.
    if (wrong == code) continue;
    EXPECT_EQ(
        call(phone, "devices.approve", {{"request_id", id}, {"verification_code", wrong}}).code(),
        "binding request expired or verification code differs");
  }
  ASSERT_TRUE(
      call(phone, "devices.approve", {{"request_id", id}, {"verification_code", code}}).ok());
  EXPECT_EQ(
      call(phone, "devices.approve", {{"request_id", id}, {"verification_code", code}}).code(),
      "this device was already approved");
  // Once approved, the same status request answers with the bound device's details instead of
  // "requested" and a code.
  outcome bound = call(desktop, "devices.binding_status", {{"request_id", id}});
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound.text("label"), "Desk");
  EXPECT_EQ(bound.data().find("manage_devices")->asBool(), true);
  EXPECT_TRUE(call(desktop, "profile_get").ok());
}

TEST_F(EnrollmentTest, InvitationLimit) {
  testDevice phone;
  ASSERT_TRUE(claim(phone).ok());
  // The clock stands still during the loop, so none of these invitations expires and they all
  // count towards the limit.
  for (int i = 0; i < 99; i++) ASSERT_TRUE(call(phone, "devices.invite").ok()) << i;
  EXPECT_EQ(call(phone, "devices.invite").code(), "too many pending invitations");
  advance(601);  // expired invitations are cleared on the next issue
  EXPECT_TRUE(call(phone, "devices.invite").ok());
}

// A household with an administrator and a member invitation issued by the administrator's phone.
class ClaimTest : public serviceFixture {
 protected:
  // Refusals also calls this itself for each case, so everything a case relies on has to be set
  // again here; values_ is therefore assigned as a whole.
  void SetUp() override {
    serviceFixture::SetUp();
    ASSERT_TRUE(claim(admin_).ok());
    outcome inv = call(admin_, "household.invite");
    ASSERT_TRUE(inv.ok()) << inv.code();
    values_ = {{"request_id", inv.text("request_id")},
               {"secret", inv.text("secret")},
               {"label", "Bob's phone"},
               {"platform", "android"},
               {"display_name", "Bob"}};
  }

  // Sends values_ as they are now. A second call with the same device resumes or repeats its
  // claim; changing request_id and secret first moves it to another invitation.
  outcome accept(testDevice& d) { return call(d, "member.accept", values_); }

  // The id of the member the invitation reserved ("" when none).
  std::string reservedMember() {
    // Takes the service lock itself, so call it without holding the lock.
    platform::mutexGuard lock(svc_->mu);
    auto it = svc_->st.invitations.find(values_["request_id"]);
    return it == svc_->st.invitations.end() ? "" : it->second.user_id;
  }

  // Gives "gone" for a member that is not in the state; that word is this helper's own, not a
  // state of the service.
  std::string state(const std::string& member_id) {
    platform::mutexGuard lock(svc_->mu);
    auto it = svc_->st.users.find(member_id);
    return it == svc_->st.users.end() ? "gone" : it->second.state;
  }

  testDevice admin_, bob_;
  std::map<std::string, std::string> values_;
};

// Resuming must not undo an administrator's decision: the suspension comes between the failed
// attempt and the retry, and the retry has to leave it in place.
TEST_F(ClaimTest, ASuspendedMemberIsNotActivatedByResumingItsClaim) {
  node_.fail_provision = true;
  EXPECT_EQ(accept(bob_).code(), "private Velloc creation failed");
  std::string bob_id = reservedMember();
  ASSERT_EQ(state(bob_id), "provisioning");
  ASSERT_TRUE(call(admin_, "household.suspend", {{"user_id", bob_id}}).ok());

  node_.fail_provision = false;
  // The node would succeed now, so the refusal comes from the member's state. It is given before
  // any node work, which the count of 2 below confirms; failed attempts count too.
  EXPECT_EQ(accept(bob_).code(), "claim requires local repair");
  EXPECT_EQ(state(bob_id), "suspended");
  EXPECT_EQ(call(bob_, "profile_get").code(), "device access revoked or not enrolled");
  EXPECT_EQ(node_.provisions, 2);  // the administrator's claim and Bob's first attempt
}

// Each case makes a first claim, changes the household behind the service's back and claims again
// with the same device. Cases whose first claim fails test the checks on resuming; the others test
// those on repeating a finished claim.
TEST_F(ClaimTest, Refusals) {
  struct {
    const char* name;
    // Changes the household after a first attempt (`done` tells whether it succeeded).
    std::function<void(core::state&, const std::string& member_id)> change;
    // Decides whether the node fails the first claim: false leaves a reserved member in
    // "provisioning", true an active one.
    bool first_succeeds;
    const char* want;
  } cases[] = {
      {"issuer lost the administrator flag",
       [](core::state& st, const std::string&) {
         for (auto& [id, u] : st.users) {
           // Only the administrator is active at this point, so the reserved member stays as it
           // was and the refusal can only concern the issuer.
           if (u.state == "active") u.admin = false;
         }
       },
       false, "invitation issuer is no longer authorized"},
      {"issuer device no longer manages",
       [](core::state& st, const std::string&) {
         for (auto& [id, u] : st.users) {
           if (u.state != "active") continue;
           for (auto& [did, d] : u.devices) d.manage_devices = false;
         }
       },
       false, "invitation issuer is no longer authorized"},
      {"reserved member removed",
       [](core::state& st, const std::string& member_id) { st.users.erase(member_id); }, false,
       "claim requires local repair"},
      {"reserved member suspended",
       [](core::state& st, const std::string& member_id) {
         st.users[member_id].state = "suspended";
       },
       false, "claim requires local repair"},
      {"claimed device revoked",
       [](core::state& st, const std::string& member_id) {
         // The member itself stays active here, which shows that the device's own state is checked
         // as well.
         for (auto& [id, d] : st.users[member_id].devices) d.state = "revoked";
       },
       true, "device no longer active"},
      {"claimed member suspended",
       [](core::state& st, const std::string& member_id) {
         st.users[member_id].state = "suspended";
       },
       true, "device no longer active"},
  };
  for (const auto& tc : cases) {
    // Starts every case with a new household. This comes on top of the set-up and tear-down that
    // the test framework runs, so both must bear being repeated.
    SetUp();
    testDevice bob;
    node_.fail_provision = !tc.first_succeeds;
    outcome first = accept(bob);
    EXPECT_EQ(first.ok(), tc.first_succeeds) << tc.name << ": " << first.code();
    // Lets the node succeed again, so that the second answer is due to the change and not to
    // another failed provisioning.
    node_.fail_provision = false;
    {
      platform::mutexGuard lock(svc_->mu);
      // The id is read from the invitation, which no case alters, so it stays valid even when the
      // case erases the member.
      tc.change(svc_->st, svc_->st.invitations[values_["request_id"]].user_id);
    }
    EXPECT_EQ(accept(bob).code(), tc.want) << tc.name;
    TearDown();
  }
}

TEST_F(ClaimTest, AStrandedMemberCanBeForgottenAndItsKeyJoinsAgain) {
  testDevice desk;
  ASSERT_TRUE(enrollDevice(admin_, desk, "desktop").ok());
  // The invitation comes from the desktop; its claim fails midway and the desktop is revoked,
  // which deletes the reserved invitation: the member can no longer complete.
  outcome inv = call(desk, "household.invite");
  values_["request_id"] = inv.text("request_id");
  values_["secret"] = inv.text("secret");
  node_.fail_provision = true;
  EXPECT_EQ(accept(bob_).code(), "private Velloc creation failed");
  // Must be read before the revocation: that deletes the invitation, and the helper would then
  // return an empty id.
  std::string bob_id = reservedMember();
  std::string desk_id = call(desk, "identity.get").text("device_id");
  ASSERT_TRUE(call(admin_, "devices.revoke", {{"device_id", desk_id}}).ok());
  node_.fail_provision = false;
  EXPECT_EQ(accept(bob_).code(), "invalid invitation");
  // The member outlives its invitation and has no way left to finish, which is the situation
  // household.forget is for.
  EXPECT_EQ(state(bob_id), "provisioning");

  // Only an administrator's managing device may forget, and only a member never provisioned.
  EXPECT_EQ(call(bob_, "household.forget", {{"user_id", bob_id}}).code(),
            "device access revoked or not enrolled");
  std::string admin_id = call(admin_, "identity.get").text("user_id");
  EXPECT_EQ(call(admin_, "household.forget", {{"user_id", admin_id}}).code(),
            "manage your account from another administrator");
  EXPECT_EQ(call(admin_, "household.forget", {{"user_id", "nobody"}}).code(), "member not found");
  ASSERT_TRUE(call(admin_, "household.forget", {{"user_id", bob_id}}).ok());
  EXPECT_EQ(state(bob_id), "gone");
  // Only the administrator is left; the desktop was a device of that member, not a member of its
  // own.
  EXPECT_EQ(call(admin_, "household.members").data().find("members")->asArray().size(), 1u);

  // The same phone key joins with a new invitation.
  inv = call(admin_, "household.invite");
  values_["request_id"] = inv.text("request_id");
  values_["secret"] = inv.text("secret");
  outcome joined = accept(bob_);
  ASSERT_TRUE(joined.ok()) << joined.code();
  // A new id: the forgotten member is not brought back, although the key is the same.
  EXPECT_NE(joined.text("user_id"), bob_id);
  // A member that completed provisioning is never forgotten, suspended or not.
  std::string new_id = joined.text("user_id");
  EXPECT_EQ(call(admin_, "household.forget", {{"user_id", new_id}}).code(),
            "only a member that never completed provisioning can be forgotten");
  ASSERT_TRUE(call(admin_, "household.suspend", {{"user_id", new_id}}).ok());
  EXPECT_EQ(call(admin_, "household.forget", {{"user_id", new_id}}).code(),
            "only a member that never completed provisioning can be forgotten");

  // Reads the state back from disk, so the removal and its audit event are shown to be saved and
  // not just held in memory.
  auto reloaded = core::loadState(svc_->statePath(), "node-1");
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  EXPECT_FALSE(reloaded->users.contains(bob_id));
  bool audited = false;
  // Looks for the action and the target together at any position, because the later steps may have
  // added events after it.
  for (const auto& e : reloaded->events) {
    audited = audited || (e.action == "household.forget" && e.target == bob_id);
  }
  EXPECT_TRUE(audited);
}

}  // namespace
}  // namespace protocol::testing
