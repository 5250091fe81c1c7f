// Trees of files against the real processes: "marrowick put" of a folder makes its folders and
// reads back identical, a folder put killed with SIGKILL continues when run again, and
// "marrowick backup" queues a folder for the node, whose worker then commits it. POSIX: the trees
// hold a symbolic link, which the put leaves out.

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "client/upload.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "upload_household.h"

namespace household::testing {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

// A local tree for the tree tests: nested folders, an empty one, a symbolic link (left out),
// files of one chunk, of several and of none. Gives the files' paths below the top.
std::vector<std::string> makeTree(const std::string& top, int64_t big) {
  std::vector<std::pair<std::string, int64_t>> files = {
      {"a.txt", 1000},
      {"b.bin", big},
      {"docs/c.txt", 2 * client::kUploadChunk + 7},
      {"docs/deep/d.txt", 0}};
  std::vector<std::string> names;
  for (const auto& [name, size] : files) {
    std::string path = top + "/" + name;
    EXPECT_TRUE(platform::makeDirectories(path.substr(0, path.rfind('/')), 0700));
    EXPECT_TRUE(platform::atomicBytes(path, content(size)));
    names.push_back(name);
  }
  EXPECT_TRUE(platform::makeDirectories(top + "/empty", 0700));
  std::filesystem::create_symlink("a.txt", top + "/link");
  return names;
}

class UploadTreeE2eTest : public uploadHousehold {
 protected:
  // Every file of the tree reads back identical from `drive_top`.
  void expectReadsBack(const std::vector<std::string>& names, const std::string& drive_top,
                       const std::vector<std::string>& extra = {}) {
    for (const auto& name : names) {
      std::vector<std::string> args = {"cat", drive_top + "/" + name};
      args.insert(args.end(), extra.begin(), extra.end());
      finished printed = cli(args);
      EXPECT_EQ(printed.status, 0) << name << ": " << printed.err;
      EXPECT_TRUE(printed.out == *platform::readFile(h_.file("trip/" + name)))
          << name << ": cat gave " << printed.out.size() << " bytes";
    }
  }

  std::set<std::string> listed(const std::vector<std::string>& args) {
    finished ls = cli(args);
    EXPECT_EQ(ls.status, 0) << ls.err;
    auto doc = json::parse(ls.out);
    std::set<std::string> paths;
    if (!doc) return paths;
    for (const auto& o : doc->find("objects")->asArray()) {
      paths.insert(o.find("path")->asString() +
                   (o.find("kind")->asString() == "folder" ? "/" : ""));
    }
    return paths;
  }
};

TEST_F(UploadTreeE2eTest, PutOfAFolderMakesItsFoldersAndReadsBackIdentical) {
  auto names = makeTree(h_.file("trip"), client::kUploadChunk + 5);
  finished put = cli({"--json", "put", h_.file("trip"), "/"});
  ASSERT_EQ(put.status, 0) << put.err;
  auto answer = json::parse(put.out);
  ASSERT_TRUE(answer) << put.out;
  EXPECT_EQ(answer->find("files")->asArray().size(), names.size());
  const auto& skipped = answer->find("skipped")->asArray();
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].find("local")->asString(), h_.file("trip/link"));
  EXPECT_EQ(skipped[0].find("problem")->asBool(), false);

  std::set<std::string> want = {
      "/trip/",           "/trip/a.txt",      "/trip/b.bin",           "/trip/docs/",
      "/trip/docs/c.txt", "/trip/docs/deep/", "/trip/docs/deep/d.txt", "/trip/empty/"};
  EXPECT_EQ(listed({"--json", "ls", "-R"}), want);
  expectReadsBack(names, "/trip");

  finished uploads = cli({"--json", "uploads"});
  ASSERT_EQ(uploads.status, 0) << uploads.err;
  auto rows = json::parse(uploads.out);
  ASSERT_TRUE(rows) << uploads.out;
  EXPECT_EQ(rows->find("uploads")->asArray().size(), names.size());
  for (const auto& row : rows->find("uploads")->asArray()) {
    EXPECT_EQ(row.find("state")->asString(), "committed") << row.find("path")->asString();
  }
}

