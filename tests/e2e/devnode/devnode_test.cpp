// End-to-end tests of tarnvel-devnode: the real daemon on a free loopback port, driven through
// its Hprose RPC surface, its content gateway and its own subcommands.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../../unit/platform/temp_dir.h"
#include "child_process.h"
#include "devnode/test_control.h"
#include "devnode_harness.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"

namespace devnode::testing {
namespace {

namespace hp = platform::hprose;

// Both the container calls and the health test use this ID: VCCreate passes it with each type and
// mark, and "velloc sync" installs the application under it, after which the gateway serves its
// pages at /vc/ plus this ID.
constexpr char kAppId[] = "household-app-00000000000000";
// The whole error reply is compared, code included, so a change of either the number or the
// wording fails the tests that use it.
constexpr char kDenied[] = "1101:Permission denied";

// asText may hold nothing, as for a reply that is not text. The textual form stands in then, so a
// reply of the wrong kind shows up as a failed comparison and no empty optional is dereferenced.
std::string text(const hp::value& v) {
  auto t = v.asText();
  return t ? std::string(*t) : hp::textForm(v);
}

// Runs each test against its own daemon in a fresh folder. Tests reach it through call when the
// reply must succeed and through failure when it must be refused; login and create supply the
// session and container IDs that those calls take.
class DevnodeE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { startNode({"--test-control"}); }

  // Starts the daemon again in the same root, so what an earlier one stored is still there and
  // only the flags differ. Nothing carries over from the previous flags: a restart without
  // --test-control loses the control endpoint. ASSERT leaves this method only; after a failure in
  // SetUp, gtest skips the test body.
  void startNode(const std::vector<std::string>& flags) {
    // The old daemon has to be gone before the next one starts, because a root can be held by one
    // daemon at a time. Assigning over node_ later would start the second while the first still
    // ran.
    node_.reset();
    auto started = devnodeProcess::start(root(), flags);
    ASSERT_TRUE(started) << started.error().text();
    node_ = std::move(*started);
    // The daemon picks a free port at each start, so a client made for the previous one would call
    // the wrong address.
    rpc_ = std::make_unique<rpcClient>(node_->url());
  }
  std::string root() const { return dir_.file("root"); }

  // Logs in as user `name` (its key kept under the test folder).
  std::pair<std::string, std::string> login(const std::string& name) {
    // The folder is named after the user, and loginUser makes a key there only once. Logging in
    // again under a name therefore gives the same uid with a new session, while another name gives
    // another user.
    std::string home = dir_.file(name);
    EXPECT_TRUE(platform::makeDirectories(home, 0700));
    auto session = loginUser(*rpc_, root(), home);
    EXPECT_TRUE(session) << session.error().text();
    return session ? *session : std::pair<std::string, std::string>();
  }
  // A refused call marks the test as failed but does not stop it; the caller goes on with an empty
  // value. Where a later step would dereference part of the reply, the tests check its shape with
  // ASSERT first.
  hp::value call(std::string_view method, const hp::list& args) {
    auto r = rpc_->call(method, args);
    EXPECT_TRUE(r) << method << ": " << r.error().text();
    return r ? *r : hp::value();
  }
  // Returns an empty string when the call unexpectedly succeeds. Tests that only compare the
  // result with "" therefore check that there was an error, without fixing its wording.
  std::string failure(std::string_view method, const hp::list& args) {
    auto r = rpc_->call(method, args);
    EXPECT_FALSE(r) << method << " succeeded";
    return r ? std::string() : r.error().text();
  }
  // Also serves as a lookup: the owner asking again with the same type and mark gets the existing
  // container's ID. With the default rights of 0, other users and calls without a session are
  // refused.
  std::string create(const std::string& sid, const std::string& type, const std::string& mark,
                     int64_t rights = 0) {
    return text(call("VCCreate", {sid, kAppId, type, mark, 1, rights}));
  }
  // The path must begin with a slash, since url() ends without one. The address is read from node_
  // at each call, so requests follow the daemon to its new port after a restart. An empty range
  // sends no Range header at all.
  platform::result<platform::http::response> get(const std::string& path,
                                                 const std::string& range = "",
                                                 const std::string& method = "GET") {
    platform::http::headerMap headers;
    if (!range.empty()) headers.set("Range", range);
    return http_->send(method, node_->url() + path, headers, "");
  }

