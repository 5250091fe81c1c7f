// Loading a catalog from a scripted node: every row is read whatever the node's batch size, a node
// that repeats or reorders rows cannot corrupt the index, malformed rows and meta values fail the
// load with their texts, and the reference journal is replayed.

#include <gtest/gtest.h>

#include "../platform/temp_dir.h"
#include "catalog/catalog_runtime.h"
#include "platform/fs.h"

namespace catalog {
namespace {

namespace hp = platform::hprose;

// One content id for all file rows, so the counts in the tests below are simply the number of rows
// and deliveries that name it.
const std::string kCid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
const std::string kMid = "catalog-mid";

// A node holding one catalog container: its hashes, its reference counts and its versions.
struct scriptedNode {
  // Keyed by hash name, then by field. The inner map's sorted order is what makes paging by the
  // last field seen possible.
  std::map<std::string, std::map<std::string, std::string>> hashes;
  std::map<std::string, int64_t> refs;
  size_t batch = 1000;       // rows per Hscan answer at most
  bool reorder = false;      // answers each batch in reverse field order
  bool repeat = false;       // answers the first row again in every batch
  std::vector<std::string> calls;
};

// Holds only a reference, so the two callers given to nodeRpc act on one state and a test can
// change node_ between loads.
class scriptedCaller : public hp::caller {
 public:
  explicit scriptedCaller(scriptedNode& n) : n_(n) {}
  platform::result<hp::value> call(std::string_view method, const hp::list& args) override {
    n_.calls.emplace_back(method);
    if (method == "Hscan") {
      // Indexing creates an empty hash for an unknown name, so a hash the test never filled
      // answers with no rows and not with an error.
      const auto& rows = n_.hashes[args[1].asString()];
      hp::list out;
      // args[2] is the field to continue after, itself excluded. With rows n1, n2, n3 and a batch
      // of 2, continuing after n1 gives n2 and n3.
      auto it = rows.upper_bound(args[2].asString());
      // Ignores the position asked for, so each answer starts at the first row again.
      if (n_.repeat && !rows.empty()) it = rows.begin();
      for (; it != rows.end() && out.size() < n_.batch; ++it) {
        out.push_back(hp::map{{"Field", it->first}, {"Value", it->second}});
      }
      if (n_.reorder) std::reverse(out.begin(), out.end());
      return hp::value(std::move(out));
    }
    if (method == "GetVar") return hp::value(hp::list{});
    if (method == "VCGetRef") {
      hp::map out;
      for (const auto& [ref, count] : n_.refs) out.push_back({ref, count});
      return hp::value(std::move(out));
    }
    if (method == "VCAddRef" || method == "VCDelRef") {
      // Each occurrence in the list moves its count by one, so a reference listed three times
      // changes by three. One not yet known starts from 0.
      int64_t delta = method == "VCAddRef" ? 1 : -1;
      for (const auto& ref : args[2].asList()) n_.refs[ref.asString()] += delta;
      return hp::value(1);
    }
    // Any other method fails the load, which keeps the tests from passing when loading begins to
    // depend on a call the script does not model.
    return platform::fail("unexpected call " + std::string(method));
  }

 private:
  scriptedNode& n_;
};

class CatalogLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::config cfg;
    cfg.state_dir = dir_.path();
    cfg.upstream = "http://127.0.0.1:1/";
    runtime_ = std::make_unique<node::runtimeImpl>(
        cfg, std::make_unique<node::nodeRpc>(std::make_unique<scriptedCaller>(node_),
                                             std::make_unique<scriptedCaller>(node_)));
    catalogs_ = std::make_unique<catalogRuntime>(*runtime_);
    member_.id = "member-1";
    member_.catalog_mid = kMid;
    // A consistent base that loads as it stands: `next` is 3, matching the highest object n3.
    // Folder n1 is the parent of both files, and the files share kCid, which gives it two
    // references.
    node_.hashes["meta"] = {{"revision", "2"}, {"next", "3"}};
    node_.hashes["objects"] = {{"n1", "f/root:files/docs/d//0/1/1"},
                               {"n2", "f/n1/a.txt//" + kCid + "/1/2/1"},
                               {"n3", "f/n1/b.txt//" + kCid + "/1/2/1"}};
  }

