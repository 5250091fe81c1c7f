// The client library against the real request path of the service, run in the same process.

#include "client/caller.h"

#include <gtest/gtest.h>

#include "client/account.h"
#include "client/drive.h"
#include "client/enrollment.h"
#include "client/household.h"
#include "in_process_service.h"

namespace client::testing {
namespace {

namespace http = platform::http;
namespace json = platform::json;

// The parameter is the transport mode: false sends requests in the clear, true seals them. Tests
// here run once in each mode, so their expectations have to hold for both. The base fixture
// supplies the service, the clock control and the network switches that the tests turn.
class ClientTest : public inProcessFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool sealedMode() const { return GetParam(); }
  // Gives a profile in a directory of its own under the temporary folder, so two names act as two
  // devices. The mode is set before any enrolment, so the enrolling requests themselves go out in
  // the mode under test.
  profile newProfile(const std::string& name) {
    profile p = *profile::load(tmp_.file(name));
    p.sealed = sealedMode();
    return p;
  }

  // A claimed household: Ann's phone as its administrator.
  profile claimed() {
    profile phone = newProfile("phone");
    // enroll fills in the profile it is given, which is why the tests can read phone.bound
    // straight after this returns.
    auto done = enroll(phone, issue("setup"), {"Ann's phone", "ios", "Ann"}, connect());
    EXPECT_TRUE(done) << done.error().text();
    return phone;
  }

  caller open(const profile& p) {
    auto c = p.openCaller(connect());
    EXPECT_TRUE(c) << c.error().text();
    // The caller is moved out of the result, since returning *c as it stands would ask for a copy.
    return std::move(*c);
  }
};

TEST_P(ClientTest, HouseholdStory) {
  profile phone = claimed();
  // A setup claim completes within a single enroll call, so the profile is bound and has no
  // pending request left behind.
  ASSERT_TRUE(phone.isEnrolled());
  EXPECT_FALSE(phone.pending);
  EXPECT_EQ(phone.bound->display_name, "Ann");
  EXPECT_TRUE(phone.bound->administrator);
  EXPECT_EQ(phone.bound->service.certificate_sha256, kFingerprint);
  // Loading the directory again proves that the binding was written to disk and not just set in
  // memory.
  EXPECT_EQ(profile::load(phone.dir)->bound->device_id, phone.bound->device_id);
  caller ann = open(phone);

  // A desktop asks to join; the phone sees the request with the same code and approves it.
  auto offer = inviteDevice(ann);
  ASSERT_TRUE(offer) << offer.error().text();
  profile desk = newProfile("desk");
  // The invitation makes the trip through its JSON form, as it would between two devices. The last
  // field, the member's name in a claim, stays empty for a device invitation.
  auto asked = enroll(desk, *invitationFromJson(*offer), {"Desk", "desktop", ""}, connect());
  ASSERT_TRUE(asked) << asked.error().text();
  // A device invitation yields only a request. The call succeeds while enrolled is false, so code
  // using enroll has to check both.
  EXPECT_FALSE(asked->enrolled);
  EXPECT_EQ(asked->verification_code.size(), 8u);
  EXPECT_TRUE(profile::load(desk.dir)->pending);

  auto listed = listDevices(ann);
  ASSERT_TRUE(listed);
  // Index 0 is the desktop's request, the sole one made in this household so far.
  const json::value& pending = listed->find("pending")->asArray().at(0);
  EXPECT_EQ(pending.find("verification_code")->asString(), asked->verification_code);
  EXPECT_EQ(pending.find("request_id")->asString(), asked->request_id);
  // Resuming before the approval is no error either: the result holds a value that still says not
  // enrolled.
  EXPECT_FALSE(resumeEnrollment(desk, connect())->enrolled);

  // A wrong code is refused but must not use up the request, because the approval with the right
  // code just below has to succeed.
  auto wrong = approveDevice(ann, asked->request_id, "00000000");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().isRefused());
  EXPECT_EQ(wrong.error().text(), "binding request expired or verification code differs");
  ASSERT_TRUE(approveDevice(ann, asked->request_id, asked->verification_code));

