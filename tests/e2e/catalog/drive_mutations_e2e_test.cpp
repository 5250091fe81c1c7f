// A member's drive changed through the drive entry on the real node stand-in: a retried
// operation_id after a lost reply answers the first reply and changes nothing twice, a failed
// mutation leaves the catalog, the node's reference counts and the published version as they
// were (seen after a reload), and the write path's refusals.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "catalog/catalog_entries.h"
#include "catalog/catalog_publish.h"
#include "catalog/catalog_runtime.h"
#include "core/service.h"
#include "devnode/test_control.h"
#include "devnode_harness.h"
#include "node/runtime_impl.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "protocol/envelope.h"
#include "protocol/operations.h"

namespace catalog {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using devnode::testing::devnodeProcess;
using valueMap = std::map<std::string, std::string>;

constexpr char kKey[] = "device-key-for-the-drive-mutations-test";

class DriveMutationsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("drive-mutations-e2e-" + std::to_string(::getpid()));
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
    ASSERT_TRUE(platform::makeDirectories(cfg_.state_dir, 0700));
    runtime_ = std::make_unique<node::runtimeImpl>(cfg_, node::newNodeRpc(cfg_.upstream));
    ASSERT_TRUE(runtime_->prepare());

    member_.id = "member-mut-00000000000000000000000000000000";
    member_.state = "provisioning";
    ASSERT_TRUE(runtime_->provision(member_));
    member_.state = "active";
    auto sid = runtime_->login(member_);
    ASSERT_TRUE(sid);
    auto mid = runtime_->rpc().vcCreate(*sid, cfg_.app_id, "marrowick.catalog/v1",
                                        "catalog:" + member_.id, 2, cfg_.private_right);
    ASSERT_TRUE(mid) << mid.error().text();
    member_.catalog_mid = *mid;
    core::device d;
    d.id = "device-1";
    d.label = "Ann's phone";
    d.public_key = kKey;
    d.state = "active";
    member_.devices[d.id] = d;

    core::state st;
    st.node_id = cfg_.node_id;
    st.users[member_.id] = member_;
    svc_ = std::make_unique<core::service>(cfg_, "", std::move(st), "");
    svc_->node = runtime_.get();
    restart();
  }
  void TearDown() override {
    if (svc_) svc_->tasks.wait();
    node_.reset();
    fs::remove_all(dir_);
  }

  // A catalog side that has never seen the catalog, as after a restart of the service.
  void restart() {
    platform::mutexGuard lock(svc_->mu);
    svc_->catalog = nullptr;
    drive_.reset();
    catalogs_ = std::make_unique<catalogRuntime>(*runtime_);
    drive_ = std::make_unique<driveCatalogs>(*catalogs_);
    svc_->catalog = drive_.get();
  }

  // Content on the node, given its bytes.
  std::string addContent(const std::string& bytes) {
    std::string local = (dir_ / ("c" + std::to_string(files_++))).string();
    EXPECT_TRUE(platform::atomicBytes(local, bytes));
    auto sid = runtime_->login(member_);
    EXPECT_TRUE(sid);
    auto cid = runtime_->rpc().ipfsAdd(*sid, local);
    EXPECT_TRUE(cid) << cid.error().text();
    return cid ? *cid : "";
  }

  protocol::operationResult call(const std::string& op, valueMap values) {
    protocol::request r;
    r.op = op;
    r.nonce = "nonce-" + std::to_string(++nonces_);
    r.values = std::move(values);
    platform::mutexGuard lock(svc_->mu);
    return protocol::driveEntry(*svc_, kKey, r);
  }
  json::value ok(const std::string& op, valueMap values) {
    auto reply = call(op, std::move(values));
    EXPECT_TRUE(reply) << op << ": " << reply.error().text();
    return reply ? *reply : json::value();
  }
  std::string errorOf(const std::string& op, valueMap values) {
    auto reply = call(op, std::move(values));
    return reply ? "ok" : reply.error().text();
  }

  // Everything a reader can see of the catalog, as text.
  std::string snapshot() {
    std::string out;
    auto read = catalogs_->readCatalog(member_, [&out](const catalogIndex& ix) -> status {
      out +=
          "revision " + std::to_string(ix.revision()) + " next " + std::to_string(ix.next()) + "\n";
      ix.forEachAfter(0, [&](uint64_t seq) {
        out += json::encodeCompact(*catalogView(ix, *ix.objectAt(seq))) + "\n";
        return true;
      });
      for (const auto& [cid, count] : ix.counts()) out += cid + " " + std::to_string(count) + "\n";
      return platform::ok();
    });
    EXPECT_TRUE(read) << read.error().text();
    return out;
  }
  std::map<std::string, int64_t> indexCounts() {
    std::map<std::string, int64_t> out;
    EXPECT_TRUE(catalogs_->readCatalog(member_, [&out](const catalogIndex& ix) -> status {
      out.insert(ix.counts().begin(), ix.counts().end());
      return platform::ok();
    }));
    return out;
  }
  std::map<std::string, int64_t> nodeCounts() {
    std::map<std::string, int64_t> out;
    auto sid = runtime_->login(member_);
    EXPECT_TRUE(sid);
    auto refs = runtime_->rpc().vcGetRef(*sid, member_.catalog_mid);
    EXPECT_TRUE(refs) << refs.error().text();
    if (refs && refs->isMap()) {
      for (const auto& e : refs->asMap()) {
        int64_t n = platform::hprose::number(e.val);
        if (n != 0) out[catalogString(e.key)] = n;
      }
    }
    return out;
  }
  uint64_t published() {
    auto sid = runtime_->login(member_);
    EXPECT_TRUE(sid);
    auto rev = lastCatalogRevision(*catalogs_, *sid, member_.catalog_mid);
    EXPECT_TRUE(rev) << rev.error().text();
    return rev ? *rev : 0;
  }
  size_t listed(const std::string& folder) {
    json::value page =
        ok("drive_list", {{"path", folder}, {"limit", "1000"}, {"recursive", "false"}});
    const json::value* rows = page.find("objects");
    return rows == nullptr ? 0 : rows->asArray().size();
  }

  fs::path dir_;
  std::unique_ptr<devnodeProcess> node_;
  std::unique_ptr<devnode::testControl> control_;
  core::config cfg_;
  std::unique_ptr<node::runtimeImpl> runtime_;
  core::user member_;
  std::unique_ptr<core::service> svc_;
  std::unique_ptr<catalogRuntime> catalogs_;
  std::unique_ptr<driveCatalogs> drive_;
  int files_ = 0;
  int nonces_ = 0;
};

