// Uploads on the device side, against an in-memory service: the names the drive cannot keep, the
// walk of a local tree and the folders it needs, whole trees uploaded, a run stopped half way (or
// whose answers were lost) that continues without repeating anything, refusals of one file or
// folder reported while the run goes on, a full queue waited for, the device's upload records
// checked against the service, and the put, backup and uploads commands.

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "../platform/temp_dir.h"
#include "client/cli.h"
#include "client/profile.h"
#include "client/upload_tree.h"
#include "fake_uploads.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace client::testing {
namespace {

namespace json = platform::json;

// No waits between tries, and one chunk at a time: the fake service answers on one thread.
const sendPolicy kFast{2, std::chrono::milliseconds(0), 1};

// The bytes depend on position and seed, so a chunk lost, repeated or put in the wrong place shows
// up in a comparison. Seed 1 starts 0, 17, 33. The pattern repeats every 2048 bytes, which is out
// of step with the service's chunks of 1000.
std::string bytesOf(size_t n, int seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return out;
}

// The limit is counted in bytes, hence the pair at 255 and 256. The no-break space is two bytes in
// UTF-8, so the white space rule has to go beyond ASCII, and the byte 0xff can never occur in
// valid UTF-8.
TEST(NameRefusalTest, NamesTheDriveCannotKeep) {
  struct {
    std::string name;
    std::string says;  // part of the reason; "" = kept as it is
  } cases[] = {
      {"a.txt", ""},
      {"Φωτο 2024.jpg", ""},
      {".hidden", ""},
      {"a:b?c", ""},  // other systems' rules are not the drive's
      {std::string(255, 'x'), ""},
      {std::string(256, 'x'), "255 bytes"},
      {" lead.txt", "white space"},
      {"trail.txt\u00a0", "white space"},
      {"a\\b", "\"\\\""},
      {".marrowick-trash", "belong to the service"},
      {".marrowick-x", "belong to the service"},
      {std::string("bad\xff.txt"), "UTF-8"},
      {"..", "not a name"},
      {"", "not a name"},
  };
  for (const auto& c : cases) {
    std::string reason = nameRefusal(c.name);
    if (c.says.empty()) {
      EXPECT_EQ(reason, "") << c.name;
    } else {
      EXPECT_NE(reason.find(c.says), std::string::npos) << c.name << ": " << reason;
    }
  }
}

// Plans and uploads trees from a temporary folder to the fake service. The journal and the service
// both last for the whole test, so calling run() a second time stands for a later run on the same
// device.
class UploadTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serviceInfo service;
    service.node_id = "node";
    caller_.emplace(*deviceKey::generate(), service,
                    std::make_unique<fakeUploadsConnection>(service_), transportMode::kDirect);
    // The destination exists from the start: uploads straight into it need it, and folder_changes
    // then counts only the folders of the tree.
    service_.folders.insert("files:/docs");
  }

  // trip/{a.txt, " lead.txt", .marrowick-x, empty/, photos/{b.jpg, deep/c.bin},
  // .marrowick-stuff/d.txt}
  void makeTree() {
    // At 1000 bytes a chunk, a.txt takes 3 writes and b.jpg 5, while c.bin is empty and takes
    // none. The tests count requests by these sizes, so changing one means changing their numbers.
    write("trip/a.txt", bytesOf(2500, 1));
    write("trip/ lead.txt", "x");
    write("trip/.marrowick-x", "x");
    ASSERT_TRUE(platform::makeDirectories(dir_.file("trip/empty"), 0700));
    write("trip/photos/b.jpg", bytesOf(4500, 2));
    write("trip/photos/deep/c.bin", "");
    write("trip/.marrowick-stuff/d.txt", "x");
  }
  void write(const std::string& name, const std::string& bytes) {
    std::string path = dir_.file(name);
    ASSERT_TRUE(platform::makeDirectories(path.substr(0, path.rfind('/')), 0700));
    ASSERT_TRUE(platform::atomicBytes(path, bytes));
  }
  std::string local(const std::string& name) const {
    return platform::readFile(dir_.file(name)).value_or("<unreadable>");
  }

  // A failed plan marks the test as failed and gives an empty plan, so the caller never
  // dereferences an error.
  uploadPlan plan(const std::string& name, const std::string& folder, const std::string& area) {
    auto p = planUpload(dir_.file(name), folder, area);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : uploadPlan{};
  }
  uploadOutcome<treeResult> run(const uploadPlan& p, bool defer = false) {
    return uploadTree(*caller_, p, defer, journal_, events_, kFast);
  }

  // The operation IDs the folder_create calls carried, by folder.
  std::map<std::string, std::set<std::string>> folderIDs() const {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& c : service_.calls) {
      if (!c.starts_with("folder_create ")) continue;
      size_t space = c.rfind(' ');
      out[c.substr(14, space - 14)].insert(c.substr(space + 1));
    }
    return out;
  }
  // Gives the operation and its first detail: the search for a space starts past the one after the
  // prefix, so "folder_create /docs/trip ID" loses its ID. A path with a space in it would be cut
  // there.
  std::vector<std::string> callsOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : service_.calls) {
      if (c.starts_with(prefix)) out.push_back(c.substr(0, c.find(' ', prefix.size() + 1)));
    }
    return out;
  }

  // The order of these members matters: journal_ takes its path from dir_, and caller_ holds a
  // connection that refers to service_, so both must be declared later and be destroyed earlier.
  platform::tempDir dir_;
  fakeUploads service_;
  std::optional<caller> caller_;
  uploadJournal journal_{dir_.file("profile/uploads")};
  treeEvents events_;
};

