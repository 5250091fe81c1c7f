#include <gtest/gtest.h>

#include "protocol_fixture.h"

namespace protocol::testing {
namespace {

class EnrollmentTest : public serviceFixture {};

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
  EXPECT_EQ(first.body.find("content_generation")->asString(), "0");

  outcome again = call(phone, "setup.claim", values);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.data(), first.data());
  EXPECT_EQ(call(other, "setup.claim", values).code(), "invitation already claimed");
  EXPECT_EQ(node_.provisions, 1);

  platform::mutexGuard lock(svc_->mu);
  const auto& member = svc_->st.users.begin()->second;
  EXPECT_EQ(member.state, "active");
  EXPECT_EQ(svc_->st.events->back().action, "user.created");
  EXPECT_NE(node_.mirrored[member.id].find("\"state\":\"active\""), std::string::npos);
}

TEST_F(EnrollmentTest, InvitationRefusals) {
  testDevice phone;
  // Plain names, not structured bindings: the lambda below captures them.
  const auto invitation = setupInvitation();
  const std::string& id = invitation.first;
  const std::string& secret = invitation.second;
  auto claimWith = [&](std::map<std::string, std::string> changes) {
    std::map<std::string, std::string> values = {{"request_id", id},
                                                 {"secret", secret},
                                                 {"label", "phone"},
                                                 {"platform", "android"},
                                                 {"display_name", "Ann"}};
    for (auto& [k, v] : changes) values[k] = v;
    return call(phone, "setup.claim", values).code();
  };
  EXPECT_EQ(claimWith({{"secret", "wrong"}}), "invalid invitation");
  EXPECT_EQ(claimWith({{"request_id", "missing"}}), "invalid invitation");
  EXPECT_EQ(claimWith({{"label", " "}}), "invalid device details");
  EXPECT_EQ(claimWith({{"platform", "windows"}}), "invalid device details");
  EXPECT_EQ(claimWith({{"display_name", ""}}), "display name required");
  EXPECT_EQ(call(phone, "member.accept", {{"request_id", id}, {"secret", secret}}).code(),
            "invitation already claimed");
  advance(601);
  EXPECT_EQ(claimWith({}), "invitation expired");
}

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

  advance(3600);
  node_.fail_provision = false;
  outcome resumed = call(phone, "setup.claim", values);
  ASSERT_TRUE(resumed.ok()) << resumed.code();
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
    std::erase_if(svc_->st.users, [](const auto& e) { return e.first.starts_with("filler"); });
  }
  outcome joined = call(joiner, "member.accept", values);
  ASSERT_TRUE(joined.ok()) << joined.code();
  EXPECT_EQ(joined.data().find("administrator")->asBool(), false);
  // A member without administrator rights cannot invite members.
  EXPECT_EQ(call(joiner, "household.invite").code(), "household administrator required");
}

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
  EXPECT_EQ(list.data().find("pending")->asArray()[0].find("verification_code")->asString(), code);

  std::string upper = code;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& wrong : {code.substr(0, 7), upper}) {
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
  outcome bound = call(desktop, "devices.binding_status", {{"request_id", id}});
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound.text("label"), "Desk");
  EXPECT_EQ(bound.data().find("manage_devices")->asBool(), true);
  EXPECT_TRUE(call(desktop, "profile_get").ok());
}

TEST_F(EnrollmentTest, InvitationLimit) {
  testDevice phone;
  ASSERT_TRUE(claim(phone).ok());
  for (int i = 0; i < 99; i++) ASSERT_TRUE(call(phone, "devices.invite").ok()) << i;
  EXPECT_EQ(call(phone, "devices.invite").code(), "too many pending invitations");
  advance(601);  // expired invitations are cleared on the next issue
  EXPECT_TRUE(call(phone, "devices.invite").ok());
}

}  // namespace
}  // namespace protocol::testing
