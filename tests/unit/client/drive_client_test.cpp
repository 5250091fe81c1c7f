// The drive's reading on the device side, without a service: drive paths as typed, the resume
// decision of a partial download, progress texts, paging with restarts, the command line's
// refusals before anything is sent, and whole downloads against a fake service that cuts
// streams, ends tickets and changes the file under the download.

#include <cstdio>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../platform/temp_dir.h"
#include "client/cli.h"
#include "client/cli_drive_args.h"
#include "client/download.h"
#include "client/drive.h"
#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/fs.h"

namespace client {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace json = platform::json;

// The length limit counts the leading slash: "/" and 4095 letters make 4096 bytes and pass, one
// letter more is refused. The row with a NUL byte gives its length of 4 explicitly, since a plain
// literal would end at "/a" and be accepted.
TEST(DrivePathTest, AsTyped) {
  struct {
    std::string typed;
    bool allow_root;
    std::string want;  // "" = refused
  } cases[] = {
      {"docs/a.txt", false, "/docs/a.txt"},
      {"/docs/a.txt", false, "/docs/a.txt"},
      {"/docs/", true, "/docs"},
      {"", true, "/"},
      {".", true, "/"},
      {"/", true, "/"},
      {"/", false, ""},
      {"", false, ""},
      {"/a//b", false, "/a//b"},  // empty segments are names the service accepts
      {"/docs/../etc", false, ""},
      {"./a", false, ""},
      {"/a\\b", false, ""},
      {std::string("/a\0b", 4), false, ""},
      {"/.marrowick-pending/x", false, ""},
      {"/docs/.marrowick-trash/x", false, ""},
      {"/.marrowick-trash/n9x", false, "/.marrowick-trash/n9x"},
      {"/.marrowick-trash/n9x/a.txt", false, "/.marrowick-trash/n9x/a.txt"},
      {"/.marrowick-trash/", false, ""},
      {"/" + std::string(4095, 'a'), false, "/" + std::string(4095, 'a')},
      {"/" + std::string(4096, 'a'), false, ""},
      {"/Φωτο.jpg", false, "/Φωτο.jpg"},
  };
  for (const auto& c : cases) {
    auto got = drivePath(c.typed, c.allow_root);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.typed;
      if (!got) {
        // A refusal must carry a text, as the command line shows it to the user.
        EXPECT_FALSE(got.error().text().empty());
      }
    } else {
      ASSERT_TRUE(got) << c.typed << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DrivePathTest, SplitsAndLocalNames) {
  struct {
    std::string path, folder, name;
    // False where the last segment cannot be a file name on Windows. The rows have no platform
    // condition, so the same names are refused everywhere.
    bool usable_locally;
  } cases[] = {
      {"/docs/a.txt", "/docs", "a.txt", true},
      {"/a.txt", "/", "a.txt", true},
      {"/x/y/z", "/x/y", "z", true},
      {"/docs/con", "/docs", "con", false},  // a device name on Windows
      {"/docs/a:b", "/docs", "a:b", false},
      {"/docs/ends.", "/docs", "ends.", false},
  };
  for (const auto& c : cases) {
    auto [folder, name] = splitDrivePath(c.path);
    EXPECT_EQ(folder, c.folder) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
    auto local = localNameFor(c.path);
    EXPECT_EQ(local.has_value(), c.usable_locally) << c.path;
    if (!local) {
      // The refusal has to name the way out, which is choosing the local name by hand.
      EXPECT_NE(local.error().text().find("-o FILE"), std::string::npos);
    }
  }
}

TEST(ResumeTest, Plans) {
  const std::string cid = "bafy-now";
  struct {
    // In order: whether the partial file exists, its size, whether its record exists, and the
    // content identifier and full size in that record.
    partialDownload part;
    resumeAction action;
    int64_t offset;
  } cases[] = {
      {{false, 0, false, "", 0}, resumeAction::kStart, 0},
      {{false, 0, true, cid, 100}, resumeAction::kStart, 0},  // a record alone
      {{true, 40, true, cid, 100}, resumeAction::kResume, 40},
      {{true, 0, true, cid, 100}, resumeAction::kResume, 0},
      {{true, 100, true, cid, 100}, resumeAction::kResume, 100},  // complete, not yet renamed
      {{true, 40, false, "", 0}, resumeAction::kRestart, 0},      // no record: unknown bytes
      {{true, 40, true, "bafy-before", 100}, resumeAction::kRestart, 0},
      {{true, 40, true, cid, 90}, resumeAction::kRestart, 0},  // same id, other size
      {{true, 120, true, cid, 100}, resumeAction::kRestart, 0},
  };
  for (const auto& c : cases) {
    // Each row is planned against the same present file of 100 bytes, so a partial of 120 bytes
    // cannot be a beginning of it and starts over.
    resumePlan plan = planResume(c.part, cid, 100);
    EXPECT_EQ(plan.action, c.action) << c.part.size << " " << c.part.content_id;
    EXPECT_EQ(plan.offset, c.offset);
    // A reason is given exactly when bytes already fetched are thrown away; starting and resuming
    // need none.
    EXPECT_EQ(plan.reason.empty(), c.action != resumeAction::kRestart);
  }
}

TEST(ProgressTest, Texts) {
  struct {
    int64_t bytes;
    // From 1 KiB up, three significant digits are shown. 1023 KiB would need four, so it moves up
    // a unit: 1023 / 1024 = 0.999, which rounds to 1.00 MiB.
    std::string want;
  } sizes[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.00 KiB"},
               {1536, "1.50 KiB"},
               {10 * 1024, "10.0 KiB"},
               {999 * 1024, "999 KiB"},
               {1023 * 1024, "1.00 MiB"},
               {int64_t{5} << 30, "5.00 GiB"}};
  for (const auto& s : sizes) EXPECT_EQ(formatBytes(s.bytes), s.want) << s.bytes;

  struct {
    int64_t seconds;
    // A negative number of seconds stands for a time that is not known.
    std::string want;
  } times[] = {{-1, "--:--"}, {0, "0:00"}, {7, "0:07"}, {723, "12:03"}, {3723, "1:02:03"}};
  for (const auto& t : times) EXPECT_EQ(formatDuration(t.seconds), t.want) << t.seconds;

  const int64_t mib = 1 << 20;
  struct {
    // In order: bytes present, full size, bytes resumed from an earlier run, and seconds elapsed.
    // First row: 4 MiB in 2 s is 2 MiB/s, and the 6 MiB left take 3 s. Second row: only 6 - 4 = 2
    // MiB came in 1 s, so the 4 MiB left take 2 s. With no time elapsed there is no rate, and a
    // file of size 0 counts as complete instead of dividing by zero.
    progressSample s;
    std::string bar, line;
  } samples[] = {
      {{4 * mib, 10 * mib, 0, 2},
       "[####------]  40%  4.00 MiB / 10.0 MiB  2.00 MiB/s  0:03 left",
       "4.00 MiB of 10.0 MiB (40%), 2.00 MiB/s, 0:03 left"},
      // Resumed bytes do not count toward the rate.
      {{6 * mib, 10 * mib, 4 * mib, 1},
       "[######----]  60%  6.00 MiB / 10.0 MiB  2.00 MiB/s  0:02 left",
       "6.00 MiB of 10.0 MiB (60%), 2.00 MiB/s, 0:02 left"},
      {{0, 10 * mib, 0, 0},
       "[----------]   0%  0 B / 10.0 MiB  --/s  --:-- left",
       "0 B of 10.0 MiB (0%), --/s, --:-- left"},
      {{0, 0, 0, 0},
       "[##########] 100%  0 B / 0 B  --/s  0:00 left",
       "0 B of 0 B (100%), --/s, 0:00 left"},
  };
  for (const auto& p : samples) {
    // The bar is ten cells wide, so each cell stands for 10%.
    EXPECT_EQ(progressBar(p.s, 10), p.bar);
    EXPECT_EQ(progressLine(p.s), p.line);
  }
}

// Builds one listing reply as the service would send it; an empty `next` marks the last page.
json::value page(std::vector<std::string> paths, std::string next, std::string revision) {
  json::value out;
  json::array rows;
  for (const auto& p : paths) {
    json::value r;
    r["path"] = p;
    rows.push_back(r);
  }
  out["objects"] = rows;
  out["next_cursor"] = next;
  out["catalog_revision"] = revision;
  return out;
}

TEST(PagingTest, FollowsCursorsAndRestartsOnChange) {
  // Revision 1 changes to 2 after the first page: the second page's cursor is refused once.
  int calls = 0;
  // Call 1 gives /a and /b at revision 1, and call 2 is refused. Call 3 starts again with an empty
  // cursor at revision 2, call 4 gives /c, and call 5 is an empty page without a next cursor,
  // which ends the paging.
  auto fetch = [&](const std::string& cursor) -> platform::result<json::value> {
    ++calls;
    if (calls == 2)
      return platform::fail(std::string(kCursorChanged), platform::errorKind::kRefused);
    if (cursor.empty()) return page({"/a", "/b"}, "c1", calls == 1 ? "1" : "2");
    if (cursor == "c1") return page({"/c"}, "c2", "2");
    return page({}, "", "2");
  };
  auto rows = collectPages(fetch);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->objects.size(), 3u);  // nothing of the abandoned pass
  EXPECT_EQ(rows->objects[2].find("path")->asString(), "/c");
  EXPECT_EQ(rows->catalog_revision, "2");
  // Only the pages of the completed pass count: calls 3, 4 and 5, although five calls were made.
  EXPECT_EQ(rows->pages, 3);

  // A drive that never stops changing, and any other refusal, end the paging.
  auto changing = [](const std::string& cursor) -> platform::result<json::value> {
    // Each pass gets its first page and is refused on the second, so no number of restarts would
    // finish it.
    if (cursor.empty()) return page({"/a"}, "c", "1");
    return platform::fail(std::string(kCursorChanged), platform::errorKind::kRefused);
  };
  // The second argument bounds the restarts; without a bound this fetch would keep the loop going
  // forever.
  auto gave_up = collectPages(changing, 2);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().text(), kCursorChanged);
  auto refused = collectPages([](const std::string&) -> platform::result<json::value> {
    return platform::fail("invalid page size", platform::errorKind::kRefused);
  });
  // Only kCursorChanged leads to a restart. Another refusal comes back with its text unchanged.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid page size");
  auto malformed = collectPages(
      [](const std::string&) -> platform::result<json::value> { return json::value("x"); });
  // A reply that is a bare string instead of an object is an error, not an empty listing.
  EXPECT_FALSE(malformed);
}

