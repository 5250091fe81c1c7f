// A member's drive changed through the drive entry on the real node stand-in: a retried
// operation_id after a lost reply answers the first reply and changes nothing twice, a failed
// mutation leaves the catalog, the node's reference counts and the published version as they
// were (seen after a reload), and the write path's refusals.

#include "drive_fixture.h"
#include "platform/clock.h"

namespace catalog {
namespace {

namespace json = platform::json;
using testing::valueMap;

class DriveMutationsE2eTest : public testing::driveFixture {
 protected:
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
  size_t listed(const std::string& folder) {
    json::value page =
        ok("drive_list", {{"path", folder}, {"limit", "1000"}, {"recursive", "false"}});
    const json::value* rows = page.find("objects");
    return rows == nullptr ? 0 : rows->asArray().size();
  }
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
  auto publish = publishCatalog(*catalogs_, catalogs_->catalogOf(member_));
  ASSERT_TRUE(publish) << publish.error().text();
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
