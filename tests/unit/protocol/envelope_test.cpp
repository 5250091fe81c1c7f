#include "protocol/envelope.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "protocol/labels.h"

namespace protocol {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace http = platform::http;
using platform::crypto::ed25519Sign;

constexpr int64_t kNow = 1800000000;

class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setNowForTest(kNow);
    dir_ = fs::temp_directory_path() /
           ("envelope-test-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    keys_ = *platform::crypto::ed25519Generate();
    svc_ = newService();
  }
  void TearDown() override {
    platform::setNowForTest(std::nullopt);
    fs::remove_all(dir_);
  }

  std::unique_ptr<core::service> newService() {
    core::config cfg;
    cfg.state_dir = dir_.string();
    cfg.node_id = "node-1";
    std::string on_disk;
    auto st = core::loadState((dir_ / "state.json").string(), "node-1", &on_disk);
    return std::make_unique<core::service>(cfg, "", *st, on_disk);
  }

  // A request document with the usual fields; `extra` is spliced in before the closing brace.
  // Each call gets a fresh nonce unless one is given.
  static std::string body(const std::string& op, int64_t time, const std::string& extra = "",
                          std::string nonce = "") {
    static int counter = 0;
    if (nonce.empty()) nonce = "nonce-of-the-test-request-" + std::to_string(++counter);
    return R"({"op":")" + op + R"(","node_id":"node-1","nonce":")" + nonce + R"(","time":)" +
           std::to_string(time) + extra + "}";
  }

  signedRequest sign(const std::string& text) {
    signedRequest in;
    in.body = text;
    in.key = platform::base64UrlEncode(keys_.public_key);
    std::string message = std::string(kRequestDomainLabel) + text;
    in.signature = platform::base64UrlEncode(*ed25519Sign(keys_.private_seed, message));
    return in;
  }

  // Enrolls the test key as the active phone of an active member, and saves.
  void enroll() {
    platform::mutexGuard lock(svc_->mu);
    core::user member;
    member.id = "member-1";
    member.state = "active";
    core::device phone;
    phone.id = "phone-1";
    phone.public_key = platform::base64UrlEncode(keys_.public_key);
    phone.platform = "ios";
    phone.state = "active";
    member.devices[phone.id] = phone;
    svc_->st.users[member.id] = member;
    ASSERT_TRUE(svc_->save());
  }

  // Runs a request and gives (status, error code or "" on success).
  std::pair<int, std::string> run(const signedRequest& in) {
    http::recordedResponse w;
    handleSigned(*svc_, in, w);
    auto doc = json::parse(w.body());
    EXPECT_TRUE(doc) << w.body();
    std::string code;
    if (const json::value* error = doc->find("error")) code = error->find("code")->asString();
    return {w.statusCode(), code};
  }

  fs::path dir_;
  platform::crypto::ed25519KeyPair keys_;
  std::unique_ptr<core::service> svc_;
};

// Requests from a key that is not enrolled reach the operation table and stop there: this answer
// shows that the envelope let the request through.
std::string passed(const std::string&) {
  return "device access revoked or not enrolled";
}

TEST_F(EnvelopeTest, FreshnessAndShape) {
  const std::string backups = R"(,"values":{"storage_area":"backups"})";
  struct {
    std::string body;
    std::string want;
  } cases[] = {
      {body("x", kNow), passed("x")},
      {body("x", kNow + 30), passed("x")},
      {body("x", kNow + 31), "invalid or expired request"},
      {body("x", kNow - 90), passed("x")},
      {body("x", kNow - 91), "invalid or expired request"},
      {body("x", kNow, "", std::string(23, 'n')), "invalid or expired request"},
      {body("x", kNow, "", std::string(24, 'a')), passed("x")},
      {body("x", kNow, "", std::string(128, 'b')), passed("x")},
      {body("x", kNow, "", std::string(129, 'n')), "invalid or expired request"},
      {R"({"op":"x","node_id":"node-2","nonce":")" + std::string(30, 'c') + R"(","time":)" +
           std::to_string(kNow) + "}",
       "invalid or expired request"},
      {"not json", "invalid or expired request"},
      {body("x", kNow, R"(,"values":{"a":1})"), "invalid or expired request"},
      {body("x", kNow, R"(,"time":1.5)"), "invalid or expired request"},
      {body("x", kNow, R"(,"expires_at":)" + std::to_string(kNow + 10)),
       "invalid or expired request"},
      {body("upload_write", kNow - 900, R"(,"expires_at":)" + std::to_string(kNow) + backups,
            std::string(30, 'd')),
       passed("upload_write")},
      {body("upload_write", kNow - 901, R"(,"expires_at":)" + std::to_string(kNow - 1) + backups,
            std::string(30, 'e')),
       "invalid or expired request"},
      {body("upload_write", kNow - 100, R"(,"expires_at":)" + std::to_string(kNow - 1) + backups,
            std::string(30, 'f')),
       "invalid or expired request"},
      {body("upload_write", kNow,
            R"(,"expires_at":)" + std::to_string(kNow + 10) +
                R"(,"values":{"storage_area":"files"})",
            std::string(30, 'g')),
       "invalid or expired request"},
  };
  for (const auto& tc : cases) {
    auto [status, code] = run(sign(tc.body));
    EXPECT_EQ(status, 400) << tc.body;
    EXPECT_EQ(code, tc.want) << tc.body;
  }
}

