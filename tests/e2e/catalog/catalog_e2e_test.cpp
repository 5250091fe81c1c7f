// The catalog against the real node stand-in: a commit reloads to the same catalog, operation IDs
// return their first reply, a lost Commit reply and a writer killed between adding references and
// committing both leave rows and node reference counts in step after the next load.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "catalog/catalog_tx.h"
#include "child_process.h"
#include "drive_fixture.h"
#include "platform/clock.h"

namespace catalog {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// A distinct, well-formed content identifier per number.
std::string cidFor(uint64_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string tail(52, 'a');
  for (size_t i = 0; i < tail.size() && n != 0; ++i, n /= 32)
    tail[tail.size() - 1 - i] = kAlphabet[n % 32];
  return "bafkrei" + tail;
}

class CatalogE2eTest : public testing::memberOnNode {
 protected:
  // A catalog runtime that has never seen the catalog, as after a restart of the service.
  std::unique_ptr<catalogRuntime> restarted() {
    return std::make_unique<catalogRuntime>(*runtime_);
  }

  // Creates /docs/f<i>.txt for i in [0, n) with content cidFor(i).
  result<json::value> seed(catalogRuntime& c, int n) {
    // With an empty operation ID the write is not matched as a repeat: tests make several such
    // writes in a row and each one runs.
    return c.writeCatalog(member_, "", "", [n](catalogTx& tx) -> result<json::value> {
      // The folder comes first because the files store its ID as their parent.
      ASSIGN_OR_RETURN(catalogObject docs, tx.ensureFolder("files", "/docs"));
      for (int i = 0; i < n; ++i) {
        catalogObject f;
        f.id = tx.newID();
        f.parent = docs.id;
        f.area = "files";
        f.name = "f" + std::to_string(i) + ".txt";
        f.kind = "file";
        // A different identifier per file means n files give n entries with one reference each,
        // which the later count checks rely on.
        f.cid = cidFor(static_cast<uint64_t>(i));
        f.size = i;
        // nullopt says that there was no object before, so this creates one; replace() passes the
        // found object along with its changed copy.
        RETURN_IF_ERROR(tx.store(std::nullopt, f));
      }
      return json::value();
    });
  }

  // Replaces the content of a file.
  result<json::value> replace(catalogRuntime& c, const std::string& path, const std::string& cid) {
    return c.writeCatalog(member_, "", "", [&](catalogTx& tx) -> result<json::value> {
      ASSIGN_OR_RETURN(catalogObject found, catalogResolve(tx, "files", path));
      catalogObject changed = found;
      changed.cid = cid;
      RETURN_IF_ERROR(tx.store(found, changed));
      return json::value();
    });
  }

