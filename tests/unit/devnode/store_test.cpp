/*
 * Runs the store end to end through its public calls, with a new folder for each test. Most tests
 * create a container, open a handle on its working version "cur", change bytes or hash rows
 * through it, then publish and read the frozen result under a number or "last". Others build
 * folder trees, flush them to a content id and set that id as a container's content. Reopening the
 * store in mid-test shows what is kept on disk, and a settable clock drives expiry.
 */
#include "devnode/store.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "../platform/temp_dir.h"
#include "devnode/errors.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace devnode {
namespace {

// Gives each test an open store in its own folder and three callers: two named users and one with
// an empty uid, who counts as anonymous.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // The test clock outlives the fixture object, so it is cleared here; otherwise a fixed time
  // would carry over into the next test.
  void TearDown() override { platform::setNowForTest(std::nullopt); }

  void reopen() {
    // The old store is destroyed before the same folder is opened again, so two never share it and
    // what the new one knows comes from the files.
    s_.reset();
    storeOptions options;
    options.dir = dir_.file("store");
    options.host_id = "host-id-for-tests-000000000";
    options.routes_path = dir_.file("routes.json");
    auto opened = store::open(options);
    ASSERT_TRUE(opened) << opened.error().text();
    s_ = std::move(*opened);
  }

  // Uses EXPECT because the ASSERT macros need a function returning void. On failure it returns an
  // empty id, which the caller's later checks then meet.
  std::string create(const caller& who, const std::string& mark, int64_t rights = 0) {
    auto mid = s_->createContainer(who, "app-id-0000000000000000000", "test/v1", mark, 1, rights);
    EXPECT_TRUE(mid) << mid.error().text();
    return mid ? *mid : std::string();
  }
  std::string openCur(const caller& who, const std::string& mid) {
    auto h = s_->openContainer(who, mid, "cur");
    EXPECT_TRUE(h) << h.error().text();
    return h ? *h : std::string();
  }
  std::string readAll(const std::string& h) {
    // Reads at most 1 MiB from the start, far more than the bodies written in these tests.
    auto data = s_->readData(h, 0, 1 << 20);
    EXPECT_TRUE(data) << data.error().text();
    return data ? *data : std::string();
  }

  // Members are destroyed in reverse order, so the store goes before the folder object it was
  // opened in.
  platform::tempDir dir_;
  std::unique_ptr<store> s_;
  caller alice_{"alice"};
  caller bob_{"bob"};
  caller anonymous_{};
};

TEST_F(StoreTest, SessionsResolveExpireAndSurviveRestart) {
  platform::setNowForTest(1000);
  auto sid = s_->createSession("alice");
  ASSERT_TRUE(sid);
  EXPECT_EQ(*s_->sessionUser(*sid), "alice");
  // An empty session id is no error: it resolves to the empty, anonymous user. An unknown id is
  // refused.
  EXPECT_EQ(*s_->sessionUser(""), "");
  EXPECT_EQ(s_->sessionUser("unknown").error().text(), kSessionNotSafe);
  reopen();
  EXPECT_EQ(*s_->sessionUser(*sid), "alice");
  // The session began at 1000, so at 4600 it is exactly 3600 seconds old and already refused.
  platform::setNowForTest(1000 + 3600);
  EXPECT_EQ(s_->sessionUser(*sid).error().text(), kSessionNotSafe);
}

TEST_F(StoreTest, SameNamesGiveTheSameContainer) {
  std::string mid = create(alice_, "drive:1");
  EXPECT_GE(mid.size(), 8u);
  // The id follows from the names, so creating again is how a caller finds its container, also
  // after a restart.
  EXPECT_EQ(create(alice_, "drive:1"), mid);
  EXPECT_NE(create(alice_, "drive:2"), mid);
  reopen();
  EXPECT_EQ(create(alice_, "drive:1"), mid);
  // Another user cannot take it over, and anonymous callers cannot create.
  EXPECT_EQ(s_->createContainer(bob_, "app-id-0000000000000000000", "test/v1", "drive:1", 1, 0)
                .error()
                .text(),
            kPermissionDenied);
  EXPECT_EQ(s_->createContainer(anonymous_, "a", "b", "c", 1, 0).error().text(), kPermissionDenied);
  // Being signed in is not enough here: this call passes 3 where the others pass 1.
  EXPECT_FALSE(s_->createContainer(alice_, "a", "b", "c", 3, 0));
  EXPECT_EQ(*s_->rights(alice_, mid), 0);
}

