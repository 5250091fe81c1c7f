// The command line's commands in process, against the service's real request path: exit
// statuses, the one-line errors and the machine output scripts rely on.

#include "client/cli.h"

#include <sstream>

#include <gtest/gtest.h>

#include "client/browser_pairing.h"
#include "in_process_service.h"
#include "platform/fs.h"

namespace client::testing {
namespace {

namespace json = platform::json;

// What one run leaves behind. The two streams are kept apart so that tests can tell results from
// errors.
struct outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Each run gets new streams and a new connection, so state passes from one command to the next
// only through the profile directories and the running service, as it would between separate
// processes.
class CliTest : public inProcessFixture {
 protected:
  // The first argument picks the profile directory and so the device that acts: "phone", "desk"
  // and "bob" are different devices in one household. The input string becomes the command's
  // standard input.
  outcome cli(const std::string& who, std::vector<std::string> args,
              const std::string& input = "") {
    std::ostringstream out, err;
    std::istringstream in(input);
    cliEnvironment env{out, err, in, connect(), tmp_.file("default")};
    // Goes in front of the command word, where it is read as a global option. The vector is a
    // copy, so the caller's arguments keep their positions.
    args.insert(args.begin(), {"--profile", tmp_.file(who)});
    int status = runCli(args, env);
    return {status, out.str(), err.str()};
  }

  // Parses the final line of the output, so lines printed before the JSON do not matter:
  // "note\n{}\n" gives "{}". Trailing newlines go first, or the last line would be empty.
  json::value lastLine(const outcome& o) {
    std::string text = o.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    size_t start = text.rfind('\n');
    // With no newline left, the text is a single line and is parsed from position 0.
    auto doc = json::parse(text.substr(start == std::string::npos ? 0 : start + 1));
    EXPECT_TRUE(doc) << o.out << o.err;
    return doc ? *doc : json::value();
  }

