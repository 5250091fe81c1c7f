// Benchmarks of the device request path, in one process: a household service with its state in a
// temporary folder, a busy replay store, and requests signed as devices sign them.
//
// What the ratios show:
// - a signed request against the Ed25519 verification it cannot avoid: the cost the envelope, the
//   replay store and the state write add to the proof;
// - a save that finds nothing changed against one that writes: the no-change save must stay a
//   memory comparison;
// - decoding a node's folder listing from Hprose against parsing the same listing as JSON.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/signed_request.h"
#include "core/ids.h"
#include "core/service.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/hprose/codec.h"
#include "platform/http.h"
#include "platform/json.h"
#include "protocol/envelope.h"
#include "protocol/labels.h"
#include "no_node.h"
#include "ratios.h"

namespace {

namespace json = platform::json;
namespace hprose = platform::hprose;

constexpr int64_t kNow = 1800000000;
constexpr int kMembers = 8;
constexpr int kDevicesPerMember = 4;
// Nonces of the last two minutes of a busy household.
constexpr int kNonces = 5000;

using bench::noNode;

// A claimed household of kMembers members with kDevicesPerMember phones each, its state saved once
// in a temporary folder that goes away with it.
class household {
 public:
  household() {
    platform::setNowForTest(kNow);
    dir_ = std::filesystem::temp_directory_path() / ("marrowick-bench-" + core::randomID());
    std::filesystem::create_directories(dir_);
    core::config cfg;
    cfg.state_dir = dir_.string();
    cfg.node_id = "node-1";
    cfg.app_id = "marrowick-household";
    cfg.public_url = "https://home.example/";

    core::state st;
    st.node_id = cfg.node_id;
    for (int m = 0; m < kMembers; m++) {
      core::user member;
      member.id = core::randomID();
      member.display_name = "Member " + std::to_string(m);
      member.state = "active";
      member.admin = m == 0;
      member.drive_mid = "drive-" + member.id;
      member.identity_mid = "identity-" + member.id;
      member.backup_mid = "backups-" + member.id;
      for (int d = 0; d < kDevicesPerMember; d++) {
        keys.push_back(*client::deviceKey::generate());
        core::device phone;
        phone.id = core::randomID();
        phone.public_key = keys.back().keyText();
        phone.label = "Phone " + std::to_string(d);
        phone.platform = "ios";
        phone.manage_devices = true;
        phone.state = "active";
        phone.added_at = kNow;
        member.devices[phone.id] = phone;
      }
      st.users[member.id] = member;
    }
    for (int n = 0; n < kNonces; n++) st.nonces.insert(core::digest(core::randomID()), kNow + 120);

    svc = std::make_unique<core::service>(cfg, "fingerprint", st, "");
    svc->node = &node_;
    platform::mutexGuard lock(svc->mu);
    (void)svc->save();
  }
  ~household() {
    svc.reset();
    std::filesystem::remove_all(dir_);
    platform::setNowForTest(std::nullopt);
  }

  // A request of `op` from device `d`, signed with a fresh nonce.
  protocol::signedRequest sign(size_t d, const std::string& op) {
    client::requestDocument doc;
    doc.op = op;
    doc.node_id = "node-1";
    doc.nonce = *client::newNonce();
    doc.time = kNow;
    client::signedRequest s = *client::signRequest(keys[d % keys.size()], doc);
    protocol::signedRequest in;
    in.body = std::move(s.body);
    in.key = std::move(s.key);
    in.signature = std::move(s.signature);
    return in;
  }

  std::vector<client::deviceKey> keys;
  std::unique_ptr<core::service> svc;

 private:
  std::filesystem::path dir_;
  noNode node_;
};

void BM_VerifyProof(benchmark::State& bench) {
  household h;
  protocol::signedRequest in = h.sign(0, "identity.get");
  std::string key = h.keys[0].public_key;
  std::string signature = *platform::base64UrlDecode(in.signature);
  std::string message = std::string(protocol::kRequestDomainLabel) + in.body;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(platform::crypto::ed25519Verify(key, message, signature));
  }
}
BENCHMARK(BM_VerifyProof);

// Signed "identity.get" requests from the household's devices in turn. Signing happens outside the
// measured time, as it happens on the device.
void BM_SignedRequest(benchmark::State& bench) {
  household h;
  std::vector<protocol::signedRequest> requests;
  for (int64_t i = 0; i < bench.max_iterations; i++) requests.push_back(h.sign(i, "identity.get"));
  size_t next = 0;
  for (auto _ : bench) {
    platform::http::recordedResponse w;
    protocol::handleSigned(*h.svc, requests[next++], w);
    if (w.statusCode() != 200) bench.SkipWithError(w.body().c_str());
  }
}
BENCHMARK(BM_SignedRequest)->Iterations(400)->Unit(benchmark::kMicrosecond);
RATIO("BM_SignedRequest/iterations:400", "BM_VerifyProof",
      "a whole signed request (replay store, state write with flush, reply) per proof check");

void BM_SaveChanged(benchmark::State& bench) {
  household h;
  platform::mutexGuard lock(h.svc->mu);
  int64_t n = 0;
  for (auto _ : bench) {
    h.svc->st.nonces.insert(core::digest(std::to_string(n++)), kNow + 120);
    if (!h.svc->save()) bench.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveChanged)->Iterations(400)->Unit(benchmark::kMicrosecond);

void BM_SaveUnchanged(benchmark::State& bench) {
  household h;
  platform::mutexGuard lock(h.svc->mu);
  for (auto _ : bench) {
    if (!h.svc->save()) bench.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveUnchanged)->Unit(benchmark::kMicrosecond);
RATIO("BM_SaveUnchanged", "BM_SaveChanged/iterations:400",
      "a save with nothing changed per save that writes the state file");

// A folder listing of 1000 entries as the node answers it, and the same entries as JSON.

void BM_DecodeHproseListing(benchmark::State& bench) {
  hprose::list entries;
  for (int i = 0; i < 1000; i++) {
    hprose::object o;
    o.class_name = "lsLink";
    o.fields = {
        {"Name", hprose::value("IMG_" + std::to_string(10000 + i) + ".HEIC")},
        {"Type", hprose::value(2)},
        {"Size", hprose::value(int64_t{3000000} + i)},
        {"Hash", hprose::value("bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy")}};
    entries.emplace_back(std::move(o));
  }
  std::string wire = hprose::encodeReply(hprose::value(std::move(entries)));
  for (auto _ : bench) {
    auto decoded = hprose::decodeReply(wire);
    if (!decoded) bench.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeHproseListing)->Unit(benchmark::kMicrosecond);

void BM_ParseJsonListing(benchmark::State& bench) {
  json::array entries;
  for (int i = 0; i < 1000; i++) {
    json::value o;
    o["Name"] = "IMG_" + std::to_string(10000 + i) + ".HEIC";
    o["Type"] = 2;
    o["Size"] = int64_t{3000000} + i;
    o["Hash"] = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";
    entries.push_back(std::move(o));
  }
  std::string text = json::encodeCompact(json::value(std::move(entries)));
  for (auto _ : bench) {
    auto parsed = json::parse(text);
    if (!parsed) bench.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * text.size()));
}
BENCHMARK(BM_ParseJsonListing)->Unit(benchmark::kMicrosecond);
RATIO("BM_DecodeHproseListing", "BM_ParseJsonListing",
      "decoding a 1000-entry node listing per parsing the same entries as JSON");

}  // namespace
