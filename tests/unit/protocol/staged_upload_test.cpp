// Staged uploads: chunks, acceptance, resume by token, the queue limit and the disk reserve, the
// refusals of bad input (which leave nothing behind), recovery after a restart, and how accepted
// uploads read, list and block changes before the catalog takes them.

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/catalogs.h"
#include "core/ids.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "protocol_fixture.h"

namespace protocol::testing {
namespace {

// A catalog with the folders "/" and "/docs" in "files" and only "/" in "backups", no files, and
// empty listings.
class folderCatalogs : public core::catalogs {
 public:
  // The returned name takes at most the first eight characters of the member's id, so
  // "abcdefgh1234" gives "catalog-abcdefgh"; a shorter id is used whole.
  platform::result<std::string> migrate(const core::user& member) override {
    return "catalog-" + member.id.substr(0, 8);
  }
  // Does nothing, so the fake never takes an accepted upload over and the tests can look at it
  // while it is still staged.
  void requestPublish(const core::user&) override {}
  // Answers "drive_list" alone and fails for every other operation. When a test gets file
  // information or file bytes, they therefore came from the staged upload and not from here.
  platform::result<json::value> entry(const core::user&, std::string_view op,
                                      const std::map<std::string, std::string>& values) override {
    if (op == "drive_list") {
      json::value out;
      auto path = values.find("path");
      out["root_path"] = path == values.end() ? "/" : path->second;
      out["objects"] = json::array{};
      // The folder is added whatever path was asked for, so this fake suits listings of "/" and
      // does not filter.
      if (listed_docs) {
        json::value docs;
        docs["path"] = "/docs";
        docs["kind"] = "folder";
        out["objects"].asArray().push_back(docs);
      }
      return out;
    }
    return platform::fail("marrowick.catalog.not_found");
  }
  // An unknown folder is a successful result holding an empty string, not an error. "/nope" takes
  // that way, and so does "/docs" when the member's area is "backups".
  platform::result<std::string> folderID(const core::user& member, std::string_view path) override {
    if (path == "/") return std::string("n0");
    if (path == "/docs" && member.catalog_area == "files") return std::string("n1");
    return std::string();
  }
  // Off at first, so that listings are empty; a test switches it on to have the catalog name a
  // folder that a staged path also implies.
  bool listed_docs = false;
};

// A file that can't be read gives "", the same as an empty one, so comparing two results does not
// prove that the file exists.
std::string readText(const std::filesystem::path& p) {
  auto text = platform::readFile(p.string());
  return text ? *text : "";
}

// Most tests go through call() and its helpers, which send a whole request; direct() enters below
// that. The helpers that look into the service take svc_->mu themselves, so a test must not hold
// that mutex when it calls them.
class StagedUploadTest : public serviceFixture {
 protected:
  // The catalog pointer is set before the first call because that call needs it. The first
  // listing's result is ignored, since the creation it starts runs as a background task; after the
  // wait, the second listing must succeed.
  void SetUp() override {
    serviceFixture::SetUp();
    svc_->catalog = &catalogs_;
    ASSERT_TRUE(claim(phone_).ok());
    call(phone_, "drive_list");  // starts the catalog's creation
    svc_->tasks.wait();
    ASSERT_TRUE(call(phone_, "drive_list").ok());
  }
  // Background tasks may still use the service and the fake catalog, so they finish before the
  // base class takes its part down.
  void TearDown() override {
    svc_->tasks.wait();
    serviceFixture::TearDown();
  }

  // Calls the staged-upload entry directly (chunks larger than a request body can carry).
  outcome direct(testDevice& d, const std::string& op, std::map<std::string, std::string> values,
                 std::string chunk = "", const std::string& area = "files") {
    request r;
    r.op = op;
    r.values = std::move(values);
    r.chunk = std::move(chunk);
    // The staged-upload entry is called with the service's mutex held, and the guard stays until
    // the outcome is built.
    platform::mutexGuard lock(svc_->mu);
    auto result = stagedUpload(*svc_, d.key(), area, r);
    outcome out;
    // Every failure becomes 400 here, so a test that uses direct() should compare the error text
    // and not read anything into the status.
    out.status = result ? 200 : 400;
    if (result) {
      out.body["data"] = *result;
    } else {
      out.body["error"]["code"] = result.error().text();
    }
    return out;
  }

