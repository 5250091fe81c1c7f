/*
 * Runs the request path inside the test process. A testDevice signs a document, handleSigned
 * passes it to a core::service and records the response, and the parsed JSON comes back as an
 * outcome. The service reaches its node through fakeRuntime, which keeps published records in
 * memory for tests to read. Signing times and the service's time come from one test clock, which
 * advance() moves. SetUp builds an unclaimed service, so claim() has to come before
 * enrollDevice(), which needs a member's device to issue the invitation.
 */
#pragma once

// A service with a fake node and devices that sign requests, for tests of the request path.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/signed_request.h"
#include "core/runtime.h"
#include "core/service.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "protocol/envelope.h"
#include "protocol/labels.h"
#include "protocol/operations.h"

namespace protocol::testing {

namespace json = platform::json;

// A node that provisions members with predictable mids and can be told to fail. Thread-safe: the
// service calls it with its lock released. `on_provision` and `on_identity`, when set before the
// calls begin, run inside those calls (to hold them while a test acts).
class fakeRuntime : public core::runtime {
 public:
  platform::status provision(core::user& member) override {
    // Counts attempts, failed ones included.
    provisions++;
    if (on_provision) on_provision(member);
    // Fails before any mid is set, so the member's drive fields are left as they were.
    if (fail_provision) return platform::fail("private Velloc creation failed");
    // The mids come from the first eight characters of the id, so a test can predict them:
    // "abcdef1234" gives "drive-abcdef12".
    member.drive_mid = "drive-" + member.id.substr(0, 8);
    member.identity_mid = "identity-" + member.id.substr(0, 8);
    member.authority_uid = "uid-" + member.id.substr(0, 8);
    return provisionBackups(member);
  }
  platform::status provisionBackups(core::user& member) override {
    member.backup_mid = "backups-" + member.id.substr(0, 8);
    return platform::ok();
  }
  platform::status identity(core::user& member) override {
    // Runs before mu_ is taken, so a hook that blocks does not stop the test from calling
    // mirrored() or publications().
    if (on_identity) on_identity(member);
    platform::mutexGuard lock(mu_);
    if (fail_identity) {
      // The member stays pending until a later publication succeeds, and mirrored_ keeps the last
      // record that got through.
      pending_.insert(member.id);
      return platform::fail("identity write failed");
    }
    pending_.erase(member.id);
    mirrored_[member.id] = core::encodeUser(member);
    publications_.push_back(member);
    return platform::ok();
  }
  bool identityPending(const core::user& member) override {
    platform::mutexGuard lock(mu_);
    return pending_.contains(member.id);
  }
  platform::result<json::value> entry(const core::user& member, std::string_view op,
                                      const std::map<std::string, std::string>&,
                                      std::string_view) override {
    // Echoes the operation and the drive it was given, so a test can see which drive the service
    // chose. The values and the other arguments are ignored.
    json::value out;
    out["op"] = std::string(op);
    out["drive_mid"] = member.drive_mid;
    return out;
  }
  platform::result<std::string> storeAvatar(core::user&, std::string_view image) override {
    // The id depends on the image's length alone, so two images of equal size get the same one.
    return "bafkrei" + std::to_string(image.size());
  }

  // The record last published for the member ("" when none).
  std::string mirrored(const std::string& member_id) {
    platform::mutexGuard lock(mu_);
    auto it = mirrored_.find(member_id);
    return it == mirrored_.end() ? "" : it->second;
  }
  // Every record published, in order.
  std::vector<core::user> publications() {
    platform::mutexGuard lock(mu_);
    return publications_;
  }

  // These are atomic because a test may change or read them while a request runs on another
  // thread.
  std::atomic<int> provisions{0};
  std::atomic<bool> fail_provision{false};
  std::atomic<bool> fail_identity{false};
  std::function<void(core::user&)> on_provision;
  std::function<void(core::user&)> on_identity;

 private:
  platform::mutex mu_;
  std::map<std::string, std::string> mirrored_ GUARDED_BY(mu_);
  std::set<std::string> pending_ GUARDED_BY(mu_);
  std::vector<core::user> publications_ GUARDED_BY(mu_);
};

// One device key pair that signs requests the way apps do, with the device client's signing code.
class testDevice {
 public:
  testDevice() : key_(*client::deviceKey::generate()) {}

  std::string key() const { return key_.keyText(); }
  const client::deviceKey& deviceKey() const { return key_; }

  // The default node id matches the one SetUp gives the service. Pass another to sign a request
  // meant for a different node.
  signedRequest sign(const std::string& op, const std::map<std::string, std::string>& values,
                     const std::string& node_id = "node-1", const std::string& chunk = "") {
    client::requestDocument doc;
    doc.op = op;
    doc.node_id = node_id;
    // The counter makes each nonce of a device different, and the key prefix keeps two devices
    // apart: a device's third request starts with "nonce-3-".
    doc.nonce = "nonce-" + std::to_string(++counter_) + "-" + key().substr(0, 20);
    // Read from the test clock, so requests stay current however far advance() has moved it.
    doc.time = platform::now();
    doc.values = values;
    doc.chunk = chunk;
    client::signedRequest signed_request = *client::signRequest(key_, doc);
    // Copies the client's result into the type the service accepts, so the two sides share only
    // the body, the key and the signature.
    signedRequest in;
    in.body = std::move(signed_request.body);
    in.key = std::move(signed_request.key);
    in.signature = std::move(signed_request.signature);
    return in;
  }