TEST_F(StoreTest, PrivateContainersRefuseOthers) {
  std::string mid = create(alice_, "identity:1");
  std::string h = openCur(alice_, mid);
  ASSERT_TRUE(s_->writeData(h, "secret", 0));
  // Publishing makes "last" exist, so the refusals below come from missing rights and not from a
  // missing version.
  ASSERT_TRUE(s_->publish(alice_, mid, "m"));
  for (const caller& who : {anonymous_, bob_}) {
    for (const char* version : {"cur", "last"}) {
      auto opened = s_->openContainer(who, mid, version);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), kPermissionDenied) << who.uid << version;
      EXPECT_TRUE(opened.error().isPermissionDenied());
    }
    EXPECT_EQ(s_->stat(who, "vc://" + mid + ":last/").error().text(), kPermissionDenied);
    EXPECT_EQ(s_->publish(who, mid, "m").error().text(), kPermissionDenied);
  }
  // The fault switch lets anyone read, but never write.
  caller reader{"", false, true};
  // This caller has no uid and opens "cur" through its third field alone. The handle it gets still
  // refuses writes.
  auto h2 = s_->openContainer(reader, mid, "cur");
  ASSERT_TRUE(h2);
  EXPECT_EQ(readAll(*h2), "secret");
  EXPECT_FALSE(s_->writeData(*h2, "x", 0));
}

TEST_F(StoreTest, RoutesFileGrantsTheRoutedUser) {
  std::string mid = create(alice_, "drive:routed");
  EXPECT_FALSE(s_->openContainer(bob_, mid, "cur"));
  ASSERT_TRUE(platform::atomicBytes(
      dir_.file("routes.json"),
      R"({"version":1,"users":{"bob":{"user_id":"u1","drive_mid":")" + mid + R"("}}})"));
  // The routes file was written while the store was open, and the grant works without reopening.
  // Bob's entry names this container as his drive_mid.
  EXPECT_TRUE(s_->openContainer(bob_, mid, "cur"));
}

TEST_F(StoreTest, ShareContainersArePublicOnlyWhenPublished) {
  std::string mid = create(alice_, "share:token", kPublicRights);
  // The public right covers published versions only. "cur" is denied, while "last" passes the
  // rights check and fails as not found because nothing is published yet.
  EXPECT_EQ(s_->openContainer(anonymous_, mid, "cur").error().text(), kPermissionDenied);
  EXPECT_TRUE(s_->openContainer(anonymous_, mid, "last").error().isNotFound());
  ASSERT_TRUE(s_->makeFolder(alice_, "/stage", false));
  auto file_cid = s_->addLocalFile(alice_, dir_.file("missing"));
  EXPECT_FALSE(file_cid);
  ASSERT_TRUE(platform::atomicBytes(dir_.file("photo.jpg"), "jpegbytes"));
  file_cid = s_->addLocalFile(alice_, dir_.file("photo.jpg"));
  ASSERT_TRUE(file_cid) << file_cid.error().text();
  // The path of a shared file: the local file becomes a content id, the id is copied into a
  // staging folder, flush turns the folder into a root id, and setContent publishes that root in
  // the container.
  ASSERT_TRUE(s_->copy(alice_, "/ipfs/" + *file_cid, "/stage/photo.jpg"));
  auto root = s_->flush(alice_, "/stage");
  ASSERT_TRUE(root);
  ASSERT_TRUE(s_->setContent(alice_, mid, *root));
  auto seen = s_->stat(anonymous_, "vc://" + mid + ":last/photo.jpg");
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_EQ(seen->ref.cid, *file_cid);
  // Dropping the versions withdraws it.
  ASSERT_TRUE(s_->dropVersions(alice_, mid));
  EXPECT_FALSE(s_->stat(anonymous_, "vc://" + mid + ":last/photo.jpg"));
}