TEST_F(UploadTreeTest, TheWalkPlansParentsFirstAndLeavesOutWhatTheDriveCannotHold) {
  makeTree();
  // The slash at the end of "trip/" must change neither the name of the top folder nor the local
  // paths.
  uploadPlan files = plan("trip/", "/docs", "files");
  EXPECT_EQ(files.top, "/docs/trip");
  EXPECT_EQ(files.folders,
            (std::vector<std::string>{"/docs/trip", "/docs/trip/empty", "/docs/trip/photos",
                                      "/docs/trip/photos/deep"}));
  std::vector<std::pair<std::string, std::string>> planned;
  for (const auto& f : files.files) planned.emplace_back(f.local, f.folder);
  EXPECT_EQ(planned, (std::vector<std::pair<std::string, std::string>>{
                         {dir_.file("trip/a.txt"), "/docs/trip"},
                         {dir_.file("trip/photos/b.jpg"), "/docs/trip/photos"},
                         {dir_.file("trip/photos/deep/c.bin"), "/docs/trip/photos/deep"}}));
  // 2500 + 4500 + 0 bytes; the files left out are not counted.
  EXPECT_EQ(files.bytes, 7000);
  std::vector<std::string> left_out;
  for (const auto& s : files.skipped) {
    EXPECT_TRUE(s.problem) << s.local;
    // The temporary folder's path is cut off, as it differs from run to run.
    left_out.push_back(s.local.substr(dir_.path().size()) + ": " + s.reason);
  }
  // The reserved folder is one entry that covers d.txt below it. The order is that of the names'
  // bytes: a space sorts before a dot.
  EXPECT_EQ(left_out,
            (std::vector<std::string>{
                "/trip/ lead.txt: its name begins or ends with white space, which the drive "
                "would remove",
                "/trip/.marrowick-stuff: names beginning with \".marrowick-\" belong to the "
                "service; nothing in it was uploaded",
                "/trip/.marrowick-x: names beginning with \".marrowick-\" belong to the service"}));

  // In the backups an upload makes its folders: only the empty one is made.
  EXPECT_EQ(plan("trip", "/", "backups").folders, std::vector<std::string>{"/trip/empty"});
  // One file is a plan of its own; a missing one is refused.
  uploadPlan one = plan("trip/a.txt", "/docs", "files");
  EXPECT_TRUE(one.single_file);
  EXPECT_EQ(one.top, "/docs/a.txt");
  EXPECT_TRUE(one.folders.empty());
  auto missing = planUpload(dir_.file("nothing"), "/", "files");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), dir_.file("nothing") + ": no such file or folder");
}

