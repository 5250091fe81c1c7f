/*
 * Checks how loadTransportKey fills the service's key pair from `transport.key` in the state
 * folder. A missing file normally leads to a new key that later services read back, but a service
 * with a node transport and at least one member refuses to make one. Each test has its own folder
 * and builds services over it, so the file is the only thing they share.
 */
#include "protocol/transport_key.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../platform/modes_kept.h"
#include "platform/fs.h"

namespace protocol {
namespace {

namespace fs = std::filesystem;

class TransportKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("transport-key-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<core::service> service(const std::string& transport, bool with_member) {
    core::config cfg;
    cfg.state_dir = dir_.string();
    cfg.transport = transport;
    core::state st;
    // An empty user record is enough to count as a member.
    if (with_member) st.users["u"] = core::user{};
    return std::make_unique<core::service>(cfg, "", st, "");
  }
  std::string keyPath() const { return (dir_ / "transport.key").string(); }

  fs::path dir_;
};

TEST_F(TransportKeyTest, CreatedOnceAndReadBack) {
  auto first = service("", false);
  ASSERT_TRUE(loadTransportKey(*first));
  EXPECT_EQ(first->transport_key.size(), 32u);
  EXPECT_EQ(first->transport_public_key.size(), 32u);
  if (platform::modesKept()) {
    EXPECT_EQ(*platform::fileMode(keyPath()) & 0777, 0600u);
  }
  EXPECT_EQ(*platform::readFile(keyPath()), first->transport_key);

  // With these settings a missing key would be refused, so success means the stored file was read.
  auto second = service("tarnvel", true);
  ASSERT_TRUE(loadTransportKey(*second));
  EXPECT_EQ(second->transport_key, first->transport_key);
  EXPECT_EQ(second->transport_public_key, first->transport_public_key);
}

TEST_F(TransportKeyTest, WrongSizesAreRefused) {
  // Size 0 shows that an empty file is a wrong key, not a missing one that may be replaced.
  for (size_t size : {31u, 33u, 0u}) {
    std::ofstream(keyPath(), std::ios::trunc) << std::string(size, 'k');
    auto s = service("", false);
    auto loaded = loadTransportKey(*s);
    ASSERT_FALSE(loaded) << size;
    EXPECT_EQ(loaded.error().text(), "crypto/ecdh: invalid private key size");
    EXPECT_TRUE(s->transport_key.empty());
  }
}

TEST_F(TransportKeyTest, NodeTransportHouseholdNeverMakesANewKey) {
  auto refused = loadTransportKey(*service("tarnvel", true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "node transport key missing; restore it from the node backup");
  EXPECT_FALSE(fs::exists(keyPath()));
  // Household mode makes one; so does node transport mode before anyone has joined.
  EXPECT_TRUE(loadTransportKey(*service("", true)));
  // Removed so that the last case has to create a key too.
  fs::remove(keyPath());
  EXPECT_TRUE(loadTransportKey(*service("tarnvel", false)));
}

}  // namespace
}  // namespace protocol
