// The household story driven only through the `marrowick` command line, as a person would: a
// node stand-in and the identity service run as real processes on loopback ports (household mode,
// TLS with a self-signed certificate pinned by the invitation). The whole story runs once with
// direct requests and once through the sealed transport.

#include <filesystem>

#include <gtest/gtest.h>

#include "devnode/test_control.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/process.h"
#include "running_household.h"

namespace household::testing {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

// The member `key` of `v`, null when absent.
json::value member(const json::value& v, std::string_view key) {
  const json::value* m = v.find(key);
  return m != nullptr ? *m : json::value();
}

// The text member `key` of `v`; "" (and a test failure) when there is none.
std::string text(const json::value& v, std::string_view key) {
  const json::value* member = v.find(key);
  if (member == nullptr || !member->isString()) {
    ADD_FAILURE() << "no text \"" << key << "\" in " << json::encodeCompact(v);
    return "";
  }
  return member->asString();
}

// The array member `key` of `v`; empty (and a test failure) when there is none.
json::array list(const json::value& v, std::string_view key) {
  const json::value* member = v.find(key);
  if (member == nullptr || !member->isArray()) {
    ADD_FAILURE() << "no array \"" << key << "\" in " << json::encodeCompact(v);
    return {};
  }
  return member->asArray();
}

class HouseholdE2eTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto started = h_.start();
    ASSERT_TRUE(started) << started.error().text();
  }

  bool sealedMode() const { return GetParam(); }

  std::vector<std::string> command(const std::string& who, std::vector<std::string> args) {
    std::vector<std::string> argv = {MARROWICK_BINARY, "--profile", h_.file(who), "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Runs marrowick for the device `who`; fails the test when it cannot run at all.
  finished cli(const std::string& who, std::vector<std::string> args,
               const std::optional<std::string>& input = {}) {
    auto done = run(command(who, std::move(args)), input);
    EXPECT_TRUE(done) << done.error().text();
    return done ? *done : finished{};
  }

  // The JSON of a successful command's last output line.
  json::value ok(const std::string& who, std::vector<std::string> args) {
    finished f = cli(who, args);
    EXPECT_EQ(f.status, 0) << who << " " << args.at(0) << ": " << f.err;
    std::string out = f.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    auto doc = json::parse(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n')));
    EXPECT_TRUE(doc) << f.out;
    return doc ? *doc : json::value();
  }

  // The exit status and the service's code of a refused command.
  std::pair<int, std::string> refused(const std::string& who, std::vector<std::string> args) {
    finished f = cli(who, args);
    auto doc = json::parse(f.err);
    const json::value* error = doc ? doc->find("error") : nullptr;
    const json::value* code = error ? error->find("code") : nullptr;
    return {f.status, code != nullptr ? code->asString() : f.err};
  }

  std::vector<std::string> enrollArgs(std::vector<std::string> args) {
    args.insert(args.begin(), "enroll");
    if (sealedMode()) args.push_back("--sealed");
    return args;
  }

  // Enrolls `who` with a device invitation from `approver`, waiting as a person does while the
  // approver compares the code and approves. Gives the new binding.
  json::value addDevice(const std::string& approver, const std::string& who,
                        const std::string& label) {
    std::string file = h_.file(who + "-invitation.json");
    EXPECT_EQ(cli(approver, {"invite", "device", "-o", file}).status, 0);
    auto waiting =
        childProcess::start(command(who, enrollArgs({file, "--label", label, "--poll-ms", "20"})));
    EXPECT_TRUE(waiting) << waiting.error().text();
    if (!waiting) return {};
    auto line = waiting->readLine(30s);
    EXPECT_TRUE(line) << line.error().text();
    json::value request = line ? json::parse(*line).value_or(json::value()) : json::value();
    std::string request_id = text(request, "request_id");
    std::string code = text(request, "verification_code");

    bool listed = false;
    for (const json::value& p : list(ok(approver, {"devices"}), "pending")) {
      listed =
          listed || (text(p, "request_id") == request_id && text(p, "verification_code") == code);
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(refused(approver, {"approve", request_id, "00000000"}),
              std::make_pair(1, std::string("binding request expired or verification code "
                                            "differs")));
    ok(approver, {"approve", request_id, code});

    auto done = waiting->wait(30s);
    EXPECT_TRUE(done) << done.error().text();
    if (!done) return {};
    EXPECT_EQ(done->status, 0) << done->err;
    std::string out = done->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return json::parse(out).value_or(json::value());
  }

  std::string deviceId(const json::value& binding) { return text(binding, "device_id"); }

  runningHousehold h_;
};

TEST_P(HouseholdE2eTest, Story) {
  const std::string setup = h_.file("setup.json");

  // Ann claims the node from her phone.
  json::value ann = ok(
      "phone", enrollArgs({setup, "--platform", "ios", "--label", "Ann's phone", "--name", "Ann"}));
  EXPECT_EQ(text(ann, "display_name"), "Ann");
  EXPECT_EQ(member(ann, "administrator"), json::value(true));
  EXPECT_EQ(text(ann, "certificate_sha256"), h_.fingerprint);
  EXPECT_EQ(refused("intruder", enrollArgs({setup, "--platform", "ios", "--name", "Eve"})),
            std::make_pair(1, std::string("invitation already claimed")));
  json::value status = ok("phone", {"status"});
  EXPECT_EQ(text(status, "transport"), sealedMode() ? "sealed" : "direct");

  // Bob joins as a member with his phone.
  std::string member_file = h_.file("member.json");
  ASSERT_EQ(cli("phone", {"invite", "member", "-o", member_file}).status, 0);
  json::value bob = ok("bob", enrollArgs({member_file, "--platform", "android", "--label",
                                          "Bob's phone", "--name", "Bob"}));
  EXPECT_EQ(member(bob, "administrator"), json::value(false));
  EXPECT_EQ(refused("bob", {"members"}),
            std::make_pair(1, std::string("household administrator required")));
  EXPECT_EQ(list(ok("phone", {"members"}), "members").size(), 2u);

  // Ann adds her desktop; the phone compares the code and approves.
  json::value desk = addDevice("phone", "desk", "Desk");
  EXPECT_EQ(text(desk, "label"), "Desk");
  EXPECT_EQ(text(member(ok("desk", {"status"}), "identity"), "user_id"), text(ann, "user_id"));
  EXPECT_EQ(text(ok("desk", {"raw", "health"}), "status"), "ok");
  EXPECT_EQ(text(member(ok("desk", {"profile"}), "profile"), "display_name"), "Ann");
  ok("desk", {"rename", deviceId(desk), "Office desk"});
  EXPECT_EQ(text(ok("phone", {"storage"}), "storage_max"), "500GB");

  // A laptop asks without waiting and finishes with status once approved.
  std::string laptop_file = h_.file("laptop-invitation.json");
  ASSERT_EQ(cli("phone", {"invite", "device", "-o", laptop_file}).status, 0);
  json::value asked = ok("laptop", enrollArgs({laptop_file, "--label", "Laptop", "--no-wait"}));
  EXPECT_EQ(text(ok("laptop", {"status"}), "state"), "requested");
  ok("phone", {"approve", text(asked, "request_id"), text(asked, "verification_code")});
  EXPECT_EQ(text(ok("laptop", {"status"}), "state"), "enrolled");

  json::value devices = ok("phone", {"devices"});
  std::vector<std::string> labels;
  for (const json::value& d : list(devices, "devices")) {
    labels.push_back(text(d, "label"));
  }
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"Ann's phone", "Laptop", "Office desk"}));

  // The desktop is revoked and refused from then on, then forgotten.
  ok("phone", {"revoke", deviceId(desk)});
  EXPECT_EQ(refused("desk", {"devices"}),
            std::make_pair(1, std::string("device access revoked or not enrolled")));
  ok("phone", {"forget", deviceId(desk)});
  EXPECT_EQ(list(ok("phone", {"devices"}), "devices").size(), 2u);

  // Bob is promoted, then suspended.
  std::string bob_id = text(bob, "user_id");
  ok("phone", {"promote-member", bob_id});
  EXPECT_EQ(list(ok("bob", {"members"}), "members").size(), 2u);
  ok("phone", {"suspend", bob_id});
  EXPECT_EQ(refused("bob", {"status"}),
            std::make_pair(1, std::string("device access revoked or not enrolled")));
}