  // Approval alone does not change the desktop's profile. This call collects the outcome, fills in
  // desk.bound and saves it.
  auto done = resumeEnrollment(desk, connect());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(done->enrolled);
  EXPECT_EQ(profile::load(desk.dir)->bound->label, "Desk");
  caller desktop = open(desk);
  auto me = getIdentity(desktop);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->find("device_id")->asString(), desk.bound->device_id);
  EXPECT_EQ(contentState(desktop)->find("generation")->asString(), "0");
  EXPECT_EQ(health(desktop)->find("op")->asString(), "health");

  // Revoked, the desktop is refused.
  ASSERT_TRUE(revokeDevice(ann, desk.bound->device_id));
  auto refused = getIdentity(desktop);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isRefused());
  EXPECT_EQ(refused.error().text(), "device access revoked or not enrolled");
  // Forgetting follows the revocation and drops the device from the list, which leaves the phone
  // alone: size 1.
  ASSERT_TRUE(forgetDevice(ann, desk.bound->device_id));
  EXPECT_EQ(listDevices(ann)->find("devices")->asArray().size(), 1u);

  // One request on the other path would mean that some operation ignored the profile's mode.
  for (const std::string& path : net_.paths) {
    EXPECT_EQ(path, sealedMode() ? "/v1/sealed" : "/v1/request");
  }
}

// Covers a second member from joining to suspension. Both callers stay open throughout, so each
// change of rights has to show on the next request.
TEST_P(ClientTest, MembersAndProfile) {
  profile phone = claimed();
  caller ann = open(phone);
  auto offer = inviteMember(ann);
  ASSERT_TRUE(offer) << offer.error().text();
  profile other = newProfile("bob");
  auto joined =
      enroll(other, *invitationFromJson(*offer), {"Bob's phone", "android", "Bob"}, connect());
  ASSERT_TRUE(joined) << joined.error().text();
  // Unlike a device invitation, a member invitation enrolls at once, with no approval step.
  ASSERT_TRUE(joined->enrolled);
  EXPECT_FALSE(other.bound->administrator);
  caller bob = open(other);

  EXPECT_EQ(inviteMember(bob).error().text(), "household administrator required");
  EXPECT_EQ(listMembers(bob).error().text(), "household administrator required");
  auto members = listMembers(ann);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->find("members")->asArray().size(), 2u);
  ASSERT_TRUE(promoteMember(ann, other.bound->user_id));
  // This same call was refused before the promotion. Bob's caller was not reopened, so the service
  // judges the role at the time of the request.
  ASSERT_TRUE(listMembers(bob));

  auto changed = setProfile(bob, {"Robert", "likes <tea>", "keep"});
  ASSERT_TRUE(changed) << changed.error().text();
  // The angle brackets must come back unescaped: the bio is plain text to the client and the
  // service.
  EXPECT_EQ(getProfile(bob)->find("profile")->find("bio")->asString(), "likes <tea>");
  // These bytes are no real PNG, so acceptance shows that the picture is not decoded on this path.
  auto avatar = setAvatar(bob, {"Robert", "", ""}, "image/png", "png bytes");
  ASSERT_TRUE(avatar) << avatar.error().text();
  EXPECT_EQ(avatar->find("profile")->find("avatar_cid")->asString(), "bafkrei9");
  EXPECT_EQ(setAvatar(bob, {"Robert", "", ""}, "image/tiff", "x").error().text(),
            "invalid profile picture");

  // Bob is an administrator by now and can be suspended all the same. His device then gets the
  // answer a revoked device gets.
  ASSERT_TRUE(suspendMember(ann, other.bound->user_id));
  EXPECT_EQ(getIdentity(bob).error().text(), "device access revoked or not enrolled");
}

TEST_P(ClientTest, ClaimsResumeWithTheSameKey) {
  profile phone = newProfile("phone");
  invitation setup = issue("setup");
  // The failure is injected in the node, after the service has accepted the invitation, so the
  // claim is left half done and not rejected.
  node_.fail_provision = true;
  auto failed = enroll(phone, setup, {"Ann's phone", "android", "Ann"}, connect());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().isRefused());
  EXPECT_EQ(failed.error().text(), "private Velloc creation failed");
  // The pending claim and the key survive in the profile, past the invitation's expiry.
  profile reloaded = *profile::load(phone.dir);
  ASSERT_TRUE(reloaded.pending);
  advance(3600);
  node_.fail_provision = false;
  auto resumed = resumeEnrollment(reloaded, connect());
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_TRUE(resumed->enrolled);
  // One failed attempt and one resumed attempt make 2, so resuming repeats the provisioning once.
  EXPECT_EQ(node_.provisions, 2);

  // The profile is already bound, and that decides the outcome. A fresh profile with a spent claim
  // would get a refusal from the service instead.
  auto again = enroll(reloaded, setup, {"x", "ios", "Ann"}, connect());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isAlreadyExists());
}