  // The parent follows the area because the fake catalog has "/docs" in "files" only. A refusal is
  // reported but does not stop the test: the caller then gets an empty id. Tests that expect a
  // refusal use call() instead.
  std::string begin(testDevice& d, const std::string& name, int64_t size,
                    const std::string& token = "", const std::string& area = "files") {
    outcome o = call(d, "upload_begin",
                     {{"name", name},
                      {"parent_path", area == "files" ? "/docs" : "/"},
                      {"size", std::to_string(size)},
                      {"upload_token", token},
                      {"storage_area", area}});
    EXPECT_TRUE(o.ok()) << o.code();
    return o.ok() ? o.text("upload_id") : "";
  }

  // The id and offset overwrite entries of the same name in `extra`, which is there for options
  // such as "finish_upload".
  outcome write(testDevice& d, const std::string& id, int64_t offset, const std::string& bytes,
                std::map<std::string, std::string> extra = {}) {
    extra["upload_id"] = id;
    extra["offset"] = std::to_string(offset);
    return callWithChunk(d, "upload_write", extra, bytes);
  }

  // Counts directory entries, not uploads: one open upload accounts for two. A folder that does
  // not exist yet counts as zero.
  size_t incomingFiles() {
    std::filesystem::path folder = dir_ / "incoming";
    if (!std::filesystem::exists(folder)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                             std::filesystem::directory_iterator()));
  }

  // Returns a copy made under the lock, so the caller can examine it while the service goes on. An
  // unknown id makes at() throw, which fails the test.
  core::upload record(const std::string& id) {
    platform::mutexGuard lock(svc_->mu);
    return svc_->uploads.records().at(id);
  }

  // A new service over the same state folder, as after a restart (with `cfg` changes applied).
  void restart(const std::function<void(core::config&)>& change = {}) {
    // Everything the new service needs is copied out of the old one first, because replacing svc_
    // destroys it.
    core::config cfg = svc_->cfg;
    if (change) change(cfg);
    core::state st;
    {
      platform::mutexGuard lock(svc_->mu);
      st = svc_->st;
    }
    auto next = std::make_unique<core::service>(cfg, "fingerprint", st, "");
    next->node = &node_;
    next->catalog = &catalogs_;
    next->transport_key = svc_->transport_key;
    next->transport_public_key = svc_->transport_public_key;
    // From here on the old service is gone, so pointers or references into it must not be kept
    // across restart().
    svc_ = std::move(next);
    platform::mutexGuard lock(svc_->mu);
    // Uploads are not part of the state copied above; they come back through this call. A failed
    // assertion leaves restart() but not the test that called it.
    auto loaded = svc_->loadUploads();
    ASSERT_TRUE(loaded) << loaded.error().text();
  }

