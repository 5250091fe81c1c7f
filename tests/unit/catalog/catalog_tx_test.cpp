// The transaction overlay: what it shows while being built and what apply() leaves in the index.

#include "catalog/catalog_tx.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "catalog/catalog_runtime.h"

#include "platform/clock.h"

namespace catalog {
namespace {

// Builds transactions over a small index, checks that each shows its new state while the index
// keeps the old one, then applies them and looks at names, content counts, revision and sequence.
// A transaction reads through to the index it was constructed on, gathers changes from calls such
// as store() and erase(), and hands them over in apply(). The last test goes through userCatalog,
// where the writer holds writeMu() and readers reach the index inside withIndex(). The fixture's
// files hold kOld; kNew is content the index has not counted yet.
const std::string kOld = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
const std::string kNew = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";

catalogObject make(std::string id, std::string parent, std::string name, std::string cid) {
  catalogObject o;
  o.id = std::move(id);
  o.parent = std::move(parent);
  o.area = "files";
  o.name = std::move(name);
  // Must come before the next line, which moves cid away; afterwards its emptiness would say
  // nothing about the kind.
  o.kind = cid.empty() ? "folder" : "file";
  o.cid = std::move(cid);
  o.created = 100;
  o.modified = 100;
  o.revision = 1;
  return o;
}

class CatalogTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Far from the 100 that make() uses, so a stamped time can be told from a kept one.
    platform::setNowForTest(5000);
    ix_.put(make("n1", "root:files", "docs", ""));
    ix_.put(make("n2", "n1", "a.txt", kOld));
    ix_.put(make("n3", "n1", "b.txt", kOld));
    // Sequences 1 to 3 are in use, so the first object a transaction creates is n4.
    ix_.setNext(3);
    ix_.setRevision(4);
  }
  void TearDown() override { platform::setNowForTest(std::nullopt); }

  catalogIndex ix_;
};

TEST_F(CatalogTxTest, StoreStampsAndOverlaysTheIndex) {
  catalogTx tx(ix_);
  EXPECT_EQ(tx.rev(), 5u);
  catalogObject a = *tx.object("n2");
  catalogObject renamed = a;
  renamed.name = "c.txt";
  // store() needs the object before and after the change to free the old name and adjust the
  // counts. The revision 1 and modified time 100 still in renamed are overridden; the returned
  // copy has the stamped values.
  auto stored = tx.store(a, renamed);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 5u);
  EXPECT_EQ(stored->modified, 5000);
  EXPECT_EQ(stored->created, 100);
  EXPECT_EQ(tx.child("n1", "a.txt"), "");
  EXPECT_EQ(tx.child("n1", "c.txt"), "n2");
  EXPECT_EQ(tx.childIDs("n1"), (std::vector<std::string>{"n3", "n2"}));
  // The index itself is untouched until apply().
  EXPECT_EQ(ix_.child("n1", "a.txt"), "n2");
  // The rename takes one off and adds one for the same content, and the entry stays in the map at
  // zero.
  EXPECT_EQ(tx.delta().at(kOld), 0);

  tx.apply(ix_);
  EXPECT_EQ(ix_.child("n1", "a.txt"), "");
  EXPECT_EQ(ix_.child("n1", "c.txt"), "n2");
  EXPECT_EQ(ix_.revision(), 5u);
  EXPECT_EQ(ix_.count(kOld), 2);
}