  // Members are destroyed in reverse order of declaration, so the clients go first, then the
  // daemon is killed, and the folder holding its root goes last. Declaring dir_ after node_ would
  // take the folder away under a running daemon.
  platform::tempDir dir_;
  std::unique_ptr<devnodeProcess> node_;
  std::unique_ptr<rpcClient> rpc_;
  std::unique_ptr<platform::http::client> http_ = platform::http::newClient({});
};

TEST_F(DevnodeE2eTest, LoginWithKeysMadeByTheSubcommands) {
  auto [sid, uid] = login("alice");
  EXPECT_FALSE(sid.empty());
  EXPECT_FALSE(uid.empty());
  // The same key signs in as the same user, with a new session.
  auto [sid2, uid2] = login("alice");
  EXPECT_EQ(uid2, uid);
  EXPECT_NE(sid2, sid);
  // Besides comparing users, this login leaves bob's login.ppt behind as a spent token, which the
  // steps below present again.
  EXPECT_NE(login("bob").second, uid);

  // The method name is in lower case here and in mixed case below, yet both reach the token check:
  // the node matches the name without regard to case.
  EXPECT_EQ(failure("loginwithppt", {"garbage"}), "invalid login token: malformed");

  // A token logs in once, with or without its trailing line break.
  auto used = platform::readFile(dir_.file("bob") + "/login.ppt");
  ASSERT_TRUE(used);
  EXPECT_EQ(failure("LoginWithPPT", {*used}), "invalid login token: already used");
  std::string trimmed = *used;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  // Two line breaks instead of the file's own ending make the text differ from what was first
  // sent. The token must still count as the same one, or a spent token could be used again by
  // changing its ending.
  EXPECT_EQ(failure("LoginWithPPT", {trimmed + "\n\n"}), "invalid login token: already used");

  // A token signed by another node is refused.
  std::string other_root = dir_.file("other-root");
  auto other = devnodeProcess::start(other_root);
  ASSERT_TRUE(other) << other.error().text();
  std::string home = dir_.file("alice");
  // The working directory decides which node signs. The authority file is the one in alice's
  // folder that belongs to the first node's user, so the signing node is what the refusal below
  // turns on.
  ASSERT_TRUE(runDevnode(other_root, {"tpki", "signppt", "-c", home + "/authority.ca", "-p", "1",
                                      "-m", "CertFor=Self", "-o", home + "/foreign.ppt"}));
  auto foreign = platform::readFile(home + "/foreign.ppt");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(failure("LoginWithPPT", {*foreign}), "invalid login token: not signed by this node");
}

TEST_F(DevnodeE2eTest, ContainersKeepTheirIdAndRefuseOthers) {
  auto [alice, alice_uid] = login("alice");
  auto [bob, bob_uid] = login("bob");
  std::string drive = create(alice, "marrowick.user-drive/v1", "drive:m1");
  EXPECT_GE(drive.size(), 8u);
  EXPECT_EQ(create(alice, "marrowick.user-drive/v1", "drive:m1"), drive);
  EXPECT_NE(create(alice, "marrowick.user-identity/v1", "identity:m1"), drive);
  EXPECT_EQ(hp::number(call("VCGetRight", {alice, drive, ""})), 0);

  // Nothing has been published yet, so "last" does not exist. The reply is still the permission
  // error, which shows that access is decided before the version is looked up and that a stranger
  // learns nothing about the versions.
  for (const char* version : {"cur", "last"}) {
    EXPECT_EQ(failure("VCOpen", {"", drive, version}), kDenied);
    EXPECT_EQ(failure("VCOpen", {bob, drive, version}), kDenied);
  }
  // Type and mark are not separate for each user: bob naming alice's container is refused and does
  // not get one of his own under the same mark.
  EXPECT_EQ(failure("VCCreate", {bob, kAppId, "marrowick.user-drive/v1", "drive:m1", 1, 0}),
            kDenied);
  EXPECT_EQ(failure("VCCreate", {"", kAppId, "t", "m", 1, 0}), kDenied);
  // An unknown session has its own error, distinct from the empty session above, which counts as
  // an anonymous caller and gets the permission error.
  EXPECT_EQ(failure("VCOpen", {"not-a-session", drive, "cur"}), "2:session id is not safe!");
  EXPECT_EQ(text(call("GetVar", {"", "hostid"})).size(), 27u);
}

TEST_F(DevnodeE2eTest, IdentityWritesBecomeVersions) {
  std::string sid = login("alice").first;
  std::string mid = create(sid, "marrowick.user-identity/v1", "identity:m1");
  // Asks the node anew at each use. The result is compared as a vector, so the order counts too:
  // "cur", then the numbered versions, then "last".
  auto versions = [&] {
    std::vector<std::string> out;
    hp::value list = call("GetVar", {sid, "vcversions", mid});
    for (const auto& v : list.asList()) out.push_back(text(v));
    return out;
  };
  EXPECT_EQ(versions(), (std::vector<std::string>{"cur"}));
  std::string record = R"({"id":"m1","devices":[]})";
  std::string h = text(call("VCOpen", {sid, mid, "cur"}));
  // The reply is the number of bytes written, and the last argument is the offset.
  EXPECT_EQ(hp::number(call("VFSetData", {h, hp::bytes{record}, 0})),
            static_cast<int64_t>(record.size()));
  // Writing does not shorten a file, so a record replacing a longer one would keep the old tail
  // without this. Here the length already matches and the call changes nothing.
  call("VFTruncate", {h, static_cast<int64_t>(record.size())});
  call("VCClose", {h});
  // Published versions are numbered from 1. Only from this point does "last" exist, as the next
  // comparison shows.
  EXPECT_EQ(text(call("VCBackup", {sid, mid, "identity revision"})), "1");
  EXPECT_EQ(versions(), (std::vector<std::string>{"cur", "1", "last"}));

  std::string last = text(call("VCOpen", {sid, mid, "last"}));
  auto data = call("VFGetData", {last, 0, static_cast<int64_t>(record.size())});
  EXPECT_EQ(text(data), record);
  EXPECT_EQ(hp::number(call("VFGetSize", {last})), static_cast<int64_t>(record.size()));
  auto stat = call("VFStat", {last});
  ASSERT_NE(stat.find("Hash"), nullptr);
  EXPECT_EQ(text(*stat.find("Hash")).substr(0, 1), "b");
  call("VFReaddir", {last, 1});
  call("VCClose", {last});
  // The handle was closed just above. A closed handle must be refused even though the version it
  // pointed to still exists.
  EXPECT_EQ(failure("VFGetData", {last, 0, 1}), "invalid handle");

  // Deletes the published versions only; the working version "cur" stays.
  call("VCDelVers", {sid, mid});
  EXPECT_EQ(versions(), (std::vector<std::string>{"cur"}));
}

TEST_F(DevnodeE2eTest, FilesBeingWrittenAreDescribedWithoutHashing) {
  std::string sid = login("alice").first;
  std::string mid = create(sid, "marrowick.upload-scratch/v1", "upload-token-sniffing-000000");
  std::string h = text(call("VCOpen", {sid, mid, "cur"}));
  // The 8 signature bytes followed by 100 zero bytes make 108. The signature alone is enough for
  // the type to be recognised.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0');
  call("VFSetData", {h, hp::bytes{png}, 0});
  // Being written: the size and the sniffed type, no content id yet.
  EXPECT_EQ(hp::number(call("VFGetSize", {h})), static_cast<int64_t>(png.size()));
  EXPECT_EQ(text(call("VFGetMimeType", {h})), "image/png");
  auto working = call("VFStat", {h});
  EXPECT_EQ(text(*working.find("Hash")), "");
  EXPECT_EQ(hp::number(*working.find("Size")), static_cast<int64_t>(png.size()));
  EXPECT_EQ(text(*working.find("MimeType")), "image/png");
  call("VFSetData", {h, hp::bytes{"plain words"}, 0});
  // "plain words" is 11 bytes and replaces only the start of the 108 already there. Cutting the
  // file to 11 removes the zero bytes behind it, which would otherwise still be part of what is
  // sniffed.
  call("VFTruncate", {h, 11});
  EXPECT_EQ(text(call("VFGetMimeType", {h})), "text/plain; charset=utf-8");

  // Published: the content id, and the same sniffing of the stored bytes.
  call("VFSetData", {h, hp::bytes{png}, 0});
  call("VCBackup", {sid, mid, "upload"});
  std::string last = text(call("VCOpen", {sid, mid, "last"}));
  auto published = call("VFStat", {last});
  EXPECT_EQ(text(*published.find("Hash")).substr(0, 7), "bafkrei");
  EXPECT_EQ(text(*published.find("MimeType")), "image/png");
  EXPECT_EQ(text(call("VFGetMimeType", {last})), "image/png");
}

TEST_F(DevnodeE2eTest, HashScansComeInOrderedBatches) {
  auto [sid, uid] = login("alice");
  std::string mid = create(sid, "marrowick.user-catalog/v1", "catalog:m1");
  std::string h = text(call("VCOpen", {sid, mid, "cur"}));
  call("Begin", {h, 120});
  // Rows go in from the highest number down, so the ascending order checked below has to come from
  // the node and cannot be the order of insertion.
  for (int i = 2499; i >= 0; --i) {
    char field[16];
    // Fields are compared as text, so the numbers are padded to five digits: "n00009" sorts before
    // "n00010", whereas "n9" would sort after "n10".
    std::snprintf(field, sizeof(field), "n%05d", i);
    call("Hset", {h, "objects", field, "row " + std::to_string(i)});
  }
  call("Commit", {h});

  // The scan starts after this field, itself excluded. Empty means from the beginning; afterwards
  // it holds the last field seen, so the next batch neither repeats nor skips a row.
  std::string after;
  std::vector<size_t> batches;
  size_t total = 0;
  while (true) {
    auto rows = call("Hscan", {h, "objects", after, "", 1000, false});
    ASSERT_TRUE(rows.isList());
    batches.push_back(rows.asList().size());
    for (const auto& row : rows.asList()) {
      ASSERT_NE(row.find("Field"), nullptr);
      std::string field = text(*row.find("Field"));
      EXPECT_GT(field, after);
      // Dropping the leading "n" and parsing the rest undoes the padding: "n00042" gives 42 and
      // the expected value "row 42".
      EXPECT_EQ(text(*row.find("Value")), "row " + std::to_string(std::stoi(field.substr(1))));
      after = field;
      ++total;
    }
    // A batch shorter than the limit is the last. 2,500 rows give 1,000, 1,000 and 500; an exact
    // multiple of 1,000 would need one more, empty, batch to end the loop.
    if (rows.asList().size() < 1000) break;
  }
  EXPECT_EQ(batches, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(total, 2500u);

  // A rolled-back transaction leaves "cur" as it was, and changes stay private until commit.
  std::string other = text(call("VCOpen", {sid, mid, "cur"}));
  call("Begin", {h, 120});
  // The reply counts the rows deleted. The handle opened as `other` reads the same "cur" and must
  // still see n00000 and no "meta" row until a commit.
  EXPECT_EQ(hp::number(call("Hdel", {h, "objects", "n00000", "n00001"})), 2);
  call("Hset", {h, "meta", "revision", "2"});
  EXPECT_EQ(text(*call("Hscan", {other, "objects", "", "", 1, false}).asList()[0].find("Field")),
            "n00000");
  EXPECT_TRUE(call("Hscan", {other, "meta", "", "", 1000, false}).asList().empty());
  call("Rollback", {h});
  // After the rollback the handle that made the changes must see the old rows again too, not just
  // the other one.
  EXPECT_EQ(text(*call("Hscan", {h, "objects", "", "", 1, false}).asList()[0].find("Field")),
            "n00000");
  EXPECT_TRUE(call("Hscan", {h, "meta", "", "", 1000, false}).asList().empty());

  // Publishing makes the rows visible at "last".
  call("Hset", {h, "meta", "revision", "1"});
  call("VCBackup", {sid, mid, "Marrowick catalog"});
  // Written after the backup, so it reaches "cur" only. "last" has to keep answering 1, which
  // shows that a published version is not a view of the working one.
  call("Hset", {h, "meta", "revision", "2"});
  std::string last = text(call("VCOpen", {sid, mid, "last"}));
  auto meta = call("Hscan", {last, "meta", "", "", 1000, false});
  ASSERT_EQ(meta.asList().size(), 1u);
  EXPECT_EQ(text(*meta.asList()[0].find("Value")), "1");
}

TEST_F(DevnodeE2eTest, ReferenceCounts) {
  auto [sid, uid] = login("alice");
  std::string mid = create(sid, "marrowick.user-catalog/v1", "catalog:refs");
  // VCAddRef and VCDelRef answer the count after the change. No content was stored under these
  // identifiers, so the node counts references without looking for the content.
  EXPECT_EQ(hp::number(call("VCAddRef", {sid, mid, "bafkreia"})), 1);
  EXPECT_EQ(hp::number(call("VCAddRef", {sid, mid, "bafkreia"})), 2);
  EXPECT_EQ(hp::number(call("VCAddRef", {sid, mid, "bafkreib"})), 1);
  EXPECT_EQ(hp::number(call("VCDelRef", {sid, mid, "bafkreib"})), 0);
  auto refs = hp::normalize(call("VCGetRef", {sid, mid, "cur"}));
  ASSERT_TRUE(refs.isMap());
  // The identifier whose count fell to zero is dropped from the reply, not listed with 0, so one
  // entry remains of the two.
  ASSERT_EQ(refs.asMap().size(), 1u);
  EXPECT_EQ(hp::number(*refs.find("bafkreia")), 2);
}

TEST_F(DevnodeE2eTest, WorkingTreesStagingAndContentIds) {
  auto [sid, uid] = login("alice");
  std::string drive = create(sid, "marrowick.user-drive/v1", "drive:m1");
  std::string work = "/marrowick-work/" + drive;
  call("FilesMkdir", {sid, "/marrowick-work", false});
  call("FilesMkdir", {sid, work, false});
  // Parents are not created on the way, which is why /marrowick-work and the tree below it are
  // made in two calls above.
  EXPECT_NE(failure("FilesMkdir", {sid, "/missing/child", false}), "");
  std::string empty = text(call("FilesFlush", {sid, work}));
  // Flushing gives the content identifier of the tree, and VFSetCid publishes that tree as the
  // container's next version and answers its number. An empty tree counts as a version, so the
  // upload below becomes number 2.
  EXPECT_EQ(text(call("VFSetCid", {sid, drive, empty})), "1");
  call("FilesStat", {sid, "vc://" + drive + ":last/"});

  // A native upload: scratch container, published, copied into the working tree, committed.
  std::string scratch = create(sid, "marrowick.upload-scratch/v1", "upload-token-000000000000");
  std::string h = text(call("VCOpen", {sid, scratch, "cur"}));
  call("VFSetData", {h, hp::bytes{"hello "}, 0});
  // "hello " is 6 bytes, so the second part starts at offset 6 and the file ends at 11.
  call("VFSetData", {h, hp::bytes{"world"}, 6});
  EXPECT_EQ(hp::number(call("VFGetSize", {h})), 11);
  call("VCClose", {h});
  // The copy below reads from ":last/", so the scratch container has to be published before it.
  call("VCBackup", {sid, scratch, "upload", "delref=false"});
  call("FilesMkdir", {sid, work + "/docs", false});
  call("FilesCopy", {sid, "vc://" + scratch + ":last/", work + "/docs/hello.txt", false});
  std::string tree = text(call("FilesFlush", {sid, work}));
  EXPECT_EQ(text(call("VFSetCid", {sid, drive, tree})), "2");
  // The scratch version is dropped once the file is part of the published drive. The reads below
  // show that the drive's copy does not depend on it.
  call("VCDelVers", {sid, scratch});

  auto listing = call("FilesLs", {sid, "vc://" + drive + ":last/"});
  ASSERT_EQ(listing.asList().size(), 1u);
  EXPECT_EQ(text(*listing.asList()[0].find("Name")), "docs");
  EXPECT_EQ(hp::number(*listing.asList()[0].find("Type")), 1);
  auto files = call("FilesLs", {sid, "vc://" + drive + ":last/docs"});
  ASSERT_EQ(files.asList().size(), 1u);
  const auto& link = files.asList()[0];
  EXPECT_EQ(hp::number(*link.find("Type")), 0);
  EXPECT_EQ(hp::number(*link.find("Size")), 11);
  std::string file_cid = text(*link.find("Hash"));
  EXPECT_EQ(text(*call("FilesStat", {sid, "/ipfs/" + file_cid}).find("Hash")), file_cid);
  std::string one = text(call("VCOpenUrl", {sid, "vc://" + drive + ":last/docs/hello.txt"}));
  EXPECT_EQ(text(call("VFGetData", {one, 6, 5})), "world");
  EXPECT_EQ(text(call("VFGetMimeType", {one})), "text/plain; charset=utf-8");

  // Reset of the working tree from the published version, then a move and a removal.
  call("FilesRm", {sid, work, true, true});
  EXPECT_NE(failure("FilesStat", {sid, work}), "");
  call("FilesCopy", {sid, "vc://" + drive + ":last/", work, false});
  // The identifier follows from the content: a tree copied back from the published version has the
  // same one as the tree that was published.
  EXPECT_EQ(text(*call("FilesStat", {sid, work}).find("Hash")), tree);
  call("FilesMv", {sid, work + "/docs/hello.txt", work + "/hello.txt", false});
  call("FilesRm", {sid, work + "/hello.txt", false, true});
  // The file was moved out of docs and then removed, so an empty docs folder is left and the
  // identifier must differ.
  EXPECT_NE(text(call("FilesFlush", {sid, work})), tree);

  // A local file imported by path, pinned, and copied by the node's own command.
  std::string local = dir_.file("staged.bin");
  ASSERT_TRUE(platform::atomicBytes(local, "staged bytes"));
  std::string added = text(call("IpfsAdd", {sid, local}));
  EXPECT_EQ(added.substr(0, 1), "b");
  EXPECT_EQ(text(call("IpfsAdd", {sid, local})), added);
  call("IpfsPinAdd", {sid, true, "/ipfs/" + added});
  EXPECT_NE(failure("IpfsAdd", {sid, "relative/path"}), "");
  // A path that Windows reads as a device is refused, never read.
  EXPECT_EQ(failure("IpfsAdd", {sid, dir_.file("nul.bin")}),
            "local file \"" + dir_.file("nul.bin") + "\": \"nul.bin\" is a reserved device name");
  ASSERT_TRUE(runDevnode(root(), {"files", "mkdir", "/marrowick-shares", "--flush=false"}));
  ASSERT_TRUE(runDevnode(root(), {"files", "mkdir", "/marrowick-shares/tok", "--flush=false"}));
  // Making a folder that already exists is an error, so a caller can tell that the name was taken.
  EXPECT_FALSE(runDevnode(root(), {"files", "mkdir", "/marrowick-shares/tok", "--flush=false"}));
  ASSERT_TRUE(runDevnode(
      root(), {"files", "cp", "ipfs/" + added, "/marrowick-shares/tok/s.bin", "--flush=false"}));
  ASSERT_TRUE(runDevnode(root(), {"files", "flush", "/marrowick-shares/tok"}));
  // The folder was filled by subcommands run in the node's root, and the RPC call sees it: both
  // work on the daemon's one file tree.
  auto staged = call("FilesLs", {sid, "/marrowick-shares/tok"});
  ASSERT_EQ(staged.asList().size(), 1u);
  EXPECT_EQ(text(*staged.asList()[0].find("Hash")), added);
  ASSERT_TRUE(runDevnode(
      root(), {"files", "rm", "/marrowick-shares/tok", "--recursive=true", "--flush=true"}));
  EXPECT_TRUE(call("FilesLs", {sid, "/marrowick-shares"}).asList().empty());

  auto stats = hp::normalize(call("RepoStat", {sid}));
  // The value does not fit in 32 bits, so this also checks that large integers come through the
  // encoding whole.
  EXPECT_EQ(hp::number(*stats.find("StorageMax")), 500000000000);
  EXPECT_GT(hp::number(*stats.find("RepoSize")), 0);
  EXPECT_GT(hp::number(*stats.find("NumObjects")), 0);
}

TEST_F(DevnodeE2eTest, SharesArePublicAtLastWithoutASession) {
  auto [sid, uid] = login("alice");
  std::string share =
      create(sid, "marrowick.share-content/v1", "share-token-0000000000000", 120022788);
  std::string local = dir_.file("photo.jpg");
  ASSERT_TRUE(platform::atomicBytes(local, "0123456789"));
  std::string cid = text(call("IpfsAdd", {sid, local}));
  call("FilesMkdir", {sid, "/stage", false});
  call("FilesCopy", {sid, "/ipfs/" + cid, "/stage/photo.jpg", false});
  call("VFSetCid", {sid, share, text(call("FilesFlush", {sid, "/stage"}))});
  EXPECT_EQ(text(*call("FilesStat", {"", "vc://" + share + ":last/photo.jpg"}).find("Hash")), cid);
  // The rights given to the container open its published version only; the working version still
  // needs the owner's session.
  EXPECT_EQ(failure("VCOpen", {"", share, "cur"}), kDenied);

  // The gateway serves published public files and content ids, with ranges.
  auto whole = get("/ipfs/" + cid);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  // The file has 10 bytes, numbered 0 to 9. "-2" asks for the last two, so 8 to 9; an end of 100
  // is cut to 9; a start of 10 lies past the end and gives 416 with the size alone. Two ranges in
  // one request are not split up: the whole file comes back with status 200.
  struct {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},    {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-12", 416, "", "bytes */10"},     {"bytes=0-1,4-5", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto r = get("/ipfs/" + cid, c.range);
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r->body, c.body) << c.range;
    }
    // For the request with two ranges the expected text is empty: a complete answer carries no
    // Content-Range.
    EXPECT_EQ(r->header.get("Content-Range"), c.content_range) << c.range;
  }
  auto head = get("/vc/" + share + ":last/photo.jpg", "", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header.get("Content-Length"), "10");
  EXPECT_EQ(head->header.get("Content-Type"), "image/jpeg");
  EXPECT_TRUE(head->body.empty());