TEST_F(UploadTreeTest, UploadsEveryFileIntoFoldersMadeFirst) {
  makeTree();
  auto done = run(plan("trip", "/docs", "files"));
  ASSERT_TRUE(done) << done.error().error.text();
  std::vector<std::string> order = callsOf("folder_create");
  std::vector<std::string> begins = callsOf("upload_begin");
  EXPECT_EQ(begins.size(), 3u);
  // From the first upload request on, no folder may be asked for, since the fake refuses to begin
  // a file in a folder that is missing.
  auto first_begin = std::find_if(service_.calls.begin(), service_.calls.end(),
                                  [](const std::string& c) { return c.starts_with("upload_"); });
  EXPECT_EQ(std::count_if(first_begin, service_.calls.end(),
                          [](const std::string& c) { return c.starts_with("folder_create"); }),
            0);
  // trip, empty, photos and deep.
  EXPECT_EQ(done->folders, 4);
  EXPECT_EQ(done->bytes_sent, 7000);
  for (const char* name : {"a.txt", "photos/b.jpg", "photos/deep/c.bin"}) {
    EXPECT_EQ(service_.content(std::string("files:/docs/trip/") + name),
              local(std::string("trip/") + name))
        << name;
  }
  auto recorded = journal_.entries();
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 3u);
  for (const auto& e : *recorded) EXPECT_EQ(e.state, uploadState::kCommitted) << e.target;
  // Nothing of the run is kept once it is done.
  auto names = platform::listFolder(journal_.folder());
  ASSERT_TRUE(names);
  EXPECT_EQ(std::count_if(names->begin(), names->end(),
                          [](const std::string& n) { return n.starts_with("run-"); }),
            0);
}

TEST_F(UploadTreeTest, ARunStoppedHalfWayContinuesWithoutRepeatingAnything) {
  makeTree();
  uploadPlan p = plan("trip", "/docs", "files");
  // 4 folders, a.txt (begin and 3 chunks), then b.jpg's begin and 2 of its 5 chunks.
  service_.answers_left = 4 + 4 + 1 + 2;
  auto stopped = run(p);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().place, failurePlace::kService);
  // A broken connection is not a refusal by the service, and the run can be taken up again.
  EXPECT_FALSE(stopped.error().error.isRefused());

  service_.answers_left = -1;
  // Cleared so that the counts below are those of the second run alone.
  service_.calls.clear();
  auto done = run(p);
  ASSERT_TRUE(done) << done.error().error.text();
  EXPECT_TRUE(callsOf("folder_create").empty());  // all made by the first run
  // The two are b.jpg, whose begin finds the unfinished upload, and c.bin.
  EXPECT_EQ(callsOf("upload_begin").size(), 2u);  // a.txt is not begun again
  ASSERT_EQ(done->files.size(), 3u);
  EXPECT_EQ(done->files[0].outcome, fileOutcome::kEarlier);
  EXPECT_EQ(done->files[1].outcome, fileOutcome::kResumed);
  EXPECT_EQ(done->files[1].resumed, 2000);
  EXPECT_EQ(done->files[2].outcome, fileOutcome::kSent);
  // 4500 - 2000 bytes of b.jpg and none for c.bin; what the first run sent is not counted again.
  EXPECT_EQ(done->bytes_sent, 2500);
  EXPECT_EQ(service_.content("files:/docs/trip/photos/b.jpg"), local("trip/photos/b.jpg"));
  // Counted over both runs, so the second made no folder anew.
  EXPECT_EQ(service_.folder_changes, 4);
}

TEST_F(UploadTreeTest, LostAnswersAreFinishedInsteadOfRepeated) {
  makeTree();
  uploadPlan p = plan("trip", "/docs", "files");
  // The second folder is made but its answer is lost, and the network goes with it.
  service_.lose_reply = {"folder_create", 2};
  // Equal to nth above: the second request is the last one applied, so a retry within the same run
  // cannot get the lost answer.
  service_.answers_left = 2;
  ASSERT_FALSE(run(p));
  service_.answers_left = -1;
  ASSERT_TRUE(run(p));
  // One ID per folder over both runs: a repeated request must carry the first one's ID, or the
  // service would take it for a new operation instead of answering from its receipt.
  for (const auto& [folder, ids] : folderIDs()) EXPECT_EQ(ids.size(), 1u) << folder;
  EXPECT_EQ(service_.folder_changes, 4);

  // The last chunk of a file is taken and committed, its answer lost; the service retires it.
  write("big.bin", bytesOf(3500, 3));
  uploadPlan big = plan("big.bin", "/docs", "files");
  service_.retire_at_once = true;
  // 3500 bytes make writes of 1000, 1000, 1000 and 500. With the begin that is 5 requests, and the
  // fourth write is the one that commits.
  service_.lose_reply = {"upload_write", 4};
  service_.answers_left = 5;
  ASSERT_FALSE(run(big));
  service_.answers_left = -1;
  service_.calls.clear();
  auto done = run(big);
  ASSERT_TRUE(done) << done.error().error.text();
  // The upload is gone from the service's records, so only the recorded ID leads to its receipt. A
  // new begin would send the whole file again.
  EXPECT_TRUE(callsOf("upload_begin").empty());
  EXPECT_EQ(done->files.at(0).state, uploadState::kCommitted);
  EXPECT_EQ(service_.content("files:/docs/big.bin"), local("big.bin"));
}

