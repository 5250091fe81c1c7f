// The identity service as a process, spoken to over HTTPS as a device would: the health route,
// signed requests with their replay protection across a restart, and the single-instance lock.

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "client/signed_request.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "protocol/labels.h"
#include "running_household.h"

namespace household::testing {
namespace {

namespace json = platform::json;
namespace http = platform::http;

class ServiceE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = h_.start();
    ASSERT_TRUE(started) << started.error().text();
    http::clientOptions options;
    options.pinned_sha256 = h_.fingerprint;
    client_ = http::newClient(options);
    key_ = *client::deviceKey::generate();
  }

  client::signedRequest sign(const std::string& op, std::map<std::string, std::string> values) {
    client::requestDocument doc;
    doc.op = op;
    doc.node_id = h_.node_id;
    doc.nonce = *client::newNonce();
    doc.time = platform::now();
    doc.values = std::move(values);
    return *client::signRequest(key_, doc);
  }

  // Posts a signed request; gives the status and the parsed reply.
  std::pair<int, json::value> post(const client::signedRequest& in) {
    http::headerMap headers;
    headers.set(protocol::kKeyHeader, in.key);
    headers.set(protocol::kSignatureHeader, in.signature);
    auto answer = client_->send("POST", h_.endpoint + "/v1/request", headers, in.body);
    EXPECT_TRUE(answer) << answer.error().text();
    if (!answer) return {0, {}};
    EXPECT_EQ(answer->header.get("Content-Type"), "application/json");
    EXPECT_TRUE(answer->body.ends_with("}\n")) << answer->body;
    return {answer->status, json::parse(answer->body).value_or(json::value())};
  }

  static std::string code(const json::value& reply) {
    const json::value* error = reply.find("error");
    return error != nullptr ? error->find("code")->asString() : "";
  }

  runningHousehold h_;
  std::unique_ptr<http::client> client_;
  client::deviceKey key_;
};

TEST_F(ServiceE2eTest, HealthAndSecurityHeaders) {
  auto answer = client_->send("GET", h_.endpoint + "/health", {}, "");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"node_id\":\"" + h_.node_id +
                              "\",\"service\":\"marrowick-identity\",\"version\":1}\n");
  EXPECT_EQ(answer->header.get("Cache-Control"), "no-store");
  EXPECT_EQ(answer->header.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer->header.get("Referrer-Policy"), "no-referrer");

  http::headerMap foreign;
  foreign.set("Origin", "https://elsewhere.example");
  EXPECT_EQ(client_->send("GET", h_.endpoint + "/health", foreign, "")->status, 403);
  http::headerMap own;
  own.set("Origin", h_.endpoint);
  auto allowed = client_->send("OPTIONS", h_.endpoint + "/v1/request", own, "");
  EXPECT_EQ(allowed->status, 204);
  EXPECT_EQ(allowed->header.get("Access-Control-Allow-Origin"), h_.endpoint);
  EXPECT_EQ(client_->send("GET", h_.endpoint + "/v1/request", {}, "")->status, 405);
}

TEST_F(ServiceE2eTest, SignedRequestsAndReplaysAcrossARestart) {
  auto invitation = *json::parse(h_.setup_invitation);
  auto claim = sign("setup.claim", {{"request_id", invitation.find("request_id")->asString()},
                                    {"secret", invitation.find("secret")->asString()},
                                    {"label", "phone"},
                                    {"platform", "ios"},
                                    {"display_name", "Ann"}});
  auto [status, binding] = post(claim);
  ASSERT_EQ(status, 200) << json::encodeCompact(binding);
  EXPECT_EQ(binding.find("data")->find("node_id")->asString(), h_.node_id);
  EXPECT_EQ(binding.find("content_generation")->asString(), "0");

  auto profile = sign("profile_get", {});
  EXPECT_EQ(post(profile).first, 200);
  EXPECT_EQ(code(post(profile).second), "request already used");

  auto tampered = sign("profile_get", {});
  tampered.body.replace(tampered.body.find("profile_get"), 11, "profile_set");
  EXPECT_EQ(code(post(tampered).second), "invalid device proof");

  // The replay store and the household survive the service.
  h_.killService();
  auto restarted = h_.startService();
  ASSERT_TRUE(restarted) << restarted.error().text();
  EXPECT_EQ(code(post(claim).second), "request already used");
  EXPECT_EQ(code(post(profile).second), "request already used");
  auto [again, reply] = post(sign("identity.get", {}));
  EXPECT_EQ(again, 200) << json::encodeCompact(reply);
  EXPECT_EQ(reply.find("data")->find("display_name")->asString(), "Ann");
}

TEST_F(ServiceE2eTest, OneServicePerStateDirectory) {
  auto second = run({IDENTITY_BINARY, "-config", h_.file("identity.json")});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 1);
  EXPECT_NE(second->err.find("identity service is already running; stop it before issuing setup"),
            std::string::npos)
      << second->err;
  auto setup = run({IDENTITY_BINARY, "-config", h_.file("identity.json"), "-issue-setup"});
  EXPECT_EQ(setup->status, 1);
  EXPECT_EQ(setup->out, "");
}

