#pragma once

// Signed requests of one device sent to the service from many client threads at once, with what
// the service acknowledged, and the check that a state file holds all of that: for the end-to-end
// tests of crash safety under load.

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/signed_request.h"
#include "platform/mutex.h"
#include "running_household.h"

namespace household::testing {

// Signs `op` with `values` now, as the device of `key`, for the service of `h`.
client::signedRequest signNow(const runningHousehold& h, const client::deviceKey& key,
                              const std::string& op,
                              std::map<std::string, std::string> values = {});
// The entry of a signed request in the state's "nonces".
std::string nonceKey(const client::signedRequest& in);
// Sends a signed request to the service of `h`: its status and the error code of its reply (""
// for a success), or status 0 with the reason when it got no answer.
std::pair<int, std::string> postSigned(const runningHousehold& h, const client::signedRequest& in);
// Claims the household of `h` with its setup invitation, as the first member's device of `key`.
platform::status claimHousehold(const runningHousehold& h, const client::deviceKey& key);

// A request that the service answered.
struct answeredRequest {
  client::signedRequest request;
  std::string op;
  // The invitation's request id ("devices.invite") or the folder ("devices.set_sync_root").
  std::string value;
  std::string nonce_key;  // its entry in the state's "nonces"
};

// Clients that each send, in turn, "devices.invite" (a change of the state alone, until the
// household holds its limit of pending invitations), "identity.get" (whose only change is its
// nonce) and "devices.set_sync_root" to a folder of its own, signed by one device, until stopped.
// Thread-safe.
class requestLoad {
 public:
  // Starts `clients` threads sending to the service of `h` as the device of `key`.
  requestLoad(const runningHousehold& h, const client::deviceKey& key, int clients);
  requestLoad(const requestLoad&) = delete;
  requestLoad& operator=(const requestLoad&) = delete;
  ~requestLoad() { stop(); }

  // Waits until `count` more requests are answered than when called; false when `limit` passes
  // first.
  bool waitForAnswers(size_t count, std::chrono::milliseconds limit) EXCLUDES(mu_);
  // Stops sending and waits for the clients: each ends after its request in flight is answered
  // or its connection fails.
  void stop();

  // The requests answered with a success or an operation's refusal: their nonce (and a success's
  // change) is on disk when the answer leaves the service.
  std::vector<answeredRequest> acknowledged() const EXCLUDES(mu_);
  // The error texts of the other answers (envelope refusals), with their numbers.
  std::map<std::string, int> refusals() const EXCLUDES(mu_);
  // Every "devices.set_sync_root" sent, by its folder, answered or not.
  std::map<std::string, answeredRequest> syncRootsSent() const EXCLUDES(mu_);

 private:
  void send(int client);

  const runningHousehold& h_;
  const client::deviceKey& key_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> clients_;

  mutable platform::mutex mu_;
  platform::condVar answered_{&mu_};
  size_t answers_ GUARDED_BY(mu_) = 0;
  std::vector<answeredRequest> acknowledged_ GUARDED_BY(mu_);
  std::map<std::string, int> refusals_ GUARDED_BY(mu_);
  std::map<std::string, answeredRequest> sync_roots_ GUARDED_BY(mu_);
};

// Checks (with EXPECT) that the state file `text` is whole and holds every acknowledged request's
// nonce and change, and that the device's sync root, when set, is that of a request whose nonce
// it holds too (no change is there without its nonce). `key` is the device's key; `where` names
// the moment in the messages.
void expectHoldsAcknowledged(const std::string& text, const requestLoad& load,
                             const std::string& key, const std::string& where);

}  // namespace household::testing
