// The command line's commands in process, against the service's real request path: exit
// statuses, the one-line errors and the machine output scripts rely on.

#include "client/cli.h"

#include <sstream>

#include <gtest/gtest.h>

#include "in_process_service.h"
#include "platform/fs.h"

namespace client::testing {
namespace {

namespace json = platform::json;

struct outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class CliTest : public inProcessFixture {
 protected:
  outcome cli(const std::string& who, std::vector<std::string> args,
              const std::string& input = "") {
    std::ostringstream out, err;
    std::istringstream in(input);
    cliEnvironment env{out, err, in, connect(), tmp_.file("default")};
    args.insert(args.begin(), {"--profile", tmp_.file(who)});
    int status = runCli(args, env);
    return {status, out.str(), err.str()};
  }

  json::value lastLine(const outcome& o) {
    std::string text = o.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    size_t start = text.rfind('\n');
    auto doc = json::parse(text.substr(start == std::string::npos ? 0 : start + 1));
    EXPECT_TRUE(doc) << o.out << o.err;
    return doc ? *doc : json::value();
  }

  // Claims the node for "phone" from the setup invitation on standard input.
  void claim() {
    outcome o = cli("phone", {"--json", "enroll", "-", "--platform", "ios", "--name", "Ann"},
                    json::encodeLine(issueJson("setup")));
    ASSERT_EQ(o.status, kExitOk) << o.err;
  }
};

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
      EXPECT_EQ(o.err.rfind("marrowick: ", 0), 0u) << o.err;
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
  }
  EXPECT_NE(cli("x", {"--help"}).out.find("Exit statuses"), std::string::npos);
}

TEST_F(CliTest, ClaimNeedsANameAndAPhone) {
  std::string setup = json::encodeLine(issueJson("setup"));
  EXPECT_EQ(cli("phone", {"enroll", "-"}, setup).status, kExitUsage);
  outcome desktop = cli("phone", {"enroll", "-", "--name", "Ann"}, setup);
  EXPECT_EQ(desktop.status, kExitRefused);
  EXPECT_EQ(desktop.err,
            "marrowick: the service refused: use the mobile app to create a household user (pass "
            "--platform ios or --platform android to enroll as a phone)\n");
  EXPECT_EQ(cli("phone", {"enroll", "-", "--name", "Ann", "--platform", "ios"}, setup).status,
            kExitOk);
  EXPECT_EQ(cli("phone", {"enroll", "-", "--name", "Ann"}, setup).status, kExitProfile);
}

TEST_F(CliTest, DeviceEnrollmentWithoutWaiting) {
  claim();
  outcome offer = cli("phone", {"invite", "device"});
  ASSERT_EQ(offer.status, kExitOk) << offer.err;
  json::value asked = lastLine(cli("desk", {"--json", "enroll", "-", "--no-wait"}, offer.out));
  EXPECT_EQ(asked.find("status")->asString(), "requested");
  std::string request_id = asked.find("request_id")->asString();
  std::string code = asked.find("verification_code")->asString();

  outcome pending = cli("phone", {"devices"});
  EXPECT_NE(pending.out.find("code " + code), std::string::npos) << pending.out;
  EXPECT_EQ(cli("desk", {"devices"}).status, kExitProfile);
  EXPECT_EQ(cli("phone", {"approve", request_id, code}).status, kExitOk);

  json::value status = lastLine(cli("desk", {"status", "--json"}));
  EXPECT_EQ(status.find("state")->asString(), "enrolled");
  EXPECT_EQ(status.find("transport")->asString(), "direct");
  EXPECT_EQ(cli("desk", {"sealed", "on"}).status, kExitOk);
  EXPECT_EQ(lastLine(cli("desk", {"status", "--json"})).find("transport")->asString(), "sealed");
  EXPECT_EQ(net_.paths.back(), "/v1/sealed");
  EXPECT_EQ(
      cli("desk", {"rename", status.find("identity")->find("device_id")->asString(), "Office desk"})
          .status,
      kExitOk);
}

TEST_F(CliTest, RefusalsAndTransportFailures) {
  claim();
  outcome refused = cli("phone", {"--json", "forget", "no-such-device"});
  EXPECT_EQ(refused.status, kExitRefused);
  json::value error = *json::parse(refused.err);
  EXPECT_EQ(error.find("error")->find("code")->asString(), "device not found");
  EXPECT_EQ(error.find("error")->find("kind")->asString(), "refused");
  // Ids may begin with "-" (Base64url): they reach the service as ids, not as options.
  for (std::vector<std::string> args : {std::vector<std::string>{"forget", "-Zq4"},
                                        {"approve", "--Zq4", "-1234567"},
                                        {"--json", "rename", "-Zq4", "-label"}}) {
    outcome dashed = cli("phone", args);
    EXPECT_EQ(dashed.status, kExitRefused) << dashed.err;
  }

  net_.down = true;
  outcome down = cli("phone", {"members"});
  EXPECT_EQ(down.status, kExitTransport);
  EXPECT_NE(down.err.find("cannot talk to the household service"), std::string::npos);
  net_.down = false;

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
  EXPECT_TRUE(parseInvitation(*written));

  outcome changed = cli("phone", {"--json", "profile", "--bio", "gardener"});
  ASSERT_EQ(changed.status, kExitOk) << changed.err;
  EXPECT_EQ(lastLine(changed).find("profile")->find("display_name")->asString(), "Ann");
  EXPECT_EQ(lastLine(changed).find("profile")->find("bio")->asString(), "gardener");
  json::value raw = lastLine(cli("phone", {"raw", "content.state"}));
  EXPECT_EQ(raw.find("generation")->asString(), "0");
  EXPECT_EQ(lastLine(cli("phone", {"raw", "storage_set_limit", "storage_max_gb=7"}))
                .find("op")
                ->asString(),
            "storage_set_limit");
}

}  // namespace
}  // namespace client::testing