TEST_F(CatalogTxTest, MoveIntoANameFreedInTheSameTransaction) {
  // b.txt is deleted and a.txt renamed to b.txt: whatever the order of the entries, the name
  // ends up listing a.txt's ID.
  catalogTx tx(ix_);
  catalogObject b = *tx.object("n3");
  tx.erase(b);
  catalogObject a = *tx.object("n2");
  catalogObject moved = a;
  moved.name = "b.txt";
  ASSERT_TRUE(tx.store(a, moved));
  EXPECT_EQ(tx.object("n3").error().text(), "marrowick.file.not_found");
  // Deleting n3 gives -1, and renaming n2 adds 0.
  EXPECT_EQ(tx.delta().at(kOld), -1);
  tx.apply(ix_);
  // If n3's removal came last and cleared the name without checking who holds it, n2 would vanish
  // from the listing.
  EXPECT_EQ(ix_.child("n1", "b.txt"), "n2");
  EXPECT_EQ(ix_.childIDs("n1"), (std::vector<std::string>{"n2"}));
  EXPECT_FALSE(ix_.object("n3"));
  EXPECT_EQ(ix_.count(kOld), 1);
}

TEST_F(CatalogTxTest, ReplacingContentMovesTheCounts) {
  catalogTx tx(ix_);
  catalogObject a = *tx.object("n2");
  catalogObject replaced = a;
  replaced.cid = kNew;
  ASSERT_TRUE(tx.store(a, replaced));
  EXPECT_EQ(tx.delta().at(kOld), -1);
  EXPECT_EQ(tx.delta().at(kNew), 1);
  tx.apply(ix_);
  // n3 still holds the old content, so one use remains.
  EXPECT_EQ(ix_.count(kOld), 1);
  EXPECT_EQ(ix_.count(kNew), 1);
  EXPECT_EQ(ix_.child("n1", "a.txt"), "n2");
}

TEST_F(CatalogTxTest, EnsureFolderCreatesConsecutiveFoldersAndStopsAtFiles) {
  catalogTx tx(ix_);
  auto made = tx.ensureFolder("files", "/x/y");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->id, "n5");
  EXPECT_EQ(tx.object("n4")->name, "x");
  EXPECT_EQ(tx.object("n5")->parent, "n4");
  EXPECT_EQ(tx.next(), 5u);
  // The index does not have these folders yet, so the second call must find them in the overlay to
  // avoid creating them twice.
  auto again = tx.ensureFolder("files", "/x/y");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "n5");
  EXPECT_EQ(tx.next(), 5u);
  EXPECT_EQ(tx.ensureFolder("files", "/docs/a.txt/z").error().text(),
            "destination is not a folder");
  EXPECT_EQ(tx.ensureFolder("files", "/a/../b").error().text(), "invalid path");
  EXPECT_EQ(tx.ensureFolder("files", "/")->id, "root:files");
  tx.apply(ix_);
  // Still 5, so the refused calls and the one for the root used up no sequence.
  EXPECT_EQ(ix_.next(), 5u);
  ASSERT_TRUE(catalogResolve(ix_, "files", "/x/y"));
}

TEST_F(CatalogTxTest, RefusesToStoreWhatWouldNotLoadAgain) {
  catalogTx tx(ix_);
  catalogObject bad = make("n9", "n1", " spaced", kOld);
  EXPECT_EQ(tx.store(std::nullopt, bad).error().text(), "invalid catalog object");
  bad = make("n9", "n1", "ok.txt", "");
  bad.kind = "file";  // a file without content
  EXPECT_FALSE(tx.store(std::nullopt, bad));
  // A refused store leaves neither a row nor a count change for apply() to carry over.
  EXPECT_EQ(tx.rows(), 0u);
  EXPECT_TRUE(tx.delta().empty());
}

TEST_F(CatalogTxTest, AnEmptyTransactionKeepsTheRevision) {
  catalogTx tx(ix_);
  EXPECT_FALSE(tx.changesRevision());
  // Clearing a receipt is not a change that needs a new revision, so the index stays at 4. A new
  // receipt is one, even with no object changed.
  tx.setReceipt("op", std::nullopt);
  EXPECT_FALSE(tx.hasNewReceipt());
  tx.apply(ix_);
  EXPECT_EQ(ix_.revision(), 4u);
  catalogTx receipt_only(ix_);
  receipt_only.setReceipt("op", catalogReceipt{9000, "", "{}"});
  EXPECT_TRUE(receipt_only.changesRevision());
  receipt_only.apply(ix_);
  EXPECT_EQ(ix_.revision(), 5u);
  EXPECT_TRUE(ix_.hasReceipt("op"));
}

