/*
 * Checks how the service's state is decoded, encoded, changed in memory and saved to disk.
 * Table-driven tests feed decodeState() small documents and compare the exact error text, while
 * the encoder tests use encodeState() as the reference that stateEncoder must match byte for byte.
 * The replayStore tests look at expiry, key order and the version numbers that tell which groups
 * changed. The last tests drive a real service from several threads: a change is made and given a
 * ticket under the service's mutex, commit() then waits on that ticket without it, and the file is
 * loaded again to see what arrived.
 */
#include "core/state.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/ids.h"
#include "core/service.h"
#include "platform/fs.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own under the system's temporary directory. The folder name
// holds the test's name but not its suite's, so a test in the derived CommitTest must not share a
// name with one here, or the two would use the same folder.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("state-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended before TearDown() may have left; a folder that does not exist
    // is no error here. Without this, MissingFileGivesDefaults could find an old file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Must match the file the service writes when its state_dir is dir_, because the save and commit
  // tests load from here what the service saved.
  std::string path() const { return (dir_ / "state.json").string(); }
  void write(const std::string& text) { std::ofstream(path()) << text; }

  fs::path dir_;
};

// A key with its value, not a whole document, so that share() can place it inside "users". It is
// the one account there, so a share's user_id has to be "u1" to refer to a member.
constexpr const char* kUser = R"("u1":{"user_id":"u1","display_name":"A","bio":"",
    "authority_uid":"","backup_mid":"","drive_mid":"","identity_mid":"","administrator":true,
    "state":"active","revision":1,"devices":{}})";

// Wraps the members of one share in a full document. The key in "shares" is fixed, so fields with
// "token":"other" give a share whose token differs from its key. The three closing braces end the
// share, "shares" and the document.
std::string share(const std::string& fields) {
  return std::string(R"({"users":{)") + kUser + R"(},"shares":{"tokentokentokentokentok":{)" +
         fields + "}}}";
}

// Nothing is written first, so this takes the path of a first start: an absent file is a success,
// and the node id comes from the argument.
TEST_F(StateTest, MissingFileGivesDefaults) {
  auto st = loadState(path(), "node-1");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->version, 1);
  EXPECT_EQ(st->node_id, "node-1");
  EXPECT_TRUE(st->users.empty());
}

// An absent member and a null one are different: {} loads, but null for users, invitations or
// nonces is refused. Null events and recovery_hashes load, as the encoder writes null for them in
// a fresh state. The last row has both a bad version and a null user, and expects the document's
// message, so the version is judged before the users.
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
    // Compares the first character, since want is a pointer and == "" would compare addresses.
    if (*tc.want == '\0') {
      EXPECT_TRUE(st) << tc.doc << ": " << st.error().text();
    } else {
      // Has to stop the test on failure, because the next line reads error(), which only a failed
      // result holds.
      ASSERT_FALSE(st) << tc.doc;
      EXPECT_EQ(st.error().text(), tc.want) << tc.doc;
    }
  }
}

// Rows come in pairs around a limit where there is one: max_viewers fails at 0 and 10001, and
// max_bytes passes at 2147483648 (2^31) and fails one above it.
TEST_F(StateTest, ShareChecks) {
  // Ends with a comma and leaves out kind and max_viewers, so each row must add both, and can then
  // break just one thing.
  const std::string base =
      R"("token":"tokentokentokentokentok","user_id":"u1","path":"/docs/a.txt",)"
      R"("created_at":"2026-01-01T00:00:00Z","expires_at":"2026-02-01T00:00:00Z",)";
  // The same for upload links: path, storage_area and max_bytes are left to the rows. Unlike the
  // file shares above, these are refused with an empty storage_area.
  const std::string upload =
      R"("token":"tokentokentokentokentok","user_id":"u1","kind":"upload","max_viewers":5,)"
      R"("password_hash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)";
  // Accepted together with a mid and refused without one, so the two rows that use it differ only
  // in that member.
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

// Compares the encoding before and after decoding, so a written field that decodeState() drops or
// alters shows up as a difference in the text.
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
  st.nonces.insert("n", 5);
  audit(st, 7, "d1", "u1", "user.created");
  std::string text = encodeState(st);
  EXPECT_NE(text.find("\\u003cAnn \\u0026 Bob\\u003e"), std::string::npos) << text;
  auto back = decodeState(text, "node-1");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(encodeState(*back), text);
  EXPECT_EQ(back->users["u1"].devices["d1"].backup_versions.size(), 2u);
}