// The command line refuses these before it loads a profile or sends anything.
TEST(DriveCliTest, RefusesBadArgumentsFirst) {
  platform::tempDir dir;
  // Gives the "--force" row a file that is really in the way; its content is compared at the end.
  ASSERT_TRUE(platform::atomicBytes(dir.file("exists.txt"), "mine"));
  struct {
    std::vector<std::string> args;
    int want;
    std::string says;  // part of the error
  } cases[] = {
      {{"ls", "--page-size", "0"}, kExitUsage, "--page-size"},
      {{"ls", "--page-size", "10001"}, kExitUsage, "--page-size"},
      {{"ls", "/a/../b"}, kExitUsage, "\"..\""},
      {{"find"}, kExitUsage, "text"},
      {{"stat"}, kExitUsage, "path"},
      {{"cat", "/"}, kExitUsage, "top folder"},
      {{"get", "/docs/a.txt", "-o", dir.file("exists.txt")}, kExitUsage, "--force"},
      {{"get", "/docs/con"}, kExitUsage, "-o FILE"},
      {{"get", "/docs/a.txt", "-o", dir.file("nul.txt")}, kExitUsage, "reserved device name"},
      {{"get", "/.marrowick-pending/x"}, kExitUsage, "belong to the service"},
      {{"ls", "/docs"}, kExitProfile, "profile"},  // well formed: the missing profile speaks
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    std::istringstream in;
    // The profile folder does not exist, so a row that gets past the argument checks stops there
    // with kExitProfile. The last row relies on this, which also shows that the other rows were
    // refused earlier.
    cliEnvironment env{out, err, in, httpConnector(), dir.file("no-profile")};
    EXPECT_EQ(runCli(c.args, env), c.want) << c.args.at(0) << " " << err.str();
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
  }
  // The refused download must not have touched the file already there.
  EXPECT_EQ(*platform::readFile(dir.file("exists.txt")), "mine");
}