  // Claims the node for "phone" from the setup invitation on standard input.
  void claim() {
    // "-" reads the invitation from standard input. The platform has to be a phone's, as the
    // service refuses a household claim from a desktop.
    outcome o = cli("phone", {"--json", "enroll", "-", "--platform", "ios", "--name", "Ann"},
                    json::encodeLine(issueJson("setup")));
    // A failed ASSERT leaves only this function, so the calling test would still go on.
    ASSERT_EQ(o.status, kExitOk) << o.err;
  }
};

// These mistakes are reported as usage errors, including an invitation file that does not exist.
// Asking for help is the one case that counts as success.
TEST_F(CliTest, UsageErrors) {
  struct {
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {{}, kExitUsage},
      {{"no-such-command"}, kExitUsage},
      {{"invite", "cousin"}, kExitUsage},
      {{"approve", "only-one"}, kExitUsage},
      {{"storage", "--set-limit", "0"}, kExitUsage},
      {{"enroll", "x.json", "--platform", "fridge"}, kExitUsage},
      {{"raw", "health", "novalue"}, kExitUsage},
      {{"enroll", "missing.json"}, kExitUsage},
      {{"enroll"}, kExitUsage},
      {{"--help"}, kExitOk},
  };
  for (const auto& tc : cases) {
    outcome o = cli("x", tc.args);
    EXPECT_EQ(o.status, tc.want) << ::testing::PrintToString(tc.args) << ": " << o.err;
    if (tc.want != kExitOk) {
      // rfind with position 0 tests for a prefix: the result is 0 only if the text starts with the
      // program's name.
      EXPECT_EQ(o.err.rfind("marrowick: ", 0), 0u) << o.err;
      // Exactly one newline means one line per error, which scripts can read without further
      // parsing.
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
  }
  EXPECT_NE(cli("x", {"--help"}).out.find("Exit statuses"), std::string::npos);
}

// The same invitation serves all four runs, so the order matters: neither failed run may use it up
// or leave the profile blocked for the third.
TEST_F(CliTest, ClaimNeedsANameAndAPhone) {
  std::string setup = json::encodeLine(issueJson("setup"));
  EXPECT_EQ(cli("phone", {"enroll", "-"}, setup).status, kExitUsage);
  // Without --platform the command enrolls as a desktop. The service's own words come first, and
  // the client adds the options that would help.
  outcome desktop = cli("phone", {"enroll", "-", "--name", "Ann"}, setup);
  EXPECT_EQ(desktop.status, kExitRefused);
  EXPECT_EQ(desktop.err,
            "marrowick: the service refused: use the mobile app to create a household user (pass "
            "--platform ios or --platform android to enroll as a phone)\n");
  EXPECT_EQ(cli("phone", {"enroll", "-", "--name", "Ann", "--platform", "ios"}, setup).status,
            kExitOk);
  // The profile is enrolled by now, so the run ends with the profile status and not with the
  // service's refusal seen above.
  EXPECT_EQ(cli("phone", {"enroll", "-", "--name", "Ann"}, setup).status, kExitProfile);
}

TEST_F(CliTest, DeviceEnrollmentWithoutWaiting) {
  claim();
  // Printed without --json, the output is still the invitation itself and can be piped straight
  // into enroll on the other device.
  outcome offer = cli("phone", {"invite", "device"});
  ASSERT_EQ(offer.status, kExitOk) << offer.err;
  // --no-wait returns once the request is made, so the approval can follow in the same thread.
  json::value asked = lastLine(cli("desk", {"--json", "enroll", "-", "--no-wait"}, offer.out));
  EXPECT_EQ(asked.find("status")->asString(), "requested");
  std::string request_id = asked.find("request_id")->asString();
  std::string code = asked.find("verification_code")->asString();

  outcome pending = cli("phone", {"devices"});
  EXPECT_NE(pending.out.find("code " + code), std::string::npos) << pending.out;
  // A profile that holds just a pending request cannot run household commands yet, which is an
  // error of the profile and not of the service.
  EXPECT_EQ(cli("desk", {"devices"}).status, kExitProfile);
  EXPECT_EQ(cli("phone", {"approve", request_id, code}).status, kExitOk);

  // No other command runs on the desktop after the approval, so it is status that completes the
  // enrolment. --json is accepted after the command word as well as before it.
  json::value status = lastLine(cli("desk", {"status", "--json"}));
  EXPECT_EQ(status.find("state")->asString(), "enrolled");
  EXPECT_EQ(status.find("transport")->asString(), "direct");
  EXPECT_EQ(cli("desk", {"sealed", "on"}).status, kExitOk);
  // The mode was set by the previous run, so reading "sealed" here proves that it was saved in the
  // profile.
  EXPECT_EQ(lastLine(cli("desk", {"status", "--json"})).find("transport")->asString(), "sealed");
  // Looks at the request actually sent, since the reported mode alone would not show which path
  // was used.
  EXPECT_EQ(net_.paths.back(), "/v1/sealed");
  EXPECT_EQ(
      cli("desk", {"rename", status.find("identity")->find("device_id")->asString(), "Office desk"})
          .status,
      kExitOk);
}

TEST_F(CliTest, RefusalsAndTransportFailures) {
  claim();
  // A whole id the device list does not hold goes to the service, which answers.
  outcome refused = cli("phone", {"--json", "forget", std::string(43, 'Q')});
  EXPECT_EQ(refused.status, kExitRefused);
  // With --json the error is a JSON document too, and it goes to the error stream.
  json::value error = *json::parse(refused.err);
  EXPECT_EQ(error.find("error")->find("code")->asString(), "device not found");
  EXPECT_EQ(error.find("error")->find("kind")->asString(), "refused");
  // Ids may begin with "-" (Base64url): they are taken as names, not as options.
  for (std::vector<std::string> args : {std::vector<std::string>{"forget", "-Zq4"},
                                        {"approve", "--Zq4", "-1234567"},
                                        {"rename", "-Zq4", "-label"}}) {
    outcome dashed = cli("phone", args);
    // An unknown option would give this same status. Only the message tells the two apart, and it
    // has to quote the word as a name that was looked up.
    EXPECT_EQ(dashed.status, kExitUsage) << dashed.err;
    EXPECT_NE(dashed.err.find("is named \"" + args[1] + "\""), std::string::npos) << dashed.err;
  }

  net_.down = true;
  outcome down = cli("phone", {"members"});
  EXPECT_EQ(down.status, kExitTransport);
  EXPECT_NE(down.err.find("cannot talk to the household service"), std::string::npos);
  net_.down = false;

  // An opening brace alone is not complete JSON. This step comes last because it destroys the
  // phone's profile for later commands.
  ASSERT_TRUE(platform::atomicBytes(tmp_.file("phone/profile.json"), "{"));
  outcome damaged = cli("phone", {"members"});
  EXPECT_EQ(damaged.status, kExitProfile);
  EXPECT_NE(damaged.err.find("is damaged"), std::string::npos) << damaged.err;
}

TEST_F(CliTest, InvitationFilesAndProfileChanges) {
  claim();
  std::string file = tmp_.file("member.json");
  EXPECT_EQ(cli("phone", {"invite", "member", "-o", file}).status, kExitOk);
  auto written = platform::readFile(file);
  ASSERT_TRUE(written);
  // The file is read back with the library's own parser, so what -o writes is a complete
  // invitation.
  EXPECT_TRUE(parseInvitation(*written));

  outcome changed = cli("phone", {"--json", "profile", "--bio", "gardener"});
  ASSERT_EQ(changed.status, kExitOk) << changed.err;
  // Only the bio was given. The name set at the claim must survive, so the command sends the
  // current values along with the changed one.
  EXPECT_EQ(lastLine(changed).find("profile")->find("display_name")->asString(), "Ann");
  EXPECT_EQ(lastLine(changed).find("profile")->find("bio")->asString(), "gardener");
  json::value raw = lastLine(cli("phone", {"raw", "content.state"}));
  EXPECT_EQ(raw.find("generation")->asString(), "0");
  // Further words of raw are key=value pairs. A word without "=" is the "novalue" case among the
  // usage errors.
  EXPECT_EQ(lastLine(cli("phone", {"raw", "storage_set_limit", "storage_max_gb=7"}))
                .find("op")
                ->asString(),
            "storage_set_limit");
}

// The steps build on each other: two devices come to share a label, are told apart, and then
// differ in state. Each command's choice depends on the names and states left by the one before.
TEST_F(CliTest, DevicesAndMembersByNameOrIdPrefix) {
  claim();
  // Enrolls `who` labelled `label` without waiting; gives the request's code.
  auto request = [&](const std::string& who, const std::string& label) {
    outcome offer = cli("phone", {"invite", "device"});
    EXPECT_EQ(offer.status, kExitOk) << offer.err;
    outcome asked = cli(who, {"enroll", "-", "--no-wait", "--label", label}, offer.out);
    EXPECT_EQ(asked.status, kExitOk) << asked.err;
    // The next step printed for this device carries its profile.
    EXPECT_NE(asked.out.find("marrowick --profile " + tmp_.file(who) + " status"),
              std::string::npos)
        << asked.out;
    // "Verification code: " is 19 characters long, so the code starts 19 past the match and runs
    // for 8.
    size_t at = asked.out.find("Verification code: ");
    return asked.out.substr(at + 19, 8);
  };
  // Requests are approved by the new device's label, in any letter case.
  std::string desk_code = request("desk", "Desk");
  outcome approved = cli("phone", {"approve", "desk", desk_code});
  EXPECT_EQ(approved.status, kExitOk) << approved.err;
  // The message quotes the label as the device gave it, not the lower-case word typed.
  EXPECT_EQ(approved.out,
            "Approved the request of \"Desk\": the new device can finish enrolling.\n");
  // Running status finishes the desktop's enrolment as well as giving its id, which later steps
  // need once the name is shared.
  json::value desk = lastLine(cli("desk", {"--json", "status"}));
  std::string desk_id = desk.find("identity")->find("device_id")->asString();
  // The inner call makes its request before approve runs. "Desk" is clear here although an active
  // device has that label, because approve looks among the requests and the earlier one is
  // settled.
  ASSERT_EQ(cli("phone", {"approve", "Desk", request("laptop", "Desk")}).status, kExitOk);
  // Completes the laptop's enrolment. Until then there would be only one active "Desk" and the
  // next command would not be ambiguous.
  ASSERT_EQ(cli("laptop", {"status"}).status, kExitOk);

  // Two active devices named "Desk": the name is ambiguous, an id prefix is not.
  outcome ambiguous = cli("phone", {"rename", "Desk", "Office"});
  EXPECT_EQ(ambiguous.status, kExitUsage);
  // The message lists each match with its platform, state and id, which gives the user a prefix to
  // choose by.
  EXPECT_NE(ambiguous.err.find("\"Desk\" names 2 devices: \"Desk\" (desktop, active, id "),
            std::string::npos)
      << ambiguous.err;
  EXPECT_EQ(std::count(ambiguous.err.begin(), ambiguous.err.end(), '\n'), 1) << ambiguous.err;
  outcome renamed = cli("phone", {"rename", desk_id.substr(0, 6), "Desk 2"});
  EXPECT_EQ(renamed.status, kExitOk) << renamed.err;
  EXPECT_EQ(renamed.out, "Renamed device \"Desk\" to \"Desk 2\".\n");

  // Revoked and active devices of one name: each command picks the one it can act on.
  ASSERT_EQ(cli("phone", {"rename", "Desk", "Desk 2"}).status, kExitOk);
  // Revokes by the whole id, because both devices are now called "Desk 2" and both are active.
  EXPECT_EQ(cli("phone", {"revoke", desk_id}).status, kExitOk);
  // One "Desk 2" is revoked and the other active. Renaming takes the active one, so the name is
  // not ambiguous.
  EXPECT_EQ(cli("phone", {"rename", "Desk 2", "Laptop"}).status, kExitOk);
  // The laptop still works, so it was the other device that was revoked.
  EXPECT_EQ(cli("laptop", {"status"}).status, kExitOk);
  // The laptop has moved to a new name, which leaves the revoked device as the match, again in any
  // letter case.
  EXPECT_EQ(cli("phone", {"forget", "desk 2"}).status, kExitOk);
  outcome unknown = cli("phone", {"forget", "Nobody"});
  EXPECT_EQ(unknown.status, kExitUsage);
  EXPECT_EQ(unknown.err.rfind("marrowick: no device is named \"Nobody\"; the devices are: ", 0), 0u)
      << unknown.err;
  // The phone was enrolled without --label, so it carries the default made of the program name and
  // the platform.
  EXPECT_NE(unknown.err.find("\"marrowick (ios)\" (ios, active, id "), std::string::npos)
      << unknown.err;
  EXPECT_NE(unknown.err.find("\"Laptop\" (desktop, active, id "), std::string::npos) << unknown.err;

  // Members by display name.
  outcome offer = cli("phone", {"invite", "member"});
  ASSERT_EQ(cli("bob", {"enroll", "-", "--platform", "android", "--name", "Bob"}, offer.out).status,
            kExitOk);
  // Member names follow the same rule as device labels: "bob" finds "Bob", and the message shows
  // the stored form.
  outcome promoted = cli("phone", {"promote-member", "bob"});
  EXPECT_EQ(promoted.out, "Member \"Bob\" is now an administrator.\n") << promoted.err;
  outcome nobody = cli("phone", {"suspend", "Zed"});
  EXPECT_EQ(nobody.status, kExitUsage);
  EXPECT_EQ(nobody.err.rfind("marrowick: no member is named \"Zed\"; the members are: ", 0), 0u)
      << nobody.err;
  EXPECT_NE(nobody.err.find("\"Ann\" (active, administrator, id "), std::string::npos)
      << nobody.err;
  // Bob's entry now reads administrator, which confirms the promotion from the member list and not
  // just from its message.
  EXPECT_NE(nobody.err.find("\"Bob\" (active, administrator, id "), std::string::npos)
      << nobody.err;
  EXPECT_EQ(cli("phone", {"suspend", "BOB"}).status, kExitOk);
  // The suspended member's device is told that its member may be suspended.
  outcome suspended = cli("bob", {"devices"});
  EXPECT_EQ(suspended.status, kExitRefused);
  EXPECT_NE(suspended.err.find("its member was suspended"), std::string::npos) << suspended.err;
  // Only a member whose joining never completed can be removed.
  outcome kept = cli("phone", {"forget-member", "Bob"});
  // Bob finished joining, so suspension does not make him removable. The name resolves, and the
  // refusal comes from the service.
  EXPECT_EQ(kept.status, kExitRefused);
  EXPECT_NE(kept.err.find("only a member that never completed provisioning can be forgotten"),
            std::string::npos)
      << kept.err;
}

// The whole message is compared, not a part of it. Further arguments do not affect the suggestion,
// and the text stays plain even when --json comes first.
TEST_F(CliTest, AnUnknownCommandNamesTheNearestOne) {
  struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"devicez"},
       "marrowick: unknown command \"devicez\"; the nearest command is \"devices\" (see "
       "marrowick --help)\n"},
      {{"--json", "memebrs"},
       "marrowick: unknown command \"memebrs\"; the nearest command is \"members\" (see "
       "marrowick --help)\n"},
      {{"suspnd", "Bob"},
       "marrowick: unknown command \"suspnd\"; the nearest command is \"suspend\" (see "
       "marrowick --help)\n"},
  };
  for (const auto& tc : cases) {
    outcome o = cli("x", tc.args);
    EXPECT_EQ(o.status, kExitUsage);
    EXPECT_EQ(o.err, tc.err);
  }
}