  // The services before and after a restart hold just a pointer to this object. As a member of the
  // derived class it is destroyed before the base class's members, which is why no task may
  // outlive TearDown().
  folderCatalogs catalogs_;
  testDevice phone_;
};

// Follows one ten-byte upload through its whole staged life. The steps build on each other: the
// listing, reading and blocking checks need the acceptance made by the second write.
TEST_F(StagedUploadTest, ChunksAreAcceptedThenListedReadAndGuardedUntilCommitted) {
  std::string id = begin(phone_, "report.pdf", 10);
  ASSERT_EQ(id.size(), 43u);
  EXPECT_EQ(incomingFiles(), 2u);  // the staged file and its acknowledged offset

  outcome first = write(phone_, id, 0, "0123");
  ASSERT_TRUE(first.ok()) << first.code();
  EXPECT_EQ(first.data().find("next_offset")->toInt64(), 4);
  EXPECT_EQ(first.data().find("received")->toInt64(), 4);
  // Chunk progress is not written to the recovery file.
  std::string journal = readText(dir_ / "uploads.json");
  // Four bytes have arrived, yet the recovery file still says 0. The current offset is kept beside
  // the staged file, and a restart takes it from there.
  EXPECT_NE(journal.find("\"Offset\": 0"), std::string::npos);

  // Six bytes at offset 4 reach the declared size of 10, so the same request can both write the
  // last chunk and finish the upload, without a separate "upload_complete".
  outcome last = write(phone_, id, 4, "456789", {{"finish_upload", "1"}});
  ASSERT_TRUE(last.ok()) << last.code();
  EXPECT_EQ(last.text("storage_state"), "staged");
  EXPECT_EQ(last.data().find("next_offset")->toInt64(), 10);
  // The content is plain digits, so the kind can only have come from the file name.
  EXPECT_EQ(last.data().find("object")->find("kind")->asString(), "pdf");
  EXPECT_TRUE(record(id).accepted);
  EXPECT_NE(readText(dir_ / "uploads.json").find("\"Accepted\": true"), std::string::npos);

  // Listed before the catalog has it, with the folder it implies, each once.
  EXPECT_TRUE(call(phone_, "drive_list", {{"storage_area", "backups"}})
                  .data()
                  .find("objects")
                  ->asArray()
                  .empty());
  catalogs_.listed_docs = true;
  outcome listed = call(phone_, "drive_list", {{"path", "/"}});
  ASSERT_TRUE(listed.ok()) << listed.code();
  std::vector<std::string> paths;
  for (const auto& o : listed.data().find("objects")->asArray()) {
    paths.push_back(o.find("path")->asString());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/docs", "/docs/report.pdf"}));
  // Without recursion the file inside "/docs" drops out and just the folder remains, one entry
  // instead of two.
  outcome flat = call(phone_, "drive_list", {{"path", "/"}, {"recursive", "false"}});
  EXPECT_EQ(flat.data().find("objects")->asArray().size(), 1u);

  outcome info = call(phone_, "file_get_info", {{"path", "/docs/report.pdf"}});
  ASSERT_TRUE(info.ok()) << info.code();
  EXPECT_EQ(info.data().find("plaintext_size")->toInt64(), 10);
  EXPECT_EQ(info.text("storage_area"), "files");
  // With no count the read runs to the end: from position 2 of 10 that is eight bytes, and the end
  // is reported in the same answer.
  outcome read = call(phone_, "file_read", {{"path", "/docs/report.pdf"}, {"start", "2"}});
  ASSERT_TRUE(read.ok()) << read.code();
  EXPECT_EQ(*platform::base64Decode(read.text("bytes")), "23456789");
  EXPECT_TRUE(read.data().find("eof")->asBool());
  // A start past the end is not an error; it gives zero bytes and the end mark. Asking for a count
  // of zero, as in the next check, is refused.
  outcome beyond = call(phone_, "file_read", {{"path", "/docs/report.pdf"}, {"start", "99"}});
  EXPECT_EQ(beyond.data().find("count")->toInt64(), 0);
  EXPECT_TRUE(beyond.data().find("eof")->asBool());
  EXPECT_EQ(call(phone_, "file_read", {{"path", "/docs/report.pdf"}, {"count", "0"}}).code(),
            "invalid read range");

  // Changes of the path, named as the operation names it, wait for the commit.
  const std::string pending = "This backup is being prepared on your node. Try again shortly.";
  // The paths are spelled differently on purpose: a trailing slash, a doubled slash, a missing
  // leading slash. Each must still be recognised as the pending file or as the folder that holds
  // it, since changing "/docs" would change the file too.
  for (const auto& [op, values] :
       std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
           {"object_move", {{"source_path", "/docs/"}}},
           {"object_copy", {{"source_path", "/docs//report.pdf"}}},
           {"object_trash", {{"object_id", "/docs"}}},
           {"object_trash", {{"object_id", "docs/report.pdf"}}},
           {"object_purge", {{"path", "/docs/report.pdf"}}},
       }) {
    EXPECT_EQ(call(phone_, op, values).code(), pending) << op;
  }
  // "/doc" is a prefix of "/docs" as text but names another path, so the match has to respect
  // whole path segments.
  EXPECT_NE(call(phone_, "object_move", {{"source_path", "/doc"}}).code(), pending);

  // An accepted upload is not aborted: it is still committed.
  outcome abort = call(phone_, "upload_abort", {{"upload_id", id}});
  ASSERT_TRUE(abort.ok()) << abort.code();
  EXPECT_EQ(abort.text("state"), "staged");
  EXPECT_TRUE(record(id).accepted);
}

// A device may keep two chunks in flight: the second, arriving first, waits for the first and
// then lands; a third of the same upload at once is refused as out of order.
TEST_F(StagedUploadTest, AChunkAheadOfItsTurnWaitsForTheOneBefore) {
  std::string id = begin(phone_, "clip.mov", 12);
  // Looks under the lock, because the request on the other thread changes the same set.
  auto waiting = [&] {
    platform::mutexGuard lock(svc_->mu);
    return svc_->chunks_ahead.contains(id);
  };
  outcome second;
  // This write blocks until its turn comes, so it needs its own thread. The main thread polls
  // until the chunk is registered as waiting; otherwise the order of arrival would be left to
  // chance.
  std::thread ahead([&] { second = write(phone_, id, 4, "4567"); });
  while (!waiting()) std::this_thread::yield();
  // The upload stands at 0 and the chunk for 4 already waits, so one for 8 is turned away at once.
  // The same chunk is accepted below, when the offset has reached 8.
  EXPECT_EQ(write(phone_, id, 8, "89ab").code(), "invalid upload offset or size");
  ASSERT_TRUE(write(phone_, id, 0, "0123").ok());
  // `second` is written by the other thread and may be read only after the join.
  ahead.join();
  ASSERT_TRUE(second.ok()) << second.code();
  EXPECT_EQ(second.data().find("next_offset")->toInt64(), 8);
  ASSERT_TRUE(write(phone_, id, 8, "89ab").ok());
  EXPECT_EQ(readText(svc_->stagedPath(id)), "0123456789ab");
  EXPECT_FALSE(waiting());

  // A chunk whose turn never comes (the upload goes away) stops waiting.
  std::string other = begin(phone_, "other.mov", 8);
  outcome orphan;
  std::thread lone([&] { orphan = write(phone_, other, 4, "4567"); });
  while ([&] {
    platform::mutexGuard lock(svc_->mu);
    return !svc_->chunks_ahead.contains(other);
  }()) {
    std::this_thread::yield();
  }
  // The abort comes after the chunk is seen waiting. An earlier abort would give the same error
  // text without ever testing that a waiting chunk is woken.
  ASSERT_TRUE(call(phone_, "upload_abort", {{"upload_id", other}}).ok());
  lone.join();
  EXPECT_EQ(orphan.code(), "upload expired or belongs to another device");
}

// An upload is found again by its name, folder, size and token together. Each of the last three
// begins changes one of size, token and name, and must get a new id.
TEST_F(StagedUploadTest, ResumeByTokenFindsTheSameUploadUnlessSomethingChanged) {
  std::string id = begin(phone_, "a.bin", 8, "tok");
  ASSERT_TRUE(write(phone_, id, 0, "abc").ok());
  outcome again =
      call(phone_, "upload_begin",
           {{"name", "a.bin"}, {"parent_path", "/docs"}, {"size", "8"}, {"upload_token", "tok"}});
  EXPECT_EQ(again.text("upload_id"), id);
  // Three of eight bytes were sent, so the device is told to go on at 3 and need not send them
  // again.
  EXPECT_EQ(again.data().find("next_offset")->toInt64(), 3);
  EXPECT_NE(begin(phone_, "a.bin", 9, "tok"), id);
  EXPECT_NE(begin(phone_, "a.bin", 8, "other"), id);
  EXPECT_NE(begin(phone_, "b.bin", 8, "tok"), id);
}

// The two uploads stand at known offsets, 4 of 10 and 0, and every case must leave both exactly
// there, along with the recovery file and the number of files on disk.
TEST_F(StagedUploadTest, BadInputIsRefusedWithItsTextAndLeavesNothingBehind) {
  testDevice laptop;
  // The laptop is properly enrolled, so its refusals show that an upload belongs to the one device
  // that began it.
  ASSERT_TRUE(enrollDevice(phone_, laptop, "desktop").ok());
  std::string id = begin(phone_, "a.bin", 10);
  ASSERT_TRUE(write(phone_, id, 0, "0123").ok());
  // Declared ten bytes larger than one chunk may be, so the chunk of kMaxChunk + 1 bytes still
  // fits the declared size and is refused for the chunk limit alone.
  std::string big = begin(phone_, "big.bin", core::kMaxChunk + 10);
  const std::string bad_offset = "invalid upload offset or size";
  const std::string expired = "upload expired or belongs to another device";
  struct badCase {
    std::string name;
    testDevice* device;
    std::string op;
    std::map<std::string, std::string> values;
    std::string chunk;
    std::string code;
  };
  // Each write case breaks one rule. For example, "beyond declared size" has the right offset, but
  // 4 + 7 = 11 is more than the declared 10.
  std::vector<badCase> cases = {
      {"offset behind",
       &phone_,
       "upload_write",
       {{"upload_id", id}, {"offset", "0"}},
       "x",
       bad_offset},
      {"offset ahead",
       &phone_,
       "upload_write",
       {{"upload_id", id}, {"offset", "5"}},
       "x",
       bad_offset},
      {"offset not a number",
       &phone_,
       "upload_write",
       {{"upload_id", id}, {"offset", "4x"}},
       "x",
       bad_offset},
      {"empty chunk",
       &phone_,
       "upload_write",
       {{"upload_id", id}, {"offset", "4"}},
       "",
       bad_offset},
      {"beyond declared size",
       &phone_,
       "upload_write",
       {{"upload_id", id}, {"offset", "4"}},
       "0123456",
       bad_offset},
      {"chunk over the limit",
       &phone_,
       "upload_write",
       {{"upload_id", big}, {"offset", "0"}},
       std::string(core::kMaxChunk + 1, 'z'),
       bad_offset},
      {"unknown upload",
       &phone_,
       "upload_write",
       {{"upload_id", core::randomID()}, {"offset", "4"}},
       "x",
       expired},
      {"upload id of the wrong length",
       &phone_,
       "upload_write",
       {{"upload_id", id.substr(0, 20)}, {"offset", "4"}},
       "x",
       expired},
      {"another device's upload",
       &laptop,
       "upload_write",
       {{"upload_id", id}, {"offset", "4"}},
       "x",
       expired},
      {"another device's abort", &laptop, "upload_abort", {{"upload_id", id}}, "", expired},
      {"incomplete", &phone_, "upload_complete", {{"upload_id", id}}, "", "incomplete upload"},
      {"unknown operation",
       &phone_,
       "upload_rewind",
       {{"upload_id", id}},
       "",
       "unsupported staged upload operation"},
      {"token over 256 bytes",
       &phone_,
       "upload_begin",
       {{"name", "c.bin"},
        {"parent_path", "/docs"},
        {"size", "1"},
        {"upload_token", std::string(257, 't')}},
       "",
       "invalid upload token"},
      {"empty name",
       &phone_,
       "upload_begin",
       {{"parent_path", "/docs"}, {"size", "1"}},
       "",
       "invalid upload"},
      {"negative size",
       &phone_,
       "upload_begin",
       {{"name", "c.bin"}, {"parent_path", "/docs"}, {"size", "-1"}},
       "",
       "invalid upload"},
      {"bad parent",
       &phone_,
       "upload_begin",
       {{"name", "c.bin"}, {"parent_path", "/.."}, {"size", "1"}},
       "",
       "invalid upload"},
      {"missing folder",
       &phone_,
       "upload_begin",
       {{"name", "c.bin"}, {"parent_path", "/nope"}, {"size", "1"}},
       "",
       "upload destination folder not found"},
  };
  for (const auto& c : cases) {
    // The snapshot is taken anew for each case, so a failure points to the case that left
    // something behind.
    std::string journal = readText(dir_ / "uploads.json");
    size_t files = incomingFiles();
    outcome o = direct(*c.device, c.op, c.values, c.chunk);
    EXPECT_EQ(o.code(), c.code) << c.name;
    core::upload u = record(id);
    EXPECT_EQ(u.offset, 4) << c.name;
    EXPECT_FALSE(u.accepted) << c.name;
    EXPECT_EQ(record(big).offset, 0) << c.name;
    EXPECT_EQ(std::filesystem::file_size(svc_->stagedPath(id)), 4u) << c.name;
    EXPECT_EQ(std::filesystem::file_size(svc_->stagedPath(big)), 0u) << c.name;
    EXPECT_EQ(readText(dir_ / "uploads.json"), journal) << c.name;
    EXPECT_EQ(incomingFiles(), files) << c.name;
    // Taken last in the loop body, because direct() and record() lock the same mutex.
    platform::mutexGuard lock(svc_->mu);
    EXPECT_EQ(svc_->uploads.size(), 2u) << c.name;
  }
  // The 256-byte token is still taken.
  EXPECT_FALSE(begin(phone_, "c.bin", 1, std::string(256, 't')).empty());
}

TEST_F(StagedUploadTest, TheQueueLimitCountsOpenUploadsAndAbortFreesAPlace) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < core::kMaxOpenUploads; ++i) {
    // The names must differ: a second begin with the same name, folder, size and token would
    // resume the earlier upload and leave the queue one short.
    ids.push_back(begin(phone_, "f" + std::to_string(i), 1));
  }
  size_t files = incomingFiles();
  outcome full =
      call(phone_, "upload_begin", {{"name", "one-more"}, {"parent_path", "/docs"}, {"size", "1"}});
  EXPECT_EQ(full.code(), "upload queue is full");
  EXPECT_EQ(incomingFiles(), files);
  // An accepted upload waits for its commit and no longer counts as open.
  ASSERT_TRUE(write(phone_, ids[0], 0, "x", {{"finish_upload", "1"}}).ok());
  EXPECT_FALSE(begin(phone_, "one-more", 1).empty());
  // The upload begun just above took the place freed by the acceptance, so the queue is full
  // again. Without this abort the last begin of the test would be refused.
  outcome aborted = call(phone_, "upload_abort", {{"upload_id", ids[1]}});
  EXPECT_EQ(aborted.text("state"), "aborted");
  EXPECT_FALSE(std::filesystem::exists(svc_->stagedPath(ids[1])));
  EXPECT_FALSE(std::filesystem::exists(svc_->ackPath(ids[1])));
  EXPECT_FALSE(begin(phone_, "and-another", 1).empty());
}

