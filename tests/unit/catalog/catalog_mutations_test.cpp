// The mutations over an in-memory index: each operation's refusals and effects, the edge cases of
// trash, restore and purge, the operation limit of copies and purges, attach's conflicts, and trees
// deeper than any recursion should be trusted with.

#include "catalog/catalog_mutations.h"

#include <functional>

#include <gtest/gtest.h>

#include "catalog/catalog_entries.h"
#include "core/ids.h"
#include "core/paths.h"
#include "platform/clock.h"

namespace catalog {
namespace {

namespace json = platform::json;
using valueMap = std::map<std::string, std::string>;

// The fixture gives kA to n2 and n5 and kB to n4 and n7, so each has a reference count of 2 at the
// start. kC is used by no fixture object, so a count of it comes purely from what a test adds.
const std::string kA = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
const std::string kB = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";
const std::string kC = "bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq";

// An empty cid makes a folder of size 0; any other cid makes a file of size 10 whose kind is
// derived from its name. Times of 100 and revision 1 are fixed so that they differ from the
// fixture's clock and index revision, which makes a restamped object easy to tell from an
// untouched one.
catalogObject make(std::string id, std::string parent, std::string name, std::string cid,
                   std::string area = "files") {
  catalogObject o;
  o.id = std::move(id);
  o.parent = std::move(parent);
  o.area = std::move(area);
  o.name = std::move(name);
  o.kind = cid.empty() ? "folder" : core::kindOf(o.name, false, "");
  o.cid = std::move(cid);
  o.size = o.cid.empty() ? 0 : 10;
  o.created = 100;
  o.modified = 100;
  o.revision = 1;
  return o;
}

// Files: /docs (n1), /docs/a.txt (n2, A), /docs/sub (n3), /docs/sub/b.jpg (n4, B), /top.txt
// (n5, A). Backups: /phone (n6), /phone/x.jpg (n7, B).
class CatalogMutationsTest : public ::testing::Test {
 protected:
  // Objects go in directly through put, without a transaction, so the index's counter and revision
  // have to be set by hand afterwards.
  void SetUp() override {
    // The pinned clock is what lets tests expect exactly 5000 as a modification or creation time.
    platform::setNowForTest(5000);
    ix_.put(make("n1", "root:files", "docs", ""));
    ix_.put(make("n2", "n1", "a.txt", kA));
    ix_.put(make("n3", "n1", "sub", ""));
    ix_.put(make("n4", "n3", "b.jpg", kB));
    ix_.put(make("n5", "root:files", "top.txt", kA));
    ix_.put(make("n6", "root:backups", "phone", "", "backups"));
    ix_.put(make("n7", "n6", "x.jpg", kB, "backups"));
    // The counter holds the last number given out, not the next free one: with 7 here, the first
    // object a test creates is n8.
    ix_.setNext(7);
    // With the index at 4, the first applied change stamps its objects with revision 5, while
    // untouched fixture objects stay at 1.
    ix_.setRevision(4);
  }
  // The clock override lives outside the fixture object, so it has to be cleared here or it would
  // carry over into later tests.
  void TearDown() override { platform::setNowForTest(std::nullopt); }

  // Runs one mutation; a success is applied to the index (as a commit would), a failure is not.
  result<json::value> run(const std::string& op, const valueMap& values,
                          const std::string& area = "files") {
    // The mutation works on a transaction over the index, and its changes reach ix_ only through
    // apply. Dropping the transaction after an error therefore leaves the index as it was, which
    // the refusal tests depend on.
    catalogTx tx(ix_);
    auto reply = mutate(tx, area, op, values, "drive-mid");
    if (reply) tx.apply(ix_);
    return reply;
  }
  // For steps that must succeed. The streamed message is evaluated only when the check fails, so
  // error() is not asked of a successful reply.
  json::value ok(const std::string& op, const valueMap& values,
                 const std::string& area = "files") {
    auto reply = run(op, values, area);
    EXPECT_TRUE(reply) << op << ": " << reply.error().text();
    return reply ? *reply : json::value();
  }
  // A mutation that unexpectedly succeeds yields "ok", which shows up as a mismatch against the
  // expected text. Since it goes through run, such a success has also been applied to the index.
  std::string errorOf(const std::string& op, const valueMap& values,
                      const std::string& area = "files") {
    auto reply = run(op, values, area);
    return reply ? "ok" : reply.error().text();
  }
  // An empty result means the path does not resolve in that area; tests use it to check that a
  // name has gone.
  std::string idAt(const std::string& path, const std::string& area = "files") {
    auto o = catalogResolve(ix_, area, path);
    return o ? o->id : "";
  }