  std::string drive = create(sid, "marrowick.user-drive/v1", "drive:private");
  // The private drive gets the same tree as the share, so the 403 below is due to the container's
  // rights and not to the content, which stays readable under /ipfs/.
  call("VFSetCid", {sid, drive, text(call("FilesFlush", {sid, "/stage"}))});
  EXPECT_EQ(get("/vc/" + drive + ":last/photo.jpg")->status, 403);
  EXPECT_EQ(get("/vc/" + share + ":last/absent.jpg")->status, 404);
  EXPECT_EQ(get("/ipfs/" + cid, "", "POST")->status, 405);
}

TEST_F(DevnodeE2eTest, HealthAnswersOnceTheApplicationIsInstalled) {
  hp::value options = hp::map{{"entry", "health"}, {"aid", kAppId}, {"ver", "last"}};
  EXPECT_EQ(failure("RunMApp", {"health", options, hp::list{}}),
            std::string("application ") + kAppId + " is not installed");
  ASSERT_TRUE(runDevnode(root(), {"velloc", "sync", "--mid", kAppId}));
  auto health = hp::normalize(call("RunMApp", {"health", options, hp::list{}}));
  ASSERT_NE(health.find("success"), nullptr);
  EXPECT_TRUE(health.find("success")->asBool());
  const auto* data = health.find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(hp::number(*data->find("household_protocol")), 1);
  EXPECT_EQ(text(*data->find("node_id")), text(call("GetVar", {"", "hostid"})));
  // In the default mode the transport field is left out, not sent as 0, so a reader has to test
  // for its presence.
  EXPECT_EQ(data->find("household_transport"), nullptr);

  auto manifest = platform::readFile(root() + "/marrowick/marrowick-release.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(platform::json::parse(*manifest)->find("version")->asString(), "1.0.0");
  auto page = get(std::string("/vc/") + kAppId + ":last/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script>"), std::string::npos);
  EXPECT_EQ(get(std::string("/vc/") + kAppId + ":last/marrowick.js")->status, 200);

  // In node transport mode the relay capabilities are announced too.
  startNode({"--transport", "tarnvel"});
  // The application was installed before the restart and is not synced again, so the installation
  // must be kept in the root.
  health = hp::normalize(call("RunMApp", {"health", options, hp::list{}}));
  EXPECT_EQ(hp::number(*health.find("data")->find("household_transport")), 1);
  EXPECT_EQ(hp::number(*health.find("data")->find("household_rpc")), 1);
}