  // Holds the catalog's write mutex for the whole load. Each call reads node_ as it is at that
  // moment, so one test can load repeatedly with different rows.
  result<std::unique_ptr<catalogIndex>> load() {
    userCatalog& uc = catalogs_->catalogOf(member_);
    platform::mutexGuard writing(uc.writeMu());
    return catalogs_->loadCatalogIndex(uc, "sid", hp::value("handle"));
  }

  platform::tempDir dir_;
  // The order of the members matters: the callers inside runtime_ refer to node_, and catalogs_
  // refers to *runtime_, so each is destroyed before what it uses.
  scriptedNode node_;
  std::unique_ptr<node::runtimeImpl> runtime_;
  std::unique_ptr<catalogRuntime> catalogs_;
  core::user member_;
};

TEST_F(CatalogLoadTest, ReadsEveryRowWhateverTheBatchSize) {
  // Adds 56 files to the three base rows, 59 objects in all. Every one but the folder n1 names
  // kCid, hence the count of 58. With 7 rows an answer, the objects need nine answers, the last
  // holding 3.
  for (int i = 4; i < 60; ++i) {
    node_.hashes["objects"][catalogID(i)] = "f/n1/f" + std::to_string(i) + "//" + kCid + "/1/2/1";
  }
  node_.hashes["meta"]["next"] = formatBase36(59);
  node_.batch = 7;
  auto ix = load();
  ASSERT_TRUE(ix) << ix.error().text();
  EXPECT_EQ((*ix)->objectCount(), 59u);
  EXPECT_EQ((*ix)->revision(), 2u);
  EXPECT_EQ((*ix)->next(), 59u);
  EXPECT_EQ((*ix)->published(), 0u);
  EXPECT_FALSE((*ix)->migrated());
  EXPECT_EQ((*ix)->count(kCid), 58);
}

TEST_F(CatalogLoadTest, AnEmptyCatalogLoads) {
  node_.hashes.clear();
  // Revision and sequence are absent here and must read as 0. The value "1x" is not a plain
  // number, yet the load succeeds and migrated() is true.
  node_.hashes["meta"]["migrated"] = "1x";
  auto ix = load();
  ASSERT_TRUE(ix) << ix.error().text();
  EXPECT_EQ((*ix)->revision(), 0u);
  EXPECT_EQ((*ix)->next(), 0u);
  EXPECT_TRUE((*ix)->migrated());
}

// Reversed, a batch of two brings n2 before n1, so a row falls behind the one before it. Repeated,
// the next answer begins with a row already read; without the check such a scan could go on for
// ever.
TEST_F(CatalogLoadTest, RowsThatDoNotAdvanceFailTheLoad) {
  node_.batch = 2;
  node_.reorder = true;
  EXPECT_EQ(load().error().text(), "catalog scan did not advance");
  node_.reorder = false;
  node_.repeat = true;
  EXPECT_EQ(load().error().text(), "catalog scan did not advance");
}