// ----- downloads against a fake service ---------------------------------------------------------

struct fakeFile {
  std::string content_id;
  std::string bytes;
};

// The service's side of reading one drive: file_get_info, file_read and file.ticket over
// "/v1/request", and "/v1/file" with ranges, with faults to inject. Single-threaded.
class fakeDrive : public connection {
 public:
  // Drive path to present version. Tests replace an entry, even in the middle of a download, to
  // play a changed file.
  std::map<std::string, fakeFile> files;
  bool node_transport = false;  // tickets without a URL
  // Faults of the next downloads: the first cuts its stream after `cut_after` bytes, the next
  // `fail_after_cut` fail at once; `forbid` answer 403; `wrong_range` answer another range.
  int64_t cut_after = -1;
  int fail_after_cut = 0;
  int forbid = 0;
  int wrong_range = 0;
  // Called after each piece of a download is sent (to change the file mid-download).
  std::function<void()> after_piece;

  int downloads = 0;
  int tickets = 0;
  // The Range header of each download call, noted before any fault applies, so failed attempts
  // appear here too.
  std::vector<std::string> ranges;

  platform::result<http::response> post(std::string_view, const http::headerMap&,
                                        std::string_view body) override {
    auto doc = json::parse(body);
    if (!doc) return platform::fail("bad request body");
    std::string op = doc->find("op")->asString();
    std::map<std::string, std::string> values;
    // Values are all read as strings; handle() parses the numbers itself.
    for (const auto& [k, v] : doc->find("values")->asObject()) values[k] = v.asString();
    auto answer = handle(op, values);
    json::value reply;
    if (answer) {
      reply["success"] = true;
      reply["data"] = *answer;
    } else {
      reply["success"] = false;
      // The refusal's text travels as the error code, with status 400, which is how the client
      // tells refusals apart.
      reply["error"]["code"] = answer.error().text();
    }
    return http::response{answer ? 200 : 400, {}, json::encodeCompact(reply)};
  }