TEST_F(UploadTreeTest, RefusalsOfOneFileOrFolderAreReportedAndTheRunGoesOn) {
  makeTree();
  uploadPlan p = plan("trip", "/docs", "files");
  // Folders are refused by bare name, conflicts by full target path.
  service_.refused_folders["photos"] = "destination is not a folder";
  service_.conflicts.insert("/docs/trip/a.txt");
  std::vector<std::string> told;
  events_.on_skip = [&](const skippedEntry& s) { told.push_back(s.local + ": " + s.reason); };
  auto done = run(p);
  ASSERT_TRUE(done) << done.error().error.text();
  // Only what the service refused is told here; the names the plan had already left out are not.
  // The folder is reported once for everything below it, including deep.
  EXPECT_EQ(told, (std::vector<std::string>{
                      dir_.file("trip/photos") +
                          ": the service refused the folder: destination is not a folder; "
                          "nothing in it was uploaded",
                      dir_.file("trip/a.txt") + ": the service refused it: upload conflict: a "
                                                "different file already uses this name"}));
  ASSERT_EQ(done->files.size(), 1u);  // nothing below photos was tried
  EXPECT_EQ(done->files[0].outcome, fileOutcome::kRefused);
  // The failure is kept in the journal, and the next run relies on it to know which upload to
  // drop.
  EXPECT_EQ(journal_.entries()->at(0).state, uploadState::kFailed);

  // Once the conflict is gone, a run again drops the failed upload and sends the file afresh.
  service_.conflicts.clear();
  service_.refused_folders.clear();
  auto again = run(p);
  ASSERT_TRUE(again) << again.error().error.text();
  // The fake keeps its failed record even with the conflict gone, and upload_complete on it would
  // repeat the refusal, so it has to be aborted first.
  EXPECT_EQ(service_.count("upload_abort"), 1);
  EXPECT_EQ(service_.content("files:/docs/trip/a.txt"), local("trip/a.txt"));
  EXPECT_EQ(again->files.size(), 3u);

  // A refusal about the device stops the run.
  write("later.txt", "x");
  // Unlike a conflict, which concerns one file, this refusal would meet every request, so the run
  // itself has to fail.
  service_.refuse_everything = "device access revoked";
  auto revoked = run(plan("later.txt", "/docs", "files"));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().error.text(), "device access revoked");
  EXPECT_TRUE(revoked.error().error.isRefused());
}

TEST_F(UploadTreeTest, DeferredBackupsWaitForAFullQueueAndAreNotSentTwice) {
  makeTree();
  // The first two begins are refused and the third goes through, so the same file is tried three
  // times.
  service_.queue_full = 2;
  int waits = 0;
  events_.on_wait = [&](const platform::error& e) {
    EXPECT_EQ(e.text(), "upload queue is full");
    waits++;
  };
  auto done = run(plan("trip", "/", "backups"), /*defer=*/true);
  ASSERT_TRUE(done) << done.error().error.text();
  EXPECT_EQ(waits, 2);
  // One request for each refusal.
  EXPECT_EQ(service_.count("backups.commit"), 2);  // asked to make room
  // Only the empty folder needs a request.
  EXPECT_EQ(callsOf("folder_create").size(), 1u);
  for (const auto& f : done->files) EXPECT_EQ(f.state, uploadState::kWaiting) << f.local;
  // Nothing is stored yet: content() finds the bytes in the accepted upload.
  EXPECT_EQ(service_.content("backups:/trip/photos/b.jpg"), local("trip/photos/b.jpg"));

  // Run again, the backups still waiting are not sent again; those the service dropped meanwhile
  // (a revocation, a reset) are.
  service_.uploads.erase(done->files[0].upload_id);
  auto again = run(plan("trip", "/", "backups"), /*defer=*/true);
  ASSERT_TRUE(again) << again.error().error.text();
  std::vector<fileOutcome> outcomes;
  for (const auto& f : again->files) outcomes.push_back(f.outcome);
  EXPECT_EQ(outcomes, (std::vector<fileOutcome>{fileOutcome::kSent, fileOutcome::kEarlier,
                                                fileOutcome::kEarlier}));
  EXPECT_EQ(service_.content("backups:/trip/a.txt"), local("trip/a.txt"));
}