  // Shared by all steps of one test, so the IDs and revisions expected later depend on the
  // mutations applied earlier.
  catalogIndex ix_;
};

// The area comes last and has a default, so a row names it only when it differs from files.
struct refusal {
  std::string op;
  valueMap values;
  std::string error;
  std::string area = "files";
};

// All rows run against one index. That works because a refusal changes nothing, so no row can
// influence the next.
TEST_F(CatalogMutationsTest, RefusalsOfEachOperation) {
  // Some rows also fix the order of checks. Copying /top.txt to / with expected revision 2 would
  // collide with its own name too, yet the revision conflict is what gets reported. A cycle covers
  // the folder itself as well as its descendants: /docs into /docs under another name is refused
  // just like /docs into /docs/sub.
  std::vector<refusal> cases = {
      {"object_rename", {}, "unsupported catalog mutation"},
      // folder_create
      {"folder_create", {{"name", ""}}, "invalid folder"},
      {"folder_create", {{"name", ".."}}, "invalid folder"},
      {"folder_create", {{"name", "x"}, {"parent_path", "/a/../b"}}, "invalid folder"},
      {"folder_create", {{"name", "x"}, {"parent_path", "/top.txt"}}, "destination is not a folder"},
      {"folder_create", {{"name", "top.txt"}}, "destination is not a folder"},
      // object_trash
      {"object_trash", {}, "invalid path"},
      {"object_trash", {{"path", "/"}}, "invalid path"},
      {"object_trash", {{"path", "/.marrowick-trash/n1"}}, "invalid path"},
      {"object_trash", {{"path", "/nope"}}, "marrowick.file.not_found"},
      {"object_trash", {{"path", "/docs"}, {"expected_revision", "3"}},
       "object_revision_conflict: current revision 1"},
      {"object_trash", {{"path", "/docs"}, {"logical_id", "n2"}},
       "object_revision_conflict: path now belongs to another object"},
      {"object_trash", {{"path", "/docs/a.txt"}}, "marrowick.file.not_found", "backups"},
      // object_purge and trash_restore of things that are not trash tops
      {"object_purge", {{"trash_path", "/docs/a.txt"}}, "trash item not found"},
      {"object_purge", {{"trash_path", "/.marrowick-trash/n9"}}, "trash item not found"},
      {"trash_restore", {{"path", "/.marrowick-trash/n2"}}, "trash item not found"},
      // moves and copies
      {"object_move", {{"source_path", ""}, {"destination_parent", "/"}}, "invalid path"},
      {"object_move", {{"source_path", "/nope"}, {"destination_parent", "/"}},
       "marrowick.file.not_found"},
      {"object_move", {{"source_path", "/top.txt"}, {"destination_parent", "/a/../b"}},
       "invalid directory"},
      {"object_move", {{"source_path", "/top.txt"}, {"destination_parent", "/nope"}},
       "destination folder not found"},
      {"object_move", {{"source_path", "/top.txt"}, {"destination_parent", "/docs/a.txt"}},
       "destination folder not found"},
      {"object_move", {{"source_path", "/top.txt"}, {"destination_parent", "/docs"},
                       {"name", "a.txt"}}, "marrowick.file.already_exists"},
      {"object_move", {{"source_path", "/docs"}, {"destination_parent", "/docs/sub"}},
       "marrowick.folder.cycle"},
      {"object_move", {{"source_path", "/docs"}, {"destination_parent", "/docs"},
                       {"name", "again"}}, "marrowick.folder.cycle"},
      {"object_copy", {{"source_path", "/docs"}, {"destination_parent", "/docs/sub"}},
       "marrowick.folder.cycle"},
      {"object_copy", {{"source_path", "/top.txt"}, {"destination_parent", "/"}},
       "marrowick.file.already_exists"},
      {"object_copy", {{"source_path", "/top.txt"}, {"destination_parent", "/"},
                       {"expected_revision", "2"}}, "object_revision_conflict: current revision 1"},
      {"backup_copy_to_files", {{"source_path", "/docs"}, {"destination_parent", "/"}},
       "marrowick.file.not_found"},
      {"backup_copy_to_files", {{"source_path", "/phone/x.jpg"}, {"destination_parent", "/phone"}},
       "destination folder not found"},
  };
  for (const auto& c : cases) {
    // Read before each attempt, because a refused operation must not use up an ID either.
    uint64_t next = ix_.next();
    EXPECT_EQ(errorOf(c.op, c.values, c.area), c.error) << c.op << " " << c.values.size();
    // The revision stays at the fixture's 4 through the whole table; a higher value would mean
    // that a refused mutation had been applied.
    EXPECT_EQ(ix_.revision(), 4u) << c.op;
    EXPECT_EQ(ix_.next(), next) << c.op;
  }
}

TEST_F(CatalogMutationsTest, FolderCreateMakesTheWholePathAndReturnsExistingFolders) {
  // Neither /x nor /x/y exists, so one call creates three folders, numbered from the top down: n8,
  // n9 and na.
  json::value made = ok("folder_create", {{"name", "c"}, {"parent_path", "/x/y"}});
  EXPECT_EQ(made.find("storage_area")->asString(), "files");
  EXPECT_EQ(made.find("drive_mid")->asString(), "drive-mid");
  EXPECT_EQ(made.find("object")->find("path")->asString(), "/x/y/c");
  // The reply lists just the folder asked for, not the two parents made on the way.
  EXPECT_EQ(made.find("objects")->asArray().size(), 1u);
  EXPECT_EQ(idAt("/x"), "n8");
  EXPECT_EQ(idAt("/x/y/c"), "na");  // base 36
  json::value again = ok("folder_create", {{"name", "docs"}});
  EXPECT_EQ(again.find("object")->find("logical_id")->asString(), "n1");
  // The counter went from 7 to 10 for the three new folders. Asking for the existing /docs
  // returned n1 and took no number.
  EXPECT_EQ(ix_.next(), 10u);
}

TEST_F(CatalogMutationsTest, TrashRestoreAndPurgeKeepNamesAndCountsRight) {
  // Both guards match the object here, so the call goes through; the refusal table covers each of
  // them failing.
  json::value trashed = ok("object_trash", {{"path", "/docs"}, {"expected_revision", "1"},
                                            {"logical_id", "n1"}});
  // The trash path is built from the ID and not from the name, so items with equal names do not
  // collide in the trash.
  EXPECT_EQ(trashed.find("trash_path")->asString(), "/.marrowick-trash/n1");
  EXPECT_EQ(trashed.find("original_path")->asString(), "/docs");
  EXPECT_EQ(idAt("/docs"), "");
  // A new /docs may be made; the old one then cannot come back under its name.
  ok("folder_create", {{"name", "docs"}});
  // With no name or destination given, the restore aims for the original place, which the new
  // /docs now occupies.
  EXPECT_EQ(errorOf("trash_restore", {{"trash_path", "/.marrowick-trash/n1"}}),
            "marrowick.file.already_exists");
  EXPECT_EQ(errorOf("trash_restore", {{"trash_path", "/.marrowick-trash/n1"}, {"name", "/"}}),
            "invalid restore name");
  EXPECT_EQ(errorOf("trash_restore",
                    {{"trash_path", "/.marrowick-trash/n1"}, {"destination_parent", "/nope"}}),
            "restore destination not found");
  // Only the top of a trashed subtree can be purged or restored.
  EXPECT_EQ(errorOf("object_purge", {{"trash_path", "/.marrowick-trash/n1/a.txt"}}),
            "trash item not found");
  // The folder n3 lies in the trash only because n1 above it was trashed, so it is no item of its
  // own.
  EXPECT_EQ(errorOf("trash_restore", {{"trash_path", "/.marrowick-trash/n1/sub"}}),
            "trash item not found");

  // The new name avoids the occupied /docs, so the restore succeeds with the parent unchanged.
  json::value restored = ok("trash_restore", {{"trash_path", "/.marrowick-trash/n1"},
                                              {"name", "old docs"}});
  EXPECT_EQ(restored.find("path")->asString(), "/old docs");
  EXPECT_EQ(restored.find("restored")->asBool(), true);
  // Only the top had to change: n4 is found under the new path because paths are resolved through
  // parent links.
  EXPECT_EQ(idAt("/old docs/sub/b.jpg"), "n4");

  // Trash again, then purge: everything below goes and one reference per file is released.
  ok("object_trash", {{"path", "/old docs"}});
  // Trashing releases no content. Both n2 in the trash and n5 at /top.txt still count for kA.
  EXPECT_EQ(ix_.count(kA), 2);
  // The purge accepts the trash location under "path" here and under "trash_path" elsewhere.
  json::value purged = ok("object_purge", {{"path", "/.marrowick-trash/n1"}});
  EXPECT_EQ(purged.find("purged")->asBool(), true);
  // The purged object no longer exists, so the reply carries no "object" entry.
  EXPECT_EQ(purged.find("object"), nullptr);
  // Purging n2 released one reference, which leaves the one held by /top.txt.
  EXPECT_EQ(ix_.count(kA), 1);
  EXPECT_EQ(ix_.count(kB), 1);  // the backup's copy
  // The top and an object two levels below it are both gone, so the purge covered the whole
  // subtree.
  EXPECT_FALSE(ix_.object("n1"));
  EXPECT_FALSE(ix_.object("n4"));
  EXPECT_TRUE(ix_.verify());
}

TEST_F(CatalogMutationsTest, RestoreNeedsALiveParent) {
  // Trashing the file before its folder makes n4 a trash item of its own. In the opposite order it
  // would merely be part of n3's subtree and could not be restored separately.
  ok("object_trash", {{"path", "/docs/sub/b.jpg"}});
  ok("object_trash", {{"path", "/docs/sub"}});
  // The file's folder is in the trash.
  EXPECT_EQ(errorOf("trash_restore", {{"trash_path", "/.marrowick-trash/n4"}}),
            "restore parent folder first");
  // Once the folder is purged, the file has nowhere to go back to...
  ok("object_purge", {{"trash_path", "/.marrowick-trash/n3"}});
  // The error differs from the one before the purge: the parent n3 is now absent altogether rather
  // than in the trash.
  EXPECT_EQ(errorOf("trash_restore", {{"trash_path", "/.marrowick-trash/n4"}}),
            "restore destination no longer exists");
  EXPECT_TRUE(ix_.verify());  // an orphaned trash item still loads
  // ...unless it is given a destination.
  json::value back = ok("trash_restore", {{"trash_path", "/.marrowick-trash/n4"},
                                          {"destination_parent", "/docs"}});
  // With a destination but no name, the item keeps its old name.
  EXPECT_EQ(back.find("path")->asString(), "/docs/b.jpg");
  // Purging n3 did not take n4 along, so n4 and the backup's n7 both still hold kB.
  EXPECT_EQ(ix_.count(kB), 2);
}

TEST_F(CatalogMutationsTest, MovesAndCopies) {
  // Onto its own place: a move only restamps, a copy is refused.
  json::value same = ok("object_move", {{"source_path", "/docs/a.txt"},
                                        {"destination_parent", "/docs"}});
  // The index was at revision 4, so this first applied change stamps 5. The reply gives revisions
  // as strings.
  EXPECT_EQ(same.find("object")->find("revision")->asString(), "5");
  EXPECT_EQ(idAt("/docs/a.txt"), "n2");
  // The modification time moves from 100 to the pinned clock even though the path stays the same.
  EXPECT_EQ(ix_.objectAt(2)->modified, 5000);
  // A copy would need a second object of the same name in the same folder, so it cannot be treated
  // as a no-op as the move is.
  EXPECT_EQ(errorOf("object_copy", {{"source_path", "/docs/a.txt"},
                                    {"destination_parent", "/docs"}}),
            "marrowick.file.already_exists");

  // This moves and renames in one step, and takes the subtree along without giving new IDs.
  json::value moved = ok("object_move", {{"source_path", "/docs/sub"},
                                         {"destination_parent", "/"}, {"name", "moved"}});
  EXPECT_EQ(moved.find("source_path")->asString(), "/docs/sub");
  EXPECT_EQ(moved.find("destination_path")->asString(), "/moved");
  EXPECT_EQ(idAt("/moved/b.jpg"), "n4");
  EXPECT_EQ(idAt("/docs/sub"), "");

  // A copy gets fresh IDs in depth-first name order, new creation times, the same content.
  json::value copied = ok("object_copy", {{"source_path", "/docs"},
                                          {"destination_parent", "/moved"}});
  EXPECT_EQ(copied.find("destination_path")->asString(), "/moved/docs");
  // The folder /docs/sub has just been moved away, so the copy consists of two objects: the folder
  // n8 and the file n9.
  EXPECT_EQ(idAt("/moved/docs"), "n8");
  EXPECT_EQ(idAt("/moved/docs/a.txt"), "n9");
  EXPECT_EQ(ix_.objectAt(9)->created, 5000);
  // The copy shares content by reference: n2, n5 and the new n9 each count once for kA.
  EXPECT_EQ(ix_.count(kA), 3);
  EXPECT_EQ(idAt("/docs/a.txt"), "n2");

  // From the backups into Files.
  json::value imported = ok("backup_copy_to_files", {{"source_path", "/phone"},
                                                     {"destination_parent", "/"}}, "backups");
  // The mutation ran on the backups area, but the reply names the area where the copy was made.
  EXPECT_EQ(imported.find("storage_area")->asString(), "files");
  // The copied folder took number 10 and the file number 11, which is nb in base 36.
  EXPECT_EQ(idAt("/phone/x.jpg"), "nb");
  // The area must be rewritten on every copied object, not just on the top; the check on number 10
  // covers the folder.
  EXPECT_EQ(ix_.objectAt(11)->area, "files");
  EXPECT_EQ(ix_.objectAt(10)->area, "files");
  // The objects n4, n7 and the imported nb share kB; the source in the backups stays in place.
  EXPECT_EQ(ix_.count(kB), 3);
  EXPECT_EQ(idAt("/phone/x.jpg", "backups"), "n7");
  EXPECT_TRUE(ix_.verify());
}

// A folder holding `files` files, put straight into the index.
std::string bigFolder(catalogIndex& ix, const std::string& name, int files) {
  // The counter holds the last used number, so the folder takes the one after it. The loop
  // increments before each file, which leaves seq at the last number used, ready to be handed back
  // to setNext.
  uint64_t seq = ix.next() + 1;
  std::string top = catalogID(seq);
  ix.put(make(top, "root:files", name, ""));
  for (int i = 0; i < files; ++i) {
    ix.put(make(catalogID(++seq), top, "f" + std::to_string(i), kC));
  }
  ix.setNext(seq);
  return top;
}

TEST_F(CatalogMutationsTest, ACopyStopsAtTheOperationLimit) {
  // One folder plus kOperationLimit - 1 files is exactly kOperationLimit objects, the largest tree
  // that may still be copied.
  std::string top = bigFolder(ix_, "big", static_cast<int>(kOperationLimit) - 1);
  uint64_t next = ix_.next();
  {
    // This transaction is deliberately never applied. The result is read from the transaction
    // itself, and the index stays as it was for the second attempt, which uses the same
    // destination.
    catalogTx tx(ix_);
    auto copied = mutate(tx, "files", "object_copy",
                         {{"source_path", "/big"}, {"destination_parent", "/docs"}}, "m");
    ASSERT_TRUE(copied) << copied.error().text();
    // Each copied object takes one ID, the folder included.
    EXPECT_EQ(tx.next(), next + static_cast<uint64_t>(kOperationLimit));
    // A folder has no content, so the reference count grows by one less than the number of
    // objects.
    EXPECT_EQ(tx.delta().at(kC), kOperationLimit - 1);
  }
  // One more file brings the tree to kOperationLimit + 1 objects, the smallest size that is
  // refused.
  ix_.put(make(catalogID(++next), top, "one more", kC));
  ix_.setNext(next);
  EXPECT_EQ(errorOf("object_copy", {{"source_path", "/big"}, {"destination_parent", "/docs"}}),
            "copy exceeds operation limit");
  // The refused copy gave none of its numbers to the index.
  EXPECT_EQ(ix_.next(), next);

  EXPECT_EQ(ix_.revision(), 4u);
}

TEST_F(CatalogMutationsTest, PurgeCountsEveryObjectAgainstItsBudget) {
  std::string top = bigFolder(ix_, "big", 9);  // ten objects with the folder
  ok("object_trash", {{"path", "/big"}});
  // A copy taken after trashing, so it carries the trashed state and stays usable once the index
  // no longer holds the object.
  catalogObject trashed = *ix_.object(top);
  {
    catalogTx tx(ix_);
    // Ten objects against a budget of nine fails by one. The failed attempt has its own
    // transaction, so anything it staged is discarded with it.
    int64_t budget = 9;
    EXPECT_EQ(purge(tx, budget, trashed).error().text(), "purge exceeds operation limit");
  }
  catalogTx tx(ix_);
  int64_t budget = 10;
  ASSERT_TRUE(purge(tx, budget, trashed));
  // The budget is passed by reference and drops by one per object, folder included, so ten ends at
  // exactly zero.
  EXPECT_EQ(budget, 0);
  EXPECT_EQ(tx.delta().at(kC), -9);
  tx.apply(ix_);
  EXPECT_FALSE(ix_.object(top));
  EXPECT_EQ(ix_.count(kC), 0);
  // What remains is the seven fixture objects.
  EXPECT_EQ(ix_.objectCount(), 7u);
}

TEST_F(CatalogMutationsTest, DeepTreesAreMovedCopiedAndPurgedWithoutRecursion) {
  // The chain is /deep/d1/.../d299 with leaf.txt at the bottom, 301 objects in all.
  constexpr int kDepth = 300;
  uint64_t seq = ix_.next();
  std::string parent = "root:files";
  for (int i = 0; i < kDepth; ++i) {
    std::string id = catalogID(++seq);
    ix_.put(make(id, parent, i == 0 ? "deep" : "d" + std::to_string(i), ""));
    parent = id;
  }
  ix_.put(make(catalogID(++seq), parent, "leaf.txt", kC));
  // From here on seq keeps the last number used before the copy, which is needed below to find the
  // copied folder.
  ix_.setNext(seq);

  ok("object_move", {{"source_path", "/deep"}, {"destination_parent", "/docs"}});
  json::value copy = ok("object_copy", {{"source_path", "/docs/deep"},
                                        {"destination_parent", "/"}, {"name", "twin"}});
  EXPECT_EQ(copy.find("object")->find("path")->asString(), "/twin");
  EXPECT_EQ(ix_.count(kC), 2);
  // Seven fixture objects plus the chain twice: 7 + 2 * 301 = 609.
  EXPECT_EQ(ix_.objectCount(), 7u + 2 * (kDepth + 1));
  // Moving the top under its own deepest folder is a cycle, found within the step bound.
  std::string deepest = "/docs/deep";
  // The top folder is /deep itself, so the loop starts at d1 and the last component is d299.
  for (int i = 1; i < kDepth; ++i) deepest += "/d" + std::to_string(i);
  EXPECT_EQ(errorOf("object_move", {{"source_path", "/docs/deep"},
                                    {"destination_parent", deepest}}),
            "marrowick.folder.cycle");

  ok("object_trash", {{"path", "/twin"}});
  // The move took no ID and the copy numbers its top folder first, so seq + 1 is the twin. Its
  // trash path needs this ID, not its name.
  std::string twin = ix_.objectAt(seq + 1)->id;
  ok("object_purge", {{"trash_path", "/.marrowick-trash/" + twin}});
  ok("object_trash", {{"path", "/docs"}});
  ok("object_purge", {{"trash_path", "/.marrowick-trash/n1"}});
  EXPECT_EQ(ix_.count(kC), 0);
  // Of 609 objects, the twin's purge removes 301 and the purge of /docs removes n1 to n4 plus the
  // moved chain, 305 more. Three remain.
  EXPECT_EQ(ix_.objectCount(), 1u + 2u);  // /top.txt and the backups
  EXPECT_TRUE(ix_.verify());
}

TEST_F(CatalogMutationsTest, CheckRevisionComparesRevisionAndIdentity) {
  catalogObject o = make("n2", "n1", "a.txt", kA);
  o.revision = 4;
  // Both guards are optional; with neither given, the check passes.
  EXPECT_TRUE(checkRevision({}, o));
  EXPECT_TRUE(checkRevision({{"expected_revision", "4"}, {"logical_id", "n2"}}, o));
  EXPECT_EQ(checkRevision({{"expected_revision", "3"}}, o).error().text(),
            "object_revision_conflict: current revision 4");
  // The leading zero makes "04" a mismatch although its numeric value equals the current revision.
  EXPECT_EQ(checkRevision({{"expected_revision", "04"}}, o).error().text(),
            "object_revision_conflict: current revision 4");
  EXPECT_EQ(checkRevision({{"logical_id", "n3"}}, o).error().text(),
            "object_revision_conflict: path now belongs to another object");
}

TEST_F(CatalogMutationsTest, AttachReplacesOnlyWhatItWasToldTo) {
  // Calls attach directly rather than through mutate, and applies the transaction only on success,
  // so the conflict cases below leave the index alone.
  auto attachOnce = [&](const std::string& path, const std::string& parent,
                        const std::string& cid, const std::string& expected) {
    catalogTx tx(ix_);
    auto o = attach(tx, "files", path, parent, cid, core::kindOf(path, false, ""), 10, expected);
    if (o) tx.apply(ix_);
    return o;
  };
  // The same content at the same path again: nothing is stored, no new revision.
  auto same = attachOnce("/docs/a.txt", "", kA, "");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, "n2");
  // The transaction was applied, but it held no change, and so the revision did not advance.
  EXPECT_EQ(ix_.revision(), 4u);
  EXPECT_EQ(same->revision, 1u);

