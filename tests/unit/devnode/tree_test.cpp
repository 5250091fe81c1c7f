/*
 * Checks the folder tree from the bottom up: splitting paths into segments, encoding folders to
 * canonical bytes, then editing a mutable tree over a blob store in a temporary directory. Edits
 * go through mutableTree, which reads folders through folderReader, which in turn works on
 * blobStore. flush() gives a root reference from which a second tree can be opened. Since ids
 * follow from content, the tests compare ids to tell whether two trees are equal.
 */
#include "devnode/tree.h"

#include <gtest/gtest.h>

#include "../platform/temp_dir.h"

namespace devnode {
namespace {

TEST(TreeTest, SplitNodePath) {
  // The empty path and "/" both mean the root and give no segments. Doubled and trailing slashes
  // vanish, so "/a//b/" gives a and b. A segment may have 255 bytes but not 256. The row with a
  // zero byte passes its length, 4, because the string would otherwise end at "/a", which is a
  // valid path.
  struct {
    std::string path;
    bool ok;
    std::vector<std::string> segments;
  } cases[] = {
      {"", true, {}},
      {"/", true, {}},
      {"/a//b/", true, {"a", "b"}},
      {"/marrowick-work/abc/x.txt", true, {"marrowick-work", "abc", "x.txt"}},
      {"a/b", false, {}},
      {"/a/../b", false, {}},
      {"/a/./b", false, {}},
      {std::string("/a\0b", 4), false, {}},
      {"/\xff", false, {}},
      {"/" + std::string(256, 'n'), false, {}},
      {"/" + std::string(255, 'n'), true, {std::string(255, 'n')}},
  };
  for (const auto& c : cases) {
    auto got = splitNodePath(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(*got, c.segments) << c.path;
    }
  }
}

TEST(TreeTest, FolderEncodingRoundTripsAndIsCanonical) {
  folderEntries entries{
      {"a", {contentKind::kFile, makeCid(contentKind::kFile, "1"), 1}},
      {"b", {contentKind::kFolder, makeCid(contentKind::kFolder, "{}"), 7}},
  };
  std::string bytes = encodeFolder(entries);
  auto back = decodeFolder(bytes);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].name, "b");
  EXPECT_EQ((*back)[1].ref, entries[1].ref);
  // Encoding the decoded entries must give back the same bytes, or one folder could have two ids.
  EXPECT_EQ(encodeFolder(*back), bytes);
  // Out-of-order names and a kind that contradicts the id are refused.
  std::swap(entries[0], entries[1]);
  EXPECT_FALSE(decodeFolder(encodeFolder(entries)));
  // After the swap, entries[0] is "b", whose id was made for a folder. Its kind now says file, and
  // the next swap restores the name order, so the kind is the one thing wrong.
  entries[0].ref.kind = contentKind::kFile;
  std::swap(entries[0], entries[1]);
  EXPECT_FALSE(decodeFolder(encodeFolder(entries)));
}

class MutableTreeTest : public ::testing::Test {
 protected:
  // The members are built in declaration order: the directory first, then the store in it, then
  // the reader on the store. Reordering the fields would hand out objects that are not built yet.
  MutableTreeTest() : blobs_(dir_.path()), reader_(blobs_) {}
  void SetUp() override {
    auto root = reader_.storeFolder({});
    ASSERT_TRUE(root);
    // The tree starts from a stored empty folder. This happens in SetUp because ASSERT_TRUE cannot
    // be used in a constructor.
    tree_ = std::make_unique<mutableTree>(reader_, *root);
  }
  nodeRef file(const std::string& bytes) {
    auto cid = blobs_.put(contentKind::kFile, bytes);
    EXPECT_TRUE(cid);
    return {contentKind::kFile, *cid, bytes.size()};
  }
  // Dereferences without a check, so it is for valid paths; the invalid ones are covered by
  // SplitNodePath.
  static std::vector<std::string> p(const std::string& text) { return *splitNodePath(text); }