TEST_F(CatalogLoadTest, MalformedRowsFailTheLoadWithTheirTexts) {
  struct testCase {
    std::string hash, field, value, error;
  };
  // Each case changes one field of the valid base. Sequence 2 is behind object n3, n9 does not
  // exist as a parent, and q is no known kind of row. The first delivery has a Path ending in y
  // under a field ending in x, the second a malformed CID, the third an array in place of an
  // object.
  std::vector<testCase> cases = {
      {"meta", "revision", "-1", "invalid catalog revision"},
      {"meta", "next", "?", "invalid catalog sequence"},
      {"meta", "next", "2", "catalog object sequence is behind its objects"},
      {"objects", "n2", "f/n9/a.txt//" + kCid + "/1/2/1", "catalog object has no parent"},
      {"objects", "n2", "q/n1/a.txt//" + kCid + "/1/2/1", "invalid catalog object"},
      {"ops", "op", "1\nfp", "invalid catalog receipt"},
      {"deliveries", "/.marrowick-pending/t/x",
       "{\"Path\":\"/.marrowick-pending/t/y\",\"Token\":\"t\",\"CID\":\"" + kCid +
           "\",\"Name\":\"x\",\"Size\":1,\"Arrived\":2}",
       "invalid catalog delivery"},
      {"deliveries", "/.marrowick-pending/t/x",
       "{\"Path\":\"/.marrowick-pending/t/x\",\"Token\":\"t\",\"CID\":\"nope\",\"Name\":\"x\"}",
       "invalid catalog delivery"},
      {"deliveries", "/.marrowick-pending/t/x", "[]", "invalid catalog delivery"},
  };
  for (const auto& c : cases) {
    // The rows are put back after each case, so one bad value cannot cause the next case's error.
    auto saved = node_.hashes;
    node_.hashes[c.hash][c.field] = c.value;
    auto ix = load();
    ASSERT_FALSE(ix) << c.hash << " " << c.field;
    EXPECT_EQ(ix.error().text(), c.error) << c.hash << " " << c.field;
    node_.hashes = saved;
  }
  // A valid delivery is kept and counted.
  node_.hashes["deliveries"]["/.marrowick-pending/t/x"] =
      "{\"Path\":\"/.marrowick-pending/t/x\",\"Token\":\"t\",\"CID\":\"" + kCid +
      "\",\"Name\":\"x\",\"Size\":1,\"Arrived\":2}";
  auto ix = load();
  ASSERT_TRUE(ix) << ix.error().text();
  // Two from the file rows n2 and n3 and one from the delivery.
  EXPECT_EQ((*ix)->count(kCid), 3);
}

TEST_F(CatalogLoadTest, ReplaysTheReferenceJournal) {
  const std::string other = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";
  // The stored count of kCid is three too high and that of the other is already right. Replay
  // brings the journalled ids to what the rows need, 5 to 2 and 0 to 0, and then removes the
  // journal.
  node_.refs = {{kCid, 5}, {other, 0}};
  std::string path = catalogs_->refJournalPath(member_.id);
  ASSERT_TRUE(platform::makeDirectories(dir_.file("catalog-refs"), 0700));
  ASSERT_TRUE(platform::atomicBytes(
      path, "{\"CatalogMID\":\"" + kMid + "\",\"CIDs\":[\"" + kCid + "\",\"" + other + "\"]}"));
  auto ix = load();
  ASSERT_TRUE(ix) << ix.error().text();
  EXPECT_EQ(node_.refs[kCid], 2);  // the rows need two
  EXPECT_EQ(node_.refs[other], 0);
  EXPECT_FALSE(platform::readFile(path));

  // A journal of another container is removed without any change; a bad one fails the load.
  node_.refs[kCid] = 7;
  ASSERT_TRUE(platform::atomicBytes(path, "{\"CatalogMID\":\"old\",\"CIDs\":[\"" + kCid + "\"]}"));
  ASSERT_TRUE(load());
  EXPECT_EQ(node_.refs[kCid], 7);
  EXPECT_FALSE(platform::readFile(path));
  ASSERT_TRUE(platform::atomicBytes(path, "{\"CatalogMID\":5}"));
  EXPECT_EQ(load().error().text(), "invalid catalog reference journal");
  // The journal that could not be read stays on disk after the failed load, so its content is not
  // lost.
  EXPECT_TRUE(platform::readFile(path));
}

}  // namespace
}  // namespace catalog