  struct conflictCase {
    std::string path, parent, cid, expected, error;
  };
  // An empty expected cid means that no replacement is intended; otherwise it must equal the
  // current content. A folder cannot be replaced, and expecting kA at a path with no object counts
  // as a change too. For a parent given by ID, a missing object and a file (n2) give the same
  // error.
  std::vector<conflictCase> conflicts = {
      {"/docs/a.txt", "", kB, "", "upload conflict: a different file already uses this name"},
      {"/docs/a.txt", "", kB, kC, "upload conflict: a different file already uses this name"},
      {"/docs/sub", "", kB, kB, "upload conflict: a different file already uses this name"},
      {"/docs/new.txt", "", kB, kA, "upload conflict: file changed before replacement"},
      {"/x.txt", "n99", kB, "", "upload conflict: destination no longer exists"},
      {"/x.txt", "n2", kB, "", "upload conflict: destination no longer exists"},
      {"/top.txt/x.txt", "", kB, "", "destination is not a folder"},
  };
  for (const auto& c : conflicts) {
    auto o = attachOnce(c.path, c.parent, c.cid, c.expected);
    ASSERT_FALSE(o) << c.path;
    EXPECT_EQ(o.error().text(), c.error) << c.path;
    // The last row is an error about the path, not a conflict, and has to be told apart from the
    // others.
    EXPECT_EQ(isUploadConflict(o.error()), c.error.starts_with("upload conflict")) << c.path;
  }
  // The folder n3 is not trashed itself but lies below n1, so attach has to notice a trashed
  // ancestor.
  ok("object_trash", {{"path", "/docs"}});
  EXPECT_EQ(attachOnce("/x.txt", "n3", kB, "").error().text(),
            "upload conflict: destination was deleted");