TEST_F(DriveMutationsE2eTest, ARetriedOperationAfterALostReplyRunsOnce) {
  std::string a = addContent("first file");
  ok("folder_create", {{"name", "docs"}});
  json::value pinned = ok("ipfs_pin", {{"cid", a}, {"name", "a.txt"}});
  EXPECT_EQ(pinned.find("path")->asString(), "/a.txt");
  EXPECT_EQ(pinned.find("object")->find("content_id")->asString(), a);
  // Pinning the same content under the same name again leaves one object.
  ok("ipfs_pin", {{"cid", a}, {"name", "a.txt"}});
  EXPECT_EQ(listed("/"), 2u);

  // The node applies the copy but its Commit answer is lost: the device sees a failure.
  const valueMap copy = {
      {"source_path", "/a.txt"}, {"destination_parent", "/docs"}, {"operation_id", "copy-1"}};
  ASSERT_TRUE(control_->loseReply("Commit", 1));
  EXPECT_NE(errorOf("object_copy", copy), "ok");
  // The retry answers the reply the node committed, and copies nothing again.
  json::value retried = ok("object_copy", copy);
  EXPECT_EQ(retried.find("destination_path")->asString(), "/docs/a.txt");
  EXPECT_EQ(retried.find("storage_area")->asString(), "files");
  EXPECT_EQ(listed("/docs"), 1u);
  EXPECT_EQ(ok("object_copy", copy), retried);
  EXPECT_EQ(listed("/docs"), 1u);
  // The same ID with other input is refused.
  valueMap other = copy;
  other["name"] = "b.txt";
  EXPECT_EQ(errorOf("object_copy", other), "operation ID reused with different input");

  // The same for a move, whose retry must not find its source gone.
  const valueMap move = {{"source_path", "/docs/a.txt"},
                         {"destination_parent", "/"},
                         {"name", "moved.txt"},
                         {"operation_id", "move-1"}};
  ASSERT_TRUE(control_->loseReply("Commit", 1));
  EXPECT_NE(errorOf("object_move", move), "ok");
  json::value moved = ok("object_move", move);
  EXPECT_EQ(moved.find("object")->find("path")->asString(), "/moved.txt");
  EXPECT_EQ(ok("object_move", move), moved);
  EXPECT_EQ(listed("/docs"), 0u);
  EXPECT_EQ(nodeCounts(), indexCounts());
  EXPECT_EQ(nodeCounts()[a], 2);

  // After a restart the receipts still answer.
  std::string before = snapshot();
  restart();
  EXPECT_EQ(ok("object_move", move), moved);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DriveMutationsE2eTest, AFailedMutationLeavesCatalogCountsAndPublishedVersion) {
  std::string a = addContent("alpha");
  std::string b = addContent("beta");
  ok("folder_create", {{"name", "sub"}, {"parent_path", "/docs"}});
  ok("ipfs_pin", {{"cid", a}, {"name", "a.txt"}});
  ok("ipfs_pin", {{"cid", b}, {"name", "b.txt"}});
  ok("object_copy", {{"source_path", "/a.txt"}, {"destination_parent", "/docs/sub"}});
  ok("object_trash", {{"path", "/b.txt"}});
  ASSERT_TRUE(publishCatalog(*catalogs_, catalogs_->catalogOf(member_)));
  std::string before = snapshot();
  auto counts = nodeCounts();
  uint64_t last = published();
  EXPECT_EQ(counts, indexCounts());

  // Refusals of the catalog, and node failures at each step of the commit.
  struct failing {
    std::string op;
    valueMap values;
    std::string fault;  // node method made to fail once, or ""
    std::string error;
  };
  std::vector<failing> cases = {
      {"object_copy",
       {{"source_path", "/docs"}, {"destination_parent", "/docs/sub"}},
       "",
       "marrowick.folder.cycle"},
      {"trash_restore",
       {{"trash_path", "/.marrowick-trash/n4"}, {"destination_parent", "/x"}},
       "",
       "restore destination not found"},
      {"object_copy",
       {{"source_path", "/docs"}, {"destination_parent", "/"}, {"name", "d2"}},
       "VCAddRef",
       "node says no"},
      {"object_copy",
       {{"source_path", "/docs"}, {"destination_parent", "/"}, {"name", "d2"}},
       "Begin",
       "node says no"},
      {"object_copy",
       {{"source_path", "/docs"}, {"destination_parent", "/"}, {"name", "d2"}},
       "Hset",
       "node says no"},
      {"object_purge", {{"trash_path", "/.marrowick-trash/n4"}}, "Commit", "node says no"},
  };
  for (const auto& c : cases) {
    if (!c.fault.empty()) {
      ASSERT_TRUE(control_->failNext(c.fault, 1, "node says no"));
    }
    std::string got = errorOf(c.op, c.values);
    EXPECT_NE(got, "ok") << c.op << " " << c.fault;
    if (c.fault.empty()) {
      EXPECT_EQ(got, c.error) << c.op;
    }
    ASSERT_TRUE(control_->reset());
    restart();
    EXPECT_EQ(snapshot(), before) << c.op << " " << c.fault;
    EXPECT_EQ(nodeCounts(), counts) << c.op << " " << c.fault;
    EXPECT_EQ(published(), last) << c.op << " " << c.fault;
  }
  // And the same operation then succeeds.
  ok("object_purge", {{"trash_path", "/.marrowick-trash/n4"}});
  EXPECT_EQ(nodeCounts(), indexCounts());
  EXPECT_EQ(nodeCounts().count(b), 0u);
}