TEST(ResolveNameTest, Rules) {
  // Builds ids of 43 characters, one first letter and 42 of the fill. id('A', 'a') and id('A',
  // 'b') thus share the prefix "A" and part at the second character.
  auto id = [](char first, char fill) { return std::string(1, first) + std::string(42, fill); };
  // The last field says whether the command at hand can act on the entry. It breaks a tie between
  // matches, as with the two called "Desk", but cannot settle the two laptops, which are both
  // true.
  const std::vector<namedEntry> entries = {
      {id('A', 'a'), "Desk", "active", true},        {id('A', 'b'), "Desk", "revoked", false},
      {id('Z', 'z'), "Ann's phone", "active", true}, {id('D', 'd'), "Laptop", "active", true},
      {id('E', 'e'), "Laptop", "active", true},
  };
  struct {
    std::string word;
    std::string want;  // the id, or a part of the error
  } cases[] = {
      {id('A', 'b'), id('A', 'b')},  // a whole id, even of an entry the command cannot act on
      {"Desk", id('A', 'a')},        // narrowed to the applicable one
      {"desk", id('A', 'a')},        // letter case ignored when nothing matches exactly
      {"ANN'S PHONE", id('Z', 'z')},
      {"Z", id('Z', 'z')},           // a unique id prefix
      {"D", id('D', 'd')},           // a prefix: no name is "D"
      {"A", id('A', 'a')},           // a prefix of two entries, one applicable
      {id('Q', 'q'), id('Q', 'q')},  // a whole id the list lacks: the service answers
      {"Laptop", "\"Laptop\" names 2 things: \"Laptop\" (active, id Ddddddd"},
      {"nobody", "no thing is named \"nobody\"; the things are: \"Desk\" (active, id Aaaaaaaa...)"},
  };
  for (const auto& tc : cases) {
    // The first argument is the noun used in the messages, which is why the expected errors speak
    // of "thing" and "things".
    auto got = resolveName("thing", tc.word, entries);
    if (got) {
      EXPECT_EQ(*got, tc.want) << tc.word;
    } else {
      // An expected id also fails here if resolution goes wrong, because no error text starts with
      // that id.
      EXPECT_EQ(got.error().text().rfind(tc.want, 0), 0u) << tc.word << ": " << got.error().text();
    }
  }
  // "revok" is one letter short of "revoke" and further from the other two words.
  EXPECT_EQ(nearestWord("revok", {"rename", "revoke", "promote"}), "revoke");
}

}  // namespace
}  // namespace client::testing