  // With the old content as expected, the content is replaced in place.
  ok("trash_restore", {{"trash_path", "/.marrowick-trash/n1"}});
  auto replaced = attachOnce("/docs/a.txt", "", kB, kA);
  ASSERT_TRUE(replaced);
  // Replacement keeps the identity and creation time of the object; content is what changes.
  EXPECT_EQ(replaced->id, "n2");
  EXPECT_EQ(replaced->created, 100);
  EXPECT_EQ(replaced->cid, kB);
  // The reference n2 held on kA is released, leaving the one from /top.txt.
  EXPECT_EQ(ix_.count(kA), 1);
  // Into a folder given by ID, and new folders made along a path.
  auto fresh = attachOnce("/ignored/name.pdf", "n3", kC, "");
  // With a parent ID given, the path supplies just the file name: /ignored is not created, and the
  // file lands in n3.
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->parent, "n3");
  EXPECT_EQ(fresh->kind, "pdf");
  ASSERT_TRUE(attachOnce("/new/deeper/c.txt", "", kC, ""));
  // One reference each from name.pdf and c.txt; the folders made along the way add none.
  EXPECT_EQ(ix_.count(kC), 2);
  // The bare words are not enough: an error counts as an upload conflict only in the longer form
  // attach produces.
  EXPECT_FALSE(isUploadConflict(platform::error("upload conflict")));
}

