// The subtree a folder snapshot collects from an index built in memory: breadth first in name
// order with paths relative to the folder, trashed objects left out, and the operation limit.

#include "catalog/catalog_snapshot.h"

#include <gtest/gtest.h>

namespace catalog {
namespace {

// Files of the large tree all carry this identifier as it stands; the other files keep all but its
// last six characters.
const std::string kCid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";

class snapshotIndex {
 public:
  // Files get distinct content identifiers unless `shared_cid`.
  std::string add(const std::string& parent, const std::string& name, bool folder,
                  bool trash = false, bool shared_cid = false) {
    catalogObject o;
    o.id = catalogID(++seq_);
    o.parent = parent;
    o.area = "files";
    o.name = name;
    o.kind = folder ? "folder" : "file";
    if (!folder) {
      // The number has six digits while seq_ stays below 900000, so the identifier keeps its
      // length. The second object, if a file, ends in 100002.
      o.cid = shared_cid ? kCid : kCid.substr(0, kCid.size() - 6) + std::to_string(100000 + seq_);
    }
    o.revision = 1;
    o.trash = trash;
    if (trash) o.original_path = "/" + name;
    ix.put(o);
    ix.setNext(seq_);
    return o.id;
  }
  // The id must be in the index, because the lookup is dereferenced unchecked. "root:files" is
  // found although no test adds it.
  catalogObject object(const std::string& id) { return *ix.object(id); }

  catalogIndex ix;

 private:
  uint64_t seq_ = 0;
};

TEST(CatalogSnapshotTest, CollectsBreadthFirstInNameOrder) {
  snapshotIndex s;
  std::string b = s.add("root:files", "b", true);
  std::string b1 = s.add(b, "b1.txt", false);
  std::string a = s.add("root:files", "a", true);
  std::string deep = s.add(a, "deep", true);
  std::string x = s.add(deep, "x.jpg", false);
  std::string c = s.add("root:files", "c.txt", false);
  std::string old = s.add(a, "old", true, true);
  s.add(old, "inside.txt", false);
  auto cid = [&](const std::string& id) { return s.object(id).cid; };

  auto whole = collectSnapshot(s.ix, s.object("root:files"));
  ASSERT_TRUE(whole) << whole.error().text();
  // The folders went in as b, then a, so this order comes from sorting by name. Each level is
  // finished before the next: "/a/deep" precedes "/b/b1.txt" because a precedes b. Folders have an
  // empty identifier, and "old" is missing together with its child.
  EXPECT_EQ(*whole, (std::vector<snapshotEntry>{{"/a", ""},
                                                {"/b", ""},
                                                {"/c.txt", cid(c)},
                                                {"/a/deep", ""},
                                                {"/b/b1.txt", cid(b1)},
                                                {"/a/deep/x.jpg", cid(x)}}));
  auto part = collectSnapshot(s.ix, s.object(a));
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, (std::vector<snapshotEntry>{{"/deep", ""}, {"/deep/x.jpg", cid(x)}}));
  // A trashed folder's own subtree is still its content.
  auto trashed = collectSnapshot(s.ix, s.object(old));
  ASSERT_TRUE(trashed);
  // The one entry is inside.txt: the trash mark hides a folder from its parent's snapshot, not
  // from its own.
  EXPECT_EQ(trashed->size(), 1u);
}

TEST(CatalogSnapshotTest, StopsAboveTheOperationLimit) {
  snapshotIndex s;
  std::string top = s.add("root:files", "top", true);
  // 10 folders of 9,999 files: 100,000 objects below "top".
  std::string last;
  // Each round adds one folder and 9,999 files, so ten rounds give 10 * 10,000 objects; "top"
  // itself is not counted.
  for (int f = 0; f < 10; ++f) {
    last = s.add(top, "f" + std::to_string(f), true);
    for (int i = 0; i < 9999; ++i) s.add(last, std::to_string(i) + ".txt", false, false, true);
  }
  auto full = collectSnapshot(s.ix, s.object(top));
  ASSERT_TRUE(full) << full.error().text();
  // The limit is inclusive: exactly kSnapshotLimit entries still succeed.
  EXPECT_EQ(full->size(), kSnapshotLimit);

  // Object 100,001 turns the whole result into an error instead of a shortened list.
  s.add(last, "one-more.txt", false);
  auto over = collectSnapshot(s.ix, s.object(top));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "folder snapshot exceeds operation limit");
}

}  // namespace
}  // namespace catalog