TEST_P(ClientTest, RequestsExpireUnapproved) {
  profile phone = claimed();
  caller ann = open(phone);
  profile desk = newProfile("desk");
  auto asked =
      enroll(desk, *invitationFromJson(*inviteDevice(ann)), {"Desk", "desktop", ""}, connect());
  ASSERT_TRUE(asked);
  // One second past the window, so the request has expired and is not merely at the limit.
  advance(kApprovalWindowSeconds + 1);
  auto late = resumeEnrollment(desk, connect());
  ASSERT_FALSE(late);
  // Expiry comes back as a timeout and not as a refusal, so callers can tell a request nobody
  // answered from one turned down.
  EXPECT_TRUE(late.error().isTimeout());
  // The id and code are both right here. The text is the one a wrong code gets, so it does not
  // reveal which of the two happened.
  EXPECT_EQ(approveDevice(ann, asked->request_id, asked->verification_code).error().text(),
            "binding request expired or verification code differs");
}

TEST_P(ClientTest, WaitingEndsOnApprovalOrTimeout) {
  profile phone = claimed();
  caller ann = open(phone);
  profile desk = newProfile("desk");
  auto asked =
      enroll(desk, *invitationFromJson(*inviteDevice(ann)), {"Desk", "desktop", ""}, connect());
  ASSERT_TRUE(asked);

  // The first duration limits the whole wait and the second is the pause between polls. With a
  // limit of zero the unapproved request times out, yet it stays usable: the next wait completes
  // it.
  auto timed_out =
      waitForApproval(desk, connect(), std::chrono::milliseconds(0), std::chrono::milliseconds(1));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().isTimeout());

  // The approval happens on the other device while this one waits.
  int rounds = 0;
  auto done =
      waitForApproval(desk, connect(), std::chrono::seconds(60), std::chrono::milliseconds(0),
                      [&](const enrollmentProgress& p) {
                        // Approves on the first round only; the counter keeps a later round from
                        // approving the same request again.
                        if (rounds++ == 0) {
                          EXPECT_TRUE(approveDevice(ann, p.request_id, p.verification_code));
                        }
                        return true;
                      });
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(done->enrolled);
  // The callback runs while the request is still waiting. The round that finds it approved returns
  // without calling it, hence exactly 1.
  EXPECT_EQ(rounds, 1);
}

TEST_P(ClientTest, RefusedInvitationsKeepTheServiceCode) {
  profile phone = claimed();
  // The invitation itself is newly issued. What spoils it is that claimed() has already taken the
  // node.
  invitation used = issue("setup");
  profile late = newProfile("late");
  auto refused = enroll(late, used, {"p", "ios", "Bea"}, connect());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isRefused());
  EXPECT_EQ(refused.error().text(), "node already claimed");

  invitation forged = issue("device", phone.bound->user_id, phone.bound->device_id);
  // Only the secret is altered, so the refusal can come from nothing else in the invitation.
  forged.secret = "not the secret";
  profile desk = newProfile("desk");
  EXPECT_EQ(enroll(desk, forged, {"Desk", "desktop", ""}, connect()).error().text(),
            "invalid invitation");
}