 private:
  client::deviceKey key_;
  std::atomic<int> counter_{0};  // one device may sign from several threads
};

// The parsed reply of one request.
struct outcome {
  int status = 0;
  json::value body;

  bool ok() const { return status == 200; }
  // Gives "" when the reply has no error, so comparing it with an expected text also fails if the
  // request went through.
  std::string code() const {
    const json::value* e = body.find("error");
    return e ? e->find("code")->asString() : "";
  }
  // Needs a reply that has a "data" field; check ok() first where the request may have failed.
  // text() goes through here and has the same condition.
  const json::value& data() const { return *body.find("data"); }
  std::string text(std::string_view key) const {
    const json::value* v = data().find(key);
    return v && v->isString() ? v->asString() : "";
  }
};

class serviceFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1800000000;

  void SetUp() override {
    // Set before the service is built, so that everything in the test starts from the same second.
    platform::setNowForTest(kStart);
    // Named after the test, for example "protocol-test-ContentGates", and emptied first because an
    // earlier run may have stopped before TearDown.
    dir_ = std::filesystem::temp_directory_path() /
           ("protocol-test-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    core::config cfg;
    cfg.state_dir = dir_.string();
    cfg.node_id = "node-1";
    cfg.app_id = "app-1";
    cfg.public_url = "https://home.example/";
    core::state st;
    st.node_id = "node-1";
    svc_ = std::make_unique<core::service>(cfg, "fingerprint", st, "");
    // The service keeps a plain pointer to the fixture's fake node and does not own it.
    svc_->node = &node_;
    svc_->transport_key = *platform::crypto::x25519GeneratePrivate();
    svc_->transport_public_key = *platform::crypto::x25519PublicKey(svc_->transport_key);
  }
  void TearDown() override {
    // Clears the test time, so it does not carry over into the next test in the same process.
    platform::setNowForTest(std::nullopt);
    std::filesystem::remove_all(dir_);
  }

  outcome call(testDevice& d, const std::string& op,
               const std::map<std::string, std::string>& values = {}) {
    platform::http::recordedResponse w;
    handleSigned(*svc_, d.sign(op, values), w);
    // A body that is not JSON is recorded as a failure, and the caller gets an empty value along
    // with the status.
    auto parsed = json::parse(w.body());
    EXPECT_TRUE(parsed) << w.body();
    return {w.statusCode(), parsed ? *parsed : json::value()};
  }

  // A request carrying upload bytes.
  outcome callWithChunk(testDevice& d, const std::string& op,
                        const std::map<std::string, std::string>& values,
                        const std::string& chunk) {
    platform::http::recordedResponse w;
    handleSigned(*svc_, d.sign(op, values, "node-1", chunk), w);
    auto parsed = json::parse(w.body());
    EXPECT_TRUE(parsed) << w.body();
    return {w.statusCode(), parsed ? *parsed : json::value()};
  }

  // Issues the setup invitation as the command line does and gives (request id, secret).
  std::pair<std::string, std::string> setupInvitation() {
    // Calls invite() directly under the service lock, since no device is enrolled yet that could
    // sign a request for it.
    platform::mutexGuard lock(svc_->mu);
    json::value inv = invite(*svc_, "setup", "", "local");
    return {inv.find("request_id")->asString(), inv.find("secret")->asString()};
  }

  // Claims the node from a phone and gives the binding.
  outcome claim(testDevice& phone, const std::string& name = "Ann") {
    auto [id, secret] = setupInvitation();
    return call(phone, "setup.claim",
                {{"request_id", id},
                 {"secret", secret},
                 {"label", "Ann's phone"},
                 {"platform", "ios"},
                 {"display_name", name}});
  }

  // Enrolls a further device of the member of `manager` and gives its binding.
  outcome enrollDevice(testDevice& manager, testDevice& d, const std::string& platform) {
    // Takes turns between the two devices: the manager invites, the new device asks with the
    // secret and gets a verification code, and the manager approves with that code. EXPECT is used
    // because ASSERT cannot be used in a function that returns a value.
    outcome inv = call(manager, "devices.invite");
    EXPECT_TRUE(inv.ok()) << inv.code();
    std::string id = inv.text("request_id");
    outcome req = call(d, "devices.request_binding",
                       {{"request_id", id},
                        {"secret", inv.text("secret")},
                        {"label", platform + " device"},
                        {"platform", platform}});
    EXPECT_TRUE(req.ok()) << req.code();
    outcome ok = call(manager, "devices.approve",
                      {{"request_id", id}, {"verification_code", req.text("verification_code")}});
    EXPECT_TRUE(ok.ok()) << ok.code();
    // The new device fetches the binding itself, since the reply to the approval went to the
    // manager.
    return call(d, "devices.binding_status", {{"request_id", id}});
  }

  void advance(int64_t seconds) {
    // now_ and the platform clock move together, so tests can compare times in replies with now_.
    now_ += seconds;
    platform::setNowForTest(now_);
  }

  std::filesystem::path dir_;
  fakeRuntime node_;
  // Declared after node_ and so destroyed before it, which keeps the node pointer valid for as
  // long as the service exists.
  std::unique_ptr<core::service> svc_;
  int64_t now_ = kStart;
};

}  // namespace protocol::testing