TEST_F(StoreTest, PublishingMakesNumberedVersions) {
  std::string mid = create(alice_, "identity:v");
  EXPECT_EQ(*s_->versionNames(alice_, mid), (std::vector<std::string>{"cur"}));
  std::string h = openCur(alice_, mid);
  ASSERT_TRUE(s_->writeData(h, "one", 0));
  // publish returns the new version's name, a decimal number as text. versionNames lists "cur"
  // first, then the numbers, then "last".
  EXPECT_EQ(*s_->publish(alice_, mid, "identity revision"), "1");
  ASSERT_TRUE(s_->truncateData(h, 0));
  ASSERT_TRUE(s_->writeData(h, "two!", 0));
  EXPECT_EQ(*s_->publish(alice_, mid, "identity revision"), "2");
  EXPECT_EQ(*s_->versionNames(alice_, mid), (std::vector<std::string>{"cur", "1", "2", "last"}));

  auto last = s_->openContainer(alice_, mid, "last");
  auto first = s_->openContainer(alice_, mid, "1");
  ASSERT_TRUE(last && first);
  EXPECT_EQ(readAll(*last), "two!");
  EXPECT_EQ(readAll(*first), "one");
  // The arguments are offset and length: 2 bytes from offset 1 of "two!" are "wo".
  auto part = s_->readData(*last, 1, 2);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, "wo");
  auto info = s_->statHandle(*last);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ref.size, 4u);
  EXPECT_EQ(info->ref.cid, makeCid(contentKind::kFile, "two!"));
  EXPECT_FALSE(s_->writeData(*last, "x", 0));

  // Removing the versions keeps "cur"; numbering goes on.
  ASSERT_TRUE(s_->dropVersions(alice_, mid));
  EXPECT_EQ(*s_->versionNames(alice_, mid), (std::vector<std::string>{"cur"}));
  EXPECT_EQ(readAll(h), "two!");
  // The number is 3 and not 1, so a dropped version's name is not given to other content.
  EXPECT_EQ(*s_->publish(alice_, mid, "again"), "3");
  EXPECT_EQ(*s_->versionNames(alice_, mid), (std::vector<std::string>{"cur", "3", "last"}));
}

TEST_F(StoreTest, PublishedRowsShareUnchangedBlocks) {
  // The bytes under the store's folder, content included.
  auto stored_bytes = [this] {
    // Counting the whole folder means the growth below includes the store's own records as well as
    // content blocks.
    uint64_t total = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("store"))) {
      if (e.is_regular_file()) total += e.file_size();
    }
    return total;
  };
  std::string mid = create(alice_, "catalog:blocks");
  std::string h = openCur(alice_, mid);
  // The 20000 rows go in as one transaction; the single row changed later needs none.
  ASSERT_TRUE(s_->begin(h, 60));
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(s_->hashSet(h, "objects", "n" + std::to_string(i), "f/n1/file-" + std::to_string(i)));
  }
  ASSERT_TRUE(s_->commit(h));
  ASSERT_TRUE(s_->publish(alice_, mid, "first"));
  uint64_t after_first = stored_bytes();
  ASSERT_TRUE(s_->hashSet(h, "objects", "n77", "changed"));
  ASSERT_TRUE(s_->publish(alice_, mid, "second"));
  uint64_t growth = stored_bytes() - after_first;
  // The first version holds about 500 KB of rows; one changed row costs a few blocks.
  EXPECT_LT(growth, 40000u);

  // Each version still reads back exactly its own rows, in order, after a restart too.
  reopen();
  for (const char* version : {"1", "2", "last"}) {
    auto v = s_->openContainer(alice_, mid, version);
    ASSERT_TRUE(v) << v.error().text();
    std::string after;
    size_t seen = 0;
    for (;;) {
      // The last field seen is passed back as the start of the next batch and is itself left out,
      // which the strict comparison below checks. An empty batch ends the loop.
      auto rows = s_->scan(*v, "objects", after, "", 1000);
      ASSERT_TRUE(rows);
      if (rows->empty()) break;
      for (const auto& row : *rows) {
        // Fields are compared as text, so "n10" comes before "n2".
        EXPECT_GT(row.field, after);
        if (row.field == "n77") {
          EXPECT_EQ(row.value, std::string(version) == "1" ? "f/n1/file-77" : "changed");
        }
        after = row.field;
        ++seen;
      }
    }
    EXPECT_EQ(seen, 20000u) << version;
  }
}