// A finished upload normally answers an abort with "staged" and is kept. Once its record carries a
// failure, the abort removes it.
TEST_F(StagedUploadTest, AFailedRecordIsRemovedByAbort) {
  std::string id = begin(phone_, "f.bin", 1, "", "backups");
  ASSERT_TRUE(callWithChunk(phone_, "upload_write",
                            {{"upload_id", id},
                             {"offset", "0"},
                             {"finish_upload", "1"},
                             {"storage_area", "backups"},
                             {"defer_conversion", "1"}},
                            "x")
                  .ok());
  {
    platform::mutexGuard lock(svc_->mu);
    // The failure is set by hand. The guard's scope ends before the next request, which needs the
    // service's lock itself.
    svc_->uploads.edit().at(id).failed = "content changed";
  }
  // Completing a failed upload reports the stored failure text as the error.
  EXPECT_EQ(call(phone_, "upload_complete",
                 {{"upload_id", id}, {"storage_area", "backups"}, {"defer_conversion", "1"}})
                .code(),
            "content changed");
  outcome abort = call(phone_, "upload_abort", {{"upload_id", id}, {"storage_area", "backups"}});
  EXPECT_EQ(abort.text("state"), "aborted");
  platform::mutexGuard lock(svc_->mu);
  EXPECT_FALSE(svc_->uploads.records().contains(id));
}