TEST_F(EnvelopeTest, DeviceProof) {
  std::string text = body("x", kNow);
  signedRequest unlabelled = sign(text);
  unlabelled.signature = platform::base64UrlEncode(*ed25519Sign(keys_.private_seed, text));
  signedRequest padded_key = sign(text);
  padded_key.key = platform::base64Encode(keys_.public_key);
  signedRequest short_key = sign(text);
  short_key.key = platform::base64UrlEncode(keys_.public_key.substr(1));
  signedRequest altered = sign(text);
  altered.body = body("y", kNow);
  for (const auto* in : {&unlabelled, &padded_key, &short_key, &altered}) {
    EXPECT_EQ(run(*in).second, "invalid device proof");
  }
}

TEST_F(EnvelopeTest, ReplaysAreRefusedAlsoAfterRestart) {
  enroll();
  signedRequest in = sign(body("identity.get", kNow));
  EXPECT_EQ(run(in), std::make_pair(200, std::string()));
  EXPECT_EQ(run(in).second, "request already used");
  svc_ = newService();
  EXPECT_EQ(run(in).second, "request already used");

  // A refusal is answered once its nonce is on disk too.
  signedRequest refused = sign(body("devices.set_sync_root", kNow));
  EXPECT_EQ(run(refused).second, "invalid sync folder");
  svc_ = newService();
  EXPECT_EQ(run(refused).second, "request already used");

  // Chunk writes keep their replay store in memory only.
  signedRequest chunk = sign(body("upload_write", kNow, "", std::string(40, 'c')));
  std::string first = run(chunk).second;
  EXPECT_NE(first, "request already used");
  EXPECT_EQ(run(chunk).second, "request already used");
  svc_ = newService();
  EXPECT_EQ(run(chunk).second, first);
}

TEST_F(EnvelopeTest, ReplayStoreIsBoundedAndPurged) {
  enroll();
  {
    platform::mutexGuard lock(svc_->mu);
    for (int i = 0; i <= 10000; i++) svc_->st.nonces.insert("k" + std::to_string(i), kNow);
  }
  EXPECT_EQ(run(sign(body("identity.get", kNow))).second, "node busy; retry shortly");
  platform::setNowForTest(kNow + 1);
  EXPECT_EQ(run(sign(body("identity.get", kNow + 1, "", std::string(30, 'z')))).second, "");
  platform::mutexGuard lock(svc_->mu);
  EXPECT_EQ(svc_->st.nonces.size(), 1u);
}

// Requests of keys that are not enrolled (anyone can make one) stay out of the household's replay
// store and out of state.json, have a small store and a per-address budget of their own, and never
// turn an enrolled device away: a flood from many keys and addresses over three minutes.
TEST_F(EnvelopeTest, StrangersNeverCrowdOutEnrolledDevices) {
  enroll();
  // Fresh keys, made ahead so that the test spends its time on the requests.
  std::vector<platform::crypto::ed25519KeyPair> strangers;
  for (int i = 0; i < 12; i++) strangers.push_back(*platform::crypto::ed25519Generate());
  int busy = 0;
  int passed_through = 0;
  int answered = 0;
  for (int64_t second = 0; second < 180; second++) {
    platform::setNowForTest(kNow + second);
    // A dozen requests each second, from a dozen addresses: enough to fill the strangers' store
    // twice over within its window. (The benchmark drives 200 a second.)
    for (size_t i = 0; i < strangers.size(); i++) {
      std::string text = body("identity.get", kNow + second);
      signedRequest in;
      in.body = text;
      in.key = platform::base64UrlEncode(strangers[i].public_key);
      in.signature = platform::base64UrlEncode(
          *ed25519Sign(strangers[i].private_seed, std::string(kRequestDomainLabel) + text));
      in.remote_address = "203.0.113." + std::to_string(i) + ":40000";
      std::string code = run(in).second;
      if (code == "node busy; retry shortly") {
        busy++;
      } else {
        EXPECT_EQ(code, passed("identity.get"));
        passed_through++;
      }
    }
    if (second % 10 == 0) {
      auto [status, code] = run(sign(body("identity.get", kNow + second)));
      EXPECT_EQ(status, 200) << code << " at second " << second;
      answered++;
    }
  }
  EXPECT_EQ(answered, 18);
  EXPECT_GT(busy, 0);
  EXPECT_GT(passed_through, 0);
  platform::mutexGuard lock(svc_->mu);
  EXPECT_LE(svc_->stranger_nonces.size(), kMaxStrangerReplayEntries + 1);
  // Only the enrolled device's nonces went to the household's store.
  EXPECT_LE(svc_->st.nonces.size(), 18u);
}