  platform::tempDir dir_;
  blobStore blobs_;
  folderReader reader_;
  std::unique_ptr<mutableTree> tree_;
};

TEST_F(MutableTreeTest, BuildsListsAndFlushes) {
  ASSERT_TRUE(tree_->mkdir(p("/a"), false));
  ASSERT_TRUE(tree_->put(p("/a/x.txt"), file("hello")));
  ASSERT_TRUE(tree_->mkdir(p("/a/b/c"), true));
  auto listing = tree_->list(p("/a"));
  ASSERT_TRUE(listing);
  // "b" was made after "x.txt" but is listed first: the order is by name.
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_EQ((*listing)[0].name, "b");
  EXPECT_TRUE((*listing)[0].ref.isFolder());
  EXPECT_EQ((*listing)[1].name, "x.txt");
  EXPECT_EQ((*listing)[1].ref.size, 5u);

  auto a = tree_->stat(p("/a"));
  ASSERT_TRUE(a);
  // A folder's size is the total of the files below it: 5 bytes of "hello" and nothing from the
  // empty b/c.
  EXPECT_EQ(a->size, 5u);
  // The same content built elsewhere has the same id; the stored tree reads back.
  auto resolved = reader_.resolve(*a, p("/x.txt"));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->cid, file("hello").cid);
  auto root = tree_->flush();
  ASSERT_TRUE(root);
  mutableTree other(reader_, *root);
  auto again = other.stat(p("/a"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cid, a->cid);
}

TEST_F(MutableTreeTest, RefusesWhatTheNodeRefuses) {
  ASSERT_TRUE(tree_->put(p("/f"), file("1")));
  auto missing_parent = tree_->mkdir(p("/x/y"), false);
  ASSERT_FALSE(missing_parent);
  EXPECT_TRUE(missing_parent.error().isNotFound());
  EXPECT_TRUE(tree_->mkdir(p("/f"), false).error().isAlreadyExists());
  EXPECT_TRUE(tree_->put(p("/f"), file("2")).error().isAlreadyExists());
  // The error names the ancestor that blocks the way, "/f", and not the requested "/f/g".
  EXPECT_EQ(tree_->put(p("/f/g"), file("2")).error().text(), "not a directory: /f");
  ASSERT_TRUE(tree_->mkdir(p("/d/e"), true));
  // "/d" holds "/d/e", so removing it needs the recursive flag; the root is refused even with that
  // flag. These refusals must leave the tree as it was, because the moves below still need "/d".
  EXPECT_FALSE(tree_->remove(p("/d"), false));
  EXPECT_FALSE(tree_->remove(p("/"), true));
  EXPECT_FALSE(tree_->move(p("/d"), p("/d/e/inner")));
  EXPECT_TRUE(tree_->move(p("/f"), p("/d")).error().isAlreadyExists());
  EXPECT_TRUE(tree_->remove(p("/nothing"), true).error().isNotFound());
}

TEST_F(MutableTreeTest, MoveAndRemoveChangeTheRootId) {
  ASSERT_TRUE(tree_->mkdir(p("/d"), false));
  ASSERT_TRUE(tree_->put(p("/d/f"), file("1")));
  auto before = tree_->flush();
  // "/d" stays behind as an empty folder, which is why the file can be moved back later without
  // another mkdir.
  ASSERT_TRUE(tree_->move(p("/d/f"), p("/g")));
  auto moved = tree_->flush();
  ASSERT_TRUE(before && moved);
  EXPECT_NE(before->cid, moved->cid);
  EXPECT_TRUE(tree_->stat(p("/g")));
  EXPECT_TRUE(tree_->stat(p("/d/f")).error().isNotFound());
  ASSERT_TRUE(tree_->move(p("/g"), p("/d/f")));
  auto back = tree_->flush();
  ASSERT_TRUE(back);
  // The id depends on the content and not on the edits that led to it, so moving there and back
  // restores it.
  EXPECT_EQ(back->cid, before->cid);
  ASSERT_TRUE(tree_->remove(p("/d"), true));
  auto empty = tree_->list(p("/"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace devnode