// Prepares three uploads that a restart must treat differently: one with an acknowledged offset,
// one without, and one already accepted.
TEST_F(StagedUploadTest, ARestartResumesFromTheAcknowledgedOffsetAndCutsTheTail) {
  std::string acked = begin(phone_, "a.bin", 10);
  ASSERT_TRUE(write(phone_, acked, 0, "0123").ok());
  std::string legacy = begin(phone_, "b.bin", 10);
  ASSERT_TRUE(write(phone_, legacy, 0, "012345").ok());
  std::string done = begin(phone_, "c.bin", 2);
  ASSERT_TRUE(write(phone_, done, 0, "ok", {{"finish_upload", "1"}}).ok());

  // A crash in the middle of the next chunk: bytes past the acknowledged offset are on disk.
  {
    // The file now has six bytes while four are acknowledged. The restart must cut it back to
    // four, because the device will send "45" again as part of its next chunk.
    std::ofstream tail(svc_->stagedPath(acked), std::ios::app | std::ios::binary);
    tail << "45";
  }
  // A staged file from before acknowledged offsets were recorded resumes at its length.
  std::filesystem::remove(svc_->ackPath(legacy));
  // Moves the clock so that the expiry check below can tell a window renewed by the restart from
  // the one given at the first begin.
  advance(600);
  restart();
  core::upload a = record(acked);
  EXPECT_EQ(a.offset, 4);
  EXPECT_EQ(a.expires, now_ + core::kFilesUploadWindow);
  EXPECT_EQ(std::filesystem::file_size(svc_->stagedPath(acked)), 4u);
  // With no acknowledged offset to go by, all six bytes on disk count as received.
  EXPECT_EQ(record(legacy).offset, 6);
  EXPECT_TRUE(record(done).accepted);

  // No token is given here or at the first begin, and the matching name, folder and size are
  // enough to find the upload again.
  outcome resumed =
      call(phone_, "upload_begin", {{"name", "a.bin"}, {"parent_path", "/docs"}, {"size", "10"}});
  EXPECT_EQ(resumed.text("upload_id"), acked);
  EXPECT_EQ(resumed.data().find("next_offset")->toInt64(), 4);
  ASSERT_TRUE(write(phone_, acked, 4, "456789", {{"finish_upload", "1"}}).ok());
  EXPECT_EQ(readText(svc_->stagedPath(acked)), "0123456789");
}