TEST_F(UploadTreeE2eTest, PutOfAFolderKilledWithSigkillContinuesWhenRunAgain) {
  const int64_t big = 3 * client::kUploadChunk + 12345;
  auto names = makeTree(h_.file("trip"), big);
  // Killed once the service has acknowledged a chunk of the big file (after a.txt went whole).
  killOnceAcknowledged({"put", h_.file("trip"), "/"}, [&](int64_t offset) {
    return offset >= client::kUploadChunk && offset < big;
  });
  if (HasFatalFailure()) return;

  finished put = cli({"--json", "put", h_.file("trip"), "/"});
  ASSERT_EQ(put.status, 0) << put.err;
  auto answer = json::parse(put.out);
  ASSERT_TRUE(answer) << put.out;
  std::map<std::string, const json::value*> files;
  for (const auto& f : answer->find("files")->asArray()) files[f.find("path")->asString()] = &f;
  ASSERT_EQ(files.size(), names.size());
  EXPECT_TRUE(files.at("/trip/a.txt")->find("earlier")->asBool());
  int64_t resumed = files.at("/trip/b.bin")->find("resumed_bytes")->toInt64().value_or(-1);
  EXPECT_GT(resumed, 0);
  EXPECT_LT(resumed, big);
  EXPECT_EQ(resumed % client::kUploadChunk, 0);
  EXPECT_EQ(files.at("/trip/docs/c.txt")->find("resumed_bytes")->toInt64(), 0);
  expectReadsBack(names, "/trip");
  // Each file went into one upload: a second upload of a file would stand beside the first.
  finished uploads = cli({"--json", "uploads"});
  auto rows = json::parse(uploads.out);
  ASSERT_TRUE(rows) << uploads.out;
  EXPECT_EQ(rows->find("uploads")->asArray().size(), names.size());
}

TEST_F(UploadTreeE2eTest, BackupQueuesTheFolderForTheNode) {
  auto names = makeTree(h_.file("trip"), client::kUploadChunk + 5);
  finished backup = cli({"--json", "backup", h_.file("trip")});
  ASSERT_EQ(backup.status, 0) << backup.err;
  auto answer = json::parse(backup.out);
  ASSERT_TRUE(answer) << backup.out;
  EXPECT_EQ(answer->find("storage_area")->asString(), "backups");
  const json::value* commit = answer->find("commit");
  ASSERT_NE(commit, nullptr) << backup.out;
  int64_t bytes = 0;
  for (const auto& name : names) bytes += platform::readFile(h_.file("trip/" + name))->size();
  // The service's worker may have committed some of them by the time the backup asks.
  int64_t queued = commit->find("queued_files")->toInt64().value_or(-1);
  EXPECT_GE(queued, 0);
  EXPECT_LE(queued, static_cast<int64_t>(names.size()));
  EXPECT_LE(commit->find("queued_bytes")->toInt64().value_or(-1), bytes);
  EXPECT_EQ(commit->find("requested")->asBool(), queued > 0);
  for (const auto& f : answer->find("files")->asArray()) {
    EXPECT_EQ(f.find("state")->asString(), "waiting") << f.find("path")->asString();
  }
  // The worker commits every one of them without any further request.
  bool committed = false;
  for (int i = 0; i < 300 && !committed; ++i) {
    auto rows = json::parse(cli({"--json", "uploads"}).out);
    committed = rows && rows->find("uploads") != nullptr;
    for (const auto& row : committed ? rows->find("uploads")->asArray() : json::array{}) {
      committed &= row.find("state")->asString() == "committed";
    }
    if (!committed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(committed);

  std::set<std::string> shown = listed({"--json", "ls", "-R", "--backups"});
  for (const auto& name : names) EXPECT_TRUE(shown.contains("/trip/" + name)) << name;
  EXPECT_TRUE(shown.contains("/trip/empty/"));
  expectReadsBack(names, "/trip", {"--backups"});
  // The same backup again sends nothing.
  finished again = cli({"--json", "backup", h_.file("trip")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::parse(again.out)->find("bytes_sent")->toInt64(), 0);
}

}  // namespace
}  // namespace household::testing
