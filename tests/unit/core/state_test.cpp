#include "core/state.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/service.h"
#include "platform/fs.h"

namespace core {
namespace {

namespace fs = std::filesystem;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("state-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path() const { return (dir_ / "state.json").string(); }
  void write(const std::string& text) { std::ofstream(path()) << text; }

  fs::path dir_;
};

constexpr const char* kUser = R"("u1":{"user_id":"u1","display_name":"A","bio":"",
    "authority_uid":"","backup_mid":"","drive_mid":"","identity_mid":"","administrator":true,
    "state":"active","revision":1,"devices":{}})";

std::string share(const std::string& fields) {
  return std::string(R"({"users":{)") + kUser + R"(},"shares":{"tokentokentokentokentok":{)" +
         fields + "}}}";
}

TEST_F(StateTest, MissingFileGivesDefaults) {
  auto st = loadState(path(), "node-1");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->version, 1);
  EXPECT_EQ(st->node_id, "node-1");
  EXPECT_TRUE(st->users.empty());
}

TEST_F(StateTest, DocumentChecks) {
  struct {
    const char* doc;
    const char* want;  // "" = loads
  } cases[] = {
      {"{}", ""},
      {R"({"version":2,"node_id":"node-1","users":{}})", ""},
      {R"({"version":0})", "invalid identity state; restore protected state before starting"},
      {R"({"version":3})", "invalid identity state; restore protected state before starting"},
      {R"({"version":1.5})", "invalid identity state; restore protected state before starting"},
      {R"({"node_id":"node-2"})",
       "invalid identity state; restore protected state before starting"},
      {R"({"users":null})", "invalid identity state; restore protected state before starting"},
      {R"({"invitations":null})",
       "invalid identity state; restore protected state before starting"},
      {R"({"nonces":null})", "invalid identity state; restore protected state before starting"},
      {R"({"events":null,"recovery_hashes":null})", ""},
      {"[1]", "invalid identity state; restore protected state before starting"},
      {"{", "invalid identity state; restore protected state before starting"},
      {R"({"users":{"u2":{"user_id":"u1","devices":{}}}})", "invalid user state"},
      {R"({"users":{"u1":{"user_id":"u1"}}})", "invalid user state"},
      {R"({"users":{"u1":{"user_id":"u1","devices":null}}})", "invalid user state"},
      {R"({"users":{"u1":null}})", "invalid user state"},
      {R"({"users":{"u1":null},"version":9})",
       "invalid identity state; restore protected state before starting"},
  };
  for (const auto& tc : cases) {
    auto st = decodeState(tc.doc, "node-1");
    if (*tc.want == '\0') {
      EXPECT_TRUE(st) << tc.doc << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << tc.doc;
      EXPECT_EQ(st.error().text(), tc.want) << tc.doc;
    }
  }
}

TEST_F(StateTest, ShareChecks) {
  const std::string base =
      R"("token":"tokentokentokentokentok","user_id":"u1","path":"/docs/a.txt",)"
      R"("created_at":"2026-01-01T00:00:00Z","expires_at":"2026-02-01T00:00:00Z",)";
  const std::string upload =
      R"("token":"tokentokentokentokentok","user_id":"u1","kind":"upload","max_viewers":5,)"
      R"("password_hash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)";
  const std::string cid = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";
  struct {
    std::string fields;
    const char* want;
  } cases[] = {
      {base + R"("kind":"file","max_viewers":1)", ""},
      {base + R"("kind":"file","max_viewers":1,"cid":")" + cid + R"(","mid":"abcdefgh")", ""},
      {base + R"("kind":"file","max_viewers":1,"cid":")" + cid + R"(")", "invalid share settings"},
      {base + R"("kind":"file","max_viewers":1,"cid":"Qmshort","mid":"abcdefgh")",
       "invalid share settings"},
      {base + R"("kind":"file","max_viewers":0)", "invalid share settings"},
      {base + R"("kind":"file","max_viewers":10001)", "invalid share settings"},
      {base + R"("kind":"photo","max_viewers":1)", "invalid share settings"},
      {base + R"("kind":"file","max_viewers":1,"password_hash":"ABCD")", "invalid share settings"},
      {base + R"("kind":"file","max_viewers":1,"storage_area":"Files")",
       "invalid share storage area"},
      {R"("token":"tokentokentokentokentok","user_id":"u1","path":"/a/../b","kind":"file",)"
       R"("max_viewers":1)",
       "invalid share path"},
      {R"("token":"tokentokentokentokentok","user_id":"nobody","path":"/a","kind":"file",)"
       R"("max_viewers":1)",
       "invalid share state"},
      {R"("token":"other","user_id":"u1","path":"/a","kind":"file","max_viewers":1)",
       "invalid share state"},
      {upload + R"("path":"/","storage_area":"files","max_bytes":1)", ""},
      {upload + R"("path":"/in","storage_area":"files","max_bytes":2147483648)", ""},
      {upload + R"("path":"/in","storage_area":"","max_bytes":1)", "invalid share path"},
      {upload + R"("path":"/in","storage_area":"backups","max_bytes":1)", "invalid share path"},
      {upload + R"("path":"/in/","storage_area":"files","max_bytes":1)", "invalid share path"},
      {upload + R"("path":"/in","storage_area":"files","max_bytes":0)", "invalid share settings"},
      {upload + R"("path":"/in","storage_area":"files","max_bytes":2147483649)",
       "invalid share settings"},
      {upload + R"("path":"/in","storage_area":"files","max_bytes":1,"uploads":-1)",
       "invalid share settings"},
  };
  for (const auto& tc : cases) {
    auto st = decodeState(share(tc.fields), "node-1");
    if (*tc.want == '\0') {
      EXPECT_TRUE(st) << tc.fields << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << tc.fields;
      EXPECT_EQ(st.error().text(), tc.want) << tc.fields;
    }
  }
}