  platform::result<http::response> download(
      std::string_view target, const http::headerMap& headers,
      const std::function<platform::status(std::string_view)>& sink) override {
    ++downloads;
    ranges.push_back(headers.get("Range"));
    http::response r;
    // Takes the rest of the target as the ticket, so the ticket has to be the last parameter of
    // the URL.
    std::string ticket(target.substr(target.find("ticket=") + 7));
    auto issued = issued_.find(ticket);
    if (forbid > 0 || issued == issued_.end()) {
      --forbid;
      r.status = 403;
      return r;
    }
    auto file = files.find(issued->second.first);
    // A ticket is bound to the content identifier it was issued for. Once the file is replaced,
    // the old ticket answers 404 instead of serving the new bytes.
    if (file == files.end() || file->second.content_id != issued->second.second) {
      r.status = 404;
      return r;
    }
    // While a cut is still pending these failures wait, so a test can set both fields before the
    // run and get the cut first.
    if (fail_after_cut > 0 && cut_after < 0) {
      --fail_after_cut;
      // As the HTTP client's errors, naming the URL and with it the ticket.
      return platform::fail("Get \"https://household.example" + std::string(target) +
                            "\": connection reset");
    }
    const std::string bytes = file->second.bytes;  // a copy: the file may change meanwhile
    long long from = 0, to = 0;
    if (std::sscanf(headers.get("Range").c_str(), "bytes=%lld-%lld", &from, &to) != 2) {
      return platform::fail("the fake serves ranges only");
    }
    int64_t first = from;
    // Both ends of a range are inclusive, so the last valid position of a 100000-byte file is
    // 99999.
    int64_t last = std::min<int64_t>(to, static_cast<int64_t>(bytes.size()) - 1);
    r.status = 206;
    r.header.set("Content-Range", fmt::format("bytes {}-{}/{}", first, last, bytes.size()));
    // The false header claims a start at 0, so it differs from the right one only when the request
    // starts later. A test has to resume a partial file to see it.
    if (wrong_range > 0) {
      --wrong_range;
      r.header.set("Content-Range", fmt::format("bytes 0-{}/{}", last, bytes.size()));
    }
    for (int64_t at = first; at <= last; at += 1000) {
      // Checked before each piece, so a cut at 45000 lets exactly 45 pieces of 1000 bytes through.
      // A value that is not a multiple of 1000 is rounded up to the next piece.
      if (cut_after >= 0 && at - first >= cut_after) {
        cut_after = -1;
        return platform::fail("stream ended early");
      }
      int64_t n = std::min<int64_t>(1000, last - at + 1);
      // An error from the receiver ends the stream and is passed on, as when the client cannot
      // write.
      RETURN_IF_ERROR(sink(std::string_view(bytes).substr(at, n)));
      if (after_piece) after_piece();
    }
    return r;
  }