TEST_F(DevnodeE2eTest, EverythingSurvivesAKill) {
  auto [sid, uid] = login("alice");
  std::string host = text(call("GetVar", {"", "hostid"}));
  std::string mid = create(sid, "marrowick.user-catalog/v1", "catalog:durable");
  std::string h = text(call("VCOpen", {sid, mid, "cur"}));
  call("VFSetData", {h, hp::bytes{"working bytes"}, 0});
  call("Hset", {h, "meta", "revision", "7"});
  call("VCAddRef", {sid, mid, "bafkreiref"});
  call("VCBackup", {sid, mid, "m"});
  call("FilesMkdir", {sid, "/kept", false});
  std::string tree = text(call("FilesFlush", {sid, "/"}));

  // The handle is still open and nothing was shut down in order. Whatever the calls above answered
  // must therefore already be stored durably.
  node_->kill();
  startNode({});
  EXPECT_EQ(text(call("GetVar", {"", "hostid"})), host);
  // The session, the container, its versions, rows, data and references are all there.
  EXPECT_EQ(create(sid, "marrowick.user-catalog/v1", "catalog:durable"), mid);
  std::string last = text(call("VCOpen", {sid, mid, "last"}));
  // Asking for 100 bytes of a 13-byte file returns the 13 that exist and is not an error.
  EXPECT_EQ(text(call("VFGetData", {last, 0, 100})), "working bytes");
  EXPECT_EQ(text(*call("Hscan", {last, "meta", "", "", 10, false}).asList()[0].find("Value")), "7");
  EXPECT_EQ(hp::number(*hp::normalize(call("VCGetRef", {sid, mid, "cur"})).find("bafkreiref")), 1);
  EXPECT_EQ(text(call("FilesFlush", {sid, "/"})), tree);
  EXPECT_EQ(login("alice").second, uid);

  // A second daemon cannot take the same root while the first runs.
  auto second = devnodeProcess::start(root());
  EXPECT_FALSE(second);
}