  // Everything a reader can see of the catalog, as text.
  std::string snapshot(catalogRuntime& c) {
    std::string out;
    auto read = c.readCatalog(member_, [&out](const catalogIndex& ix) -> status {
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

  // The reference counts as the loaded index has them. The map is copied out because the index is
  // handed to the callback only. Compare it with nodeCounts() after an earlier read or write has
  // loaded the catalog: the load makes repairs, and the two arguments of EXPECT_EQ have no fixed
  // order.
  std::map<std::string, int64_t> indexCounts(catalogRuntime& c) {
    std::map<std::string, int64_t> out;
    EXPECT_TRUE(c.readCatalog(member_, [&out](const catalogIndex& ix) -> status {
      out.insert(ix.counts().begin(), ix.counts().end());
      return platform::ok();
    }));
    return out;
  }
};

TEST_F(CatalogE2eTest, CommitsAndReloadsTheSameCatalog) {
  auto first = seed(*catalogs_, 30);
  ASSERT_TRUE(first) << first.error().text();
  // The revision counts writes, not objects: the folder and 30 files were stored in one
  // transaction.
  EXPECT_EQ(first->find("catalog_revision")->asString(), "1");
  EXPECT_EQ(first->find("storage_model")->asString(), "hybrid/v1");
  // Trash one file and rename another in a second transaction.
  auto second = catalogs_->writeCatalog(member_, "", "", [](catalogTx& tx) -> result<json::value> {
    ASSIGN_OR_RETURN(catalogObject a, catalogResolve(tx, "files", "/docs/f1.txt"));
    catalogObject trashed = a;
    trashed.trash = true;
    trashed.original_path = "/docs/f1.txt";
    RETURN_IF_ERROR(tx.store(a, trashed));
    ASSIGN_OR_RETURN(catalogObject b, catalogResolve(tx, "files", "/docs/f2.txt"));
    catalogObject renamed = b;
    // Bytes outside ASCII make the reload comparison cover the encoding of names too. The last
    // escape ends at the dot; a hex digit there would be taken as part of it.
    renamed.name = "renamed \xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE.txt";
    RETURN_IF_ERROR(tx.store(b, renamed));
    return json::value();
  });
  ASSERT_TRUE(second) << second.error().text();
  std::string before = snapshot(*catalogs_);
  // /docs took the first ID and f0 the second, so f1 is n3; in the trash it is listed by ID, not
  // by name.
  EXPECT_NE(before.find("/.marrowick-trash/n3"), std::string::npos);
  EXPECT_NE(before.find("/docs/renamed"), std::string::npos);

  // A node that answers at most 7 rows per scan still gives the loader every row.
  ASSERT_TRUE(control_->capScan(7));
  auto again = restarted();
  EXPECT_EQ(snapshot(*again), before);
  EXPECT_EQ(nodeCounts(), indexCounts(*again));
  // Still 30, because the trashed file keeps its content reference and the rename changed none.
  EXPECT_EQ(nodeCounts().size(), 30u);

  // A stale session is forgotten and the open tried again with a new one.
  ASSERT_TRUE(control_->markAllSessionsUnsafe());
  auto third = replace(*again, "/docs/f3.txt", cidFor(1000));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->find("catalog_revision")->asString(), "3");
  EXPECT_EQ(nodeCounts(), indexCounts(*again));
  // f3 was the one file with this content, so replacing it drops the last reference and the entry
  // disappears instead of staying at zero.
  EXPECT_EQ(nodeCounts().count(cidFor(3)), 0u);
  EXPECT_FALSE(fs::exists(catalogs_->refJournalPath(member_.id)));
}

TEST_F(CatalogE2eTest, OperationIdsReturnTheFirstReply) {
  // Counts how often the callback really runs. The reply's folder ID could not show that, since
  // ensureFolder asks for the same folder each time.
  int runs = 0;
  auto make = [&runs](catalogTx& tx) -> result<json::value> {
    ++runs;
    ASSIGN_OR_RETURN(catalogObject made, tx.ensureFolder("files", "/made"));
    json::object reply;
    reply["id"] = made.id;
    return json::value(std::move(reply));
  };
  auto first = catalogs_->writeCatalog(member_, "op-1", "fp-a", make);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->find("catalog_revision")->asString(), "1");
  auto repeat = catalogs_->writeCatalog(member_, "op-1", "fp-a", make);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(*repeat, *first);
  EXPECT_EQ(runs, 1);
  // Same ID but another fingerprint: refused rather than answered with the first reply. The check
  // of runs further down also covers this call.
  auto reused = catalogs_->writeCatalog(member_, "op-1", "fp-b", make);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().text(), "operation ID reused with different input");

  // The receipt was committed with the change: a restarted runtime answers the same.
  auto again = restarted();
  auto replay = again->writeCatalog(member_, "op-1", "fp-a", make);
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *first);
  EXPECT_EQ(runs, 1);
  // The first 17 characters are exactly this text. They show that the repeats and the refused call
  // neither raised the revision nor used up an object number.
  EXPECT_EQ(snapshot(*again).substr(0, 17), "revision 1 next 1");

  // Fourteen days later the receipt no longer counts and the operation runs again.
  platform::setNowForTest(platform::now() + kReceiptSeconds + 10);
  auto expired = again->writeCatalog(member_, "op-1", "fp-b", make);
  // Put the clock back before the assertions: a failing ASSERT leaves the test at once, and the
  // shifted time would carry over into later tests.
  platform::setNowForTest(std::nullopt);
  ASSERT_TRUE(expired) << expired.error().text();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(expired->find("catalog_revision")->asString(), "2");
}

TEST_F(CatalogE2eTest, ALostCommitReplyIsRepairedByTheNextLoad) {
  ASSERT_TRUE(seed(*catalogs_, 3));
  // One Commit takes effect on the node but its reply is dropped, so the writer sees a failure for
  // a change that stands.
  ASSERT_TRUE(control_->loseReply("Commit", 1));
  auto lost = replace(*catalogs_, "/docs/f0.txt", cidFor(500));
  ASSERT_FALSE(lost);
  // The node committed the rows; the references of the old content were never removed.
  EXPECT_TRUE(fs::exists(catalogs_->refJournalPath(member_.id)));
  // Both contents are counted here because a write adds new references before it commits and
  // removes old ones afterwards.
  EXPECT_EQ(nodeCounts()[cidFor(0)], 1);
  EXPECT_EQ(nodeCounts()[cidFor(500)], 1);

  std::string cid_now;
  // The same runtime is used, not a restarted one: after the failed write it must load again
  // instead of serving the index it had.
  ASSERT_TRUE(catalogs_->readCatalog(member_, [&cid_now](const catalogIndex& ix) -> status {
    ASSIGN_OR_RETURN(catalogObject f, catalogResolve(ix, "files", "/docs/f0.txt"));
    cid_now = f.cid;
    return platform::ok();
  }));
  EXPECT_EQ(cid_now, cidFor(500));
  EXPECT_EQ(nodeCounts(), indexCounts(*catalogs_));
  EXPECT_EQ(nodeCounts().count(cidFor(0)), 0u);
  EXPECT_FALSE(fs::exists(catalogs_->refJournalPath(member_.id)));
}

