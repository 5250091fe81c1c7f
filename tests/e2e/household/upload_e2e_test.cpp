// A staged upload against the real processes: a device sends a file in chunks, the service is
// killed with SIGKILL in the middle, and after the restart the device resumes by its token from
// the acknowledged offset. The finished upload is committed into the drive and reads back
// identical through "file_read" (marrowick cat) and through a file ticket. "marrowick put" killed
// in the middle continues when run again, for one file and for a folder tree; a tree put makes
// its folders and reads back identical; "marrowick backup" queues a folder for the node.

#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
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

constexpr int64_t kChunk = 1 << 20;

class UploadE2eTest : public uploadHousehold {
 protected:
  platform::result<json::value> begin(client::caller& c, int64_t size) {
    return c.call("upload_begin", {{"name", "video.bin"},
                                   {"parent_path", "/"},
                                   {"size", std::to_string(size)},
                                   {"upload_token", "phone-video-1"}});
  }

  platform::result<json::value> write(client::caller& c, const std::string& id,
                                      const std::string& bytes, int64_t offset) {
    client::requestDocument doc;
    doc.op = "upload_write";
    int64_t length = std::min<int64_t>(kChunk, static_cast<int64_t>(bytes.size()) - offset);
    doc.values = {
        {"upload_id", id},
        {"offset", std::to_string(offset)},
        {"finish_upload", offset + length == static_cast<int64_t>(bytes.size()) ? "1" : "0"}};
    doc.chunk = bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    auto answer = c.exchange(std::move(doc));
    if (!answer) return answer.error();
    return answer->data;
  }

  // Runs marrowick with `args` and kills it with SIGKILL once the service has acknowledged an
  // offset `wanted` accepts (of any upload).
  void killOnceAcknowledged(const std::vector<std::string>& args,
                            const std::function<bool(int64_t)>& wanted) {
    auto first = startCli(args);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(waitForAcknowledged(wanted));
    first->signal(SIGKILL);
    auto killed = first->wait(10s);
    ASSERT_TRUE(killed) << killed.error().text();
    ASSERT_EQ(killed->status, -1) << "the upload ended before it was killed: " << killed->err;
  }
};

TEST_F(UploadE2eTest, AnUploadResumesAfterTheServiceWasKilledAndReadsBackIdentical) {
  const std::string bytes = content(3 * kChunk + 12345);
  auto c = phone();
  ASSERT_TRUE(c);
  auto begun = begin(*c, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(begun) << begun.error().text();
  std::string id = begun->find("upload_id")->asString();
  for (int64_t offset = 0; offset < 2 * kChunk; offset += kChunk) {
    auto written = write(*c, id, bytes, offset);
    ASSERT_TRUE(written) << written.error().text();
  }

  h_.killService();
  auto restarted = h_.startService();
  ASSERT_TRUE(restarted) << restarted.error().text();

  auto again = phone();
  ASSERT_TRUE(again);
  auto resumed = begin(*again, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(resumed->find("upload_id")->asString(), id);
  int64_t next = resumed->find("next_offset")->toInt64().value_or(-1);
  EXPECT_EQ(next, 2 * kChunk);
  json::value last;
  for (int64_t offset = next; offset < static_cast<int64_t>(bytes.size()); offset += kChunk) {
    auto written = write(*again, id, bytes, offset);
    ASSERT_TRUE(written) << written.error().text();
    last = *written;
  }
  EXPECT_EQ(last.find("storage_state")->asString(), "committed");
  EXPECT_EQ(last.find("next_offset")->toInt64(), static_cast<int64_t>(bytes.size()));

  finished listed = cli({"ls"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("video.bin"), std::string::npos) << listed.out;
  finished printed = cli({"cat", "/video.bin"});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_TRUE(printed.out == bytes) << "cat gave " << printed.out.size() << " bytes";
  // A file ticket streams the service's copy.
  auto ticket = again->call("file.ticket", {{"path", "/video.bin"}});
  ASSERT_TRUE(ticket) << ticket.error().text();
  std::string url = ticket->find("url")->asString();
  std::string streamed;
  auto got = again->download(url.substr(url.find("/v1/file")), {},
                             [&](std::string_view piece) -> platform::status {
                               streamed.append(piece);
                               return platform::ok();
                             });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(streamed == bytes) << "the ticket gave " << streamed.size() << " bytes";
}

TEST_F(UploadE2eTest, PutContinuesAfterTheCommandWasKilled) {
  const int64_t size = 3 * client::kUploadChunk + 12345;
  std::string bytes = content(size);
  std::string local = h_.file("clip.bin");
  ASSERT_TRUE(platform::atomicBytes(local, bytes));

  // The first run is killed once the service has acknowledged a chunk of it.
  killOnceAcknowledged({"put", local}, [](int64_t offset) { return offset > 0; });
  if (HasFatalFailure()) return;

  finished put = cli({"--json", "put", local});
  ASSERT_EQ(put.status, 0) << put.err;
  auto answer = json::parse(put.out);
  ASSERT_TRUE(answer) << put.out;
  int64_t resumed = answer->find("resumed_bytes")->toInt64().value_or(-1);
  EXPECT_GT(resumed, 0);
  EXPECT_LT(resumed, size);
  EXPECT_EQ(resumed % client::kUploadChunk, 0);
  EXPECT_EQ(answer->find("storage_state")->asString(), "committed");
  finished printed = cli({"cat", "/clip.bin"});
  EXPECT_TRUE(printed.out == bytes) << "cat gave " << printed.out.size() << " bytes";
  // The same file again is the same, finished upload.
  finished again = cli({"--json", "put", local});
  EXPECT_EQ(again.status, 0) << again.err;
}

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

class UploadTreeE2eTest : public UploadE2eTest {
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
