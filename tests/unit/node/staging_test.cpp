// Staging trees against a scripted node: the path and element-count guards of every operation,
// which steps run the node executable (a failing program shows every run), lookups that fail,
// folders made by someone else meanwhile, and the verification of a flushed tree.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "node/runtime_impl.h"
#include "node/staging.h"
#include "platform/hprose/client.h"

namespace node {
namespace {

namespace fs = std::filesystem;
namespace hprose = platform::hprose;

// Serves both as the CID given to the copy and flush steps and as the one the scripted node
// reports. The guards take it only in this lower case form: the copy case with a capital first
// letter is refused.
const std::string kCid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";

// A node whose file tree is a map from folder to the names it lists. Only FilesLs and FilesStat
// are answered. Used from one thread.
class treeNode : public hprose::caller {
 public:
  // The path is read from the second argument; a missing one or one that is not a string becomes
  // the empty path. Any method but the two answered here fails, so an operation that made another
  // call to the node would show up as an error.
  platform::result<hvalue> call(std::string_view method, const hprose::list& args) override {
    std::string path = args.size() > 1 && args[1].isString() ? args[1].asString() : "";
    if (method == "FilesLs") {
      ++listings;
      if (ls_fails) return platform::fail("node is down");
      // The hook runs before the folder is read, so a name it adds to the tree is already part of
      // this same listing.
      if (on_list) on_list(path);
      hprose::list entries;
      // A folder that is not in the map lists as empty instead of failing. That is why removing
      // "/marrowick-unions/other/r1" counts as nothing to remove and succeeds.
      for (const auto& name : tree[path]) {
        entries.push_back(hprose::map{{"Name", name}, {"Hash", kCid}, {"Type", 1}});
      }
      return hvalue(std::move(entries));
    }
    if (method == "FilesStat") {
      if (!stat) return platform::fail("no such file");
      return *stat;
    }
    return platform::fail("unexpected call");
  }

  std::map<std::string, std::set<std::string>> tree;
  bool ls_fails = false;
  int listings = 0;
  std::function<void(const std::string&)> on_list;
  // The answer to FilesStat whatever the path; while it is empty the call fails.
  std::optional<hvalue> stat;
};

class StagingTest : public ::testing::Test {
 protected:
  // The folder carries the name of the running test, so tests do not see each other's files, and
  // it is cleared first because a run that was killed leaves its folder behind.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("staging-test-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    cfg_.tarnvel_root = root_.string();
    cfg_.state_dir = (root_ / "state").string();
    // Every run of the node executable fails: an operation that succeeds ran none.
    cfg_.tarnvel_binary = FALSE_PROGRAM;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds a new runtime over a new node with the same small tree. node_ points into the runtime,
  // so it is valid only until the next call, and anything a test scripts on it must be set after
  // make(). Changes to cfg_ belong before the call, since the runtime is built from it here.
  runtimeImpl& make() {
    auto main = std::make_unique<treeNode>();
    node_ = main.get();
    node_->tree = {{"/", {"marrowick-shares", "marrowick-unions"}},
                   {"/marrowick-shares", {"tok"}},
                   {"/marrowick-unions", {"m1"}},
                   {"/marrowick-unions/m1", {"r1"}}};
    auto rpc = std::make_unique<nodeRpc>(std::move(main), std::make_unique<treeNode>());
    runtime_ = std::make_unique<runtimeImpl>(cfg_, std::move(rpc));
    return *runtime_;
  }