TEST_F(CatalogE2eTest, AWriterKilledBeforeCommitIsRepairedByTheNextLoad) {
  ASSERT_TRUE(seed(*catalogs_, 3));
  std::string before = snapshot(*catalogs_);
  // The writer adds its reference, then waits in Begin; it is killed there.
  ASSERT_TRUE(control_->delay("Begin", std::chrono::seconds(30)));
  auto sid = runtime_->login(member_);
  ASSERT_TRUE(sid);
  // A separate process is needed, since a kill must give the writer no chance to clean up. It gets
  // the same node, state directory and catalog as this test.
  auto writer = household::testing::childProcess::start(
      {CATALOG_WRITER, cfg_.upstream, cfg_.tarnvel_root, cfg_.tarnvel_binary, cfg_.state_dir,
       member_.id, member_.authority_uid, member_.catalog_mid, "/docs/f0.txt", cidFor(700)});
  ASSERT_TRUE(writer) << writer.error().text();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Polls until the writer's reference shows up on the node. A missing identifier reads as 0,
  // because operator[] adds it to the temporary map.
  while (nodeCounts()[cidFor(700)] == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Tells the two ways out of the loop apart: at the deadline the count would still be 0.
  ASSERT_EQ(nodeCounts()[cidFor(700)], 1);
  {
    // Moving the child into this block ends it here, while Begin still holds it back.
    auto killed = std::move(*writer);  // SIGKILL as it goes out of scope
  }
  // Lifted after the kill and not before, or the writer could go on and commit.
  ASSERT_TRUE(control_->delay("Begin", std::chrono::milliseconds(0)));
  EXPECT_TRUE(fs::exists(catalogs_->refJournalPath(member_.id)));

  auto again = restarted();
  // The opposite outcome to a lost Commit reply: no rows were written, so the old content stays
  // and the new reference is the one taken back.
  EXPECT_EQ(snapshot(*again), before);
  EXPECT_EQ(nodeCounts(), indexCounts(*again));
  EXPECT_EQ(nodeCounts().count(cidFor(700)), 0u);
  EXPECT_FALSE(fs::exists(catalogs_->refJournalPath(member_.id)));
}

TEST_F(CatalogE2eTest, AFailedLoadCachesNothingAndReadersShareALoad) {
  ASSERT_TRUE(seed(*catalogs_, 5));
  auto again = restarted();
  // The restarted runtime has nothing loaded, so its first read has to scan and meets this single
  // failure; the reads after it must succeed.
  ASSERT_TRUE(control_->failNext("Hscan", 1, "scan refused"));
  auto failed = again->readCatalog(member_, [](const catalogIndex&) { return platform::ok(); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "scan refused");

  // Two readers arrive while nothing is loaded: one loads, the other finds the index loaded.
  std::vector<size_t> seen(2);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&, i] {
      auto read = again->readCatalog(member_, [&seen, i](const catalogIndex& ix) {
        // Each thread writes its own element, so no lock is needed, and the joins come before the
        // values are read.
        seen[i] = ix.objectCount();
        return platform::ok();
      });
      EXPECT_TRUE(read) << read.error().text();
    });
  }
  for (auto& t : readers) t.join();
  // Five files and their folder make six objects.
  EXPECT_EQ(seen, (std::vector<size_t>{6, 6}));
}

TEST_F(CatalogE2eTest, ReadsContentRanges) {
  std::string local = (dir_ / "content.bin").string();
  ASSERT_TRUE(platform::atomicBytes(local, "0123456789abcdef"));
  auto sid = runtime_->login(member_);
  ASSERT_TRUE(sid);
  auto cid = runtime_->rpc().ipfsAdd(*sid, local);
  ASSERT_TRUE(cid) << cid.error().text();
  // The arguments are offset and length: 3 and 5 give bytes 3 to 7, "34567". Taken as start and
  // end they would give "34".
  auto bytes = catalogs_->readContent(*cid, 3, 5);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, "34567");
  // A zero length, a negative offset and a malformed identifier are all refused with the same
  // error.
  EXPECT_EQ(catalogs_->readContent(*cid, 0, 0).error().text(), "invalid content range");
  EXPECT_EQ(catalogs_->readContent(*cid, -1, 5).error().text(), "invalid content range");
  EXPECT_EQ(catalogs_->readContent("not-a-cid", 0, 5).error().text(), "invalid content range");
}

}  // namespace
}  // namespace catalog