TEST_F(UploadTreeTest, RecordsAreCheckedAgainstTheServiceAndPruned) {
  // Writes the device's side of an upload, and held() below the service's side. The two are tied
  // together by upload_id; the journal itself is searched by token, here the hash of the ID. An
  // ASSERT in a lambda leaves only the lambda, so the test goes on after a failure.
  auto recordAs = [&](const std::string& id, uploadState state, const std::string& area = "files",
                      bool deferred = false) {
    journalEntry e;
    e.token = platform::crypto::sha256Hex(id);
    e.upload_id = id;
    e.area = area;
    e.local = "/home/ann/" + id;
    e.target = "/" + id;
    e.size = 1000;
    e.deferred = deferred;
    e.state = state;
    ASSERT_TRUE(journal_.record(e));
  };
  auto held = [&](const std::string& id, const std::string& area, size_t bytes, bool accepted,
                  const std::string& failed = "") {
    // Filled in the order of record's fields: token, area, target, size, bytes, accepted,
    // complete, failed.
    service_.uploads[id] = {"t",      area,  "/" + id, 1000, std::string(bytes, 'x'),
                            accepted, false, failed};
  };
  recordAs("receiving", uploadState::kReceiving);
  held("receiving", "files", 500, false);
  recordAs("deferred", uploadState::kWaiting, "backups", true);
  held("deferred", "backups", 1000, true);
  recordAs("waiting", uploadState::kWaiting);
  held("waiting", "files", 1000, true);
  recordAs("retired", uploadState::kCommitted);
  // The fake's upload_status reads both offset and size from next_offset, so this one member
  // describes a whole upload of 1000 bytes.
  service_.receipts["retired"] = json::value(json::object{{"next_offset", json::value(1000)}});
  recordAs("forgotten", uploadState::kCommitted);
  recordAs("abandoned", uploadState::kReceiving);
  recordAs("failed", uploadState::kWaiting);
  held("failed", "files", 1000, true, "upload conflict: a different file already uses this name");

  auto checks = checkUploads(*caller_, journal_, false, kFast);
  ASSERT_TRUE(checks) << checks.error().text();
  std::map<std::string, std::pair<std::string, bool>> seen;  // id: state, forgotten
  for (const auto& c : *checks) seen[c.entry.upload_id] = {c.state, c.forgotten};
  // "waiting" was fully received but not committed, and the check finishes it; "deferred" is in
  // the same state but was put off on purpose and stays. With neither record nor receipt at the
  // service, the journal decides: "forgotten" had been committed and keeps that state, while
  // "abandoned" was still being received and is gone.
  EXPECT_EQ(seen, (std::map<std::string, std::pair<std::string, bool>>{
                      {"receiving", {"receiving", false}},
                      {"deferred", {"waiting", false}},
                      {"waiting", {"committed", false}},
                      {"retired", {"committed", false}},
                      {"forgotten", {"committed", true}},
                      {"abandoned", {"gone", false}},
                      {"failed", {"failed", false}}}));
  EXPECT_EQ(service_.content("backups:/deferred"), std::string(1000, 'x'));
  EXPECT_FALSE(service_.stored.contains("backups:/deferred"));  // still left to the worker
  // The check also writes what it learned to the journal, the reason for a failure included.
  EXPECT_EQ(journal_.find(platform::crypto::sha256Hex("waiting"))->state, uploadState::kCommitted);
  EXPECT_EQ(journal_.find(platform::crypto::sha256Hex("failed"))->error,
            "upload conflict: a different file already uses this name");

  auto pruned = checkUploads(*caller_, journal_, true, kFast);
  ASSERT_TRUE(pruned);
  // Seven were recorded. This check lists six and leaves five.
  EXPECT_EQ(pruned->size(), 6u);
  EXPECT_EQ(journal_.entries()->size(), 5u);  // "abandoned" went too
}