 private:
  // The map is not const because operator[] adds a missing key as an empty string. A request
  // without "content_id" therefore reads as empty and skips the version check.
  platform::result<json::value> handle(const std::string& op,
                                       std::map<std::string, std::string>& v) {
    auto file = files.find(v["path"]);
    if (file == files.end()) return platform::fail("marrowick.file.not_found");
    if (!v["content_id"].empty() && v["content_id"] != file->second.content_id) {
      return platform::fail("marrowick.file.content_changed");
    }
    json::value view;
    view["path"] = v["path"];
    view["content_id"] = file->second.content_id;
    view["plaintext_size"] = static_cast<int64_t>(file->second.bytes.size());
    if (op == "file_get_info") return view;
    if (op == "file_read") {
      int64_t start = std::stoll(v["start"]);
      // One read returns at most 524288 bytes, whatever the client asks for, so larger files take
      // several calls.
      int64_t count = std::min<int64_t>(std::stoll(v["count"]), 524288);
      // The start is limited to the file's size because substr throws beyond it; a read at or past
      // the end gives no bytes and eof.
      std::string bytes =
          file->second.bytes.substr(std::min<size_t>(start, file->second.bytes.size()), count);
      view["bytes"] = platform::base64Encode(bytes);
      view["eof"] = start + static_cast<int64_t>(bytes.size()) >=
                    static_cast<int64_t>(file->second.bytes.size());
      return view;
    }
    if (op == "file.ticket") {
      std::string t = "secret-ticket-" + std::to_string(++tickets);
      // Remembers the version present now, which download() compares with the file when the ticket
      // is used.
      issued_[t] = {v["path"], file->second.content_id};
      json::value out;
      // The end time is only reported. The fake does not enforce it; tests end a ticket through
      // `forbid`.
      out["expires"] = platform::now() + 300;
      if (node_transport) {
        out["ticket"] = t;
      } else {
        out["url"] = "https://household.example/v1/file?ticket=" + t;
      }
      return out;
    }
    return platform::fail("unexpected operation " + op);
  }

  std::map<std::string, std::pair<std::string, std::string>> issued_;  // ticket: path, cid
};

// The same seed gives the same bytes, and another seed gives others from the start: the first byte
// is 7 >> 3 = 0 for seed 1 and 14 >> 3 = 1 for seed 2. The pattern repeats only every 2048 bytes,
// so a piece written 1000 bytes off its place shows in the comparison.
std::string bytesOf(size_t n, int seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = std::make_unique<fakeDrive>();
    // Kept before the ownership moves into the caller, so that tests can set faults and read
    // counters. The pointer is valid as long as caller_ holds the connection.
    drive_ = d.get();
    serviceInfo service;
    service.node_id = "node";
    service.endpoint = "https://household.example";
    caller_.emplace(*deviceKey::generate(), service, std::move(d), transportMode::kDirect);
    drive_->files["/v.bin"] = {"cid-1", bytesOf(100000, 1)};
  }

  // Each call acts as a separate run of the program in the same folder. The destination is the
  // same whichever drive path is asked for, so partial files carry over between calls.
  tl::expected<downloadResult, downloadFailure> get(const std::string& path = "/v.bin") {
    downloadEvents events;
    // Collects the plans over all runs of a test; the latest one is plans_.back().
    events.on_start = [&](const json::value&, const resumePlan& p) { plans_.push_back(p); };
    return downloadFile(*caller_, {path, "files", dest()}, events);
  }
  std::string dest() const { return dir_.file("v.bin"); }
  // The placeholder keeps a missing file distinct from an empty one.
  std::string saved() const { return platform::readFile(dest()).value_or("<missing>"); }
  bool leftovers() const {
    return fs::exists(partialPath(dest())) || fs::exists(partialRecordPath(dest()));
  }

  platform::tempDir dir_;
  fakeDrive* drive_ = nullptr;
  std::optional<caller> caller_;
  std::vector<resumePlan> plans_;
};