TEST_F(StateTest, RoundTripKeepsEveryField) {
  state st;
  st.node_id = "node-1";
  user u;
  u.id = "u1";
  u.display_name = "<Ann & Bob>";
  u.state = "active";
  u.revision = 3;
  u.content_generation = 2;
  u.retired_backup_mids = {"retiredmid1"};
  device d;
  d.id = "d1";
  d.public_key = "key";
  d.platform = "browser";
  d.expires_at = 99;
  d.backup_versions = {"1", "2"};
  u.devices["d1"] = d;
  st.users["u1"] = u;
  st.nonces["n"] = 5;
  audit(st, 7, "d1", "u1", "user.created");
  std::string text = encodeState(st);
  EXPECT_NE(text.find("\\u003cAnn \\u0026 Bob\\u003e"), std::string::npos) << text;
  auto back = decodeState(text, "node-1");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(encodeState(*back), text);
  EXPECT_EQ(back->users["u1"].devices["d1"].backup_versions.size(), 2u);
}

TEST_F(StateTest, FreshStateEncodingMatchesTheStoredForm) {
  state st;
  st.node_id = "n";
  EXPECT_EQ(encodeState(st),
            "{\n  \"recovery_hashes\": null,\n  \"version\": 1,\n  \"node_id\": \"n\",\n"
            "  \"users\": {},\n  \"invitations\": {},\n  \"nonces\": {},\n  \"events\": null\n}");
}

TEST_F(StateTest, AuditKeepsNewestThousand) {
  state st;
  for (int i = 1; i <= 1001; i++) audit(st, i, "a", "t", "op");
  ASSERT_EQ(st.events->size(), 1000u);
  EXPECT_EQ(st.events->front().at, 2);
  EXPECT_EQ(st.events->back().at, 1001);
}

TEST_F(StateTest, SaveWritesOnlyChanges) {
  config cfg;
  cfg.state_dir = dir_.string();
  cfg.node_id = "node-1";
  state st;
  st.node_id = "node-1";
  service s(cfg, "", st, "");
  platform::mutexGuard lock(s.mu);
  ASSERT_TRUE(s.save());
  ASSERT_TRUE(fs::exists(path()));
  // An unchanged state is not written: the removed file stays removed.
  fs::remove(path());
  ASSERT_TRUE(s.save());
  EXPECT_FALSE(fs::exists(path()));
  s.audit("a", "b", "c");
  ASSERT_TRUE(s.save());
  auto reloaded = loadState(path(), "node-1");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->events->size(), 1u);
}

TEST_F(StateTest, FailedSaveMarksFatal) {
  config cfg;
  cfg.state_dir = (dir_ / "missing-folder").string();
  state st;
  service s(cfg, "", st, "");
  platform::mutexGuard lock(s.mu);
  EXPECT_FALSE(s.save());
  EXPECT_TRUE(s.fatal);
}

TEST_F(StateTest, RefreshBrowserSession) {
  device browser;
  browser.platform = "browser";
  browser.state = "active";
  browser.expires_at = 1000;
  refreshBrowserSession(browser, 500);
  EXPECT_EQ(browser.expires_at, 500 + kBrowserSessionSeconds);
  EXPECT_EQ(browser.last_seen, 500);

  device expired = browser;
  expired.expires_at = 499;
  expired.last_seen = 1;
  refreshBrowserSession(expired, 500);
  EXPECT_EQ(expired.expires_at, 499);
  EXPECT_EQ(expired.last_seen, 1);

  device phone = browser;
  phone.platform = "ios";
  phone.expires_at = 0;
  refreshBrowserSession(phone, 500);
  EXPECT_EQ(phone.expires_at, 0);
}

}  // namespace
}  // namespace core
