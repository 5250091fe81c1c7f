// The node runtime against the real node stand-in: provisioning, sessions, the identity mirror,
// storage and avatars, and the node failures the runtime must turn into its own messages.

#include <filesystem>

#include <gtest/gtest.h>

#include "../../unit/platform/modes_kept.h"
#include "core/paths.h"
#include "devnode/test_control.h"
#include "devnode_harness.h"
#include "node/runtime_impl.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace node {
namespace {

namespace fs = std::filesystem;
using devnode::testing::devnodeProcess;

class NodeE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test name has its own directory, and leftovers of an earlier run are removed first, so
    // no test sees another's node or state.
    dir_ = fs::temp_directory_path() /
           ("node-e2e-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
    auto started = devnodeProcess::start((dir_ / "root").string(), {"--test-control"});
    ASSERT_TRUE(started) << started.error().text();
    node_ = std::move(*started);
    control_ = std::make_unique<devnode::testControl>(node_->url());
    cfg_.node_id = *platform::readFile((dir_ / "root" / "devnode" / "hostid").string());
    cfg_.app_id = "marrowick-household";
    cfg_.tarnvel_root = (dir_ / "root").string();
    cfg_.tarnvel_binary = devnode::testing::devnodeBinary();
    cfg_.state_dir = (dir_ / "state").string();
    cfg_.upstream = node_->url() + "/";
    cfg_.private_right = 7;
    runtime_ = std::make_unique<runtimeImpl>(cfg_, newNodeRpc(cfg_.upstream));
    ASSERT_TRUE(runtime_->prepare());
    // Only the id and state are set. The node user and the three container ids are left for the
    // runtime to fill in.
    member_.id = "member-one-0000000000000000000000000000000";
    member_.state = "provisioning";
  }
  void TearDown() override {
    node_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<devnodeProcess> node_;
  std::unique_ptr<devnode::testControl> control_;
  core::config cfg_;
  std::unique_ptr<runtimeImpl> runtime_;
  core::user member_;
};

TEST_F(NodeE2eTest, ProvisionsAMemberAndResumesWithTheSameContainers) {
  // Provisioning writes the node user and container ids into the record it is given, which is why
  // they are read from `member_` below.
  ASSERT_TRUE(runtime_->provision(member_));
  EXPECT_FALSE(member_.authority_uid.empty());
  // A set drops duplicates, so a size of three proves that the containers are distinct.
  std::set<std::string> mids = {member_.drive_mid, member_.identity_mid, member_.backup_mid};
  EXPECT_EQ(mids.size(), 3u);
  for (const auto& mid : mids) EXPECT_TRUE(core::isValidMid(mid)) << mid;

  // The routes file names the member's containers under its node user.
  auto routes = platform::json::parse(
      *platform::readFile(cfg_.tarnvel_root + "/marrowick.households.json"));
  ASSERT_TRUE(routes);
  const auto* entry = routes->find("users")->find(member_.authority_uid);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->find("drive_mid")->asString(), member_.drive_mid);
  EXPECT_EQ(entry->find("initializing")->asBool(), false);
  EXPECT_EQ(entry->find("private_right")->toInt64(), 7);

  // The drive has its first, empty version.
  auto sid = runtime_->login(member_);
  ASSERT_TRUE(sid);
  EXPECT_EQ(*runtime_->containerVersions(*sid, member_.drive_mid),
            std::vector<std::string>{"1"});

  // Provisioning again from scratch finds the same containers.
  core::user again = member_;
  // Only the container ids are cleared; the member id and node user stay. Equal ids afterwards
  // show that the runtime found the existing containers and did not create a second set.
  again.drive_mid.clear();
  again.identity_mid.clear();
  again.backup_mid.clear();
  ASSERT_TRUE(runtime_->provision(again));
  EXPECT_EQ(again.drive_mid, member_.drive_mid);
  EXPECT_EQ(again.identity_mid, member_.identity_mid);
  EXPECT_EQ(again.backup_mid, member_.backup_mid);

  // The mirror of the member record is what the identity container publishes.
  member_.state = "active";
  member_.display_name = "Ann";
  ASSERT_TRUE(runtime_->identity(member_));
}