TEST_F(DownloadTest, WholeFileInOneRange) {
  auto done = get();
  ASSERT_TRUE(done) << done.error().error.text();
  EXPECT_EQ(saved(), drive_->files["/v.bin"].bytes);
  EXPECT_EQ(done->size, 100000);
  EXPECT_EQ(done->resumed, 0);
  // One request covers the whole file: 100000 bytes are positions 0 to 99999.
  EXPECT_EQ(drive_->ranges, std::vector<std::string>{"bytes=0-99999"});
  EXPECT_FALSE(leftovers());
}

TEST_F(DownloadTest, InterruptedThenResumedByTheNextRun) {
  drive_->cut_after = 30000;
  drive_->fail_after_cut = 10;  // the connection stays down for the rest of this run
  auto first = get();
  ASSERT_FALSE(first);
  // The failure lies with the connection, not with this device's disk.
  EXPECT_FALSE(first.error().local);
  // The ticket is not shown.
  EXPECT_EQ(first.error().error.text(),
            "Get \"https://household.example/v1/file?ticket=...\": connection reset");
  // The 30 pieces received before the cut stay in the partial file, while the destination does not
  // appear until the download is whole.
  EXPECT_EQ(platform::readFile(partialPath(dest()))->size(), 30000u);
  EXPECT_FALSE(fs::exists(dest()));

  // Clears the failures the first run did not use up; otherwise the next run would meet them.
  drive_->fail_after_cut = 0;
  drive_->ranges.clear();
  auto second = get();
  ASSERT_TRUE(second) << second.error().error.text();
  EXPECT_EQ(second->resumed, 30000);
  EXPECT_EQ(drive_->ranges, std::vector<std::string>{"bytes=30000-99999"});
  EXPECT_EQ(saved(), drive_->files["/v.bin"].bytes);
  EXPECT_EQ(plans_.back().action, resumeAction::kResume);
  EXPECT_FALSE(leftovers());
}

TEST_F(DownloadTest, CutStreamContinuesInTheSameRun) {
  // With no failures after the cut, the retry within the same run succeeds and asks only for the
  // bytes from 45000 on.
  drive_->cut_after = 45000;
  auto done = get();
  ASSERT_TRUE(done) << done.error().error.text();
  EXPECT_EQ(drive_->ranges, (std::vector<std::string>{"bytes=0-99999", "bytes=45000-99999"}));
  EXPECT_EQ(saved(), drive_->files["/v.bin"].bytes);
}

TEST_F(DownloadTest, FileChangedSinceThePartialDownloadStartsOver) {
  drive_->cut_after = 30000;
  drive_->fail_after_cut = 10;
  ASSERT_FALSE(get());
  // The same path and size, other bytes: joining them would go unnoticed by the size alone.
  drive_->files["/v.bin"] = {"cid-2", bytesOf(100000, 2)};
  drive_->fail_after_cut = 0;
  drive_->ranges.clear();
  auto done = get();
  ASSERT_TRUE(done) << done.error().error.text();
  // The record still names cid-1 while the service now reports cid-2, so the 30000 bytes on disk
  // are dropped and the new range starts at 0.
  EXPECT_EQ(plans_.back().action, resumeAction::kRestart);
  EXPECT_EQ(done->resumed, 0);
  EXPECT_EQ(drive_->ranges, std::vector<std::string>{"bytes=0-99999"});
  EXPECT_EQ(saved(), drive_->files["/v.bin"].bytes);
}

