// The identity service as a process, spoken to over HTTPS as a device would: the health route,
// signed requests with their replay protection across a restart, and the single-instance lock.

#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "client/signed_request.h"
#include "devnode/test_control.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "protocol/labels.h"
#include "request_load.h"
#include "running_household.h"

namespace household::testing {
namespace {

namespace json = platform::json;
namespace http = platform::http;

// Each test gets its own running household, a client pinned to that service's certificate, and a
// newly generated device key. The service does not know the key until a setup.claim signed with it
// succeeds, so tests that need a member make that claim first.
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

  // Signing is kept apart from posting so that a test can send one signed request twice, or alter
  // its body after signing, and see how the service answers.
  client::signedRequest sign(const std::string& op, std::map<std::string, std::string> values) {
    return signNow(h_, key_, op, std::move(values));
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

  // Gives the error code of a reply, or an empty string when it has no "error" member, so a
  // request that succeeds against expectation shows up as a mismatch with the expected code.
  static std::string code(const json::value& reply) {
    const json::value* error = reply.find("error");
    return error != nullptr ? error->find("code")->asString() : "";
  }

  // Declared first and so destroyed last: the client is gone before the household it talks to.
  runningHousehold h_;
  std::unique_ptr<http::client> client_;
  client::deviceKey key_;
};

TEST_F(ServiceE2eTest, HealthAndSecurityHeaders) {
  auto answer = client_->send("GET", h_.endpoint + "/health", {}, "");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  // The whole body is compared, so member order, compact form and the closing newline are fixed by
  // this check as well.
  EXPECT_EQ(answer->body, "{\"node_id\":\"" + h_.node_id +
                              "\",\"service\":\"marrowick-identity\",\"version\":1}\n");
  EXPECT_EQ(answer->header.get("Cache-Control"), "no-store");
  EXPECT_EQ(answer->header.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer->header.get("Referrer-Policy"), "no-referrer");

  // A foreign Origin is refused even on a plain GET of the health route, while the service's own
  // endpoint passes the preflight and is named back in the reply.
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
  // The second post sends the same body, key and signature, so nothing but the remembered nonce
  // can tell it from the first.
  EXPECT_EQ(code(post(profile).second), "request already used");

  auto tampered = sign("profile_get", {});
  // Both names are 11 characters long, so the body keeps its shape and only the signature, made
  // over the old text, stops matching.
  tampered.body.replace(tampered.body.find("profile_get"), 11, "profile_set");
  EXPECT_EQ(code(post(tampered).second), "invalid device proof");

  // The replay store and the household survive the service.
  h_.killService();
  auto restarted = h_.startService();
  ASSERT_TRUE(restarted) << restarted.error().text();
  EXPECT_EQ(code(post(claim).second), "request already used");
  EXPECT_EQ(code(post(profile).second), "request already used");
  // A newly signed request from the same key succeeds, which shows that the refusals above come
  // from the replay store and not from a lost member.
  auto [again, reply] = post(sign("identity.get", {}));
  EXPECT_EQ(again, 200) << json::encodeCompact(reply);
  EXPECT_EQ(reply.find("data")->find("display_name")->asString(), "Ann");
}

// The service killed at random moments under a load of 16 clients, many times over: after each
// restart the state file is whole, every acknowledged change and nonce is there (and the nonces
// are refused), and no change is there without its request's nonce.
TEST_F(ServiceE2eTest, KilledUnderLoadLosesNothingAcknowledged) {
  auto claimed = claimHousehold(h_, key_);
  ASSERT_TRUE(claimed) << claimed.error().text();

  // A fixed seed repeats the same series of delays in each run; where a kill lands in the
  // service's work still varies with timing.
  std::mt19937 rng(19);
  constexpr int kRounds = 12;
  constexpr int kClients = 16;
  size_t acknowledged = 0;
  for (int round = 0; round < kRounds; round++) {
    std::string where = "round " + std::to_string(round);
    requestLoad load(h_, key_, kClients);
    // Kill at a random moment once the load is running (the first answers came back).
    ASSERT_TRUE(load.waitForAnswers(kClients, std::chrono::seconds(10))) << where;
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    // The kill comes before stop(), so the clients are still sending when the service dies and
    // requests can be cut off halfway.
    h_.killService();
    load.stop();

    // Read before the restart, so the check sees the file exactly as the kill left it and not one
    // the new process may have rewritten.
    auto text = platform::readFile(h_.file("state/state.json"));
    ASSERT_TRUE(text) << where;
    expectHoldsAcknowledged(*text, load, key_.keyText(), where);
    auto restarted = h_.startService();
    ASSERT_TRUE(restarted) << restarted.error().text();
    // The restarted service refuses acknowledged requests sent again.
    auto acked = load.acknowledged();
    acknowledged += acked.size();
    // About 16 requests are tried, spread over the list: with 100 acknowledged the step is 6 and
    // indexes 0, 6 and so on up to 96 are sent, 17 in all. Below 16 the division gives 0, and
    // max() keeps the step at 1 so that the loop advances.
    for (size_t i = 0; i < acked.size(); i += std::max<size_t>(1, acked.size() / 16)) {
      EXPECT_EQ(code(post(acked[i].request).second), "request already used")
          << where << ": " << acked[i].op;
    }
  }
  // 12 rounds of 16 clients give 192; more than that must have been acknowledged, so the test
  // cannot pass on the first answers of each round alone.
  EXPECT_GT(acknowledged, static_cast<size_t>(kRounds * kClients));
}

// The fixture's service is already running on this configuration, so both commands here meet its
// lock. The plain start must give up with status 1 and say why; -issue-setup must also leave
// standard output empty, so no invitation is handed out.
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

TEST_F(ServiceE2eTest, StartUpRefusals) {
  auto invitation = *json::parse(h_.setup_invitation);
  ASSERT_EQ(post(sign("setup.claim", {{"request_id", invitation.find("request_id")->asString()},
                                      {"secret", invitation.find("secret")->asString()},
                                      {"label", "phone"},
                                      {"platform", "ios"},
                                      {"display_name", "Ann"}}))
                .first,
            200);
  // The running service would make each start below fail on its lock, so it has to be stopped for
  // the other refusals to show.
  h_.killService();
  std::string state_file = h_.file("state/state.json");
  std::string state_before = *platform::readFile(state_file);
  // Runs the service binary to its end on the household's configuration and returns its status and
  // output. If it cannot be run at all, the failure is recorded and an empty result returned.
  auto start = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {IDENTITY_BINARY, "-config", h_.file("identity.json")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto done = run(argv);
    EXPECT_TRUE(done) << done.error().text();
    return done ? *done : finished{};
  };

  // A claimed node gets no new setup invitation, and nothing is written.
  finished setup = start({"-issue-setup"});
  EXPECT_EQ(setup.status, 1);
  EXPECT_EQ(setup.out, "");
  EXPECT_NE(setup.err.find("node already has users or an interrupted claim; resume it instead"),
            std::string::npos)
      << setup.err;
  EXPECT_EQ(*platform::readFile(state_file), state_before);

  // An unfinished content reset stops the start.
  std::string reset = h_.file("state/content-reset.json");
  ASSERT_TRUE(platform::atomicBytes(reset, "{}"));
  finished refused = start();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("content reset is unfinished; complete the node-local reset before "
                             "starting"),
            std::string::npos)
      << refused.err;
  ASSERT_TRUE(platform::removeFile(reset));