TEST_F(StoreTest, WritesBeyondTheEndFillWithZeros) {
  std::string mid = create(alice_, "scratch:1");
  std::string h = openCur(alice_, mid);
  EXPECT_EQ(*s_->writeData(h, "ab", 0), 2u);
  // Bytes 0 and 1 hold "ab" and the write starts at 4, so bytes 2 and 3 become zeros and the size
  // is 4 + 1 = 5.
  EXPECT_EQ(*s_->writeData(h, "z", 4), 1u);
  // The length is given because the literal contains zero bytes; without it the string would stop
  // after "ab".
  EXPECT_EQ(readAll(h), std::string("ab\0\0z", 5));
  EXPECT_EQ(s_->statHandle(h)->ref.size, 5u);
}

TEST_F(StoreTest, ScanReturnsOrderedBatches) {
  std::string mid = create(alice_, "catalog:1");
  std::string h = openCur(alice_, mid);
  ASSERT_TRUE(s_->begin(h, 120));
  for (int i = 0; i < 2500; ++i) {
    char field[16];
    // 7919 shares no factor with 2500, so each number from 0 to 2499 comes up once, out of order:
    // i = 1 gives 419. Each hashSet therefore adds a new field and returns 1. Zero padding makes
    // text order equal number order.
    std::snprintf(field, sizeof(field), "f%05d", (i * 7919) % 2500);
    ASSERT_EQ(*s_->hashSet(h, "objects", field, "v" + std::to_string(i)), 1);
  }
  ASSERT_TRUE(s_->hashSet(h, "meta", "revision", "1"));
  ASSERT_TRUE(s_->commit(h));

  std::vector<std::string> seen;
  std::string after;
  std::vector<size_t> batches;
  while (true) {
    auto rows = s_->scan(h, "objects", after, "", 1000);
    ASSERT_TRUE(rows);
    batches.push_back(rows->size());
    for (const auto& row : *rows) {
      if (!seen.empty()) {
        EXPECT_LT(seen.back(), row.field);
      }
      seen.push_back(row.field);
      after = row.field;
    }
    // A batch below the limit is the last one: 2500 rows come as 1000, 1000 and 500.
    if (rows->size() < 1000) break;
  }
  EXPECT_EQ(batches, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(seen.front(), "f00000");
  EXPECT_EQ(seen.back(), "f02499");
  // The question mark stands for one character, so f00000 to f00009 match, ten fields.
  auto matching = s_->scan(h, "objects", "", "f0000?", 1000);
  ASSERT_TRUE(matching);
  EXPECT_EQ(matching->size(), 10u);
  // A key that was never written scans as empty and is no error.
  EXPECT_TRUE(s_->scan(h, "absent", "", "", 1000)->empty());
}

TEST_F(StoreTest, TransactionsAreIsolatedAndRollBack) {
  std::string mid = create(alice_, "catalog:tx");
  std::string writer = openCur(alice_, mid);
  std::string reader = openCur(alice_, mid);
  ASSERT_EQ(*s_->hashSet(writer, "meta", "revision", "1"), 1);

  ASSERT_TRUE(s_->begin(writer, 120));
  // hashSet returns 1 for a new field and 0 for one that was replaced.
  EXPECT_EQ(*s_->hashSet(writer, "meta", "revision", "2"), 0);
  // Only fields that existed are counted, so "absent" adds nothing and the result is 1.
  EXPECT_EQ(*s_->hashDelete(writer, "meta", {"revision", "absent"}), 1);
  EXPECT_EQ(*s_->hashSet(writer, "meta", "next", "5"), 1);
  // The writer sees its own uncommitted changes: "revision" is gone and "next" is there. The
  // reader, on another handle of the same container, still sees the committed "1".
  auto inside = s_->scan(writer, "meta", "", "", 1000);
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_EQ((*inside)[0].field, "next");
  auto outside = s_->scan(reader, "meta", "", "", 1000);
  ASSERT_EQ(outside->size(), 1u);
  EXPECT_EQ((*outside)[0].value, "1");
  ASSERT_TRUE(s_->rollback(writer));
  outside = s_->scan(writer, "meta", "", "", 1000);
  ASSERT_EQ(outside->size(), 1u);
  EXPECT_EQ((*outside)[0].value, "1");

  ASSERT_TRUE(s_->begin(writer, 120));
  // A handle holds one transaction at a time, and the refused begin leaves the open one usable:
  // the write and commit below still succeed.
  EXPECT_FALSE(s_->begin(writer, 120));
  ASSERT_TRUE(s_->hashSet(writer, "meta", "revision", "2"));
  ASSERT_TRUE(s_->commit(writer));
  EXPECT_EQ((*s_->scan(reader, "meta", "", "", 1000))[0].value, "2");
  // The commit above closed the transaction, so there is nothing left to commit.
  EXPECT_FALSE(s_->commit(writer));
}

TEST_F(StoreTest, TransactionsExpire) {
  platform::setNowForTest(5000);
  std::string mid = create(alice_, "catalog:expiry");
  std::string h = openCur(alice_, mid);
  ASSERT_TRUE(s_->begin(h, 10));
  ASSERT_TRUE(s_->hashSet(h, "k", "f", "v"));
  // The transaction was opened at 5000 for 10 seconds, so 5011 is past its end. The late commit
  // fails and its row is discarded.
  platform::setNowForTest(5011);
  EXPECT_EQ(s_->commit(h).error().text(), "transaction expired");
  EXPECT_TRUE(s_->scan(h, "k", "", "", 10)->empty());
  // The handle is usable again afterwards.
  ASSERT_TRUE(s_->hashSet(h, "k", "f", "v"));
}

TEST_F(StoreTest, PublishedHashesAreSeenAtLast) {
  std::string mid = create(alice_, "catalog:pub");
  std::string h = openCur(alice_, mid);
  ASSERT_TRUE(s_->hashSet(h, "meta", "revision", "a"));
  ASSERT_TRUE(s_->publish(alice_, mid, "Marrowick catalog"));
  // This write comes after publishing, so it changes "cur" only and "last" keeps "a".
  ASSERT_TRUE(s_->hashSet(h, "meta", "revision", "b"));
  auto last = s_->openContainer(alice_, mid, "last");
  ASSERT_TRUE(last);
  auto rows = s_->scan(*last, "meta", "", "", 1000);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].value, "a");
  EXPECT_FALSE(s_->hashSet(*last, "meta", "x", "y"));
}