TEST_F(DevnodeE2eTest, FaultInjection) {
  auto [sid, uid] = login("alice");
  std::string mid = create(sid, "marrowick.user-drive/v1", "drive:faults");
  testControl control(node_->url());

  // Faults match method names without regard to case. The count of 2 is used up by the next two
  // calls, and the third goes through.
  ASSERT_TRUE(control.failNext("vcopen", 2, "injected failure"));
  EXPECT_EQ(failure("VCOpen", {sid, mid, "cur"}), "injected failure");
  EXPECT_EQ(failure("VCOpen", {sid, mid, "cur"}), "injected failure");
  call("VCOpen", {sid, mid, "cur"});

  ASSERT_TRUE(control.allowAnonymousReads(true));
  std::string anonymous = text(call("VCOpen", {"", mid, "cur"}));
  call("VFGetData", {anonymous, 0, 1});
  // Anonymous access covers reading only: a handle opened without a session must not accept
  // writes, even while the switch is on.
  EXPECT_NE(failure("VFSetData", {anonymous, hp::bytes{"x"}, 0}), "");
  ASSERT_TRUE(control.allowAnonymousReads(false));
  EXPECT_EQ(failure("VCOpen", {"", mid, "cur"}), kDenied);

  ASSERT_TRUE(control.markSessionsUnsafe({sid}));
  EXPECT_EQ(failure("VCOpen", {sid, mid, "cur"}), "2:session id is not safe!");
  // Marking touches only the sessions named, not the user, so a new login for the same user works
  // at once.
  auto [fresh, fresh_uid] = login("alice");
  call("VCOpen", {fresh, mid, "cur"});
  ASSERT_TRUE(control.markAllSessionsUnsafe());
  EXPECT_EQ(failure("VCOpen", {fresh, mid, "cur"}), "2:session id is not safe!");
  // Both earlier sessions are refused from here on, and the held call below needs one that works.
  std::string third = login("alice").first;

  // A delay holds the call back at least that long.
  ASSERT_TRUE(control.delay("GetVar", std::chrono::milliseconds(300)));
  auto started = std::chrono::steady_clock::now();
  call("GetVar", {"", "hostid"});
  // Only the lower bound is checked, since an upper one would depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  ASSERT_TRUE(control.delay("GetVar", std::chrono::milliseconds(0)));

  // While held, calls get no answer; released, they go on.
  ASSERT_TRUE(control.hold());
  // A separate client gives up after half a second. The fixture's client keeps its default limit
  // of 45 seconds, so the call in the thread below can outlast the hold.
  rpcClient impatient(node_->url(), std::chrono::milliseconds(500));
  auto held = impatient.call("GetVar", {"", "hostid"});
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().isTimeout()) << held.error().text();
  // Whether this call reaches the node before or after the release does not matter: it must
  // succeed in both cases. EXPECT is used because ASSERT would leave only the lambda.
  std::thread waiting([&] { EXPECT_TRUE(rpc_->call("VCOpen", {third, mid, "cur"})); });
  ASSERT_TRUE(control.release());
  waiting.join();
  ASSERT_TRUE(control.reset());

  // Without --test-control there is no control endpoint.
  startNode({});
  EXPECT_FALSE(testControl(node_->url()).hold());
}