TEST_F(DriveMutationsE2eTest, TheWritePathRefusesWhatIsNotTheDevicesToSay) {
  std::string a = addContent("alpha");
  EXPECT_EQ(errorOf("ipfs_pin", {{"cid", a}, {"name", "a.txt"}, {"storage_area", "backups"}}),
            "copy destination must be Files");
  EXPECT_EQ(errorOf("backup_copy_to_files", {{"storage_area", "backups"}}),
            "copy destination must be Files");
  EXPECT_EQ(errorOf("folder_create", {{"name", "x"}, {"operation_id", std::string(129, 'o')}}),
            "invalid operation ID");
  for (const std::string prefix : {"upload:", "delivery:", "hold:", "discard:"}) {
    std::string got = errorOf("folder_create", {{"name", "x"}, {"operation_id", prefix + "u1"}});
    EXPECT_EQ(got,
              "invalid operation ID: the prefix \"" + prefix + "\" is reserved for the service");
  }
  EXPECT_EQ(errorOf("object_rename", {{"path", "/x"}}), "unsupported catalog mutation");
  EXPECT_EQ(errorOf("ipfs_pin", {{"cid", "bafkrei" + std::string(52, 'q')}, {"name", "gone.txt"}}),
            "shared file is not available on this node");
  // A folder's content identifier does not become a file.
  {
    auto sid = runtime_->login(member_);
    ASSERT_TRUE(sid);
    std::string work = node::runtimeImpl::workTree(member_);
    std::vector<std::string> created;
    ASSERT_TRUE(runtime_->ensureDirectory(*sid, work + "/folder", created));
    std::string local = (dir_ / "inner").string();
    ASSERT_TRUE(platform::atomicBytes(local, "inner bytes"));
    auto inner = runtime_->rpc().ipfsAdd(*sid, local);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(runtime_->rpc().filesCopy(*sid, "ipfs/" + *inner, work + "/folder/inner.txt"));
    auto stat = runtime_->rpc().filesStat(*sid, work + "/folder");
    ASSERT_TRUE(stat) << stat.error().text();
    std::string folder = node::statHash(*stat);
    EXPECT_EQ(errorOf("ipfs_pin", {{"cid", folder}, {"name", "folder.bin"}}),
              "shared content is a folder; only a file can be pinned");
  }
  EXPECT_EQ(snapshot().substr(0, 17), "revision 0 next 0");

  // Without an operation_id the nonce is the receipt key: two requests make two changes.
  json::value first = ok("folder_create", {{"name", "x"}});
  json::value second = ok("folder_create", {{"name", "x"}});
  EXPECT_EQ(first.find("catalog_revision")->asString(), "1");
  EXPECT_EQ(second.find("catalog_revision")->asString(), "2");

  // A revoked device is refused after the drive lock, before anything changes.
  {
    platform::mutexGuard lock(svc_->mu);
    svc_->st.users.at(member_.id).devices.at("device-1").state = "revoked";
  }
  EXPECT_EQ(errorOf("folder_create", {{"name", "y"}}), "device access revoked or not enrolled");
  EXPECT_EQ(snapshot().substr(0, 17), "revision 2 next 1");
}

}  // namespace
}  // namespace catalog