  fs::path root_;
  core::config cfg_;
  treeNode* node_ = nullptr;
  std::unique_ptr<runtimeImpl> runtime_;
};

// The wanted text tells how far an operation came. A guard answers with its own "invalid ..."
// text, while an operation that passes reaches the failing program and reports that failure. The
// two good "ensure" paths succeed because every folder on them is already in the tree, so nothing
// has to be run.
TEST_F(StagingTest, GuardsEveryOperation) {
  const std::string ran = "Tarnvel identity operation failed";  // passed the guards
  struct {
    const char* op;
    std::string path;
    std::string cid;
    std::string want;  // "" = success
  } cases[] = {
      {"ensure", "/marrowick-shares/tok", "", ""},
      {"ensure", "/marrowick-unions/m1/r1", "", ""},
      {"ensure", "/marrowick-shares/tok/", "", "invalid share staging path"},
      {"ensure", "/marrowick-shares//tok", "", "invalid share staging path"},
      {"ensure", "marrowick-shares/tok", "", "invalid share staging path"},
      {"ensure", "/marrowick-shares/../tok", "", "invalid share staging path"},
      {"ensure", "/marrowick-shares/./tok", "", "invalid share staging path"},
      {"ensure", "/marrowick-shares/a\\b", "", "invalid share staging path"},
      {"ensure", std::string("/marrowick-shares/a") + '\0' + "b", "", "invalid share staging path"},
      {"ensure", "/marrowick-work/m1", "", "invalid share staging path"},
      {"ensure", "/", "", "invalid share staging path"},
      {"ensure", "", "", "invalid share staging path"},
      {"ensure", "/marrowick-shares", "", "invalid share staging directory"},
      {"copy", "/marrowick-shares/tok/a.txt", kCid, ran},
      {"copy", "/marrowick-shares/tok", kCid, "invalid share staging copy"},
      {"copy", "/marrowick-shares/tok/a.txt", "Bafkrei" + kCid.substr(7),
       "invalid share staging copy"},
      {"copy", "/marrowick-shares/tok/a.txt", "", "invalid share staging copy"},
      {"copy", "/marrowick-shares/tok/a.txt/", kCid, "invalid share staging path"},
      {"flush", "/marrowick-unions/m1", "", ran},
      {"flush", "/marrowick-unions", "", "invalid share staging flush"},
      {"flush", "/marrowick-unions/m1/", "", "invalid share staging path"},
      {"remove", "/marrowick-unions/m1/r1", "", "content staging cleanup failed"},
      {"remove", "/marrowick-unions/m1/absent", "", ""},
      {"remove", "/marrowick-unions/other/r1", "", ""},
      {"remove", "/marrowick-work/m1", "", "invalid content cleanup path"},
      {"remove", "/marrowick-unions", "", "invalid content cleanup path"},
      {"remove", "/marrowick-unions/../m1", "", "invalid content cleanup path"},
      // Found on the node, but not in canonical form: refused before anything runs.
      {"remove", "/marrowick-unions//m1/r1/", "", "invalid share staging path"},
  };
  for (const auto& tc : cases) {
    // Each case gets its own runtime and tree, so no case depends on the ones before it.
    auto& rt = make();
    std::string op = tc.op;
    platform::status got;
    if (op == "ensure") {
      got = rt.ensureShareDirectory("sid", tc.path);
    } else if (op == "copy") {
      got = rt.copyShareContent(tc.cid, tc.path);
    } else if (op == "flush") {
      auto cid = rt.flushShareDirectory("sid", tc.path);
      // A flush returns the CID, the other operations only a status; the CID is dropped here so
      // that all can be judged alike.
      got = cid ? platform::ok() : platform::status(cid.error());
    } else {
      got = rt.removeContentTree("sid", tc.path);
    }
    SCOPED_TRACE(op + " " + tc.path);
    if (tc.want.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), tc.want);
    }
  }
}

// The leading slash yields no empty first part, and a blank inside a name does not split it.
TEST_F(StagingTest, PartsOfACanonicalPath) {
  auto parts = shareStagingParts("/marrowick-unions/m1/r1/a b.txt");
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (std::vector<std::string>{"marrowick-unions", "m1", "r1", "a b.txt"}));
}

// A listing that fails must not be read as "the folder is absent": ensure would then try to create
// it, and remove would report success for a tree that may still be there.
TEST_F(StagingTest, FailedLookups) {
  auto& rt = make();
  node_->ls_fails = true;
  auto ensured = rt.ensureShareDirectory("sid", "/marrowick-shares/tok");
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().text(), "share staging lookup failed");
  auto removed = rt.removeContentTree("sid", "/marrowick-unions/m1/r1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "content cleanup lookup failed");
}