TEST_F(StagedUploadTest, TheDiskReserveRefusesBeginAndWritesBeforeAnythingIsWritten) {
  // The upload is begun while there is still room, so that a later write can be tested as well as
  // a new begin.
  std::string id = begin(phone_, "a.bin", 10);
  ASSERT_TRUE(write(phone_, id, 0, "0123").ok());
  size_t files = incomingFiles();
  std::string journal = readText(dir_ / "uploads.json");
  // A reserve of 2^62 bytes is beyond what a disk can have free, so the result does not depend on
  // the machine. The value is given through a restart, which builds a service with the changed
  // configuration.
  restart([](core::config& cfg) { cfg.upload_reserve_bytes = uint64_t{1} << 62; });
  const std::string no_room = "not enough free space on the service's disk for this upload";
  outcome begun =
      call(phone_, "upload_begin", {{"name", "b.bin"}, {"parent_path", "/docs"}, {"size", "1"}});
  EXPECT_EQ(begun.code(), no_room);
  EXPECT_EQ(write(phone_, id, 4, "45").code(), no_room);
  EXPECT_EQ(record(id).offset, 4);
  EXPECT_EQ(std::filesystem::file_size(svc_->stagedPath(id)), 4u);
  EXPECT_EQ(incomingFiles(), files);
  // The snapshot dates from before the restart, so loading the uploads must leave the recovery
  // file's text unchanged too.
  EXPECT_EQ(readText(dir_ / "uploads.json"), journal);
}