TEST(MutationFingerprintTest, CoversOperationAreaAndEveryValue) {
  valueMap values = {{"source_path", "/a<b>&c"}, {"operation_id", "op-1"}};
  std::string fp = mutationFingerprint("object_move", "files", values);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp, mutationFingerprint("object_move", "files", values));
  EXPECT_NE(fp, mutationFingerprint("object_copy", "files", values));
  EXPECT_NE(fp, mutationFingerprint("object_move", "backups", values));
  // The map changes after fp was taken, so fp still stands for the two original values, as the
  // expected text below requires.
  values["name"] = "x";
  EXPECT_NE(fp, mutationFingerprint("object_move", "files", values));
  // The digest of the exact text the Go encoder writes.
  std::string input = std::string("object_move") + '\0' + "files" + '\0' +
                      "{\"operation_id\":\"op-1\",\"source_path\":\"/a\\u003cb\\u003e\\u0026c\"}";
  EXPECT_EQ(fp, core::digest(input));
  // The length is spelled out because the text contains NULs: 8 + 1 + 3 + 1 + 1 = 14. Without it
  // the string would end after "ipfs_pin".
  EXPECT_EQ(pinFingerprint("cid", "n"), core::digest(std::string("ipfs_pin\0cid\0n", 14)));
}

}  // namespace
}  // namespace catalog