  // So does an upload recovery file that does not decode.
  std::string uploads = h_.file("state/uploads.json");
  ASSERT_TRUE(platform::atomicBytes(uploads, "{\"x\":"));
  finished broken = start();
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("invalid upload recovery state"), std::string::npos) << broken.err;
  EXPECT_EQ(*platform::readFile(uploads), "{\"x\":");  // left for the operator to repair
  ASSERT_TRUE(platform::removeFile(uploads));

  // Three refused starts must leave the state byte for byte as it was; the start after them can
  // succeed because both blocking files are gone.
  EXPECT_EQ(*platform::readFile(state_file), state_before);
  auto restarted = h_.startService();
  ASSERT_TRUE(restarted) << restarted.error().text();
  EXPECT_EQ(post(sign("identity.get", {})).first, 200);
}

TEST_F(ServiceE2eTest, AClaimWaitingForTheNodeHoldsUpNobodyElse) {
  auto invitation = *json::parse(h_.setup_invitation);
  ASSERT_EQ(post(sign("setup.claim", {{"request_id", invitation.find("request_id")->asString()},
                                      {"secret", invitation.find("secret")->asString()},
                                      {"label", "phone"},
                                      {"platform", "ios"},
                                      {"display_name", "Ann"}}))
                .first,
            200);
  auto [status, member_invitation] = post(sign("household.invite", {}));
  ASSERT_EQ(status, 200);
  const json::value& inv = *member_invitation.find("data");
  std::map<std::string, std::string> values = {{"request_id", inv.find("request_id")->asString()},
                                               {"secret", inv.find("secret")->asString()},
                                               {"label", "Bob's phone"},
                                               {"platform", "android"},
                                               {"display_name", "Bob"}};

  auto timed = [&](const char* op) {
    auto began = std::chrono::steady_clock::now();
    auto answer = post(sign(op, {}));
    EXPECT_EQ(answer.first, 200) << json::encodeCompact(answer.second);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 began);
  };
  // Taken before the delay is set, as a figure to print beside the later one; the test puts no
  // limit on either.
  auto idle = timed("household.members");

  // One provisioning call of Bob's claim (reading back his new drive) takes 5 s.
  devnode::testControl control(h_.node->url());
  ASSERT_TRUE(control.delay("VFReaddir", std::chrono::milliseconds(5000)));
  client::deviceKey bob = *client::deviceKey::generate();
  // Each call signs afresh, so the second try carries a new nonce and is refused for the claim in
  // progress, not as a replay.
  auto signBob = [&] { return signNow(h_, bob, "member.accept", values); };
  // The request is signed here, when the lambda is built; the other thread does just the posting.
  auto claimed = std::async(std::launch::async, [&, request = signBob()] { return post(request); });
  // Bob's member is reserved (and saved) before the node work begins.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The search includes both quotes, so the label "Bob's phone" cannot match in place of the
  // display name. If the deadline passes, the loop just ends and the checks below decide.
  while (platform::readFile(h_.file("state/state.json"))->find("\"Bob\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Ann's requests are answered while Bob's claim waits for the node; Bob's second try of the
  // same claim is refused instead of provisioning twice.
  auto during = timed("household.members");
  EXPECT_EQ(code(post(signBob()).second), "node busy; retry shortly");
  // A zero wait only asks whether the claim has finished. If it is still pending here, both
  // answers above came during the node's delay, which is shown without a limit on their times.
  EXPECT_EQ(claimed.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "another member's request waited for the claim";
  std::printf(
      "household.members answered in %lld ms while a claim waited for the node "
      "(%lld ms before the claim)\n",
      static_cast<long long>(during.count()), static_cast<long long>(idle.count()));

  auto [claim_status, binding] = claimed.get();
  EXPECT_EQ(claim_status, 200) << json::encodeCompact(binding);
  ASSERT_TRUE(control.reset());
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
  // The file has to go before a directory can take its name; creating the child "blocked" makes
  // both levels.
  ASSERT_EQ(std::remove(state.c_str()), 0);
  ASSERT_TRUE(platform::makeDirectories(state + "/blocked", 0700));
  // Even identity.get has to save its nonce, so this read meets the failed write. The calls after
  // it are refused for the fatal state, with a different message.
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

  h_.service->kill();
  auto ended = h_.service->wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended) << ended.error().text();
  const std::string& log = ended->err;
  // Fragments are matched because values such as the port are not fixed here. The notice is
  // written at the first refusal, so it counts 1 although three requests were refused.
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
  // With a directory in its place the lock file cannot be opened, though no process holds the
  // lock. The service must name the path and not blame another instance.
  ASSERT_TRUE(platform::makeDirectories(lock, 0700));
  auto refused = run({IDENTITY_BINARY, "-config", h_.file("identity.json")});
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 1);
  EXPECT_EQ(refused->err.find("already running"), std::string::npos) << refused->err;
  EXPECT_NE(refused->err.find(lock), std::string::npos) << refused->err;
}

TEST(CommandLineTest, RefusedCombinationsAndUsage) {
  // The first six cases leave out -config too, and still have to report the clash of flags rather
  // than the missing option. Status 1 marks a refused combination or a missing -config, 2 a flag
  // that does not parse, which also prints the usage.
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
  // Copied by value because the list's elements are const and the binary's path is put in front.
  // The first element names its type so that the list's type can be deduced.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"serve", "--help"}, {"files", "mkdir", "-h"}, {"help"}}) {
    args.insert(args.begin(), devnode::testing::devnodeBinary());
    auto done = run(args);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->status, 0) << done->err;
    // With position 0, rfind can match at the very start alone, so the help must begin with the
    // usage line, on standard output.
    EXPECT_EQ(done->out.rfind("usage: tarnvel-devnode", 0), 0u) << done->out;
  }
}

}  // namespace
}  // namespace household::testing