TEST_F(DevnodeE2eTest, FaultsReachEveryFailure) {
  auto [sid, uid] = login("alice");
  testControl control(node_->url());

  // The Nth call: two go through, the third fails, then calls go through again.
  ASSERT_TRUE(control.failAfter("GetVar", 2, 1, "third call fails"));
  call("GetVar", {"", "hostid"});
  call("GetVar", {"", "hostid"});
  EXPECT_EQ(failure("GetVar", {"", "hostid"}), "third call fails");
  call("GetVar", {"", "hostid"});

  // The node's own commands, by operation name.
  ASSERT_TRUE(control.failAfter("files.mkdir", 1, 1, "mkdir refused"));
  // The arguments are the calls to let through, the calls to fail and the error. With 0 and 1 the
  // very first sync fails and the second goes through.
  ASSERT_TRUE(control.failAfter("velloc.sync", 0, 1, "sync refused"));
  EXPECT_TRUE(runDevnode(root(), {"files", "mkdir", "/first"}));
  platform::status refused = runDevnode(root(), {"files", "mkdir", "/second"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().ends_with("exited with status 1")) << refused.error().text();
  // The injected failure came before the command took effect: had /second been made by the refused
  // call, this one would find the name taken.
  EXPECT_TRUE(runDevnode(root(), {"files", "mkdir", "/second"}));
  EXPECT_FALSE(runDevnode(root(), {"velloc", "sync", "--mid", kAppId}));
  EXPECT_TRUE(runDevnode(root(), {"velloc", "sync", "--mid", kAppId}));

  // Answers wrong in form, after the call did its work.
  std::string mid = create(sid, "marrowick.user-identity/v1", "identity:faults");
  std::string h = text(call("VCOpen", {sid, mid, "cur"}));
  // Lets one answer through and replaces the next with 3. Only the answer is changed: the five
  // bytes are written each time, as the read after the second call shows.
  ASSERT_TRUE(control.alterAnswers("VFSetData", 1, 1, 3));
  EXPECT_EQ(hp::number(call("VFSetData", {h, hp::bytes{"hello"}, 0})), 5);
  EXPECT_EQ(hp::number(call("VFSetData", {h, hp::bytes{"hello"}, 0})), 3);
  EXPECT_EQ(text(call("VFGetData", {h, 0, 10})), "hello");
  EXPECT_EQ(hp::number(call("VFSetData", {h, hp::bytes{"hello"}, 0})), 5);
  platform::json::object empty_sid;
  empty_sid["Sid"] = "";
  ASSERT_TRUE(control.alterAnswers("LoginWithPPT", 0, 1, empty_sid));
  auto odd_login = loginUser(*rpc_, root(), dir_.file("alice"));
  ASSERT_TRUE(odd_login) << odd_login.error().text();
  // Only the "Sid" field is replaced and the rest of the login reply is kept, so the uid is still
  // the right one.
  EXPECT_EQ(odd_login->first, "");
  EXPECT_EQ(odd_login->second, uid);
  ASSERT_TRUE(control.alterAnswers("VCCreate", 0, 1, "another-container-id"));
  EXPECT_EQ(create(sid, "marrowick.user-identity/v1", "identity:changed"), "another-container-id");
  // The first call did create the container and just answered a false ID. Repeating it with the
  // same type and mark now gives the real one.
  EXPECT_NE(create(sid, "marrowick.user-identity/v1", "identity:changed"), "another-container-id");

  // Gateway answers: another status, a wrong Content-Range, a short body.
  std::string local = dir_.file("content.txt");
  std::string content(4000, 'c');
  ASSERT_TRUE(platform::atomicBytes(local, content));
  std::string cid = text(call("IpfsAdd", {sid, local}));
  ASSERT_TRUE(control.gatewayStatus(502, 1));
  EXPECT_EQ(get("/ipfs/" + cid)->status, 502);
  EXPECT_EQ(get("/ipfs/" + cid)->body, content);
  ASSERT_TRUE(control.gatewayContentRange("bytes 0-3/9", 1));
  auto ranged = get("/ipfs/" + cid, "bytes=10-19");
  ASSERT_TRUE(ranged) << ranged.error().text();
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->header.get("Content-Range"), "bytes 0-3/9");
  // The header is wrong but the bytes are the ones asked for, so a client that checks
  // Content-Range can be tested apart from one that checks the body.
  EXPECT_EQ(ranged->body, content.substr(10, 10));
  ASSERT_TRUE(control.gatewayShortBody(1));
  auto cut = get("/ipfs/" + cid);
  // The client may report the broken transfer as an error or hand over the part it received. Both
  // are accepted; a body of full length is not.
  EXPECT_TRUE(!cut || cut->body.size() < content.size());
  EXPECT_EQ(get("/ipfs/" + cid)->body, content);
}