TEST_F(StagedUploadTest, AbandonedUploadsAreSweptAtTheNextBegin) {
  std::string id = begin(phone_, "a.bin", 10);
  // One second past the window the upload is refused to its own device with the same text as an
  // unknown one. The begin that follows, though for another file, clears away its record and
  // staged file.
  advance(core::kFilesUploadWindow + 1);
  EXPECT_EQ(write(phone_, id, 0, "0").code(), "upload expired or belongs to another device");
  begin(phone_, "b.bin", 1);
  EXPECT_FALSE(std::filesystem::exists(svc_->stagedPath(id)));
  platform::mutexGuard lock(svc_->mu);
  EXPECT_FALSE(svc_->uploads.records().contains(id));
}

TEST_F(StagedUploadTest, AFileTicketStreamsAStagedFile) {
  std::string id = begin(phone_, "movie.mp4", 6);
  ASSERT_TRUE(write(phone_, id, 0, "abcdef", {{"finish_upload", "1"}}).ok());
  outcome ticket = call(phone_, "file.ticket", {{"path", "/docs/movie.mp4"}});
  ASSERT_TRUE(ticket.ok()) << ticket.code();
  std::string url = ticket.text("url");
  platform::http::request r;
  r.method = "GET";
  // Keeps the url from its path on, with the ticket it carries, because a request target has no
  // scheme or host.
  r.target = url.substr(url.find("/v1/file"));
  // Both ends of a byte range are included, so 1-4 of "abcdef" is the four bytes "bcde", answered
  // with 206 for partial content.
  r.header.set("Range", "bytes=1-4");
  platform::http::recordedResponse w;
  serveFile(*svc_, r, w);
  EXPECT_EQ(w.statusCode(), 206);
  EXPECT_EQ(w.body(), "bcde");
}