// Pins the layout itself: two-space indent, member order, no newline at the end, null for the
// unset recovery_hashes and events but {} for empty maps. Shares, link uploads and deliveries do
// not appear at all while they are empty.
TEST_F(StateTest, FreshStateEncodingMatchesTheStoredForm) {
  state st;
  st.node_id = "n";
  EXPECT_EQ(encodeState(st),
            "{\n  \"recovery_hashes\": null,\n  \"version\": 1,\n  \"node_id\": \"n\",\n"
            "  \"users\": {},\n  \"invitations\": {},\n  \"nonces\": {},\n  \"events\": null\n}");
}

// Times run from 1 to 1001, one more than is kept, so the event at time 1 is dropped and the front
// becomes 2.
TEST_F(StateTest, AuditKeepsNewestThousand) {
  state st;
  for (int i = 1; i <= 1001; i++) audit(st, i, "a", "t", "op");
  ASSERT_EQ(st.events.size(), 1000u);
  EXPECT_EQ(st.events.front().at, 2);
  EXPECT_EQ(st.events.back().at, 1001);
}

TEST_F(StateTest, SaveWritesOnlyChanges) {
  config cfg;
  cfg.state_dir = dir_.string();
  cfg.node_id = "node-1";
  state st;
  st.node_id = "node-1";
  service s(cfg, "", st, "");
  // Held to the end of the test, as save(), audit() and the state are used under s.mu.
  platform::mutexGuard lock(s.mu);
  // The first save writes although nothing changed since the service was built; later ones write
  // only after a change.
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
  EXPECT_EQ(reloaded->events.size(), 1u);
}

// The folder in state_dir is never created, and save() does not make it, so the write fails.
TEST_F(StateTest, FailedSaveMarksFatal) {
  config cfg;
  cfg.state_dir = (dir_ / "missing-folder").string();
  state st;
  service s(cfg, "", st, "");
  platform::mutexGuard lock(s.mu);
  EXPECT_FALSE(s.save());
  EXPECT_TRUE(s.fatal);
}

// A session still running at the given time is set to end kBrowserSessionSeconds after that time,
// whatever its old end was: here 1000 becomes 500 + kBrowserSessionSeconds.
TEST_F(StateTest, RefreshBrowserSession) {
  device browser;
  browser.platform = "browser";
  browser.state = "active";
  browser.expires_at = 1000;
  refreshBrowserSession(browser, 500);
  EXPECT_EQ(browser.expires_at, 500 + kBrowserSessionSeconds);
  EXPECT_EQ(browser.last_seen, 500);

  // Copied from the refreshed device, so it is still an active browser and only the end time, 499
  // against a present of 500, keeps it from being renewed. An ended session must not come back to
  // life.
  device expired = browser;
  expired.expires_at = 499;
  expired.last_seen = 1;
  refreshBrowserSession(expired, 500);
  EXPECT_EQ(expired.expires_at, 499);
  EXPECT_EQ(expired.last_seen, 1);

  // Here only the platform stands in the way, and the end time of 0 must stay 0.
  device phone = browser;
  phone.platform = "ios";
  phone.expires_at = 0;
  refreshBrowserSession(phone, 500);
  EXPECT_EQ(phone.expires_at, 0);
}

