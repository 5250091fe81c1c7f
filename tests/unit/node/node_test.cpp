/*
 * Runs the node runtime against scripted RPC callers, and against small helper programs in place
 * of the node executable, inside a temporary directory. make() builds a runtime from cfg_ and
 * points node_ and slow_ at its two fake callers, so the configuration is set before make() and
 * the scripts after it; another make() starts with empty scripts and counts. The tests then
 * compare results, exact error texts and the number of calls that reached the node. SessionTest
 * adds a clock that the test sets and a login that numbers its sessions, because session reuse
 * depends on time. Some tests need no runtime and call free functions or nodeRpc directly.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "../platform/modes_kept.h"
#include "node/runtime_impl.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/hprose/client.h"
#include "platform/json.h"

namespace node {
namespace {

namespace fs = std::filesystem;
namespace hprose = platform::hprose;

// A node that answers each method with a scripted function and counts the calls. Scripts are set
// before calls begin; calls may come from several threads (the scripts then must be safe too).
class fakeCaller : public hprose::caller {
 public:
  using script = std::function<platform::result<hvalue>(const hprose::list&)>;

  // Counting and lookup happen under the lock, but the script runs outside it, so a script that
  // blocks does not stop other calls. The pointer stays valid because map entries do not move;
  // this holds only while no test changes the scripts during a call.
  platform::result<hvalue> call(std::string_view method, const hprose::list& args) override {
    std::string name(method);
    const script* run = nullptr;
    {
      platform::mutexGuard lock(mu_);
      calls[name]++;
      auto it = scripts.find(name);
      if (it != scripts.end()) run = &it->second;
    }
    // A method without a script fails like one the node does not know, and is counted all the
    // same. A test must therefore script each method that its path needs to succeed.
    if (run == nullptr) return platform::fail("Can't find this method " + name + "().");
    return (*run)(args);
  }

  // Tests use both maps without the lock, so they may touch them only while no call is running.
  std::map<std::string, script> scripts;
  std::map<std::string, int> calls;

 private:
  platform::mutex mu_;
};

// The node's refusal with padding and capitals; NodeRpcTest uses another spelling of it. Both must
// be recognised as a refusal, since the private access check treats a refusal as success and other
// failures as errors.
platform::error denied() {
  return platform::fail(" 1101:PERMISSION DENIED ");
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("node-test-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Removes what an aborted earlier run may have left, since old state or recorded calls would
    // change the results.
    fs::remove_all(root_);
    fs::create_directories(root_);
    cfg_.node_id = "node-1";
    cfg_.app_id = "app-1";
    cfg_.tarnvel_root = root_.string();
    cfg_.state_dir = (root_ / "state").string();
    // By default commands succeed without doing anything. Tests that need a record of the calls or
    // a failing command replace this before make().
    cfg_.tarnvel_binary = TRUE_PROGRAM;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds the runtime around the fake node; the caller keeps a pointer to script it.
  runtimeImpl& make(std::chrono::milliseconds command_limit = std::chrono::seconds(30)) {
    auto caller = std::make_unique<fakeCaller>();
    auto slow = std::make_unique<fakeCaller>();
    // The plain pointers are taken before ownership moves into nodeRpc. They stay valid only as
    // long as this runtime, and the next make() replaces both.
    node_ = caller.get();
    slow_ = slow.get();
    auto rpc = std::make_unique<nodeRpc>(std::move(caller), std::move(slow));
    runtime_ = std::make_unique<runtimeImpl>(cfg_, std::move(rpc), command_limit);
    return *runtime_;
  }

  // The lines recording_node wrote for its runs, in order.
  std::vector<std::string> nodeCalls() const {
    // If no command ran there is no file, and the result is an empty list.
    std::vector<std::string> lines;
    std::ifstream calls(root_ / "calls.txt");
    for (std::string line; std::getline(calls, line);) lines.push_back(line);
    return lines;
  }

  fs::path root_;
  core::config cfg_;
  fakeCaller* node_ = nullptr;
  fakeCaller* slow_ = nullptr;  // the calls with the long time-out (VCBackup, VFSetCid, IpfsAdd)
  std::unique_ptr<runtimeImpl> runtime_;
};

// The answer that prepare() accepts under the default transport when the id equals cfg_.node_id.
// The tests pass another id to be refused.
hvalue healthAnswer(const std::string& node_id) {
  hprose::map data = {{"household_protocol", 1}, {"node_id", node_id}};
  return hprose::map{{"success", true}, {"data", hvalue(std::move(data))}};
}

TEST_F(RuntimeTest, PrepareSyncsOnceAndProbesAtMostTwice) {
  cfg_.tarnvel_binary = RECORDING_NODE;
  auto& rt = make();
  bool installed = false;
  node_->scripts["RunMApp"] = [&](const hprose::list& args) -> platform::result<hvalue> {
    EXPECT_EQ(args[0], hvalue("health"));
    if (!installed) return platform::fail("no such application");
    return healthAnswer("node-1");
  };
  // The sync command installs the application.
  node_->scripts["RunMApp"] =
      [&, first = true](const hprose::list&) mutable -> platform::result<hvalue> {
    // The flag belongs to the stored lambda and keeps its value between calls: the first probe
    // fails, which leads to the sync command, and the second gets the health answer.
    if (first) {
      first = false;
      installed = true;
      return platform::fail("no such application");
    }
    return healthAnswer("node-1");
  };
  ASSERT_TRUE(rt.prepare());
  EXPECT_EQ(node_->calls["RunMApp"], 2);
  EXPECT_EQ(nodeCalls(), std::vector<std::string>{"[velloc][sync][--mid][app-1]"});
}

// Two ways to fail. A node with the wrong id is probed again after the sync command, which gives
// two calls and the "install" message. When the command itself fails there is no second probe, so
// there is one call and the "not available" message.
TEST_F(RuntimeTest, PrepareRefusesAnotherNodeOrAMissingApplication) {
  auto& rt = make();
  node_->scripts["RunMApp"] = [](const hprose::list&) -> platform::result<hvalue> {
    return healthAnswer("node-2");
  };
  auto refused = rt.prepare();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "install the matching Marrowick household application before starting the "
            "identity service");
  EXPECT_EQ(node_->calls["RunMApp"], 2);

  // Takes effect with the make() that follows, which also starts the call counts at zero again.
  cfg_.tarnvel_binary = FALSE_PROGRAM;
  auto& failing = make();
  node_->scripts["RunMApp"] = [](const hprose::list&) -> platform::result<hvalue> {
    return platform::fail("not installed");
  };
  auto unavailable = failing.prepare();
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().text(),
            "matching household application is not available on this node");
  EXPECT_EQ(node_->calls["RunMApp"], 1);
}

// The same answer is enough under the default transport, as the first prepare test shows, so the
// refusal here comes from the transport setting alone.
TEST_F(RuntimeTest, NodeTransportHealthNeedsTheTransportFields) {
  cfg_.transport = "tarnvel";
  auto& rt = make();
  node_->scripts["RunMApp"] = [](const hprose::list&) -> platform::result<hvalue> {
    return healthAnswer("node-1");
  };
  EXPECT_FALSE(rt.prepare());
}

TEST_F(RuntimeTest, HungCommandIsKilled) {
  cfg_.tarnvel_binary = RECORDING_NODE;
  // A limit of 200 ms replaces the default of 30 s, so the test need not wait long for the command
  // to be ended. The error text is a general one and does not mention the time.
  auto& rt = make(std::chrono::milliseconds(200));
  auto result = rt.command({"hang"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Tarnvel identity operation failed");
}

// Tries to open the private container without a session. A refused open proves the point at once;
// if the open succeeds, the reads must be refused. A failure of any other kind proves nothing and
// is reported as "could not verify", and a read that succeeds stops the setup.
TEST_F(RuntimeTest, VerifyPrivateAccess) {
  struct {
    const char* name;
    std::function<platform::result<hvalue>(const hprose::list&)> open, data, readdir;
    // The row "empty handle" gets no usable handle, yet VCClose is still expected once; only an
    // open that failed leaves nothing to close.
    const char* want;  // "" = verified
    int data_calls;
    int close_calls;
  } cases[] = {
      {"refused open", [](auto&) -> platform::result<hvalue> { return denied(); }, nullptr, nullptr,
       "", 0, 0},
      {"other open failure",
       [](auto&) -> platform::result<hvalue> { return platform::fail("boom"); }, nullptr, nullptr,
       "could not verify native private Velloc access", 0, 0},
      {"empty handle", [](auto&) -> platform::result<hvalue> { return hvalue(""); }, nullptr,
       nullptr, "could not verify native private Velloc access", 0, 1},
      {"anonymous read", [](auto&) -> platform::result<hvalue> { return hvalue("h1"); },
       [](auto&) -> platform::result<hvalue> { return hprose::bytes{"x"}; },
       [](auto&) -> platform::result<hvalue> { return denied(); },
       "Tarnvel permits anonymous reads of the private Velloc; household setup stopped", 1, 1},
      {"reads refused", [](auto&) -> platform::result<hvalue> { return hvalue("h1"); },
       [](auto&) -> platform::result<hvalue> { return denied(); },
       [](auto&) -> platform::result<hvalue> { return denied(); }, "", 1, 1},
      {"reads fail otherwise", [](auto&) -> platform::result<hvalue> { return hvalue("h1"); },
       [](auto&) -> platform::result<hvalue> { return platform::fail("io"); },
       [](auto&) -> platform::result<hvalue> { return denied(); },
       "could not verify native private Velloc read permissions", 1, 1},
  };
  for (const auto& tc : cases) {
    // A new runtime for each row, so the counts below belong to this row alone.
    auto& rt = make();
    node_->scripts["VCOpen"] = tc.open;
    // An empty function leaves the method without a script. Those rows end before any read, which
    // their data_calls of 0 confirms.
    if (tc.data) node_->scripts["VFGetData"] = tc.data;
    if (tc.readdir) node_->scripts["VFReaddir"] = tc.readdir;
    node_->scripts["VCClose"] = [](auto&) -> platform::result<hvalue> { return hvalue(); };
    auto result = rt.verifyPrivateRPC("mid-12345", "cur");
    if (*tc.want == '\0') {
      EXPECT_TRUE(result) << tc.name << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result) << tc.name;
      EXPECT_EQ(result.error().text(), tc.want) << tc.name;
    }
    EXPECT_EQ(node_->calls["VFGetData"], tc.data_calls) << tc.name;
    // An anonymous handle is always closed again.
    EXPECT_EQ(node_->calls["VCClose"], tc.close_calls) << tc.name;
  }
}

// The names "cur" and "last" are left out, duplicates are merged, and the rest is sorted by
// number: 10 comes after 3, where a text sort would put it before 2. "last" without any numbered
// version is an error, while "cur" alone or a null answer gives an empty list. An element that is
// not text, or not a number, fails the whole list.
TEST_F(RuntimeTest, ContainerVersions) {
  struct {
    hvalue answer;
    std::vector<std::string> want;
    const char* error;
  } cases[] = {
      {hprose::list{"cur", "3", "last", "10", "2", "3"}, {"2", "3", "10"}, nullptr},
      {hprose::list{"cur"}, {}, nullptr},
      {hvalue(), {}, nullptr},
      {hprose::list{"cur", "last"}, {}, "committed container history unavailable"},
      {hprose::list{"1", "v2"}, {}, "unknown container version format"},
      {hprose::list{"1", 2}, {}, "invalid container version list"},
      {hvalue("1"), {}, "invalid container version list"},
  };
  for (const auto& tc : cases) {
    auto& rt = make();
    node_->scripts["GetVar"] = [&](const hprose::list& args) -> platform::result<hvalue> {
      EXPECT_EQ(args[1], hvalue("vcversions"));
      EXPECT_EQ(args[2], hvalue("mid-12345"));
      return tc.answer;
    };
    auto got = rt.containerVersions("sid", "mid-12345");
    if (tc.error == nullptr) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), tc.error);
    }
  }
}

// The member's tree is /marrowick-work/ followed by the drive id, and only it or paths below it
// may be removed. The refused paths are a sibling that shares the prefix, one that climbs out with
// "..", and one that ends in a slash.
TEST_F(RuntimeTest, RemoveUploadStageStaysInsideTheWorkingTree) {
  auto& rt = make();
  node_->scripts["FilesRm"] = [](auto&) -> platform::result<hvalue> { return hvalue(); };
  core::user member;
  member.state = "active";
  member.drive_mid = "abcdefgh";
  const std::string tree = "/marrowick-work/abcdefgh";
  EXPECT_TRUE(rt.removeUploadStage("sid", member, tree, true));
  EXPECT_TRUE(rt.removeUploadStage("sid", member, tree + "/x", false));
  for (const std::string& refused : {tree + "x", tree + "/a/../../other", tree + "/"}) {
    auto result = rt.removeUploadStage("sid", member, refused, true);
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error().text(), "marrowick.drive.staging_cleanup_failed");
  }
  // A member who is not active is refused even for the path that was accepted above.
  member.state = "suspended";
  EXPECT_FALSE(rt.removeUploadStage("sid", member, tree, true));
  // Only the two accepted removals reached the node; the refusals were decided before any call.
  EXPECT_EQ(node_->calls["FilesRm"], 2);
}

// The fake tree starts with /a. For /a/b/c the runtime finds /a, makes /a/b and fails at the last
// step; created then names just /a/b, so the list is filled in even when the call fails. The
// second request finds everything present and reports nothing made.
TEST_F(RuntimeTest, EnsureDirectoryReportsWhatItMade) {
  auto& rt = make();
  std::map<std::string, std::vector<std::string>> tree = {{"/", {"a"}}};
  node_->scripts["FilesLs"] = [&](const hprose::list& args) -> platform::result<hvalue> {
    hprose::list out;
    // operator[] gives an empty list for a path not yet known, so a new directory reads as empty.
    for (const auto& name : tree[std::string(*args[1].asText())]) {
      out.push_back(hprose::map{{"Name", name}, {"Type", 1}});
    }
    return out;
  };
  node_->scripts["FilesMkdir"] = [&](const hprose::list& args) -> platform::result<hvalue> {
    std::string path(*args[1].asText());
    if (path == "/a/b/c") return platform::fail("mkdir refused");
    // Adds the new name to its parent's list: "/a/b" has its last slash at 2, giving parent "/a"
    // and name "b". A slash at 0 means the parent is the root, whose key is "/" and not an empty
    // string.
    auto slash = path.rfind('/');
    tree[slash == 0 ? "/" : path.substr(0, slash)].push_back(path.substr(slash + 1));
    return hvalue();
  };
  std::vector<std::string> created;
  auto result = rt.ensureDirectory("sid", "/a/b/c", created);
  ASSERT_FALSE(result);
  EXPECT_EQ(created, std::vector<std::string>{"/a/b"});
  created.clear();
  EXPECT_TRUE(rt.ensureDirectory("sid", "/a/b", created));
  EXPECT_TRUE(created.empty());
}

// The object's id is its path, and kind and media type come from the name's ending, whose case
// does not matter. A nested object has its folder's path as parent_id, while one at the top has
// "root". Times the listing does not give are null.
TEST(ObjectViewTest, FolderEntriesBecomeObjectViews) {
  lsLink photo{"IMG_1.HEIC", "bafkreiphoto", 2048, 2, ""};
  EXPECT_EQ(platform::json::encodeCompact(objectFromLink("/trip/IMG_1.HEIC", photo)),
            "{\"content_id\":\"bafkreiphoto\",\"created_at\":null,\"display_name\":\"IMG_1.HEIC\","
            "\"kind\":\"image\",\"media_type\":\"image/heic\",\"modified_at\":null,"
            "\"object_id\":\"/trip/IMG_1.HEIC\",\"parent_id\":\"/trip\",\"parent_path\":\"/trip\","
            "\"path\":\"/trip/IMG_1.HEIC\",\"plaintext_size\":2048}");
  // Both types count as folders. The type wins over the name, so "trip.mp4" is no video, and the
  // size the listing gives is replaced by 0.
  for (int64_t folder_type : {1, 5}) {
    lsLink folder{"trip.mp4", "bafybeifolder", 4096, folder_type, ""};
    platform::json::value view = objectFromLink("/trip.mp4", folder);
    EXPECT_EQ(view.find("kind")->asString(), "folder");
    EXPECT_EQ(view.find("media_type")->asString(), "inode/directory");
    EXPECT_EQ(view.find("parent_id")->asString(), "root");
    EXPECT_EQ(platform::json::encodeCompact(*view.find("plaintext_size")), "0");
  }
}

// Spaces and case are ignored, and a unit is required. GB counts in powers of ten and TiB in
// powers of two: 1TiB is 1024 to the fourth power. Zero and negative sizes are refused. So are
// overflows, before or after multiplying: 18446744073709551616 is 2 to the 64th, one more than
// fits, and 18446744074 fits as a number but not times 1000000000.
TEST(StorageTest, ParseStorageSize) {
  struct {
    const char* text;
    uint64_t bytes;
    const char* error;
  } cases[] = {
      {"500GB", 500000000000ull, nullptr},
      {" 500 gb ", 500000000000ull, nullptr},
      {"1TiB", 1099511627776ull, nullptr},
      {"1024B", 1024, nullptr},
      {"500", 0, "unsupported Tarnvel StorageMax unit"},
      {"500 GiBs", 0, "unsupported Tarnvel StorageMax unit"},
      {"0GB", 0, "invalid Tarnvel StorageMax value"},
      {"-1GB", 0, "invalid Tarnvel StorageMax value"},
      {"18446744073709551616B", 0, "invalid Tarnvel StorageMax value"},
      {"18446744074GB", 0, "invalid Tarnvel StorageMax value"},
  };
  for (const auto& tc : cases) {
    auto got = parseStorageSize(tc.text);
    if (tc.error == nullptr) {
      ASSERT_TRUE(got) << tc.text;
      EXPECT_EQ(*got, tc.bytes) << tc.text;
    } else {
      ASSERT_FALSE(got) << tc.text;
      EXPECT_EQ(got.error().text(), tc.error) << tc.text;
    }
  }
}

// The uneven spacing in the text is deliberate: decoding and encoding it again would lose it, so
// only the value itself may be replaced.
TEST(StorageTest, ReplaceStorageMaxKeepsEveryOtherByte) {
  std::string config =
      "{\n  \"Datastore\": {\n    \"StorageMax\": \"10GB\",  \"Other\": 1\n  },"
      "\n  \"Keep\" : [ 1,2 ]\n}\n";
  auto replaced = replaceStorageMax(config, "500GB");
  ASSERT_TRUE(replaced) << replaced.error().text();
  std::string want = config;
  want.replace(want.find("\"10GB\""), 6, "\"500GB\"");
  EXPECT_EQ(*replaced, want);

  // The second StorageMax stands outside Datastore, and the text is still refused, since the key
  // must be unique in the whole file.
  auto twice =
      replaceStorageMax(R"({"Datastore":{"StorageMax":"1GB"},"x":{"StorageMax":"1GB"}})", "2GB");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "Tarnvel datastore StorageMax must occur exactly once");
  // A number is refused and not turned into text.
  auto number = replaceStorageMax(R"({"Datastore":{"StorageMax":10}})", "2GB");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().text(), "Tarnvel datastore StorageMax is not a string");
  EXPECT_FALSE(replaceStorageMax("{", "2GB"));
}

TEST_F(RuntimeTest, StorageSetLimit) {
  fs::create_directories(root_ / "ds");
  const std::string config = R"({"Datastore":{"StorageMax":"10GB"}})";
  std::ofstream(root_ / "ds" / "config") << config;
  const std::string config_path = (root_ / "ds" / "config").string();
  // The mode is set after the file is written and before the runtime touches it, so the check
  // further down can tell whether the rewrite kept it.
  ASSERT_TRUE(platform::setMode(config_path, 0640));
  auto& rt = make();
  // The node reports 2 GB in use and a running limit of 10 GB. A new limit of 1 GB is therefore
  // below the usage and refused, while 500 GB is accepted.
  node_->scripts["RepoStat"] = [](auto&) -> platform::result<hvalue> {
    return hprose::map{{"RepoSize", 2000000000}, {"StorageMax", 10000000000ll}, {"NumObjects", 7}};
  };
  auto below = rt.storageSetLimit("sid", {{"storage_max_gb", "1"}});
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().text(), "marrowick.storage.limit_below_usage");
  // Zero, empty text, a word and a number that overflows as bytes share one error, distinct from
  // the one for a limit below the usage.
  for (const char* bad : {"0", "", "x", "18446744074"}) {
    auto invalid = rt.storageSetLimit("sid", {{"storage_max_gb", bad}});
    ASSERT_FALSE(invalid) << bad;
    EXPECT_EQ(invalid.error().text(), "marrowick.storage.invalid_limit");
  }
  auto set = rt.storageSetLimit("sid", {{"storage_max_gb", " 500 "}});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->find("storage_max")->asString(), "500GB");
  EXPECT_EQ(set->find("restart_required")->asBool(), true);
  EXPECT_EQ(set->find("used_bytes")->toInt64(), 2000000000);
  EXPECT_EQ(*platform::readFile(config_path), R"({"Datastore":{"StorageMax":"500GB"}})");
  // The node's file keeps its access, whatever the service's own files get.
  if (platform::modesKept()) {
    EXPECT_EQ(*platform::fileMode(config_path), 0640u);
  }
  // The node still runs with 10GB: the file's 500GB is not in effect yet.
  auto got = rt.storageGet("sid");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("restart_required")->asBool(), true);
  // Reports the limit from the file, not the 10 GB the node gave; the difference between the two
  // is what restart_required tells.
  EXPECT_EQ(got->find("storage_max_gb")->toInt64(), 500);
  // No temporary file is left beside the configuration.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "ds"), fs::directory_iterator()), 1);
}

// "hash" wins over "Hash" unless it is empty. A hash that is not text counts as missing, the
// fields of an object are read like those of a map, and any other value gives an empty result
// rather than an error.
TEST(StatHashTest, PrefersANonEmptyLowerCaseHash) {
  EXPECT_EQ(statHash(hprose::map{{"Hash", "B"}, {"hash", "a"}}), "a");
  EXPECT_EQ(statHash(hprose::map{{"Hash", "B"}, {"hash", ""}}), "B");
  EXPECT_EQ(statHash(hprose::map{{"Hash", 5}}), "");
  hprose::object stat{"Stat", {{"Hash", hvalue("c")}}};
  EXPECT_EQ(statHash(stat), "c");
  EXPECT_EQ(statHash(hvalue("x")), "");
}

// A node on which members log in: the node executable writes its output files, and every login
// gives a new session.
class SessionTest : public RuntimeTest {
 protected:
  // The base set-up comes first because it fills cfg_ with TRUE_PROGRAM, which is then replaced.
  // The login needs a program that writes files, since its token is passed through one.
  void SetUp() override {
    RuntimeTest::SetUp();
    platform::setNowForTest(kStart);
    // Each tpki subcommand writes the file named after -o.
    cfg_.tarnvel_binary = RECORDING_NODE;
    make();
    // The counter is shared between the fixture and the script that captures a copy of the
    // pointer, so it outlives either. It is atomic because logins may come from several threads.
    logins_ = std::make_shared<std::atomic<int>>(0);
    node_->scripts["LoginWithPPT"] =
        [n = logins_](const hprose::list&) -> platform::result<hvalue> {
      // Sessions are numbered from sid-1, so two logins never give the same session and a reused
      // one can be told from a new one.
      int k = ++*n;
      return hprose::map{{"Sid", "sid-" + std::to_string(k)}, {"Uid", "uid-1"}};
    };
    member_.id = "member-1";
    member_.state = "active";
    member_.drive_mid = "drive-12345";
    member_.identity_mid = "identity-12345";
  }
  void TearDown() override {
    // The test clock lies outside the fixture, so it must be given back or later tests in this
    // process would run at the set time.
    platform::setNowForTest(std::nullopt);
    RuntimeTest::TearDown();
  }

  static constexpr int64_t kStart = 1800000000;
  std::shared_ptr<std::atomic<int>> logins_;
  core::user member_;
};

// 55 minutes are 3300 seconds, and the limit itself is already too late: at 3299 the session is
// reused, at 3300 it is gone and login asks the node again.
TEST_F(SessionTest, ACachedSessionIsReusedUntil55MinutesAfterItsLogin) {
  auto first = runtime_->login(member_);
  ASSERT_TRUE(first) << first.error().text();
  // The first login writes the node's user into the member's record; later logins are compared
  // with it.
  EXPECT_EQ(member_.authority_uid, "uid-1");
  EXPECT_TRUE(runtime_->hasSession(member_.id));
  platform::setNowForTest(kStart + 3299);
  EXPECT_EQ(*runtime_->login(member_), *first);
  EXPECT_EQ(logins_->load(), 1);
  EXPECT_TRUE(runtime_->hasSession(member_.id));
  platform::setNowForTest(kStart + 3300);
  EXPECT_FALSE(runtime_->hasSession(member_.id));
  auto second = runtime_->login(member_);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(logins_->load(), 2);
  // A login whose node user differs from the recorded one is refused; the record stays.
  node_->scripts["LoginWithPPT"] = [](const hprose::list&) -> platform::result<hvalue> {
    return hprose::map{{"Sid", "sid-x"}, {"Uid", "uid-2"}};
  };
  // Drops the cached session. Without this the login would return it and never reach the node, so
  // the changed user would go unnoticed.
  runtime_->forget(member_.id);
  auto refused = runtime_->login(member_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "user authority changed; refusing replacement");
  EXPECT_EQ(member_.authority_uid, "uid-1");
  // The one-use login token never stays on disk.
  EXPECT_FALSE(fs::exists(fs::path(cfg_.state_dir) / "authorities" / "member-1" / "login.ppt"));
}

// A failure is retried only if the session came from the cache. The first call logs in and fails,
// which makes one login. The second fails with the cached session, logs in anew and fails again,
// which makes two. The third finds the cached one expired, logs in once and is not retried, which
// makes three.
TEST_F(SessionTest, OnlyAFailureWithAnOlderSessionIsRetried) {
  // "storage_get" fails without a datastore configuration: each attempt logs in only when no
  // fresh session is cached.
  auto storageGet = [&] {
    auto got = runtime_->entry(member_, "storage_get", {}, "");
    EXPECT_FALSE(got);
    return got ? std::string() : got.error().text();
  };
  EXPECT_EQ(storageGet(), "marrowick.storage.configuration_unavailable");
  EXPECT_EQ(logins_->load(), 1);  // a fresh session: not retried
  EXPECT_EQ(storageGet(), "marrowick.storage.configuration_unavailable");
  EXPECT_EQ(logins_->load(), 2);  // the cached session may be at fault: one new login and retry
  // The second login took place at kStart, since the clock had not moved, so one second past the
  // limit is enough to expire its session.
  platform::setNowForTest(kStart + 3300 + 1);
  EXPECT_EQ(storageGet(), "marrowick.storage.configuration_unavailable");
  EXPECT_EQ(logins_->load(), 3);  // the cached one had expired: the new one is fresh
}

// Each row breaks one step of a store that would otherwise succeed, and every one must give the
// same error text. The last row changes nothing and shows that the shared scripts do lead to
// success, so the failures come from the changed step.
TEST_F(SessionTest, StoreAvatarFailuresCloseTheHandle) {
  auto ok = [](hvalue v) {
    return [v](const hprose::list&) -> platform::result<hvalue> { return v; };
  };
  auto broken = [](const hprose::list&) -> platform::result<hvalue> {
    return platform::fail("node trouble");
  };
  const std::string cid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
  struct {
    const char* name;
    std::map<std::string, fakeCaller::script> change;
    // How often VCOpen is expected to be called: not at all if the container could not be created,
    // otherwise once.
    int opens;
  } cases[] = {
      {"container not created", {{"VCCreate", broken}}, 0},
      {"not opened", {{"VCOpen", broken}}, 1},
      {"empty handle", {{"VCOpen", ok(hvalue(""))}}, 1},
      {"not truncated", {{"VFTruncate", broken}}, 1},
      {"not written", {{"VFSetData", broken}}, 1},
      {"written short", {{"VFSetData", ok(hvalue(3))}}, 1},
      {"not committed", {{"VCBackup", broken}}, 1},
      {"no tree", {{"FilesStat", broken}}, 1},
      {"not a content id", {{"FilesStat", ok(hprose::map{{"Hash", "Qm0"}})}}, 1},
      {"not pinned", {{"IpfsPinAdd", broken}}, 1},
      {"stored", {}, 1},
  };
  for (const auto& tc : cases) {
    // A new runtime has new fakes, so the login and all the steps must be scripted again for each
    // row.
    make();
    node_->scripts["LoginWithPPT"] = ok(hprose::map{{"Sid", "sid-1"}, {"Uid", "uid-1"}});
    node_->scripts["VCCreate"] = ok(hvalue("avatar-12345"));
    node_->scripts["VCOpen"] = ok(hvalue("h1"));
    node_->scripts["VFTruncate"] = ok(hvalue());
    // The number of bytes taken, here the length of "image". The row "written short" answers 3,
    // which must count as a failure although the call itself succeeded.
    node_->scripts["VFSetData"] = ok(hvalue(5));
    node_->scripts["VCClose"] = ok(hvalue());
    slow_->scripts["VCBackup"] = ok(hvalue("1"));
    node_->scripts["FilesStat"] = ok(hprose::map{{"Hash", cid}});
    node_->scripts["IpfsPinAdd"] = ok(hvalue());
    // VCBackup goes through the caller with the long time-out, so its replacement must be set
    // there; on node_ it would never be asked and the row would succeed.
    for (const auto& [method, script] : tc.change) {
      (method == "VCBackup" ? slow_ : node_)->scripts[method] = script;
    }
    auto stored = runtime_->storeAvatar(member_, "image");
    if (std::string(tc.name) == "stored") {
      ASSERT_TRUE(stored) << stored.error().text();
      EXPECT_EQ(*stored, cid);
    } else {
      ASSERT_FALSE(stored) << tc.name;
      EXPECT_EQ(stored.error().text(), "marrowick.profile.avatar_upload_failed") << tc.name;
    }
    EXPECT_EQ(node_->calls["VCOpen"], tc.opens) << tc.name;
    // Every handle the node gave is closed again.
    bool handle_given = tc.opens == 1 && tc.change.count("VCOpen") == 0;
    // In the rows "not opened" and "empty handle" VCOpen was called but gave no handle, so no
    // close is expected. In the later failures the close must still happen.
    EXPECT_EQ(node_->calls["VCClose"], handle_given ? 1 : 0) << tc.name;
  }
}

// Fails if storing one member's picture holds back another's. The first member's write is held
// open in its script while the second member's whole store runs to its end.
TEST_F(SessionTest, ProfilePicturesOfDifferentMembersAreWrittenAtOnce) {
  auto ok = [](hvalue v) {
    return [v](const hprose::list&) -> platform::result<hvalue> { return v; };
  };
  const std::string cid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
  // Replaces the first seven characters of the fourth argument with "avatar-", so each member gets
  // a container of its own, such as avatar-member-1.
  node_->scripts["VCCreate"] = [](const hprose::list& args) -> platform::result<hvalue> {
    return hvalue("avatar-" + std::string(*args[3].asText()).substr(7));
  };
  // Uses the container's id as the handle, which lets the write script below see whose picture it
  // is given.
  node_->scripts["VCOpen"] = [](const hprose::list& args) -> platform::result<hvalue> {
    return args[1];
  };
  node_->scripts["VFTruncate"] = ok(hvalue());
  node_->scripts["VCClose"] = ok(hvalue());
  slow_->scripts["VCBackup"] = ok(hvalue("1"));
  node_->scripts["FilesStat"] = ok(hprose::map{{"Hash", cid}});
  node_->scripts["IpfsPinAdd"] = ok(hvalue());
  // The first member's write waits until the second member's picture is stored.
  std::promise<void> second_done;
  std::shared_future<void> second_future = second_done.get_future().share();
  std::promise<void> first_writing;
  // Only the first member's write waits. Its promise can be set just once, so this script relies
  // on a single write per store.
  node_->scripts["VFSetData"] = [&](const hprose::list& args) -> platform::result<hvalue> {
    if (args[0] == hvalue("avatar-member-1")) {
      first_writing.set_value();
      // The time limit turns a store that waits for the other member into a failed test instead of
      // a hang.
      if (second_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return platform::fail("the other member's picture waited for this one");
      }
    }
    return hvalue(5);
  };
  // Copied before the other thread starts, because that thread works on member_ itself.
  core::user other = member_;
  other.id = "member-2";
  auto first =
      std::async(std::launch::async, [&] { return runtime_->storeAvatar(member_, "image"); });
  // Starts the second store only when the first is inside its write, so the two are certain to
  // overlap.
  first_writing.get_future().wait();
  auto second = runtime_->storeAvatar(other, "image");
  EXPECT_TRUE(second) << second.error().text();
  // Must come after the second store has returned: releasing the first write earlier would let the
  // test pass even if the stores ran one after the other.
  second_done.set_value();
  auto first_result = first.get();
  EXPECT_TRUE(first_result) << first_result.error().text();
}

// Publishes the member's record, first with a commit that fails, then after a restart with one
// that succeeds. The pending mark must appear with the failure, outlast the runtime and go away
// only with the success.
TEST_F(SessionTest, IdentityPublicationStaysPendingUntilItSucceeds) {
  std::string published;
  node_->scripts["VCOpen"] = [&](const hprose::list& args) -> platform::result<hvalue> {
    // An open with an empty session is the anonymous check of private access and must be refused;
    // opens with a session get a handle.
    if (args[0] == hvalue("")) return denied();
    return hvalue("h");
  };
  node_->scripts["VFSetData"] = [&](const hprose::list& args) -> platform::result<hvalue> {
    published = std::string(*args[1].asText());
    return hvalue(static_cast<int64_t>(published.size()));
  };
  node_->scripts["VFTruncate"] = [](auto&) -> platform::result<hvalue> { return hvalue(); };
  node_->scripts["VCClose"] = [](auto&) -> platform::result<hvalue> { return hvalue(); };
  // Everything before the commit succeeds, so the record was written but not committed, and that
  // must still count as pending.
  slow_->scripts["VCBackup"] = [](auto&) -> platform::result<hvalue> {
    return platform::fail("no space left on device");
  };
  // Gives back what was last written, so a read after the write sees the same text.
  node_->scripts["VFGetData"] = [&](auto&) -> platform::result<hvalue> {
    return hprose::bytes{published};
  };
  EXPECT_FALSE(runtime_->identityPending(member_));
  auto failed = runtime_->identity(member_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "identity commit failed");
  EXPECT_TRUE(runtime_->identityPending(member_));
  // A new runtime (a restart) still knows.
  make();
  EXPECT_TRUE(runtime_->identityPending(member_));
  node_->scripts = {};
  // The uid must be the one recorded by the first login; another would be refused as a changed
  // authority before anything is published.
  node_->scripts["LoginWithPPT"] = [](auto&) -> platform::result<hvalue> {
    return hprose::map{{"Sid", "sid-9"}, {"Uid", "uid-1"}};
  };
  node_->scripts["VCOpen"] = [&](const hprose::list& args) -> platform::result<hvalue> {
    if (args[0] == hvalue("")) return denied();
    return hvalue("h");
  };
  node_->scripts["VFSetData"] = [&](const hprose::list& args) -> platform::result<hvalue> {
    published = std::string(*args[1].asText());
    return hvalue(static_cast<int64_t>(published.size()));
  };
  node_->scripts["VFTruncate"] = [](auto&) -> platform::result<hvalue> { return hvalue(); };
  node_->scripts["VCClose"] = [](auto&) -> platform::result<hvalue> { return hvalue(); };
  // The one step that differs from the first attempt: the commit now succeeds.
  slow_->scripts["VCBackup"] = [](auto&) -> platform::result<hvalue> { return hvalue("2"); };
  node_->scripts["VFGetData"] = [&](auto&) -> platform::result<hvalue> {
    return hprose::bytes{published};
  };
  auto published_ok = runtime_->identity(member_);
  ASSERT_TRUE(published_ok) << published_ok.error().text();
  EXPECT_FALSE(runtime_->identityPending(member_));
  // Compared with the record as it is after the call, so the text includes the node user that the
  // login filled in.
  EXPECT_EQ(published, core::encodeUser(member_));
}

// Spaces inside the quoted value are dropped from the text returned and before the size is worked
// out: 650 times 1000000000. RepoStat has no script here, so the usage is unknown; the call still
// succeeds and says so in usage_available.
TEST_F(RuntimeTest, StorageGetTrimsTheConfiguredText) {
  fs::create_directories(root_ / "ds");
  std::ofstream(root_ / "ds" / "config") << R"({"Datastore":{"StorageMax":" 650GB "}})";
  auto& rt = make();
  auto got = rt.storageGet("sid");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->find("storage_max")->asString(), "650GB");
  EXPECT_EQ(got->find("storage_max_bytes")->toInt64(), 650000000000);
  EXPECT_EQ(got->find("usage_available")->asBool(), false);
}

// Errors from the transport are cut to the method's name and "call failed", so an address or a
// decoding detail does not reach the caller. Their kind is kept, so a time-out can still be told
// from other failures.
TEST(NodeRpcTest, TransportDetailsStayInTheLog) {
  auto caller = std::make_unique<fakeCaller>();
  fakeCaller* node = caller.get();
  nodeRpc rpc(std::move(caller), std::make_unique<fakeCaller>());
  node->scripts["FilesMkdir"] = [](auto&) -> platform::result<hvalue> {
    return platform::fail(
        "FilesMkdir call failed: Post \"http://127.0.0.1:4801/webapi/\": connection refused",
        platform::errorKind::kTimeout);
  };
  node->scripts["FilesRm"] = [](auto&) -> platform::result<hvalue> {
    return platform::fail("FilesRm reply: hprose: empty reply");
  };
  // This text has neither the "call failed:" nor the "reply:" form of the two above. It must
  // arrive whole, since isPermissionDenied() depends on it.
  node->scripts["FilesMv"] = [](auto&) -> platform::result<hvalue> {
    return platform::fail("1101:Permission denied");
  };
  auto mkdir = rpc.filesMkdir("sid", "/a");
  ASSERT_FALSE(mkdir);
  EXPECT_EQ(mkdir.error().text(), "FilesMkdir call failed");
  EXPECT_TRUE(mkdir.error().isTimeout());
  auto rm = rpc.filesRm("sid", "/a", false, false);
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().text(), "FilesRm call failed");
  // What the node itself answered passes as it is.
  auto mv = rpc.filesMv("sid", "/a", "/b");
  ASSERT_FALSE(mv);
  EXPECT_TRUE(isPermissionDenied(mv.error()));
}

}  // namespace
}  // namespace node
