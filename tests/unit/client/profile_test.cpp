/*
 * Checks how a profile folder is loaded, saved, given a key and locked, using real files in a
 * temporary folder. Settings, a pending enrollment and a binding go through save and a fresh load,
 * so what is compared comes from disk and not from memory. Damaged files must lead to errors that
 * name the damage instead of being replaced or taken as empty. Permission checks run only where
 * the platform keeps file modes.
 */
#include "client/profile.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "../platform/modes_kept.h"
#include "../platform/temp_dir.h"
#include "platform/fs.h"

namespace client {
namespace {

namespace fs = std::filesystem;

// Keeps the nine permission bits and drops the rest of the mode. A file that cannot be examined
// fails the expectation and gives 0, which equals none of the modes compared here.
unsigned modeOf(const std::string& path) {
  auto mode = platform::fileMode(path);
  EXPECT_TRUE(mode) << path;
  return mode ? *mode & 0777 : 0;
}

invitation sampleInvitation() {
  invitation inv;
  inv.kind = invitationKind::kMember;
  inv.service.node_id = "node-1";
  inv.service.endpoint = "https://home.example";
  // Has the length of a real transport key, 32 bytes.
  inv.service.transport_key = std::string(32, 'k');
  inv.request_id = "req";
  inv.secret = "sec";
  inv.expires = 1800000600;
  inv.user_id = "admin";
  return inv;
}

binding sampleBinding() {
  binding b;
  b.user_id = "u";
  b.device_id = "d";
  b.label = "Desk";
  b.manage_devices = true;
  b.service = sampleInvitation().service;
  // A transport name puts the binding in node transport mode, which the mode() checks rely on; the
  // invitation it is copied from leaves the field empty.
  b.service.transport = "tarnvel";
  return b;
}

class ProfileTest : public ::testing::Test {
 protected:
  // Two levels that do not exist yet, so saving has to create the parent folder as well.
  std::string dir() const { return tmp_.file("home/.marrowick/default"); }
  platform::tempDir tmp_;
};

TEST_F(ProfileTest, AFolderWithoutProfileIsEmpty) {
  auto p = profile::load(dir());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->isEnrolled());
  EXPECT_EQ(p->service(), nullptr);
  EXPECT_TRUE(p->key().error().isNotFound());
  // Loading must not create anything; the folder comes with the first save or key.
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(p->openCaller(httpConnector()).error().isNotFound());
}

TEST_F(ProfileTest, SavesAndLoadsEveryField) {
  profile p = *profile::load(dir());
  p.platform = "desktop";
  p.label = "Desk";
  p.sealed = true;
  p.pending = pendingEnrollment{sampleInvitation(), "Bob", "1a2b3c4d", 1800000001};
  ASSERT_TRUE(p.save());
  if (platform::modesKept()) {
    EXPECT_EQ(modeOf(dir()), 0700u);
    // The parent made on the way gets the private mode too, not just the last folder.
    EXPECT_EQ(modeOf(tmp_.file("home/.marrowick")), 0700u);
    EXPECT_EQ(modeOf(p.path(kProfileFile)), 0600u);
  }

  profile back = *profile::load(dir());
  EXPECT_EQ(back.platform, "desktop");
  EXPECT_EQ(back.label, "Desk");
  EXPECT_TRUE(back.sealed);
  ASSERT_TRUE(back.pending);
  EXPECT_EQ(back.pending->inv.secret, "sec");
  EXPECT_EQ(back.pending->inv.kind, invitationKind::kMember);
  EXPECT_EQ(back.pending->display_name, "Bob");
  EXPECT_EQ(back.pending->verification_code, "1a2b3c4d");
  EXPECT_EQ(back.pending->requested_at, 1800000001);
  // Without a binding, service() is that of the pending invitation.
  EXPECT_EQ(back.service()->endpoint, "https://home.example");
  // This service has no transport name, so the mode follows from the sealed setting alone.
  EXPECT_EQ(back.mode(), transportMode::kSealed);

  // Goes from pending to enrolled as one save, with sealed off so that the next mode() result
  // cannot come from the setting.
  back.pending.reset();
  back.sealed = false;
  back.bound = sampleBinding();
  ASSERT_TRUE(back.save());
  profile enrolled = *profile::load(dir());
  EXPECT_TRUE(enrolled.isEnrolled());
  EXPECT_FALSE(enrolled.pending);
  EXPECT_EQ(enrolled.bound->device_id, "d");
  // Node transport mode always seals, whatever the setting says.
  EXPECT_EQ(enrolled.mode(), transportMode::kSealed);
  // Changed in memory without a save: mode() is worked out from the present fields at each call.
  enrolled.bound->service.transport = "";
  EXPECT_EQ(enrolled.mode(), transportMode::kDirect);

  // Only the profile's own files remain: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{std::string(kProfileFile)});
}

TEST_F(ProfileTest, KeyIsMadeOnceWithPrivateMode) {
  profile p = *profile::load(dir());
  auto first = p.ensureKey();
  ASSERT_TRUE(first) << first.error().text();
  if (platform::modesKept()) {
    EXPECT_EQ(modeOf(p.path(kKeyFile)), 0600u);
    EXPECT_EQ(modeOf(dir()), 0700u);
  }
  // The second call must return the stored key. A new one would change the seed, and with it the
  // device's identity.
  EXPECT_EQ(p.ensureKey()->seed, first->seed);
  EXPECT_EQ(p.key()->public_key, first->public_key);
  // The file holds 32 raw bytes, without encoding or line end.
  EXPECT_EQ(platform::readFile(p.path(kKeyFile))->size(), 32u);
}

TEST_F(ProfileTest, DamagedFilesAreNamed) {
  profile p = *profile::load(dir());
  ASSERT_TRUE(p.save());
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not json", "{"},
      {"unknown version", R"({"version":2})"},
      {"bad setting", R"({"version":1,"sealed":"yes"})"},
      {"bad pending", R"({"version":1,"pending":{"invitation":{"type":"x"}}})"},
      {"bad binding", R"({"version":1,"binding":{"user_id":"u"}})"},
  };
  for (const auto& tc : cases) {
    // Each row overwrites the whole profile file, so the damage of the row before is gone.
    ASSERT_TRUE(platform::atomicBytes(p.path(kProfileFile), tc.text));
    auto loaded = profile::load(dir());
    ASSERT_FALSE(loaded) << tc.name;
    EXPECT_NE(loaded.error().text().find(p.path(kProfileFile) + " is damaged"), std::string::npos)
        << loaded.error().text();
  }
  ASSERT_TRUE(platform::atomicBytes(p.path(kKeyFile), "short"));
  EXPECT_NE(p.key().error().text().find("is damaged"), std::string::npos);
  // ensureKey may make a key where there is none, but a damaged one of 5 bytes has to stop it too,
  // or the old key would be silently replaced.
  EXPECT_NE(p.ensureKey().error().text().find("is damaged"), std::string::npos);
}

TEST_F(ProfileTest, LockIsExclusive) {
  profile p = *profile::load(dir());
  {
    // The lock lives as long as held. A second attempt fails even in the same process, and the end
    // of the block releases it for the attempt below.
    auto held = p.lock();
    ASSERT_TRUE(held) << held.error().text();
    auto second = p.lock();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().isAlreadyExists());
    EXPECT_NE(second.error().text().find("another marrowick command"), std::string::npos);
  }
  EXPECT_TRUE(p.lock());

  // A lock file that cannot be opened is not another command.
  ASSERT_EQ(std::remove(p.path(kLockFile).c_str()), 0);
  // A folder under the lock file's name cannot be opened as a file. The error then has to name the
  // path and must not blame another command.
  ASSERT_TRUE(platform::makeDirectories(p.path(kLockFile), 0700));
  auto blocked = p.lock();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text().find("another marrowick command"), std::string::npos);
  EXPECT_NE(blocked.error().text().find(p.path(kLockFile)), std::string::npos)
      << blocked.error().text();
}

}  // namespace
}  // namespace client