TEST_F(DevnodeE2eTest, MalformedCallsGetErrorReplies) {
  EXPECT_EQ(failure("NoSuchMethod", {}), "Can't find this method NoSuchMethod().");
  EXPECT_EQ(failure("VCOpen", {}), "VCOpen expects at least 1 arguments");
  // Arguments are counted from 1 in the message: "h" is the first, so "x" is the second.
  EXPECT_EQ(failure("VFGetData", {"h", "x", 1}), "VFGetData: argument 2 must be an integer");
  EXPECT_NE(failure("FilesLs", {"", "vc://bad"}), "");
  const std::string bodies[] = {"garbage", "Cs3\"abc\"a1{", std::string(10, 'z')};
  for (const auto& body : bodies) {
    auto r = http_->send("POST", node_->url() + "/webapi/", {}, body);
    ASSERT_TRUE(r);
    // A call that cannot be read is answered within the protocol, with HTTP status 200 and a body
    // starting with the Hprose error tag "E", so the HTTP status alone does not show that a call
    // failed.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.substr(0, 1), "E") << body;
  }
  // The node still answers.
  EXPECT_EQ(text(call("GetVar", {"", "hostid"})).size(), 27u);
  // An empty body asks for the function list, as in Hprose.
  auto functions = http_->send("POST", node_->url() + "/webapi/", {}, "");
  ASSERT_TRUE(functions);
  // "R" is the Hprose tag of a result, as opposed to the "E" of the bodies above.
  EXPECT_EQ(functions->body.substr(0, 1), "R");
}