// The incremental encoder writes exactly the bytes of the whole-document writer after every kind
// of change, in a long random sequence of changes; and reports "unchanged" only when it is.
TEST_F(StateTest, IncrementalEncodingMatchesTheWholeDocumentWriter) {
  // The fixed seed repeats the same changes on each run, so a failure reported for a step can be
  // reached again.
  std::mt19937 rng(7);
  // Gives 0 to n-1. n must not be 0, as the remainder would be undefined, which is why the cases
  // below test for an empty container before picking from it.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Yields at most 36 texts for a prefix (six digits, six tails), so keys soon repeat and the
  // changes replace entries as well as add them.
  auto text = [&](std::string_view prefix) {
    // Some texts need escapes, so that the escaping paths are compared too.
    static const char* kTails[] = {"", "<b>", "&", "\"", "\u00e9", "\x01"};
    return std::string(prefix) + std::to_string(pick(6)) + kTails[pick(6)];
  };
  state st;
  st.node_id = "node-1";
  stateEncoder encoder;
  // A new encoder has nothing to compare with, so its first call must report a change.
  ASSERT_TRUE(encoder.encode(st));
  std::string out = encoder.text();
  ASSERT_EQ(out, encodeState(st));

  // Holds the reference text of the step before, to judge a report of "unchanged" without relying
  // on the encoder's own text.
  std::string before = out;
  for (int step = 0; step < 400; step++) {
    switch (pick(16)) {
      case 0: {  // add or replace a member
        // Replacing a member also drops the devices that case 1 gave it.
        user u;
        u.id = text("u");
        u.display_name = text("name ");
        u.state = "active";
        u.revision = rng() % 5;
        st.users[u.id] = u;
        break;
      }
      case 1:  // a device of a member changes or arrives
        if (!st.users.empty()) {
          auto it = std::next(st.users.begin(), pick(static_cast<int>(st.users.size())));
          // Creates the device if the key is new, otherwise changes the existing one in place.
          device& d = it->second.devices[text("d")];
          d.last_seen = rng() % 1000;
          d.sync_root = pick(2) ? text("/root") : "";
          d.backup_versions.assign(static_cast<size_t>(pick(3)), "v");
        }
        break;
      case 2:  // a member goes
        if (!st.users.empty())
          st.users.erase(std::next(st.users.begin(), pick(static_cast<int>(st.users.size()))));
        break;
      case 3: {
        invitation i;
        i.id = text("i");
        i.kind = "device";
        i.state = pick(2) ? "pending" : "requested";
        i.expires = rng() % 100;
        st.invitations[i.id] = i;
        break;
      }
      case 4:
        if (!st.invitations.empty()) st.invitations.erase(st.invitations.begin());
        break;
      case 5: {
        managedShare sh;
        sh.token = text("tokentokentokentokentok");
        sh.user_id = "u1";
        sh.viewers[text("v")] = pick(2) == 0;
        sh.max_viewers = pick(10);
        st.shares.edit()[sh.token] = sh;
        break;
      }
      case 6:
        if (pick(2)) {
          st.link_uploads.edit()[text("up")] =
              linkUpload{text("t"), "v", text("n"), 1, 0, "h", "s", 9};
        } else {
          st.deliveries.edit()[text("del")] = heldDelivery{"u1", text("/p"), 3};
        }
        break;
      case 7:
        // Any of the three may already be empty, so edit() is also called where the content stays
        // the same.
        st.shares.edit().clear();
        st.link_uploads.edit().clear();
        st.deliveries.edit().clear();
        break;
      case 8:
        // Moves from null to an object; no case goes back.
        if (!st.recovery_hashes) st.recovery_hashes.emplace();
        (*st.recovery_hashes)[text("r")] = text("h");
        break;
      case 9:
        st.version = pick(2) + 1;
        // Half the time this sets the value it already had.
        break;
      case 10:
        // Counts down to 0 inclusive, so 1 to 8 events are added.
        for (int n = pick(8); n >= 0; n--) audit(st, step, text("a"), text("t"), text("op"));
        break;
      case 11:  // digests as the service makes them, and other keys, some in the same groups
        for (int n = pick(30); n >= 0; n--) {
          std::string key = digest(std::to_string(rng()));
          // About a third of the keys are not whole digests. A digest cut to five characters keeps
          // its beginning, so it falls in the same group as the full ones that start alike.
          if (pick(3) == 0) key = pick(2) ? text("n") + std::to_string(rng()) : key.substr(0, 5);
          st.nonces.insert(key, step + pick(3));
        }
        break;
      case 12:
        // Entries are added with times from step to step + 2, so a cutoff up to 199 steps back
        // removes sometimes none and sometimes many.
        st.nonces.purgeBefore(step - pick(200));
        break;
      case 13:  // nothing at all
        break;
      case 14:  // many shares at once: the kept text grows past one block
        for (int n = 0; n < 150; n++) {
          managedShare sh;
          sh.token = "token" + std::to_string(rng()) + "tokentokentoken";
          sh.user_id = "u1";
          sh.path = text("/a long path to a shared file ") + std::string(pick(200), 'p');
          st.shares.edit()[sh.token] = sh;
        }
        break;
      case 15: {  // a run of shares goes: blocks shrink, merge and vanish
        auto& shares = st.shares.edit();
        // Leaves the switch, not the loop: the comparison below still runs for this step.
        if (shares.empty()) break;
        auto from = std::next(shares.begin(), pick(static_cast<int>(shares.size())));
        auto to = from;
        // Stops at the end of the map, so a run of up to 399 may be shorter; a run of 0 erases
        // nothing.
        for (int n = pick(400); n > 0 && to != shares.end(); n--) ++to;
        shares.erase(from, to);
        break;
      }
    }
    std::string want = encodeState(st);
    std::string previous = out;
    bool changed = encoder.encode(st);
    out = encoder.text();
    // A report of "changed" with equal text is allowed, since it costs only a needless write. A
    // report of "unchanged" for a real change would lose data, so that side is checked against the
    // reference.
    if (changed) {
      ASSERT_EQ(out, want) << "step " << step;
    } else {
      ASSERT_EQ(want, before) << "step " << step << " reported no change";
      ASSERT_EQ(out, previous);
      ASSERT_EQ(out, want);
    }
    before = want;
  }
  // The audit trail at its bound drops its oldest event for each new one.
  for (int n = 0; n < 3; n++) {
    // The first round fills the trail to its bound of 1000; the next two add one event each. The
    // count then stays at 1000, so the encoder cannot tell a change from the length alone.
    for (int i = 0; i < (n == 0 ? 1000 : 1); i++) audit(st, n, "a", "t", std::to_string(i));
    ASSERT_TRUE(encoder.encode(st));
    ASSERT_EQ(encoder.text(), encodeState(st));
  }
  // A state the encoder has never seen is encoded whole and right, and so is a copy of the first
  // that went its own way (its audit trail and nonces shared up to the copy).
  state copy = st;
  // Both trails get one event at the same time, so they are equally long and differ only in their
  // last entry.
  audit(copy, 5, "copy", "t", "op");
  copy.nonces.insert("copy-nonce", 9);
  audit(st, 5, "first", "t", "op");
  state other;
  other.node_id = "node-2";
  // Neighbours in this order always differ, so each call must report a change. Returning to st
  // after copy shows that text kept for one is not reused for the other.
  for (const state* next : {&other, &st, &copy, &st}) {
    ASSERT_TRUE(encoder.encode(*next));
    EXPECT_EQ(encoder.text(), encodeState(*next));
  }
}