TEST_F(DownloadTest, FileChangedDuringTheDownloadStartsOver) {
  int pieces = 0;
  // The cut is needed for the change to be noticed: the fake streams from a copy, so without it
  // the old version would arrive complete.
  drive_->cut_after = 20000;
  drive_->after_piece = [&] {
    // The file changes after 10000 bytes, and the old stream runs on to 20000 before it is cut.
    // The equality makes the change happen once.
    if (++pieces == 10) drive_->files["/v.bin"] = {"cid-3", bytesOf(80000, 3)};
  };
  auto done = get();
  ASSERT_TRUE(done) << done.error().error.text();
  // One run reports two plans, the first start and then the restart for the new version of 80000
  // bytes.
  ASSERT_EQ(plans_.size(), 2u);
  EXPECT_EQ(plans_[1].action, resumeAction::kRestart);
  EXPECT_EQ(saved(), drive_->files["/v.bin"].bytes);
}

TEST_F(DownloadTest, EndedTicketIsReplaced) {
  drive_->forbid = 1;
  auto done = get();
  ASSERT_TRUE(done) << done.error().error.text();
  // The first ticket is answered with 403, and the client asks for a second one instead of giving
  // up.
  EXPECT_EQ(drive_->tickets, 2);
  EXPECT_EQ(saved(), drive_->files["/v.bin"].bytes);
}

TEST_F(DownloadTest, AnotherRangeLeavesNoBytes) {
  ASSERT_TRUE(platform::atomicBytes(dest(), "before"));
  // Leaves a partial file of 30000 bytes, so the next run asks for a range that does not start at
  // 0.
  drive_->cut_after = 30000;
  drive_->fail_after_cut = 10;
  ASSERT_FALSE(get());
  drive_->fail_after_cut = 0;
  drive_->wrong_range = 1;
  auto refused = get();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().error.text().find("another range"), std::string::npos);
  EXPECT_EQ(platform::readFile(partialPath(dest()))->size(), 30000u);  // cut back
  // The earlier file at the destination outlives both failed runs.
  EXPECT_EQ(saved(), "before");
}

TEST_F(DownloadTest, EmptyFilesAndRefusals) {
  drive_->files["/empty"] = {"cid-e", ""};
  auto empty = get("/empty");
  ASSERT_TRUE(empty) << empty.error().error.text();
  EXPECT_EQ(saved(), "");
  // An empty file has no last byte to name in a range, so it is finished without any download
  // request.
  EXPECT_EQ(drive_->downloads, 0);
  EXPECT_FALSE(leftovers());

  auto missing = get("/nothing");
  ASSERT_FALSE(missing);
  // The service's answer arrives as a refusal, distinct from a broken connection.
  EXPECT_TRUE(missing.error().error.isRefused());
  EXPECT_EQ(missing.error().error.text(), kFileNotFound);
}

TEST_F(DownloadTest, NodeTransportReadsPieces) {
  drive_->node_transport = true;
  // Larger than two reads of 524288 bytes, 1048576 together, so at least three pieces have to be
  // joined in order.
  drive_->files["/v.bin"] = {"cid-1", bytesOf(1200000, 4)};
  auto done = get();
  ASSERT_TRUE(done) << done.error().error.text();
  EXPECT_EQ(drive_->downloads, 0);
  EXPECT_EQ(saved(), drive_->files["/v.bin"].bytes);
}

TEST_F(DownloadTest, OneDownloadPerDestination) {
  // Takes the lock a running download would hold beside its partial file.
  auto held = platform::lockFileExclusive(partialPath(dest()) + ".lock");
  ASSERT_TRUE(held);
  auto refused = get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().local);
  EXPECT_NE(refused.error().error.text().find("another download"), std::string::npos);
  // The lock is checked before a ticket is requested.
  EXPECT_EQ(drive_->tickets, 0);
  held->reset();
  ASSERT_TRUE(get());
  // After the lock is released the download succeeds and removes the lock file as well.
  EXPECT_FALSE(fs::exists(partialPath(dest()) + ".lock"));
}

TEST_F(DownloadTest, UnwritablePartialIsALocalFailure) {
  // A folder with something in it stands where the partial file goes.
  ASSERT_TRUE(platform::makeDirectories(partialPath(dest()) + "/inside", 0700));
  auto done = get();
  ASSERT_FALSE(done);
  // Marked as local, since the fault lies on this device and not with the service.
  EXPECT_TRUE(done.error().local);
}

}  // namespace
}  // namespace client