// Needs no fixture, because the commands must give up on their arguments before they reach for a
// daemon. Status 2 stands for a command line that was not understood, 1 for a valid command that
// failed, 0 for success.
TEST(DevnodeCliTest, BadCommandLinesExitWithUsage) {
  platform::tempDir dir;
  // Runs the command to its end with its outputs kept.
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), devnodeBinary());
    auto done = household::testing::run(args);
    EXPECT_TRUE(done) << done.error().text();
    // If the program could not be run at all, an empty result is returned, so the later checks
    // fail on their own terms without dereferencing a missing value.
    return done ? *done : household::testing::finished{};
  };
  struct {
    std::vector<std::string> args;
    const char* reason;  // on standard error, before the usage text
  } cases[] = {
      {{"nonsense"}, "unknown command: nonsense"},
      {{"serve", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"serve", "--port", "70000"}, "invalid port: 70000"},
      {{"serve", "--transport", "other"}, "unknown transport: other"},
      {{"tpki", "genkey"}, "missing -o"},
      {{"tpki", "gencert", "-o", "c"}, "missing -k"},
      {{"tpki", "signppt", "-o", "t"}, "missing -c"},
      {{"tpki", "gencert", "-k", "k", "-m", "novalue", "-o", "c"}, "-m needs name=value: novalue"},
      {{"velloc", "sync"}, "missing -mid"},
      {{"files", "mkdir"}, "files mkdir takes 1 path"},
      {{"files", "cp", "/a"}, "files cp takes 2 paths"},
      {{"files", "rm", "/a", "/b"}, "files rm takes 1 path"},
      {{"tpki", "genkey", "-o", "k", "extra"}, "unexpected argument: extra"},
      {{"tpki", "genkey", "-o", "nul"}, "-o \"nul\": \"nul\" is a reserved device name"},
      {{"serve", "--root", "//server/share"},
       "-root \"//server/share\": network (UNC) and device paths are not accepted"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reason);
    household::testing::finished done = run(tc.args);
    EXPECT_EQ(done.status, 2);
    // The reason must come first and be followed directly by the usage text, so any extra output
    // before or between them fails the case. Flags are reported with one dash even when typed with
    // two.
    EXPECT_TRUE(done.err.starts_with(std::string("tarnvel-devnode: ") + tc.reason + "\nusage:"))
        << done.err;
  }
  // A complete command that fails exits 1 with its reason only: without a daemon the files
  // commands fail cleanly.
  household::testing::finished failed = run({"files", "flush", "--root", dir.path(), "/"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err, "");
  EXPECT_EQ(failed.err.find("usage:"), std::string::npos) << failed.err;
  EXPECT_EQ(run({"tpki", "genkey", "-o", dir.file("k")}).status, 0);
  // A failed status query counts as a missing file, so the check fails without dereferencing an
  // error.
  EXPECT_EQ(platform::statType(dir.file("k")).value_or(platform::fileType::kMissing),
            platform::fileType::kRegular);
}

}  // namespace
}  // namespace devnode::testing