// The bytes of the final write are good but its expected content id differs from the one given at
// the begin. The refusal must put the offset back to 0, or the device's repeat of the same chunk
// would be out of place.
TEST_F(StagedUploadTest, AFinalWriteRefusedAtAcceptanceIsSentAgain) {
  outcome begun = call(phone_, "upload_begin",
                       {{"name", "r.txt"},
                        {"parent_path", "/docs"},
                        {"size", "3"},
                        {"expected_content_id", "cid-a"}});
  ASSERT_TRUE(begun.ok()) << begun.code();
  std::string id = begun.text("upload_id");
  EXPECT_EQ(write(phone_, id, 0, "abc", {{"finish_upload", "1"}, {"expected_content_id", "cid-b"}})
                .code(),
            "replacement expectation changed");
  EXPECT_EQ(record(id).offset, 0);
  EXPECT_FALSE(record(id).accepted);
  // The repeat names no expected id, and the "cid-a" given at the begin stays in force.
  outcome again = write(phone_, id, 0, "abc", {{"finish_upload", "1"}});
  ASSERT_TRUE(again.ok()) << again.code();
  EXPECT_EQ(record(id).expected_cid, "cid-a");
  EXPECT_TRUE(record(id).accepted);
}

}  // namespace
}  // namespace protocol::testing