namespace client::testing {
namespace {

// Adds nothing to its base; it gives the pairing tests a suite name of their own while they use
// the same helpers.
class PairBrowserCliTest : public CliTest {};

TEST_F(PairBrowserCliTest, APhoneApprovesTheCodeTheBrowserShows) {
  claim();
  auto browser = *deviceKey::generate();
  // 32 random bytes become 43 Base64url characters without padding.
  std::string request_id = platform::base64UrlEncode(*platform::crypto::randomBytes(32));
  // The code is built here as the browser would build it, from its own key, and expires 300
  // seconds from now.
  browserCode code = *makeBrowserCode(browser, request_id, "node-1", "app-1", platform::now() + 300,
                                      "Chrome Linux PC 1");
  std::string text = formatBrowserCode(code);

  // A code cut to 40 characters is a usage error. It must not spend the request, as the full code
  // is accepted right after.
  EXPECT_EQ(cli("phone", {"pair-browser", text.substr(0, 40)}).status, kExitUsage);
  outcome ok = cli("phone", {"pair-browser", text});
  ASSERT_EQ(ok.status, kExitOk) << ok.err;
  EXPECT_NE(ok.out.find("Chrome Linux PC 1"), std::string::npos) << ok.out;
  // The paired browser shows up among the household's devices under the name carried in its code.
  outcome listed = cli("phone", {"devices"});
  EXPECT_NE(listed.out.find("Chrome Linux PC 1"), std::string::npos) << listed.out;

  // A desktop that manages devices is not a phone: refused with the service's words.
  outcome offer = cli("phone", {"invite", "device"});
  json::value asked = lastLine(cli("desk", {"--json", "enroll", "-", "--no-wait"}, offer.out));
  ASSERT_EQ(cli("phone", {"approve", asked.find("request_id")->asString(),
                          asked.find("verification_code")->asString()})
                .status,
            kExitOk);
  // Completes the desktop's enrolment. With only a pending request its next command would end in a
  // profile error before the service could refuse it.
  ASSERT_EQ(cli("desk", {"status"}).status, kExitOk);
  auto other = *deviceKey::generate();
  // A new key and a changed request id keep this code apart from the one already approved, so the
  // refusal is about the desktop and not about reuse.
  browserCode second = *makeBrowserCode(other, request_id + "x", "node-1", "app-1",
                                        platform::now() + 300, "Chrome Linux PC 1");
  outcome refused = cli("desk", {"pair-browser", formatBrowserCode(second)});
  EXPECT_EQ(refused.status, kExitRefused);
  EXPECT_NE(refused.err.find("approve browser pairing from a mobile device manager"),
            std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace client::testing