TEST_F(StagingTest, FolderMadeMeanwhileIsAcceptedAMissingOneIsNot) {
  for (bool made_by_other : {true, false}) {
    auto& rt = make();
    // The creation fails (the program fails); another writer makes the folder meanwhile.
    node_->on_list = [&, listed = 0](const std::string& path) mutable {
      // Only listings of the parent folder are counted. The first is the lookup, which finds just
      // "tok"; the second comes after the failed creation. The name is added at that second one,
      // so ensure finds the folder there after all and accepts it.
      if (path == "/marrowick-shares" && ++listed == 2 && made_by_other) {
        node_->tree[path].insert("new");
      }
    };
    auto got = rt.ensureShareDirectory("sid", "/marrowick-shares/new");
    if (made_by_other) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "share staging directory creation failed");
    }
  }
}

// Here the program succeeds, so the result hangs on FilesStat alone. In the first case "hash"
// holds the CID and "Hash" something else, and the CID is still found. A value that is no CID, an
// answer without a hash and a failed call all end in the same error.
TEST_F(StagingTest, FlushedTreeMustNameContent) {
  cfg_.tarnvel_binary = TRUE_PROGRAM;
  struct {
    std::optional<hvalue> stat;
    std::string want;  // the CID, or the error text
  } cases[] = {
      {hvalue(hprose::map{{"Hash", "other"}, {"hash", kCid}}), kCid},
      {hvalue(hprose::map{{"Hash", kCid}}), kCid},
      {hvalue(hprose::map{{"Hash", "not a cid"}}), "share staging tree could not be verified"},
      {hvalue(hprose::map{{"Size", 3}}), "share staging tree could not be verified"},
      {std::nullopt, "share staging tree could not be verified"},
  };
  for (const auto& tc : cases) {
    auto& rt = make();
    node_->stat = tc.stat;
    auto got = rt.flushShareDirectory("sid", "/marrowick-shares/tok");
    // The CID or the error text is compared as one string, so a wrong outcome prints what came
    // instead.
    EXPECT_EQ(got ? *got : got.error().text(), tc.want);
  }
}

// The brackets in the recorded lines show where each argument begins and ends. "new folder" and "a
// $(b).txt" arrive whole and unchanged, which they would not if a shell read the command.
TEST_F(StagingTest, RunsTheNodeExecutableWithArgumentVectors) {
  cfg_.tarnvel_binary = RECORDING_NODE;
  auto& rt = make();
  // Without this answer the flush below would fail its verification, although the program ends
  // with status 0.
  node_->stat = hvalue(hprose::map{{"Hash", kCid}});
  // Only the two missing folders are made.
  ASSERT_TRUE(rt.ensureShareDirectory("sid", "/marrowick-unions/m1/new folder/x"));
  ASSERT_TRUE(rt.copyShareContent(kCid, "/marrowick-unions/m1/r1/a $(b).txt"));
  ASSERT_TRUE(rt.flushShareDirectory("sid", "/marrowick-unions/m1/r1"));
  // The recording program does not change the scripted tree, so "r1" is still listed and the
  // removal does run.
  ASSERT_TRUE(rt.removeContentTree("sid", "/marrowick-unions/m1/r1"));
  std::ifstream runs(root_ / "calls.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(runs, line);) lines.push_back(line);
  // The whole list is compared, so an extra run, a missing one or another order fails the test.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "[files][mkdir][/marrowick-unions/m1/new folder][--flush=false]",
                "[files][mkdir][/marrowick-unions/m1/new folder/x][--flush=false]",
                "[files][cp][ipfs/" + kCid + "][/marrowick-unions/m1/r1/a $(b).txt][--flush=false]",
                "[files][flush][/marrowick-unions/m1/r1]",
                "[files][rm][/marrowick-unions/m1/r1][--recursive=true][--flush=true]",
            }));
}

}  // namespace
}  // namespace node