TEST_F(NodeE2eTest, LoginCachesTheSessionAndKeepsNoToken) {
  // This member was never provisioned, so login alone has to create the key files checked below.
  auto first = runtime_->login(member_);
  ASSERT_TRUE(first) << first.error().text();
  std::string folder = cfg_.state_dir + "/authorities/" + member_.id;
  EXPECT_FALSE(fs::exists(folder + "/login.ppt"));
  for (const char* name : {"authority.key", "authority.ca"}) {
    auto mode = platform::fileMode(folder + "/" + name);
    ASSERT_TRUE(mode) << name;
    // Where the system does not keep permission bits, only the presence of the files is checked.
    if (platform::modesKept()) {
      EXPECT_EQ(*mode & 0777, 0600u) << name;
    }
  }
  // A cached session is used without asking the node: a held node would block a new login.
  ASSERT_TRUE(control_->failNext("LoginWithPPT", 1, "boom"));
  // The single failure queued above serves both halves of the test. The cached login must not use
  // it up, so it is still waiting when `forget` drops the session and the next login has to ask
  // the node.
  auto cached = runtime_->login(member_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *first);
  runtime_->forget(member_.id);
  auto refused = runtime_->login(member_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Tarnvel user login failed");

  core::user other = member_;
  // The queued failure is spent by now, so this login reaches the node and learns the real user.
  // It differs from the one in the record, and the runtime must refuse and leave the record as it
  // was.
  other.authority_uid = "another-node-user";
  runtime_->forget(member_.id);
  auto changed = runtime_->login(other);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "user authority changed; refusing replacement");
  EXPECT_EQ(other.authority_uid, "another-node-user");
}

TEST_F(NodeE2eTest, NodeFailuresBecomeTheRuntimesMessages) {
  // Each row makes one node method fail and gives the message the caller must see. Creating the
  // container and the first commit to the drive share a message, so the text alone does not tell
  // which step failed.
  struct {
    const char* method;
    const char* want;
  } cases[] = {
      {"GetVar", "Tarnvel node identity mismatch"},
      {"VCCreate", "private Velloc creation failed"},
      {"VCGetRight", "private Velloc rights could not be verified"},
      // The first commit of the new drive: the node's own error goes to the log only.
      {"FilesMkdir", "private Velloc creation failed"},
  };
  for (const auto& tc : cases) {
    // One failure is queued per row and must be met by the provisioning that follows. All rows use
    // the same member, so each run starts from whatever the failed one before it left behind.
    ASSERT_TRUE(control_->failNext(tc.method, 1, "node failure"));
    auto result = runtime_->provision(member_);
    ASSERT_FALSE(result) << tc.method;
    EXPECT_EQ(result.error().text(), tc.want) << tc.method;
  }
  // Nothing fails at the node here: the calls work, but the private data would be readable without
  // a login, and setup must stop for that alone.
  ASSERT_TRUE(control_->allowAnonymousReads(true));
  auto open = runtime_->provision(member_);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(),
            "Tarnvel permits anonymous reads of the private Velloc; household setup stopped");
  ASSERT_TRUE(control_->allowAnonymousReads(false));
  // The same member succeeds once the node behaves, so none of the refused attempts left it beyond
  // repair.
  EXPECT_TRUE(runtime_->provision(member_));
}

TEST_F(NodeE2eTest, DriveOperationsStorageAndAvatars) {
  ASSERT_TRUE(runtime_->provision(member_));
  member_.state = "active";
  // The member is made active first, and the drive operations below take this result instead of
  // the member record itself.
  auto copy = core::storageUser(&member_, "");
  ASSERT_TRUE(copy);

  auto health = runtime_->entry(*copy, "health", {}, "");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->find("node_id")->asString(), cfg_.node_id);
  EXPECT_FALSE(health->find("server_version")->asString().empty());

  auto access = runtime_->entry(*copy, "access_check",
                                {{"action", "view"}, {"resource_kind", "file"}}, "");
  ASSERT_TRUE(access);
  // The answer names the node's user, not the household's member id.
  EXPECT_EQ(access->find("uid")->asString(), member_.authority_uid);

  auto storage = runtime_->entry(*copy, "storage_get", {}, "");
  ASSERT_TRUE(storage) << storage.error().text();
  EXPECT_EQ(storage->find("storage_max")->asString(), "500GB");
  EXPECT_EQ(storage->find("usage_available")->asBool(), true);
  // The limit goes in as a plain number of gigabytes in text, while storage_get reports it with
  // its unit, as in "500GB".
  auto set = runtime_->entry(*copy, "storage_set_limit", {{"storage_max_gb", "600"}}, "");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->find("restart_required")->asBool(), true);

  auto cid = runtime_->storeAvatar(member_, std::string(1000, 'p'));
  ASSERT_TRUE(cid) << cid.error().text();
  EXPECT_TRUE(core::validSharedCID(*cid)) << *cid;
  // Storing the same 1000 bytes again must give the same id, so a repeated upload does not change
  // the reference.
  EXPECT_EQ(*runtime_->storeAvatar(member_, std::string(1000, 'p')), *cid);

  // Uploads are not among the operations this entry point accepts, and the refusal names the
  // operation that was asked for.
  EXPECT_EQ(runtime_->entry(*copy, "upload_begin", {}, "").error().text(),
            "operation upload_begin is not available in household mode");
}

}  // namespace
}  // namespace node