TEST_F(StoreTest, ReferenceCounts) {
  std::string mid = create(alice_, "catalog:refs");
  EXPECT_EQ(*s_->adjustRef(alice_, mid, "bafyone", 1), 1);
  EXPECT_EQ(*s_->adjustRef(alice_, mid, "bafyone", 1), 2);
  EXPECT_EQ(*s_->adjustRef(alice_, mid, "bafytwo", 1), 1);
  EXPECT_EQ(*s_->adjustRef(alice_, mid, "bafytwo", -1), 0);
  // The count is already 0, and a further removal is refused instead of going negative.
  EXPECT_FALSE(s_->adjustRef(alice_, mid, "bafytwo", -1));
  EXPECT_EQ(s_->adjustRef(bob_, mid, "bafyone", 1).error().text(), kPermissionDenied);
  reopen();
  auto refs = s_->refCounts(alice_, mid);
  ASSERT_TRUE(refs);
  // An id whose count fell to 0 is no longer listed, so only "bafyone" remains.
  EXPECT_EQ(*refs, (std::map<std::string, int64_t>{{"bafyone", 2}}));
}

TEST_F(StoreTest, AReferenceListIsOneChange) {
  std::string mid = create(alice_, "catalog:ref-lists");
  // The result matches the new count of the list's last entry: "bafyone" appears twice and reaches
  // 2. In the removal below, "bafytwo" is last and reaches 0.
  EXPECT_EQ(*s_->adjustRefs(alice_, mid, {"bafyone", "bafytwo", "bafyone"}, 1), 2);
  // One entry that cannot be removed refuses the whole list: nothing changes.
  auto refused = s_->adjustRefs(alice_, mid, {"bafyone", "bafytwo", "bafytwo"}, -1);
  ASSERT_FALSE(refused);
  // "bafytwo" has one reference and the list removes it twice, so the second removal fails. The
  // "bafyone" entry, valid by itself, must not take effect either.
  EXPECT_EQ(refused.error().text(), "no reference to remove: bafytwo");
  EXPECT_EQ(*s_->refCounts(alice_, mid),
            (std::map<std::string, int64_t>{{"bafyone", 2}, {"bafytwo", 1}}));
  EXPECT_EQ(*s_->adjustRefs(alice_, mid, {"bafyone", "bafytwo"}, -1), 0);
  reopen();
  EXPECT_EQ(*s_->refCounts(alice_, mid), (std::map<std::string, int64_t>{{"bafyone", 1}}));
}