TEST_P(ClientTest, TransportFailuresAreNotRefusals) {
  profile phone = claimed();
  caller ann = open(phone);

  net_.down = true;
  auto down = getIdentity(ann);
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().isRefused());
  EXPECT_NE(down.error().text().find("connection refused"), std::string::npos);
  net_.down = false;

  // The canned answer stands in for the service until it is reset. A 404 with an HTML body is not
  // a refusal, because a refusal needs the service's own error code.
  net_.canned = http::response{404, {}, "<html>not here</html>"};
  auto html = getIdentity(ann);
  ASSERT_FALSE(html);
  EXPECT_FALSE(html.error().isRefused());
  // The match stops before the number, so it does not depend on which status each mode reports.
  EXPECT_NE(html.error().text().find("unexpected answer from the service (HTTP"),
            std::string::npos);
  net_.canned.reset();

  // A profile that names another transport key cannot be understood by the service.
  profile wrong = phone;
  // Sealing is switched on even in the direct run, since the transport key matters only to sealed
  // requests.
  wrong.sealed = true;
  // A well-formed public key whose private half is thrown away at once: the client can seal to it,
  // but the service cannot open the result.
  wrong.bound->service.transport_key =
      *platform::crypto::x25519PublicKey(*platform::crypto::x25519GeneratePrivate());
  caller lost = open(wrong);
  auto unopened = getIdentity(lost);
  ASSERT_FALSE(unopened);
  EXPECT_FALSE(unopened.error().isRefused());
  EXPECT_NE(unopened.error().text().find("could not open the sealed request"), std::string::npos);
}

// The suffix names the mode, as in Transports/ClientTest.HouseholdStory/Sealed for true.
INSTANTIATE_TEST_SUITE_P(Transports, ClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sealed" : "Direct"; });

TEST(ReplyTest, Shapes) {
  struct {
    const char* name;
    // Zero is used for a body taken from inside a seal, which has no HTTP status of its own.
    int status;
    std::string body;
    std::string want_error;  // "" = success
    // True only where the body carries an error code from the service. Unreadable or contradictory
    // answers, such as success with status 400, are failures of another kind.
    bool refused;
  } cases[] = {
      {"success", 200, R"({"success":true,"data":{"a":1},"session_expires_at":0})", "", false},
      {"sealed inner success", 0, R"({"success":true,"data":null,"session_expires_at":5})", "",
       false},
      {"refusal", 400, R"({"success":false,"error":{"code":"invitation expired"}})",
       "invitation expired", true},
      {"refusal inside a seal", 0, R"({"success":false,"error":{"code":"request already used"}})",
       "request already used", true},
      {"not json", 200, "<html>", "unexpected answer from the service (HTTP 200)", false},
      {"success with status 400", 400, R"({"success":true})", "no success or error", false},
      {"no code", 400, R"({"success":false,"error":{}})", "no success or error", false},
      {"bad generation", 200, R"({"success":true,"content_generation":1})", "content fields",
       false},
  };
  for (const auto& tc : cases) {
    auto r = parseReply(tc.status, tc.body);
    if (tc.want_error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << tc.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << tc.name;
    EXPECT_NE(r.error().text().find(tc.want_error), std::string::npos) << tc.name;
    EXPECT_EQ(r.error().isRefused(), tc.refused) << tc.name;
  }
  // The content fields are optional: the successful replies in the table parse without them. The
  // generation is carried as text, "3" and not 3.
  auto full = parseReply(200, R"({"success":true,"data":{"x":"y"},"session_expires_at":99,)"
                              R"("content_generation":"3","content_reset_mode":"empty"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->data.find("x")->asString(), "y");
  EXPECT_EQ(full->session_expires_at, 99);
  EXPECT_TRUE(full->has_content_fields);
  EXPECT_EQ(full->content_generation, "3");
  EXPECT_EQ(full->content_reset_mode, "empty");
}

TEST(ConnectionTest, PlainHttpOnlyOnTheLoopbackOrThroughTheNode) {
  struct {
    std::string endpoint;
    std::string transport;
    bool allowed;
  } cases[] = {
      {"https://home.example", "", true},   {"http://127.0.0.1:8080", "", true},
      {"http://localhost:8080/", "", true}, {"http://[::1]:8080", "", true},
      {"http://home.example", "", false},   {"http://home.example", "tarnvel", true},
      {"ftp://home.example", "", false},    {"home.example", "", false},
  };
  for (const auto& tc : cases) {
    serviceInfo s;
    s.endpoint = tc.endpoint;
    s.transport = tc.transport;
    auto conn = newHttpConnection(s);
    // Only the presence of a connection is checked, and nothing is sent through it.
    EXPECT_EQ(conn.has_value(), tc.allowed) << tc.endpoint;
  }
}

}  // namespace
}  // namespace client::testing
