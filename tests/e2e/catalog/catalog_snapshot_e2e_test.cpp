// Snapshots of catalog paths against the real node stand-in: a file gives its content
// identifier without node work; a folder is rebuilt as a union tree whose content identifier
// lists the same names, serves the same bytes and is the identifier of that tree, and whose
// clean-up removes the union tree again.

#include <map>

#include "catalog/catalog_snapshot.h"
#include "catalog/catalog_tx.h"
#include "core/paths.h"
#include "drive_fixture.h"

namespace catalog {
namespace {

namespace json = platform::json;

class CatalogSnapshotE2eTest : public testing::memberOnNode {
 protected:
  void SetUp() override {
    memberOnNode::SetUp();
    if (HasFatalFailure()) return;
    auto sid = runtime_->login(member_);
    ASSERT_TRUE(sid);
    sid_ = *sid;

    // /docs/a.txt, /docs/empty/, /docs/sub/b.bin, /docs/sub/c.txt (the same bytes as a.txt).
    bytes_ = {{"a.txt", "alpha"}, {"b.bin", std::string("bravo\0bytes", 11)}, {"c.txt", "alpha"}};
    for (const auto& [name, bytes] : bytes_) cids_[name] = addContent(bytes);
    auto seeded =
        catalogs_->writeCatalog(member_, "", "", [&](catalogTx& tx) -> result<json::value> {
          RETURN_IF_ERROR(tx.ensureFolder("files", "/docs/empty"));
          ASSIGN_OR_RETURN(catalogObject docs, tx.ensureFolder("files", "/docs"));
          ASSIGN_OR_RETURN(catalogObject sub, tx.ensureFolder("files", "/docs/sub"));
          for (const auto& [parent, name] :
               {std::pair{docs, "a.txt"}, {sub, "b.bin"}, {sub, "c.txt"}}) {
            catalogObject f;
            f.id = tx.newID();
            f.parent = parent.id;
            f.area = "files";
            f.name = name;
            f.kind = "file";
            f.cid = cids_[name];
            f.size = static_cast<int64_t>(bytes_[name].size());
            RETURN_IF_ERROR(tx.store(std::nullopt, f));
          }
          // Well-formed, but the node has no such content.
          catalogObject lost;
          lost.id = tx.newID();
          ASSIGN_OR_RETURN(catalogObject broken, tx.ensureFolder("files", "/broken"));
          lost.parent = broken.id;
          lost.area = "files";
          lost.name = "lost.txt";
          lost.kind = "file";
          lost.cid = "bafkrei" + std::string(52, 'a');
          lost.size = 1;
          RETURN_IF_ERROR(tx.store(std::nullopt, lost));
          return json::value();
        });
    ASSERT_TRUE(seeded) << seeded.error().text();
  }
  // The names a node folder lists, with the content identifier of each.
  std::map<std::string, std::string> listing(const std::string& path) {
    auto entries = runtime_->rpc().filesLs(sid_, path);
    EXPECT_TRUE(entries) << path << ": " << entries.error().text();
    std::map<std::string, std::string> out;
    if (entries) {
      for (const auto& e : *entries) out[e.name] = e.isFolder() ? "folder" : e.hash;
    }
    return out;
  }

  std::string sid_;
  std::map<std::string, std::string> bytes_;  // by file name
  std::map<std::string, std::string> cids_;
};

// One test, as each node command is a process start: a file, a missing path, a folder, then a
// folder whose assembly fails.
TEST_F(CatalogSnapshotE2eTest, FileAndFolderSnapshots) {
  auto file = catalogSnapshot(*catalogs_, member_, "/docs/sub/b.bin");
  ASSERT_TRUE(file.outcome) << file.outcome.error().text();
  EXPECT_EQ(file.cid, cids_["b.bin"]);
  EXPECT_FALSE(file.folder);
  EXPECT_TRUE(file.cleanup());
  EXPECT_EQ(listing("/").count("marrowick-unions"), 0u);

  auto missing = catalogSnapshot(*catalogs_, member_, "/docs/none.txt");
  ASSERT_FALSE(missing.outcome);
  EXPECT_EQ(missing.outcome.error().text(), "marrowick.file.not_found");
  EXPECT_FALSE(missing.folder);

  auto folder = catalogSnapshot(*catalogs_, member_, "/docs");
  ASSERT_TRUE(folder.outcome) << folder.outcome.error().text();
  EXPECT_TRUE(folder.folder);
  ASSERT_TRUE(core::validSharedCID(folder.cid)) << folder.cid;
  std::string tree = "/ipfs/" + folder.cid;
  EXPECT_EQ(listing(tree), (std::map<std::string, std::string>{
                               {"a.txt", cids_["a.txt"]}, {"empty", "folder"}, {"sub", "folder"}}));
  EXPECT_EQ(listing(tree + "/sub"), (std::map<std::string, std::string>{
                                        {"b.bin", cids_["b.bin"]}, {"c.txt", cids_["c.txt"]}}));
  EXPECT_TRUE(listing(tree + "/empty").empty());
  auto gateway = platform::http::newClient({});
  auto bytes = gateway->send("GET", node_->url() + tree + "/sub/b.bin", {}, "");
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(bytes->status, 200);
  EXPECT_EQ(bytes->body, std::string("bravo\0bytes", 11));

  // The same tree assembled another way (the node's calls, in another order) names the same
  // content: the identifier is the tree's, not the assembly's.
  auto& rpc = runtime_->rpc();
  ASSERT_TRUE(rpc.filesMkdir(sid_, "/check"));
  ASSERT_TRUE(rpc.filesMkdir(sid_, "/check/sub"));
  ASSERT_TRUE(rpc.filesCopy(sid_, "/ipfs/" + cids_["a.txt"], "/check/sub/c.txt"));
  ASSERT_TRUE(rpc.filesCopy(sid_, "/ipfs/" + cids_["b.bin"], "/check/sub/b.bin"));
  ASSERT_TRUE(rpc.filesMkdir(sid_, "/check/empty"));
  ASSERT_TRUE(rpc.filesCopy(sid_, "/ipfs/" + cids_["a.txt"], "/check/a.txt"));
  auto check = rpc.filesFlush(sid_, "/check");
  ASSERT_TRUE(check) << check.error().text();
  EXPECT_EQ(*check, folder.cid);

  std::string unions = "/marrowick-unions/" + member_.id;
  EXPECT_EQ(listing(unions).size(), 1u);
  ASSERT_TRUE(folder.cleanup());
  EXPECT_TRUE(listing(unions).empty());
  // Gone already: nothing to do.
  EXPECT_TRUE(folder.cleanup());

  // A step that fails leaves a partial tree, which the clean-up given with the error removes.
  auto broken = catalogSnapshot(*catalogs_, member_, "/broken");
  ASSERT_FALSE(broken.outcome);
  EXPECT_EQ(broken.outcome.error().text(), "Tarnvel identity operation failed");
  EXPECT_TRUE(broken.folder);
  EXPECT_EQ(listing(unions).size(), 1u);
  ASSERT_TRUE(broken.cleanup());
  EXPECT_TRUE(listing(unions).empty());
}

}  // namespace
}  // namespace catalog