TEST_F(CatalogTxTest, DeliveriesCountTheirContent) {
  catalogTx tx(ix_);
  catalogDelivery d{"/.marrowick-pending/tok/x.bin", "tok", kNew, "x.bin", 3, 10};
  tx.setDelivery(d.path, d);
  EXPECT_EQ(tx.delta().at(kNew), 1);
  tx.apply(ix_);
  EXPECT_EQ(ix_.count(kNew), 1);
  catalogTx remove(ix_);
  // Only the path is given, so the content to count down has to come from the delivery already in
  // the index.
  remove.setDelivery(d.path, std::nullopt);
  EXPECT_EQ(remove.delta().at(kNew), -1);
  remove.apply(ix_);
  EXPECT_EQ(ix_.count(kNew), 0);
  EXPECT_TRUE(ix_.deliveries().empty());
  EXPECT_EQ(*catalogDecodeDelivery(catalogEncodeDelivery(d)), d);
}

// Readers under the index lock never see half of an applied transaction: each change moves a
// file from one folder to the other, so every reader finds it in exactly one of them.
TEST(UserCatalogTest, ReadersNeverSeeAHalfAppliedChange) {
  platform::setNowForTest(5000);
  core::user member;
  member.id = "member-1";
  userCatalog uc(member);
  EXPECT_FALSE(uc.loaded());
  {
    auto ix = std::make_unique<catalogIndex>();
    ix->put(make("n1", "root:files", "a", ""));
    ix->put(make("n2", "root:files", "b", ""));
    ix->put(make("n3", "n1", "f.txt", kOld));
    ix->setNext(3);
    platform::mutexGuard writing(uc.writeMu());
    uc.setIndex(std::move(ix));
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        uc.withIndex([&](const catalogIndex& ix) {
          // Each comparison adds 0 or 1. A sum of 0 means the file is missing from both folders,
          // and 2 means it is listed in both.
          int listed = !ix.child("n1", "f.txt").empty() + !ix.child("n2", "f.txt").empty();
          if (listed != 1 || ix.count(kOld) != 1) ++torn;
        });
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    platform::mutexGuard writing(uc.writeMu());
    catalogIndex* ix = uc.writerIndex();
    ASSERT_NE(ix, nullptr);
    // The transaction is built before changeIndex() is called, so only applying the finished
    // changes happens inside it.
    catalogTx tx(*ix);
    catalogObject f = *tx.object("n3");
    catalogObject moved = f;
    // The file goes back and forth, so each round is a real move that frees one listing and adds
    // another.
    moved.parent = f.parent == "n1" ? "n2" : "n1";
    ASSERT_TRUE(tx.store(f, moved));
    uc.changeIndex([&tx](catalogIndex& target) { tx.apply(target); });
  }
  done = true;
  // The readers use done, torn and uc by reference, so they must end before these go out of scope.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  {
    platform::mutexGuard writing(uc.writeMu());
    // The new index began at revision 0, and each of the 100 moves added one.
    EXPECT_EQ(uc.writerIndex()->revision(), 100u);
    uc.invalidate();
  }
  EXPECT_FALSE(uc.loaded());
  // Without an index, withIndex() returns false, so callers must check it before relying on what
  // the callback was to fill in.
  EXPECT_FALSE(uc.withIndex([](const catalogIndex&) {}));
  // Marking works with no index loaded, because the publish state outlives invalidate().
  uc.markDirty();
  EXPECT_EQ(uc.publishing().dirty_since, 5000);
  platform::setNowForTest(std::nullopt);
}

}  // namespace
}  // namespace catalog