TEST_F(ServiceE2eTest, TheLogTellsStartReadyAndWhyRequestsAreRefused) {
  auto invitation = *json::parse(h_.setup_invitation);
  auto [claimed, binding] =
      post(sign("setup.claim", {{"request_id", invitation.find("request_id")->asString()},
                                {"secret", invitation.find("secret")->asString()},
                                {"label", "phone"},
                                {"platform", "ios"},
                                {"display_name", "Ann"}}));
  ASSERT_EQ(claimed, 200) << json::encodeCompact(binding);

  // The state file cannot be replaced any more (a directory stands in its place, which even
  // root cannot rename a file over): the next change of state turns the service fatal.
  std::string state = h_.file("state/state.json");
  ASSERT_EQ(std::remove(state.c_str()), 0);
  ASSERT_TRUE(platform::makeDirectories(state + "/blocked", 0700));
  EXPECT_EQ(code(post(sign("identity.get", {})).second), "identity storage unavailable");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(code(post(sign("identity.get", {})).second),
              "identity state unavailable; restart after repairing storage");
  }
  // The health route keeps its body while the service refuses devices.
  auto health = client_->send("GET", h_.endpoint + "/health", {}, "");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find("\"service\":\"marrowick-identity\""), std::string::npos);

  h_.service->signal(SIGKILL);
  auto ended = h_.service->wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended) << ended.error().text();
  const std::string& log = ended->err;
  for (const std::string& line : std::vector<std::string>{
           "Marrowick identity service starting version=", " mode=household listen=127.0.0.1:",
           " state_dir=" + h_.file("state"), "Marrowick identity service ready listen=127.0.0.1:",
           "Identity state write failed; refusing every signed request until the service is "
           "restarted",
           "Identity state unavailable: refused 1 request(s) since the last notice"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Rate-limited: one notice for the refusals of the same minute.
  size_t notices = 0;
  for (size_t at = log.find("Identity state unavailable:"); at != std::string::npos;
       at = log.find("Identity state unavailable:", at + 1)) {
    ++notices;
  }
  EXPECT_EQ(notices, 1u) << log;
}

TEST_F(ServiceE2eTest, ALockFileThatCannotBeOpenedIsNotAnotherService) {
  h_.killService();
  std::string lock = h_.file("state/service.lock");
  ASSERT_EQ(std::remove(lock.c_str()), 0);
  ASSERT_TRUE(platform::makeDirectories(lock, 0700));
  auto refused = run({IDENTITY_BINARY, "-config", h_.file("identity.json")});
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 1);
  EXPECT_EQ(refused->err.find("already running"), std::string::npos) << refused->err;
  EXPECT_NE(refused->err.find(lock), std::string::npos) << refused->err;
}

TEST_F(ServiceE2eTest, ASetupInvitationRedirectedToAFileIsTheOwnersOnly) {
  h_.killService();
  std::string file = h_.file("invitation.json");
  auto issued =
      run({"/bin/sh", "-c", "umask 022 && exec \"$0\" -config \"$1\" -issue-setup > \"$2\"",
           IDENTITY_BINARY, h_.file("identity.json"), file});
  ASSERT_TRUE(issued) << issued.error().text();
  ASSERT_EQ(issued->status, 0) << issued->err;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(platform::readFile(file).value_or("").find("\"secret\""), std::string::npos);
}

TEST(CommandLineTest, RefusedCombinationsAndUsage) {
  struct {
    std::vector<std::string> args;
    int status;
    const char* message;  // found on standard error
  } cases[] = {
      {{"-photo-upload-hostname", "-issue-setup"},
       1,
       "print the photo hostname separately from other maintenance operations"},
      {{"-configure-photo-upload", "auto", "-configure-photo-acme", "auto"},
       1,
       "choose automatic ACME or existing certificate files for photo HTTPS"},
      {{"-configure-photo-acme", "auto", "-configure-node", "/x"},
       1,
       "configure photo uploads separately from other maintenance operations"},
      {{"-configure-photo-acme", "auto", "-photo-upload-cert", "/c"},
       1,
       "automatic photo HTTPS manages its own certificate and key"},
      {{"-configure-photo-upload", "auto", "-agree-acme-terms"},
       1,
       "-agree-acme-terms is only used with -configure-photo-acme"},
      {{"-issue-setup", "-issue-review", "Demo"}, 1, "choose setup or review enrollment"},
      {{"-no-such-flag"}, 2, "flag provided but not defined: -no-such-flag"},
      {{"--config"}, 2, "flag needs an argument: -config"},
      {{}, 1, "-config is required"},
      {{"-issue-setup"}, 1, "-config is required"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> argv = {IDENTITY_BINARY};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    auto done = run(argv);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->status, tc.status) << tc.message;
    EXPECT_NE(done->err.find(tc.message), std::string::npos) << done->err;
    if (tc.status == 2) {
      EXPECT_NE(done->err.find("Usage of"), std::string::npos) << done->err;
    }
  }
}

TEST(CommandLineTest, NodeStandInSubcommandHelp) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"serve", "--help"}, {"files", "mkdir", "-h"}, {"help"}}) {
    args.insert(args.begin(), devnode::testing::devnodeBinary());
    auto done = run(args);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->status, 0) << done->err;
    EXPECT_EQ(done->out.rfind("usage: tarnvel-devnode", 0), 0u) << done->out;
  }
}

}  // namespace
}  // namespace household::testing