TEST_P(HouseholdE2eTest, BadInputsAndWrongKeys) {
  ok("phone", enrollArgs({h_.file("setup.json"), "--platform", "android", "--name", "Ann"}));

  // Unusable invitations are refused before anything is sent.
  EXPECT_EQ(cli("x", {"enroll", "-"}, std::string("{\"type\":\"other\"}")).status, 2);
  EXPECT_EQ(cli("x", {"enroll", h_.file("missing.json")}).status, 2);
  EXPECT_EQ(cli("x", {"devices"}).status, 4);

  // An invitation naming another certificate: the connection is refused.
  auto offer = cli("phone", {"invite", "device"});
  ASSERT_EQ(offer.status, 0) << offer.err;
  json::value forged = *json::parse(offer.out);
  forged["certificate_sha256"] = std::string(64, '0');
  finished pinned = cli("y", {"enroll", "-"}, json::encodeLine(forged));
  EXPECT_EQ(pinned.status, 3);
  EXPECT_NE(pinned.err.find("pinned"), std::string::npos) << pinned.err;

  // A copy of the phone's profile that names another transport key: only the sealed transport
  // depends on it, which shows which transport the requests took.
  std::filesystem::copy(h_.file("phone"), h_.file("copy"));
  std::string file = h_.file("copy/profile.json");
  json::value profile = *json::parse(*platform::readFile(file));
  profile["binding"]["transport_key"] = "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo";
  ASSERT_TRUE(platform::atomicBytes(file, json::encodeIndented(profile)));
  EXPECT_EQ(cli("copy", {"status"}).status, sealedMode() ? 3 : 0);
}

TEST_P(HouseholdE2eTest, ClaimInterruptedByTheNodeResumesWithTheSameMember) {
  devnode::testControl control(h_.node->url());
  ASSERT_TRUE(control.failNext("VCCreate", 1, "no space left on device"));
  EXPECT_EQ(
      refused("phone", enrollArgs({h_.file("setup.json"), "--platform", "ios", "--name", "Ann"})),
      std::make_pair(1, std::string("private Velloc creation failed")));

  // The invitation now belongs to the phone's key; the phone resumes its claim.
  EXPECT_EQ(refused("intruder",
                    enrollArgs({h_.file("setup.json"), "--platform", "ios", "--name", "Eve"})),
            std::make_pair(1, std::string("invitation already claimed")));
  json::value ann = ok("phone", {"enroll"});
  EXPECT_EQ(text(ann, "display_name"), "Ann");
  json::array members = list(ok("phone", {"members"}), "members");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(text(members[0], "user_id"), text(ann, "user_id"));
}

INSTANTIATE_TEST_SUITE_P(Transports, HouseholdE2eTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sealed" : "Direct"; });

}  // namespace
}  // namespace household::testing