TEST_F(StoreTest, WorkingTreesCommitAndResetFromContainers) {
  std::string drive = create(alice_, "drive:wt");
  std::string work = "/marrowick-work/" + drive;
  ASSERT_TRUE(s_->makeFolder(alice_, "/marrowick-work", false));
  ASSERT_TRUE(s_->makeFolder(alice_, work, false));
  // With false as the last argument, missing parent folders are not created.
  EXPECT_EQ(s_->makeFolder(alice_, "/no/parent", false).error().kind(),
            platform::errorKind::kNotFound);
  auto empty = s_->flush(alice_, work);
  ASSERT_TRUE(empty);
  // setContent publishes the tree at once as the next numbered version, without a separate publish
  // call.
  EXPECT_EQ(*s_->setContent(alice_, drive, *empty), "1");
  EXPECT_TRUE(s_->stat(alice_, "vc://" + drive + ":last/"));

  // An upload: scratch container written, published, copied into the working tree.
  std::string scratch = create(alice_, "upload-token-0000000000000");
  std::string h = openCur(alice_, scratch);
  ASSERT_TRUE(s_->writeData(h, "file body", 0));
  ASSERT_TRUE(s_->publish(alice_, scratch, "upload"));
  ASSERT_TRUE(s_->makeFolder(alice_, work + "/docs", false));
  // The scratch container holds plain bytes, so its root address is itself a file and can be
  // copied to a file name.
  ASSERT_TRUE(s_->copy(alice_, "vc://" + scratch + ":last/", work + "/docs/a.txt"));
  // copy does not replace an existing target, which is also why the reset below removes the
  // working tree first.
  EXPECT_TRUE(s_->copy(alice_, "vc://" + scratch + ":last/", work + "/docs/a.txt")
                  .error()
                  .isAlreadyExists());
  auto tree = s_->flush(alice_, work);
  ASSERT_TRUE(tree);
  EXPECT_EQ(*s_->setContent(alice_, drive, *tree), "2");

  auto listing = s_->list(alice_, "vc://" + drive + ":last/docs");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].name, "a.txt");
  EXPECT_EQ((*listing)[0].ref.size, 9u);
  auto file = s_->openAddress(alice_, "vc://" + drive + ":last/docs/a.txt");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(readAll(*file), "file body");

  // Reset: drop the working tree and copy the published tree back.
  ASSERT_TRUE(s_->remove(alice_, work, true));
  EXPECT_TRUE(s_->stat(alice_, work).error().isNotFound());
  ASSERT_TRUE(s_->copy(alice_, "vc://" + drive + ":last/", work));
  auto stat = s_->stat(alice_, work);
  ASSERT_TRUE(stat);
  // Ids depend on content alone, so the copied tree has the id it was published with.
  EXPECT_EQ(stat->ref.cid, *tree);
  ASSERT_TRUE(s_->move(alice_, work + "/docs/a.txt", work + "/b.txt"));
  // The move leaves "docs" empty and adds "b.txt", so the root id must change.
  EXPECT_NE(*s_->flush(alice_, work), *tree);
  // Plain tree paths need a signed-in caller.
  EXPECT_EQ(s_->list(anonymous_, "/").error().text(), kPermissionDenied);
}