// Copies each key, as the view is given only for the callback. Compares content without regard to
// order; the order is tested separately.
std::map<std::string, int64_t> entriesOf(const replayStore& store) {
  std::map<std::string, int64_t> out;
  store.forEach([&](std::string_view key, int64_t until) { out.emplace(key, until); });
  return out;
}

TEST_F(StateTest, ReplayStorePurgesByTime) {
  replayStore store;
  store.insert("b", 10);
  store.insert("a", 30);
  store.insert("c", 20);
  // Replaces the 10, so "b" outlives the purge at 31 that removes "c" (20) and "a" (30).
  store.insert("b", 40);  // a later time for the same key
  uint64_t version = store.version();
  store.purgeBefore(10);
  EXPECT_EQ(store.version(), version);  // nothing was removed
  store.purgeBefore(31);
  EXPECT_NE(store.version(), version);
  ASSERT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.contains("b"));
  EXPECT_EQ(entriesOf(store), (std::map<std::string, int64_t>{{"b", 40}}));
}

// Digest keys (held as bytes) and other keys of the same group come out in key order, and only
// the groups that lost entries change; an emptied group is gone.
TEST_F(StateTest, ReplayStoreGroupsDigestsAndOtherKeys) {
  // These are 64 characters long, the first two naming the group: a1, a9, upper, "ab5" and "ab"
  // share "ab", b5 is in "bf", and "a" is too short for two and has a group of its own.
  const std::string a1 = "ab" + std::string(62, '1');
  const std::string a9 = "ab" + std::string(62, '9');
  const std::string b5 = "bf" + std::string(62, 'e');
  const std::string upper = "ab" + std::string(62, 'A');  // not a digest: upper case
  replayStore store;
  for (const auto& [key, until] : std::vector<std::pair<std::string, int64_t>>{
           {a9, 10}, {"ab5", 20}, {a1, 30}, {upper, 10}, {b5, 20}, {"ab", 40}, {"a", 50}}) {
    store.insert(key, until);
  }
  store.insert(a1, 30);  // the same again: no change
  // Eight inserts, seven keys: the repeated a1 is not counted twice.
  EXPECT_EQ(store.size(), 7u);
  std::vector<std::string> keys;
  store.forEach([&](std::string_view key, int64_t) { keys.emplace_back(key); });
  // The expected order is a, ab, a1, ab5, a9, upper, b5. "ab5" belongs between two digests, so
  // listing digests and other keys one kind after the other would fail here.
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);
  EXPECT_TRUE(store.contains(a9) && store.contains(upper) && store.contains("ab"));
  EXPECT_FALSE(store.contains("ab" + std::string(62, '2')));

  // A copy, so the versions from before the purge remain for comparison.
  auto kept = store.groups();
  store.purgeBefore(15);  // a9 and upper go
  EXPECT_EQ(store.size(), 5u);
  EXPECT_FALSE(store.contains(a9) || store.contains(upper));
  EXPECT_NE(store.groups().at("ab").version, kept.at("ab").version);
  EXPECT_EQ(store.groups().at("bf").version, kept.at("bf").version);
  EXPECT_EQ(store.groups().at("a").version, kept.at("a").version);
  // Removes the times 20, 30, 20 and 40, which empties "ab" and "bf" and leaves only "a" at 50.
  store.purgeBefore(45);
  EXPECT_EQ(entriesOf(store), (std::map<std::string, int64_t>{{"a", 50}}));
  EXPECT_EQ(store.groups().size(), 1u);
}