TEST_F(EnvelopeTest, StrangerBudgetPerAddress) {
  int refused = 0;
  for (int i = 0; i < 40; i++) {
    signedRequest in = sign(body("x", kNow));
    in.remote_address = "198.51.100.7:5000";
    if (run(in).second == "node busy; retry shortly") refused++;
  }
  EXPECT_EQ(refused, 20);  // a burst of 20, then nothing more within the second
  signedRequest other = sign(body("x", kNow));
  other.remote_address = "[2001:db8::1]:5000";
  EXPECT_EQ(run(other).second, passed("x"));
  platform::setNowForTest(kNow + 1);
  signedRequest later = sign(body("x", kNow + 1));
  later.remote_address = "198.51.100.7:6000";
  EXPECT_EQ(run(later).second, passed("x"));
}

TEST_F(EnvelopeTest, RelayChunkBinding) {
  std::string chunk = "chunk bytes";
  std::string sum = platform::base64UrlEncode(platform::crypto::sha256(chunk));
  std::string other;
  struct {
    std::string extra;
    const std::string* relay;
    std::string want;
  } cases[] = {
      {R"(,"chunk_sha256":")" + sum + "\"", &chunk, passed("x")},
      {"", &chunk, "invalid chunk"},
      {R"(,"chunk_sha256":"AAAA")", &chunk, "invalid chunk"},
      {R"(,"chunk_sha256":")" + sum + "\"", nullptr, "invalid chunk"},
      {R"(,"chunk_sha256":")" + sum + "\"", &other, "invalid chunk"},
      {R"(,"chunk_sha256":")" + sum + R"(","chunk":"aGk=")", &chunk, "invalid chunk"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    signedRequest in = sign(body("x", kNow, tc.extra, std::string(30, 'a' + n++)));
    in.relay_chunk = tc.relay;
    EXPECT_EQ(run(in).second, tc.want) << tc.extra;
  }
}

TEST_F(EnvelopeTest, FatalServiceRefusesWork) {
  {
    platform::mutexGuard lock(svc_->mu);
    svc_->fatal = true;
  }
  EXPECT_EQ(run(sign(body("x", kNow))).second,
            "identity state unavailable; restart after repairing storage");
}

TEST_F(EnvelopeTest, UnsavableStateMarksFatal) {
  enroll();
  fs::remove_all(dir_);
  // Both paths: the nonce saved before an operation that may reach the node, and the one save of
  // an operation that changes only the state.
  EXPECT_EQ(run(sign(body("devices.rename", kNow))).second, "identity storage unavailable");
  {
    platform::mutexGuard lock(svc_->mu);
    EXPECT_TRUE(svc_->fatal);
  }
  fs::create_directories(dir_);
  svc_ = newService();
  enroll();
  EXPECT_EQ(run(sign(body("identity.get", kNow))).second, "");  // writes uploads.json too
  fs::remove_all(dir_);
  EXPECT_EQ(run(sign(body("identity.get", kNow))).second, "identity storage unavailable");
  EXPECT_EQ(run(sign(body("identity.get", kNow))).second,
            "identity state unavailable; restart after repairing storage");
}

TEST_F(EnvelopeTest, HttpLevel) {
  http::request get;
  get.method = "GET";
  http::recordedResponse w;
  handle(*svc_, get, w);
  EXPECT_EQ(w.statusCode(), 405);
  EXPECT_EQ(w.body(), "");

  http::request big;
  big.method = "POST";
  big.body = std::make_unique<http::stringBody>(std::string(kMaxRequestBytes + 1, ' '));
  http::recordedResponse w2;
  handle(*svc_, big, w2);
  EXPECT_EQ(w2.statusCode(), 400);
  EXPECT_EQ(w2.body(), "{\"error\":{\"code\":\"request too large\"},\"success\":false}\n");
  EXPECT_EQ(w2.header().get("Content-Type"), "application/json");
}

TEST(LabelTest, Rules) {
  EXPECT_TRUE(label("Kitchen iPad"));
  EXPECT_TRUE(label(std::string(240, 'a')));
  EXPECT_FALSE(label(std::string(241, 'a')));
  EXPECT_FALSE(label("  \t "));
  EXPECT_FALSE(label("\xC2\xA0\xE3\x80\x80"));  // no-break and ideographic spaces only
  EXPECT_FALSE(label("a\nb"));
  EXPECT_FALSE(label("a\rb"));
  EXPECT_FALSE(label(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace protocol
