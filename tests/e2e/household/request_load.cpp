/*
 * Puts a running service under signed load from several threads and checks a saved state text
 * against what the service answered. Each client thread signs a request, notes a sync root before
 * sending it, and files the answer as acknowledged or refused under one mutex. The check takes
 * copies of those records and looks up their nonces and changes in the state. Signing and nonce
 * hashing are shared by the load and by single requests such as the household claim.
 */
#include "request_load.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/json.h"
#include "protocol/labels.h"

namespace household::testing {

namespace json = platform::json;
namespace http = platform::http;

// Each call puts in a fresh nonce and the current time, so repeating an operation with equal
// values still gives a request with its own nonce entry.
client::signedRequest signNow(const runningHousehold& h, const client::deviceKey& key,
                              const std::string& op, std::map<std::string, std::string> values) {
  client::requestDocument doc;
  doc.op = op;
  doc.node_id = h.node_id;
  doc.nonce = *client::newNonce();
  doc.time = platform::now();
  doc.values = std::move(values);
  return *client::signRequest(key, doc);
}

// Reads the nonce back out of the signed body: key "K" with nonce "N" gives the SHA-256 hex of
// "K:N". The text must match the way the service names its entries, or every lookup in the check
// fails.
std::string nonceKey(const client::signedRequest& in) {
  auto body = json::parse(in.body);
  return platform::crypto::sha256Hex(in.key + ":" + body->find("nonce")->asString());
}

std::pair<int, std::string> postSigned(const runningHousehold& h, const client::signedRequest& in) {
  http::clientOptions options;
  options.pinned_sha256 = h.fingerprint;
  http::headerMap headers;
  headers.set(protocol::kKeyHeader, in.key);
  headers.set(protocol::kSignatureHeader, in.signature);
  auto answer =
      http::newClient(options)->send("POST", h.endpoint + "/v1/request", headers, in.body);
  if (!answer) return {0, answer.error().text()};
  auto reply = json::parse(answer->body);
  const json::value* error = reply ? reply->find("error") : nullptr;
  // A reply that is not JSON also gives an empty code, so callers judge success by the status.
  return {answer->status, error != nullptr ? error->find("code")->asString() : ""};
}

platform::status claimHousehold(const runningHousehold& h, const client::deviceKey& key) {
  auto invitation = json::parse(h.setup_invitation);
  if (!invitation) return platform::fail("no setup invitation: " + h.setup_invitation);
  auto [status, refusal] =
      postSigned(h, signNow(h, key, "setup.claim",
                            {{"request_id", invitation->find("request_id")->asString()},
                             {"secret", invitation->find("secret")->asString()},
                             {"label", "phone"},
                             {"platform", "ios"},
                             {"display_name", "Ann"}}));
  // A request without an answer has status 0 and ends here too, with the transport's error text as
  // the refusal.
  if (status != 200) return platform::fail("the claim was refused: " + refusal);
  return platform::ok();
}

// Keeps references to `h` and `key`, so both must outlive the load. The threads start in the body,
// once the mutex and the records they use are constructed.
requestLoad::requestLoad(const runningHousehold& h, const client::deviceKey& key, int clients)
    : h_(h), key_(key) {
  for (int c = 0; c < clients; c++) clients_.emplace_back([this, c] { send(c); });
}

void requestLoad::send(int c) {
  http::clientOptions options;
  options.pinned_sha256 = h_.fingerprint;
  // A request caught by a kill can wait for its answer until this time-out: under wine the
  // connection of a killed process is not always closed at once.
  options.timeout = std::chrono::seconds(5);
  auto client = http::newClient(options);
  for (int i = 0; !stop_.load(); i++) {
    answeredRequest sent;
    // The client number shifts the rotation so that different operations overlap: in round 0
    // client 0 invites, client 1 gets the identity and client 2 sets a sync root.
    sent.op = std::vector<std::string>{"devices.invite", "identity.get",
                                       "devices.set_sync_root"}[static_cast<size_t>(i + c) % 3];
    std::map<std::string, std::string> values;
    if (sent.op == "devices.set_sync_root") {
      // Client and round make the folder unique, "/Sync-2-0" for client 2 in round 0, so a root
      // found in the state leads back to one request.
      sent.value = "/Sync-" + std::to_string(c) + "-" + std::to_string(i);
      values["path"] = sent.value;
    }
    sent.request = signNow(h_, key_, sent.op, std::move(values));
    sent.nonce_key = nonceKey(sent.request);
    // Noted before sending: a killed service may have written the root without answering, and the
    // check would otherwise call it a root nobody sent.
    if (sent.op == "devices.set_sync_root") {
      platform::mutexGuard lock(mu_);
      sync_roots_[sent.value] = sent;
    }
    http::headerMap headers;
    headers.set(protocol::kKeyHeader, sent.request.key);
    headers.set(protocol::kSignatureHeader, sent.request.signature);
    auto answer = client->send("POST", h_.endpoint + "/v1/request", headers, sent.request.body);
    // Taken only after the send, so requests of different clients overlap; held to the end of the
    // round.
    platform::mutexGuard lock(mu_);
    // Counted before the outcome is known, so a failed send also moves waitForAnswers forward.
    answers_++;
    answered_.signalAll();
    if (!answer) {
      refusals_[""]++;
      return;  // the service is gone
    }
    auto reply = json::parse(answer->body);
    if (!reply) {
      refusals_[answer->body]++;
      continue;
    }
    // An operation's refusal carries the member's content fields; the envelope's does not.
    bool acknowledged = answer->status == 200 || reply->find("content_generation") != nullptr;
    if (!acknowledged) {
      const json::value* error = reply->find("error");
      refusals_[error != nullptr ? error->find("code")->asString() : answer->body]++;
      continue;
    }
    // An invitation's id is known only from the reply, while a sync root's folder was set before
    // sending.
    if (answer->status == 200 && sent.op == "devices.invite") {
      sent.value = reply->find("data")->find("request_id")->asString();
    } else if (sent.op == "devices.invite") {
      sent.value.clear();  // refused: nothing to find in the state but its nonce
    }
    acknowledged_.push_back(std::move(sent));
  }
}

bool requestLoad::waitForAnswers(size_t count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  platform::mutexGuard lock(mu_);
  // Counts from the total at the call: with 40 answers so far and `count` 10, it waits for 50.
  size_t target = answers_ + count;
  while (answers_ < target) {
    // The total is looked at again after a time-out, since the last answer may arrive just as the
    // limit passes.
    if (!answered_.waitUntil(deadline) && answers_ < target) return false;
  }
  return true;
}

// A client reads the flag only between rounds, so its last answer is still filed. Calling this
// twice is fine, as the destructor does after an explicit stop: joined threads are skipped.
void requestLoad::stop() {
  stop_ = true;
  for (auto& t : clients_) {
    if (t.joinable()) t.join();
  }
}

std::vector<answeredRequest> requestLoad::acknowledged() const {
  platform::mutexGuard lock(mu_);
  return acknowledged_;
}

std::map<std::string, int> requestLoad::refusals() const {
  platform::mutexGuard lock(mu_);
  return refusals_;
}

std::map<std::string, answeredRequest> requestLoad::syncRootsSent() const {
  platform::mutexGuard lock(mu_);
  return sync_roots_;
}

// Take `text` after the last acknowledgement, for instance once the load has stopped: an answer
// filed later would be reported as lost. A failed ASSERT leaves only this function, and the caller
// goes on.
void expectHoldsAcknowledged(const std::string& text, const requestLoad& load,
                             const std::string& key, const std::string& where) {
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << where << ": the state file is not whole";
  const json::value* nonces = doc->find("nonces");
  const json::value* invitations = doc->find("invitations");
  const json::value* users = doc->find("users");
  ASSERT_TRUE(nonces && invitations && users) << where;
  for (const answeredRequest& acked : load.acknowledged()) {
    EXPECT_NE(nonces->find(acked.nonce_key), nullptr)
        << where << ": the nonce of an acknowledged " << acked.op << " is lost";
    // A refused invitation has an empty value, so only its nonce is checked.
    if (acked.op == "devices.invite" && !acked.value.empty()) {
      const json::value* invitation = invitations->find(acked.value);
      ASSERT_NE(invitation, nullptr) << where << ": an acknowledged invitation is lost";
      EXPECT_EQ(invitation->find("state")->asString(), "pending") << where;
    }
  }
  // The device's sync root came with its request's nonce, in the same write.
  std::string sync_root;
  for (const auto& [id, member] : users->asObject()) {
    for (const auto& [device_id, device] : member.find("devices")->asObject()) {
      if (device.find("public_key")->asString() != key) continue;
      if (const json::value* root = device.find("sync_root")) sync_root = root->asString();
    }
  }
  if (sync_root.empty()) return;
  // Looked up among all roots sent, not just the acknowledged ones, because the answer to the one
  // on disk may have been cut off.
  auto sent = load.syncRootsSent();
  auto request = sent.find(sync_root);
  ASSERT_NE(request, sent.end()) << where << ": a sync root nobody sent: " << sync_root;
  EXPECT_NE(nonces->find(request->second.nonce_key), nullptr)
      << where << ": the sync root " << sync_root << " is there without its request's nonce";
}

}  // namespace household::testing