// ----- the commands ------------------------------------------------------------------------------

class UploadCliTest : public UploadTreeTest {
 protected:
  // The profile lies in the folder that also holds journal_, so the commands find a bound device
  // there and keep their records between calls.
  void SetUp() override {
    UploadTreeTest::SetUp();
    profile p;
    p.dir = dir_.file("profile");
    p.platform = "desktop";
    binding b;
    b.user_id = "u1";
    b.device_id = "d1";
    b.service.node_id = "node";
    b.service.app_id = "app";
    b.service.endpoint = "https://household.example";
    b.service.certificate_sha256 = std::string(64, 'a');
    b.service.transport_key = std::string(32, '\x01');
    p.bound = b;
    ASSERT_TRUE(p.save());
    ASSERT_TRUE(p.ensureKey());
  }

  struct outcome {
    int status = -1;
    std::string out, err;
  };
  // Runs one command as a process of its own would: new streams, empty input and a new connection.
  // Only service_ and the profile folder carry over, so a later command sees what an earlier one
  // did.
  outcome cli(std::vector<std::string> args) {
    std::ostringstream out, err;
    std::istringstream in;
    // The connector ignores the service's address and certificate, so the values in the binding
    // are never used to reach anything.
    cliEnvironment env{out, err, in,
                       [this](const serviceInfo&) -> platform::result<connectionPtr> {
                         return connectionPtr(std::make_unique<fakeUploadsConnection>(service_));
                       },
                       dir_.file("profile")};
    int status = runCli(args, env);
    return {status, out.str(), err.str()};
  }
};

TEST_F(UploadCliTest, PutBackupAndUploads) {
  makeTree();
  outcome put = cli({"--json", "put", dir_.file("trip"), "/docs"});
  // The files that could be sent were sent, as the document shows, but names left out still keep
  // the status from being a success.
  EXPECT_EQ(put.status, kExitUsage) << put.err;  // the three names left out
  auto doc = json::parse(put.out);
  ASSERT_TRUE(doc) << put.out << put.err;
  EXPECT_EQ(doc->find("path")->asString(), "/docs/trip");
  EXPECT_EQ(doc->find("files")->asArray().size(), 3u);
  EXPECT_EQ(doc->find("skipped")->asArray().size(), 3u);
  EXPECT_EQ(doc->find("bytes_sent")->toInt64(), 7000);

  // All three files are known from the journal, and the names left out are reported again on each
  // run.
  outcome again = cli({"put", dir_.file("trip"), "/docs"});
  EXPECT_NE(again.out.find("3 finished by an earlier run"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Left out 3:"), std::string::npos) << again.out;

  service_.conflicts.insert("/docs/one.txt");
  write("one.txt", "1");
  outcome refused = cli({"put", dir_.file("one.txt"), "/docs"});
  EXPECT_EQ(refused.status, kExitRefused);
  EXPECT_NE(refused.err.find("upload conflict: a different file already uses this name"),
            std::string::npos)
      << refused.err;

  outcome backup = cli({"backup", dir_.file("trip/photos")});
  EXPECT_EQ(backup.status, kExitOk) << backup.err;
  // b.jpg has 4500 bytes and c.bin none: 4500 / 1024 = 4.39 KiB.
  EXPECT_NE(backup.out.find("Queued 2 files (4.39 KiB)"), std::string::npos) << backup.out;

  outcome listed = cli({"uploads"});
  EXPECT_EQ(listed.status, kExitOk) << listed.err;
  // A backup is put off, so it is still waiting, and its path starts at the folder given, photos,
  // not at trip.
  EXPECT_NE(listed.out.find("waiting    4.39 KiB               backups:/photos/b.jpg from " +
                            dir_.file("trip/photos/b.jpg")),
            std::string::npos)
      << listed.out;
  // The refused put stays listed with its reason until it is sent again.
  EXPECT_NE(listed.out.find("failed     1 B                    files:/docs/one.txt from " +
                            dir_.file("one.txt") + ": upload conflict"),
            std::string::npos)
      << listed.out;

  outcome bad = cli({"backup", dir_.file("nothing")});
  EXPECT_EQ(bad.status, kExitUsage);
  EXPECT_NE(bad.err.find("no such file or folder"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace client::testing