class CommitTest : public StateTest {
 protected:
  // Built on the heap so that the test's threads share one service through the pointer. The folder
  // and node id match those the tests pass to loadState().
  std::unique_ptr<service> newService() {
    config cfg;
    cfg.state_dir = dir_.string();
    cfg.node_id = "node-1";
    state st;
    st.node_id = "node-1";
    return std::make_unique<service>(cfg, "", st, "");
  }
};

// Many requests change the state and wait for their change: each one's change is on disk when its
// wait returns, and the saves were shared.
TEST_F(CommitTest, EveryCommittedChangeIsOnDisk) {
  auto s = newService();
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> missing{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        uint64_t ticket;
        {
          // The change and its ticket are taken under one lock, so the ticket covers the change.
          // The lock ends before commit(), which lets other threads add changes while this one
          // waits.
          platform::mutexGuard lock(s->mu);
          s->st.nonces.insert(key, 1);
          ticket = s->noteChange();
        }
        if (!s->commit(ticket)) {
          missing++;
          continue;
        }
        // Reads while other threads may be saving, so a half-written file would also count as
        // missing.
        auto on_disk = loadState(path(), "node-1");
        if (!on_disk || !on_disk->nonces.contains(key)) missing++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0);
  auto on_disk = loadState(path(), "node-1");
  ASSERT_TRUE(on_disk);
  // Keys run from "t0-0" to "t7-24", all different: 8 x 25 = 200.
  EXPECT_EQ(on_disk->nonces.size(), static_cast<size_t>(kThreads * kEach));
}

// A save that fails fails every request waiting for it and every later one, and makes the service
// fatal; what was on disk before stays.
TEST_F(CommitTest, FailedSaveFailsEveryWaiter) {
  auto s = newService();
  uint64_t first;
  {
    platform::mutexGuard lock(s->mu);
    s->st.nonces.insert("kept", 1);
    first = s->noteChange();
  }
  ASSERT_TRUE(s->commit(first));
  fs::path moved = dir_.string() + "-moved";
  fs::rename(dir_, moved);  // the folder is gone: the next write cannot be made
  std::vector<uint64_t> tickets;
  {
    platform::mutexGuard lock(s->mu);
    // All five tickets are taken before anyone waits, so every waiter has an unsaved change when
    // the write fails.
    for (int i = 0; i < 5; i++) {
      s->st.nonces.insert("lost" + std::to_string(i), 1);
      tickets.push_back(s->noteChange());
    }
  }
  std::vector<std::thread> waiters;
  std::atomic<int> failed{0};
  for (uint64_t ticket : tickets) {
    waiters.emplace_back([&, ticket] {
      if (!s->commit(ticket)) failed++;
    });
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(failed.load(), 5);
  // With the folder back, a write could succeed again, so the failed commit below comes from the
  // fatal state and not from the missing folder. loadState() and TearDown() also need it at its
  // old place.
  fs::rename(moved, dir_);
  {
    platform::mutexGuard lock(s->mu);
    EXPECT_TRUE(s->fatal);
    s->st.nonces.insert("later", 1);
    first = s->noteChange();
  }
  EXPECT_FALSE(s->commit(first));
  auto on_disk = loadState(path(), "node-1");
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->nonces.contains("kept"));
  // Neither the five "lost" entries nor "later" reached the file, though all are still in the
  // service's memory.
  EXPECT_EQ(on_disk->nonces.size(), 1u);
}

}  // namespace
}  // namespace core
