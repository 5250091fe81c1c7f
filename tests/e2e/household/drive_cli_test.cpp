// A member's drive read through the `marrowick` command line alone: the node stand-in and the
// identity service run as real processes; the member's drive holds a legacy tree written on the
// stand-in while the service was stopped, upgraded on the first command. The commands list it
// page by page, search it, show the trash and a file's details, print a file, and download files
// by ticket: one download is interrupted by the node failing mid-file and resumed by the next
// run, and a partial download left by a killed command, of other content, is not continued but
// started again.

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/state.h"
#include "devnode/test_control.h"
#include "node/runtime_impl.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "running_household.h"

namespace household::testing {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;

// A file of three download pieces (512 KiB each), with NUL bytes in it.
std::string big(int seed) {
  std::string out(1200000, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(((i + seed) * 7919) >> 5);
  return out;
}

// A legacy tree: file paths and their bytes.
using legacyTree = std::map<std::string, std::string>;

class DriveCliE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = h_.start();
    ASSERT_TRUE(started) << started.error().text();
  }

  std::vector<std::string> command(std::vector<std::string> args) {
    std::vector<std::string> argv = {MARROWICK_BINARY, "--profile", h_.file("phone")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  finished cli(std::vector<std::string> args) {
    auto done = run(command(std::move(args)));
    EXPECT_TRUE(done) << done.error().text();
    return done ? *done : finished{};
  }

  // The JSON of a successful command run with --json.
  json::value ok(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    finished f = cli(args);
    EXPECT_EQ(f.status, 0) << args.at(1) << ": " << f.err;
    auto doc = json::parse(f.out);
    EXPECT_TRUE(doc) << f.out;
    return doc ? *doc : json::value();
  }

  static std::vector<std::string> paths(const json::value& answer) {
    std::vector<std::string> out;
    const json::value* objects = answer.find("objects");
    if (objects == nullptr || !objects->isArray()) {
      ADD_FAILURE() << "no objects in " << json::encodeCompact(answer);
      return out;
    }
    for (const json::value& o : objects->asArray()) out.push_back(o.find("path")->asString());
    return out;
  }

  // Writes `tree` as the latest version of the member's container `mid`, on the node directly
  // (the service is stopped meanwhile), as an older release of the service would have left it.
  void writeLegacyTrees(const std::map<std::string, legacyTree>& trees_by_area) {
    h_.killService();
    auto cfg = core::readConfig(h_.file("identity.json"));
    ASSERT_TRUE(cfg) << cfg.error().text();
    auto st = core::loadState(cfg->state_dir + "/state.json", h_.node_id);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(st->users.size(), 1u);
    core::user member = st->users.begin()->second;
    node::runtimeImpl runtime(*cfg, node::newNodeRpc(cfg->upstream));
    ASSERT_TRUE(runtime.prepare());
    int files = 0;
    for (const auto& [area, tree] : trees_by_area) {
      core::user copy = member;
      copy.drive_mid = area == "backups" ? member.backup_mid : member.drive_mid;
      ASSERT_FALSE(copy.drive_mid.empty()) << area;
      auto sid = runtime.login(copy);
      ASSERT_TRUE(sid) << sid.error().text();
      std::string work = node::runtimeImpl::workTree(copy);
      std::vector<std::string> created;
      ASSERT_TRUE(runtime.ensureDirectory(*sid, work, created));
      for (const auto& [path, bytes] : tree) {
        auto made = runtime.ensureDirectory(*sid, work + path.substr(0, path.rfind('/')), created);
        ASSERT_TRUE(made) << made.error().text();
        std::string local = h_.file("upload-" + std::to_string(files++));
        ASSERT_TRUE(platform::atomicBytes(local, bytes));
        auto cid = runtime.rpc().ipfsAdd(*sid, local);
        ASSERT_TRUE(cid) << cid.error().text();
        auto copied = runtime.rpc().filesCopy(*sid, "ipfs/" + *cid, work + path);
        ASSERT_TRUE(copied) << path << ": " << copied.error().text();
      }
      auto committed = runtime.commit(*sid, copy);
      ASSERT_TRUE(committed) << committed.error().text();
    }
    auto restarted = h_.startService();
    ASSERT_TRUE(restarted) << restarted.error().text();
  }

  // The next gateway requests of the node after the first `skip` fail: a download through the
  // service breaks off after that many pieces.
  // Gateway reads of the file's second piece (512 KiB) onwards fail; the service reads pieces
  // ahead in parallel, so the fault is placed by offset rather than by request count.
  void breakGatewayAfterFirstPiece() {
    json::value fault;
    fault["action"] = "gateway";
    fault["mode"] = "status";
    fault["status"] = 500;
    fault["count"] = 1000;
    fault["from_byte"] = 524288;
    auto client = platform::http::newClient({});
    auto answer =
        client->send("POST", h_.node->url() + "/devnode/control", {}, json::encodeCompact(fault));
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_EQ(answer->status, 200) << answer->body;
  }
  void mendGateway() { ASSERT_TRUE(devnode::testControl(h_.node->url()).reset()); }

  runningHousehold h_;
};

TEST_F(DriveCliE2eTest, ListsFindsReadsAndResumesDownloads) {
  ASSERT_EQ(cli({"enroll", h_.file("setup.json"), "--platform", "ios", "--label", "Ann's phone",
                 "--name", "Ann"})
                .status,
            0);
  const std::string greek = "\xCE\xA6\xCF\x89\xCF\x84\xCE\xBF.jpg";  // Φωτο.jpg
  legacyTree files = {{"/docs/a.txt", "0123456789"},
                      {"/big.bin", big(1)},
                      {"/" + greek, "greek photo"},
                      {"/.marrowick-trash/%2Fdocs%2Fold.txt", "old bytes"}};
  for (int i = 0; i < 10; ++i) files[fmt::format("/docs/many/f{:03}.txt", i)] = std::to_string(i);
  writeLegacyTrees({{"files", files}, {"backups", {{"/big.bin", big(2)}}}});

  // The first command waits while the drive is upgraded, then lists the top folder.
  json::value top = ok({"ls"});
  EXPECT_EQ(paths(top), (std::vector<std::string>{"/big.bin", "/docs", "/" + greek}));
  finished human = cli({"ls", "/docs"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_NE(human.out.find("  a.txt\n"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("  many/\n"), std::string::npos) << human.out;

  // Page by page: 15 rows in pages of 4 are the rows of one page of 10000.
  json::value paged = ok({"ls", "-R", "--page-size", "4"});
  json::value whole = ok({"ls", "-R"});
  EXPECT_EQ(paths(paged).size(), 15u);
  EXPECT_EQ(paths(paged), paths(whole));
  EXPECT_EQ(paged.find("pages")->toInt64(), 4);
  EXPECT_EQ(whole.find("pages")->toInt64(), 1);

  // Names found in creation order; a file and a folder described.
  std::vector<std::string> found = paths(ok({"find", "F00"}));
  EXPECT_EQ(found.size(), 10u);
  for (const auto& p : found) EXPECT_TRUE(p.starts_with("/docs/many/f00")) << p;
  json::value a = ok({"stat", "docs/a.txt"});
  EXPECT_EQ(a.find("plaintext_size")->toInt64(), 10);
  EXPECT_FALSE(a.find("content_id")->asString().empty());
  json::value docs = ok({"stat", "/docs"});
  EXPECT_EQ(docs.find("kind")->asString(), "folder");
  EXPECT_EQ(docs.find("tree_size")->toInt64(), 10 + 10);  // a.txt, and "0" to "9"

  // The trash, and a trashed file read by its trash path.
  json::value trash = ok({"trash"});
  ASSERT_EQ(trash.find("objects")->asArray().size(), 1u);
  const json::value& old = trash.find("objects")->asArray()[0];
  EXPECT_EQ(old.find("original_path")->asString(), "/docs/old.txt");
  EXPECT_EQ(cli({"cat", old.find("trash_path")->asString()}).out, "old bytes");

  // cat writes the bytes as they are; a path that names nothing is refused with a hint.
  finished printed = cli({"cat", "/big.bin"});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_TRUE(printed.out == big(1)) << "cat gave " << printed.out.size() << " bytes";
  finished missing = cli({"stat", "/docs/none.txt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("marrowick ls"), std::string::npos) << missing.err;
  finished folder = cli({"get", "/docs", "-o", h_.file("docs")});
  EXPECT_EQ(folder.status, 2);
  EXPECT_NE(folder.err.find("/docs is a folder"), std::string::npos) << folder.err;

  // A download that breaks off after its first piece keeps that piece and says how to go on.
  std::string out = h_.file("big.bin");
  breakGatewayAfterFirstPiece();
  finished broken = cli({"get", "/big.bin", "-o", out});
  EXPECT_EQ(broken.status, 3) << broken.err;
  EXPECT_NE(broken.err.find("run the same command again to resume"), std::string::npos)
      << broken.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out + ".marrowick-part"), 524288u);
  mendGateway();
  finished resumed = cli({"get", "/big.bin", "-o", out});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("Resuming /big.bin at 512 KiB"), std::string::npos) << resumed.err;
  EXPECT_NE(resumed.err.find("(100%)"), std::string::npos) << resumed.err;
  EXPECT_NE(resumed.out.find("524288 of them from an earlier run"), std::string::npos)
      << resumed.out;
  EXPECT_TRUE(*platform::readFile(out) == big(1));
  EXPECT_FALSE(fs::exists(out + ".marrowick-part"));
  EXPECT_FALSE(fs::exists(out + ".marrowick-part.json"));
  EXPECT_EQ(cli({"get", "/big.bin", "-o", out}).status, 2);  // not replaced without --force

  // A partial download of one content is not continued with another of the same size: the
  // backups area's /big.bin has other bytes, so the download starts again from the first byte.
  // This partial download ends with the command killed while it waits to try again.
  std::string other = h_.file("other.bin");
  breakGatewayAfterFirstPiece();
  {
    auto running = childProcess::start(command({"get", "/big.bin", "-o", other}));
    ASSERT_TRUE(running) << running.error().text();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    while (fs::file_size(other + ".marrowick-part", ec) != 524288u &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    running->kill();
    auto killed = running->wait(10s);
    ASSERT_TRUE(killed) << killed.error().text();
    EXPECT_EQ(killed->status, -1) << "the download ended before it was killed: " << killed->err;
  }
  mendGateway();
  ASSERT_EQ(fs::file_size(other + ".marrowick-part"), 524288u);
  json::value fresh = ok({"get", "/big.bin", "--backups", "-o", other});
  EXPECT_EQ(fresh.find("resumed_bytes")->toInt64(), 0);
  EXPECT_EQ(fresh.find("size")->toInt64(), 1200000);
  EXPECT_TRUE(*platform::readFile(other) == big(2));
}

}  // namespace
}  // namespace household::testing