TEST_F(StoreTest, EverythingSurvivesARestart) {
  std::string mid = create(alice_, "identity:durable");
  std::string h = openCur(alice_, mid);
  ASSERT_TRUE(s_->writeData(h, "published", 0));
  ASSERT_TRUE(s_->hashSet(h, "meta", "revision", "1"));
  ASSERT_TRUE(s_->publish(alice_, mid, "m"));
  // The working bytes are changed after publishing so that "cur" and "last" differ, and the
  // restart must bring back both.
  ASSERT_TRUE(s_->truncateData(h, 0));
  ASSERT_TRUE(s_->writeData(h, "working", 0));
  // With true as the last argument the missing parent "/kept" is created too.
  ASSERT_TRUE(s_->makeFolder(alice_, "/kept/inner", true));
  auto tree = s_->flush(alice_, "/");
  ASSERT_TRUE(tree);
  reopen();
  EXPECT_FALSE(s_->readData(h, 0, 1));  // handles are not kept
  std::string again = openCur(alice_, mid);
  EXPECT_EQ(readAll(again), "working");
  auto last = s_->openContainer(alice_, mid, "last");
  ASSERT_TRUE(last);
  EXPECT_EQ(readAll(*last), "published");
  EXPECT_EQ((*s_->scan(again, "meta", "", "", 10))[0].value, "1");
  // An equal root id after the restart proves the whole folder tree came back unchanged.
  EXPECT_EQ(*s_->flush(alice_, "/"), *tree);
  EXPECT_EQ(*s_->versionNames(alice_, mid), (std::vector<std::string>{"cur", "1", "last"}));
}

TEST_F(StoreTest, ApplicationsArePublicAndVersioned) {
  caller op{"", true};
  EXPECT_EQ(s_->installApp(alice_, "household-app-id-000000000", "1", {}).error().text(),
            kPermissionDenied);
  // This caller has an empty uid too, but its second field is set, and that is what permits
  // installing. The application id serves as the container id.
  auto mid = s_->installApp(op, "household-app-id-000000000", "1.2.0",
                            {{"/index.html", "<html>"}, {"/js/app.js", "x()"}});
  ASSERT_TRUE(mid) << mid.error().text();
  EXPECT_EQ(*mid, "household-app-id-000000000");
  EXPECT_EQ(*s_->appVersion(*mid), "1.2.0");
  EXPECT_FALSE(s_->appVersion("other"));
  // The slash in "/js/app.js" produced a folder, and an anonymous caller can read the file below
  // "last".
  auto page = s_->stat(anonymous_, "vc://" + *mid + ":last/js/app.js");
  ASSERT_TRUE(page);
  EXPECT_EQ(*s_->readContent(page->ref.cid, 0, 100), "x()");
  reopen();
  EXPECT_EQ(*s_->appVersion(*mid), "1.2.0");
}

TEST_F(StoreTest, AddressesAreValidated) {
  const char* bad[] = {"vc://short:last/", "vc://abcdefghij/", "ipfs/notacid", "relative/path",
                       "vc://abcdefghij:last/../x"};
  // The list covers an id that is too short, a missing version, a path without its leading slash
  // and a ".." step.
  for (const char* text : bad) EXPECT_FALSE(s_->stat(alice_, text)) << text;
  // A well-formed address of an unknown container is reported as not found.
  EXPECT_TRUE(s_->stat(alice_, "vc://abcdefghij:last/").error().isNotFound());
  auto usage = s_->usage();
  ASSERT_TRUE(usage);
  EXPECT_GE(usage->objects, 2u);  // the empty file and the empty folder
}

}  // namespace
}  // namespace devnode
