// A member's legacy drive on the real node stand-in, read through the drive entry: the first
// request starts the migration (a failing one backs off), the migrated catalog is listed page by
// page, searched, its trash listed and its files read.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "catalog/catalog_entries.h"
#include "catalog/catalog_migration.h"
#include "catalog/catalog_publish.h"
#include "catalog/catalog_runtime.h"
#include "core/service.h"
#include "devnode_harness.h"
#include "node/runtime_impl.h"
#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "protocol/envelope.h"
#include "protocol/operations.h"

namespace catalog {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using devnode::testing::devnodeProcess;

// SetUp stores this as device-1's public_key, and both driveEntry and fileTicket receive it, so
// drive requests and download tickets belong to the same device.
constexpr char kKey[] = "device-key-for-the-drive-reads-test";

// One legacy tree: file paths and their bytes; a path ending in "/" is an empty folder.
using legacyTree = std::map<std::string, std::string>;

// A file larger than two download pieces.
std::string big() {
  // Pieces are 524288 bytes, so 1200000 bytes make two full pieces and a third of 151424. The
  // bytes follow from the index alone (0, then 247, then 238), so a fresh call gives the expected
  // content to compare with.
  std::string out(1200000, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7919) >> 5);
  return out;
}

// SetUp stops before the service exists: a test first fills the member's old containers with
// writeTree and then calls startService(), which copies member_ into the service. The member has
// no catalog_mid, so the first drive request finds nothing to list and starts the migration as a
// background task.
class DriveReadsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("drive-reads-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "files");
    auto started = devnodeProcess::start((dir_ / "root").string(), {});
    ASSERT_TRUE(started) << started.error().text();
    node_ = std::move(*started);
    cfg_.node_id = *platform::readFile((dir_ / "root" / "devnode" / "hostid").string());
    cfg_.app_id = "marrowick-household";
    cfg_.tarnvel_root = (dir_ / "root").string();
    cfg_.tarnvel_binary = devnode::testing::devnodeBinary();
    cfg_.state_dir = (dir_ / "state").string();
    cfg_.upstream = node_->url() + "/";
    // Ticket URLs begin with this address, which ticketOf checks before it cuts out the ticket.
    cfg_.public_url = "https://household.example/";
    ASSERT_TRUE(platform::makeDirectories(cfg_.state_dir, 0700));
    runtime_ = std::make_unique<node::runtimeImpl>(cfg_, node::newNodeRpc(cfg_.upstream));
    ASSERT_TRUE(runtime_->prepare());

    member_.id = "member-drv-00000000000000000000000000000000";
    member_.state = "provisioning";
    // Provisioning fills in the member's container ids; the tests write to drive_mid and
    // backup_mid without setting them.
    ASSERT_TRUE(runtime_->provision(member_));
    member_.state = "active";
    core::device d;
    d.id = "device-1";
    d.label = "Ann's phone";
    d.public_key = kKey;
    d.state = "active";
    member_.devices[d.id] = d;
  }
  void TearDown() override {
    if (svc_) svc_->tasks.wait();
    // The test clock belongs to the whole process, so it is given back here or the next test would
    // run with a frozen time. The tasks are waited for first and still see the time of their test.
    platform::setNowForTest(std::nullopt);
    node_.reset();
    fs::remove_all(dir_);
  }

  // A container of the member holding `tree` as its latest version.
  void writeTree(const std::string& mid, const legacyTree& tree) {
    // The runtime calls below work on a member's drive_mid. Replacing it in a copy lets the same
    // steps write any container, backups included, and leaves member_ unchanged.
    core::user copy = member_;
    copy.drive_mid = mid;
    auto sid = runtime_->login(copy);
    ASSERT_TRUE(sid) << sid.error().text();
    std::string work = node::runtimeImpl::workTree(copy);
    std::vector<std::string> created;
    ASSERT_TRUE(runtime_->ensureDirectory(*sid, work, created));
    for (const auto& [path, bytes] : tree) {
      // The part before the last slash is the folder: "/docs/a.txt" gives "/docs", "/empty/" gives
      // "/empty", and "/big.bin" gives nothing, which is the work tree itself.
      std::string folder = path.substr(0, path.rfind('/'));
      auto made = runtime_->ensureDirectory(*sid, work + folder, created);
      ASSERT_TRUE(made) << made.error().text();
      // An entry ending in a slash is finished once its folder exists; its bytes are not used.
      if (path.back() == '/') continue;
      std::string local = (dir_ / "files" / std::to_string(files_++)).string();
      ASSERT_TRUE(platform::atomicBytes(local, bytes));
      auto cid = runtime_->rpc().ipfsAdd(*sid, local);
      ASSERT_TRUE(cid) << cid.error().text();
      auto copied = runtime_->rpc().filesCopy(*sid, "ipfs/" + *cid, work + path);
      ASSERT_TRUE(copied) << path << ": " << copied.error().text();
    }
    // Until this commit the files are only in the work tree; the commit makes them the container's
    // latest version.
    auto committed = runtime_->commit(*sid, copy);
    ASSERT_TRUE(committed) << committed.error().text();
  }

  std::string newBackupContainer(const std::string& mark) {
    auto sid = runtime_->login(member_);
    EXPECT_TRUE(sid);
    auto mid = runtime_->rpc().vcCreate(*sid, cfg_.app_id, "marrowick.user-backups/v1", mark, 2,
                                        cfg_.private_right);
    EXPECT_TRUE(mid) << mid.error().text();
    return mid ? *mid : "";
  }

  // Must come after a test has set the member's devices and containers, because the state takes a
  // copy. Later changes have to go through svc_->st under its lock.
  void startService() {
    core::state st;
    st.node_id = cfg_.node_id;
    st.users[member_.id] = member_;
    svc_ = std::make_unique<core::service>(cfg_, "", std::move(st), "");
    svc_->node = runtime_.get();
    catalogs_ = std::make_unique<catalogRuntime>(*runtime_);
    drive_ = std::make_unique<driveCatalogs>(*catalogs_);
    svc_->catalog = drive_.get();
  }

  protocol::operationResult call(const std::string& op, std::map<std::string, std::string> values) {
    protocol::request r;
    r.op = op;
    r.nonce = "nonce-" + std::to_string(++nonces_);
    r.values = std::move(values);
    platform::mutexGuard lock(svc_->mu);
    return protocol::driveEntry(*svc_, kKey, r);
  }

  json::value ok(const std::string& op, std::map<std::string, std::string> values) {
    auto reply = call(op, std::move(values));
    EXPECT_TRUE(reply) << op << ": " << reply.error().text();
    return reply ? *reply : json::value();
  }

  // Every path of a listing, fetched `limit` rows at a time.
  std::vector<std::string> listAll(const std::string& area, int limit, int* pages) {
    std::vector<std::string> out;
    std::string cursor;
    *pages = 0;
    // An empty cursor asks for the first page, and an empty next_cursor ends the loop. Each reply
    // is counted as a page, including a last one without rows.
    do {
      json::value page =
          ok("drive_list",
             {{"storage_area", area}, {"limit", std::to_string(limit)}, {"cursor", cursor}});
      if (page.find("objects") == nullptr) break;
      for (const auto& row : page.find("objects")->asArray()) {
        out.push_back(row.find("path")->asString());
      }
      EXPECT_EQ(page.find("storage_area")->asString(), area);
      cursor = page.find("next_cursor")->asString();
      // Stops a listing whose cursor never runs out. The longest listing here takes 11 pages, so
      // the limit is not reached in a good run.
      if (++*pages > 50) break;
    } while (!cursor.empty());
    return out;
  }

  // The migration stores the id in the service's state and not in the fixture's member_, so it is
  // read there, under the lock that guards the state.
  std::string catalogMid() {
    platform::mutexGuard lock(svc_->mu);
    return svc_->st.users.at(member_.id).catalog_mid;
  }

  // As members die in reverse order, drive_ and catalogs_ go before the runtime_ they use, and the
  // node process goes after all of them.
  fs::path dir_;
  std::unique_ptr<devnodeProcess> node_;
  core::config cfg_;
  std::unique_ptr<node::runtimeImpl> runtime_;
  core::user member_;
  std::unique_ptr<core::service> svc_;
  std::unique_ptr<catalogRuntime> catalogs_;
  std::unique_ptr<driveCatalogs> drive_;
  int files_ = 0;
  int nonces_ = 0;
};

TEST_F(DriveReadsE2eTest, MigratesOnFirstUseThenListsSearchesAndReads) {
  const std::string greek = "\xCE\xA6\xCF\x89\xCF\x84\xCE\xBF.jpg";  // Φωτο.jpg
  const std::string japanese = "\xE5\x86\x99\xE7\x9C\x9F.png";       // 写真.png
  // The names in the trash are escaped original paths: %2F stands for a slash, so
  // %2Fdocs%2Fold.txt came from /docs/old.txt. The tree covers an empty file, an empty folder,
  // nested folders, names outside ASCII, a trashed folder with content, and a pending file that
  // has to stay out of the catalog.
  writeTree(member_.drive_mid, {
                                   {"/docs/a.txt", "0123456789"},
                                   {"/big.bin", big()},
                                   {"/docs/empty.txt", ""},
                                   {"/docs/deep/er/photo-1.jpg", "jpeg one"},
                                   {"/" + greek, "greek photo"},
                                   {"/" + japanese, "japanese photo"},
                                   {"/empty/", ""},
                                   {"/.marrowick-trash/%2Fdocs%2Fold.txt", "old bytes"},
                                   {"/.marrowick-trash/%2Fgone/inner-photo.jpg", "gone"},
                                   {"/.marrowick-trash/%2Fnowhere%2Fy.txt", "y"},
                                   {"/.marrowick-pending/t/x.txt", "not imported"},
                               });
  // The device's own legacy container and the member's current one hold one path with different
  // bytes, and another with the same bytes.
  std::string legacy = newBackupContainer("legacy-backup:device-1");
  member_.devices["device-1"].backup_mid = legacy;
  writeTree(legacy, {{"/a/x.jpg", "from the phone"}, {"/a/same.txt", "same"}});
  writeTree(member_.backup_mid,
            {{"/a/x.jpg", "from the desktop"}, {"/a/same.txt", "same"}, {"/a/c.txt", "c"}});
  // A container that cannot be read makes the first attempt fail.
  member_.retired_backup_mids = {"missing-container-0001"};
  startService();
  // The clock is frozen at the present second, so the retry time and the ticket ages further down
  // can be checked exactly.
  platform::setNowForTest(platform::now());
  int64_t t0 = platform::now();

  auto first = call("drive_list", {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), std::string(core::kCatalogMigrating));
  // The request only started the import and returned. Its failure can be read from the state once
  // the task has ended.
  svc_->tasks.wait();
  {
    platform::mutexGuard lock(svc_->mu);
    // The id is stored only after a complete import. While it is empty, requests keep leading back
    // to the migration and not to a partial catalog.
    EXPECT_TRUE(svc_->st.users.at(member_.id).catalog_mid.empty());
    ASSERT_EQ(svc_->migration_retry.at(member_.id).failures, 1);
    // The first failure blocks new attempts for 60 seconds, which is why the clock is set to t0 +
    // 61 before the next try.
    EXPECT_EQ(svc_->migration_retry.at(member_.id).not_before, t0 + 60);
  }
  // Within the back-off nothing starts; the member is still asked to retry.
  auto waiting = call("drive_open", {});
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().text(), std::string(core::kCatalogMigrating));
  {
    platform::mutexGuard lock(svc_->mu);
    // An empty set shows that the request in the waiting period was answered without starting a
    // task.
    EXPECT_TRUE(svc_->migrating.empty());
    svc_->st.users.at(member_.id).retired_backup_mids.clear();  // the operator mends the data
  }

  platform::setNowForTest(t0 + 61);
  auto again = call("drive_list", {});
  ASSERT_FALSE(again);
  auto during = call("drive_search", {{"query", "x"}});  // a second request starts nothing new
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().text(), std::string(core::kCatalogMigrating));
  svc_->tasks.wait();
  std::string mid = catalogMid();
  ASSERT_FALSE(mid.empty());
  {
    platform::mutexGuard lock(svc_->mu);
    EXPECT_EQ(svc_->st.version, 2);
    // Success removes the retry entry, so old failures do not lengthen a later waiting time.
    EXPECT_EQ(svc_->migration_retry.count(member_.id), 0u);
  }
  auto saved = platform::readFile(cfg_.state_dir + "/state.json");
  ASSERT_TRUE(saved);
  // The id is also in the state file on disk, so a restarted service would find the catalog and
  // not import again.
  EXPECT_NE(saved->find(mid), std::string::npos);

  // Listed page by page: every page size gives the same rows.
  std::vector<std::string> files = {"/big.bin",        "/docs",         "/docs/a.txt",
                                    "/docs/deep",      "/docs/deep/er", "/docs/deep/er/photo-1.jpg",
                                    "/docs/empty.txt", "/empty",        "/" + greek,
                                    "/" + japanese};
  // The ten rows are in byte order of their paths, which puts the Greek name before the Japanese
  // one. Folders that exist only through their files, such as /docs/deep, are rows too.
  for (int limit : {1, 2, 4, 9, 10000}) {
    int pages = 0;
    EXPECT_EQ(listAll("files", limit, &pages), files) << "limit " << limit;
    // A full page hands out a cursor even when nothing follows. Ten rows at limit 2 therefore take
    // five full pages and an empty one, 10 / 2 + 1 = 6, while limit 4 gives pages of 4, 4 and 2,
    // also 10 / 4 + 1 = 3.
    EXPECT_EQ(pages, static_cast<int>(files.size()) / limit + 1) << "limit " << limit;
  }
  int pages = 0;
  // Both containers had /a/same.txt with equal bytes, which gives one row. /a/x.jpg differed, so
  // the copy from the member's current container is kept under a name with the first 8 characters
  // of that container's id. A space sorts before a dot, so the conflict row comes first.
  EXPECT_EQ(
      listAll("backups", 2, &pages),
      (std::vector<std::string>{
          "/a", "/a/c.txt", "/a/same.txt",
          "/a/x (conflict from backup " + member_.backup_mid.substr(0, 8) + ").jpg", "/a/x.jpg"}));
  // A limit must lie between 1 and 10000, the area must be known, the cursor must be one the
  // service issued, and the path must be a folder.
  for (const auto& bad :
       std::vector<std::map<std::string, std::string>>{{{"limit", "0"}},
                                                       {{"limit", "10001"}},
                                                       {{"storage_area", "photos"}},
                                                       {{"cursor", "garbage"}},
                                                       {{"path", "/docs/a.txt"}}}) {
    auto refused = call("drive_list", bad);
    EXPECT_FALSE(refused) << bad.begin()->first;
  }
  auto x = ok("file_read", {{"storage_area", "backups"}, {"path", "/a/x.jpg"}});
  // The device's own old container keeps the plain path; the version from the desktop got the
  // conflict name.
  EXPECT_EQ(*platform::base64Decode(x.find("bytes")->asString()), "from the phone");

  // Searched in creation order, across scripts.
  json::value found = ok("drive_search", {{"query", "PHOTO"}});
  std::vector<std::string> hits;
  for (const auto& row : found.find("objects")->asArray())
    hits.push_back(row.find("path")->asString());
  // Letter case is ignored, and only names are matched: the Greek and Japanese files contain the
  // word "photo" in their bytes but are not found.
  EXPECT_EQ(hits, std::vector<std::string>{"/docs/deep/er/photo-1.jpg"});  // not the trashed one
  // The query is in small letters and the file name starts with a capital phi, so case is folded
  // beyond ASCII.
  json::value greek_hit = ok("drive_search", {{"query", "\xCF\x86\xCF\x89\xCF\x84"}});  // φωτ
  ASSERT_EQ(greek_hit.find("objects")->asArray().size(), 1u);

  // The legacy trash: a file under the folder it came from, one whose folder is gone without a
  // parent, a folder under the root.
  json::value trash = ok("trash_list", {});
  const auto& tops = trash.find("objects")->asArray();
  // Only the top of each trashed tree is listed; inner-photo.jpg belongs to /gone and gets no row
  // of its own.
  ASSERT_EQ(tops.size(), 3u);
  std::map<std::string, const json::value*> by_path;
  // The map points into the trash reply, which therefore has to stay alive as long as by_path is
  // used.
  for (const auto& t : tops) by_path[t.find("original_path")->asString()] = &t;
  ASSERT_EQ(by_path.count("/docs/old.txt"), 1u);
  ASSERT_EQ(by_path.count("/gone"), 1u);
  EXPECT_NE(by_path["/docs/old.txt"]->find("logical_parent_id")->asString(), "");
  EXPECT_EQ(by_path["/gone"]->find("logical_parent_id")->asString(), "root:files");
  ASSERT_EQ(by_path.count("/nowhere/y.txt"), 1u);
  EXPECT_EQ(by_path["/nowhere/y.txt"]->find("logical_parent_id")->asString(), "");
  // The catalog gives trashed items new paths, so the path is taken from the reply. The ticket
  // test further down uses it again.
  std::string old_trash = by_path["/docs/old.txt"]->find("trash_path")->asString();
  auto old = ok("file_read", {{"path", old_trash}});
  EXPECT_EQ(*platform::base64Decode(old.find("bytes")->asString()), "old bytes");

  // Files read in pieces, and the refusals of a read.
  json::value info = ok("file_get_info", {{"path", "/docs/a.txt"}});
  EXPECT_EQ(info.find("plaintext_size")->toInt64().value_or(-1), 10);
  EXPECT_TRUE(info.find("supports_ranges")->asBool());
  std::string cid = info.find("content_id")->asString();
  struct piece {
    std::string start, count, bytes;
    bool eof;
  };
  // Empty start and count mean the whole file. In the 10 bytes, start 5 with count 3 ends at 8, so
  // eof is false; count 100 is cut to the 5 bytes left. A start at or behind the end is no error
  // but gives no bytes and eof.
  for (const auto& p : std::vector<piece>{{"", "", "0123456789", true},
                                          {"5", "3", "567", false},
                                          {"5", "100", "56789", true},
                                          {"10", "", "", true},
                                          {"12", "1", "", true}}) {
    json::value read =
        ok("file_read",
           {{"path", "/docs/a.txt"}, {"start", p.start}, {"count", p.count}, {"content_id", cid}});
    EXPECT_EQ(*platform::base64Decode(read.find("bytes")->asString()), p.bytes) << p.start;
    EXPECT_EQ(read.find("count")->toInt64().value_or(-1), static_cast<int64_t>(p.bytes.size()));
    EXPECT_EQ(read.find("eof")->asBool(), p.eof) << p.start;
  }
  json::value empty = ok("file_read", {{"path", "/docs/empty.txt"}});
  EXPECT_TRUE(empty.find("eof")->asBool());
  struct refusal {
    std::string op;
    std::map<std::string, std::string> values;
    std::string error;
  };
  // A folder gets the same answer as a missing file. A content_id that no longer matches is
  // refused, so a reader that fetches pieces cannot mix two versions of a file.
  for (const auto& r : std::vector<refusal>{
           {"file_read", {{"path", "/docs"}}, "marrowick.file.not_found"},
           {"file_read", {{"path", "/docs/nothing.txt"}}, "marrowick.file.not_found"},
           {"file_read", {{"path", "/docs/a.txt"}, {"start", "-1"}}, "invalid range"},
           {"file_read", {{"path", "/docs/a.txt"}, {"count", "0"}}, "invalid range"},
           {"file_get_info",
            {{"path", "/docs/a.txt"}, {"content_id", "bafkreistale"}},
            "marrowick.file.content_changed"},
           {"file_read",
            {{"path", "/docs/a.txt"}, {"operation_id", std::string(129, 'o')}},
            "invalid operation ID"},
           {"drive_defragment",
            {{"path", "/docs/a.txt"}},
            "operation drive_defragment is not available in household mode"},
       }) {
    auto refused = call(r.op, r.values);
    ASSERT_FALSE(refused) << r.op;
    EXPECT_EQ(refused.error().text(), r.error) << r.op;
  }
  // A file without a possible poster is a normal reply with a status, not an error.
  json::value poster = ok("video_poster", {{"path", "/docs/a.txt"}});
  EXPECT_EQ(poster.find("status")->asString(), "unsupported");

  json::value opened = ok("drive_open", {});
  EXPECT_EQ(opened.find("catalog_mid")->asString(), mid);
  EXPECT_NE(opened.find("catalog_revision")->asString(), "0");

  // The catalog was published: its "last" version holds the current revision.
  auto sid = runtime_->login(member_);
  ASSERT_TRUE(sid);
  auto published = lastCatalogRevision(*catalogs_, *sid, mid);
  ASSERT_TRUE(published) << published.error().text();
  // No request has changed the catalog since the import, so the published revision must equal the
  // current one.
  EXPECT_EQ(std::to_string(*published), opened.find("catalog_revision")->asString());

  // Importing again into the same container (as after an interrupted run) adds nothing.
  core::user copy = member_;
  copy.catalog_mid = mid;
  // A new runtime has no index in memory, so the repeated import has to recognise the existing
  // objects from what the node holds.
  catalogRuntime fresh(*runtime_);
  auto again_mid = migrateCatalog(fresh, copy, legacyBackups(member_));
  ASSERT_TRUE(again_mid) << again_mid.error().text();
  EXPECT_EQ(*again_mid, mid);
  size_t count = 0;
  ASSERT_TRUE(fresh.readCatalog(copy, [&count](const catalogIndex& ix) -> status {
    count = ix.objectCount();
    return platform::ok();
  }));
  // That makes 19: the single one is inner-photo.jpg inside the trashed /gone, and the backups are
  // /a with its four files.
  EXPECT_EQ(count, 10u + 3u + 1u + 5u);  // files, the trash tops, the folder in /gone, backups

  // Downloads by ticket, with ranges.
  auto issue = [this](const std::string& path) {
    // Tickets are issued by their own entry point and not by driveEntry, but with the same device
    // key and under the same lock.
    protocol::request r;
    r.op = "file.ticket";
    r.values = {{"path", path}};
    platform::mutexGuard lock(svc_->mu);
    return protocol::fileTicket(*svc_, kKey, r);
  };
  auto ticketOf = [&issue](const std::string& path) {
    auto t = issue(path);
    EXPECT_TRUE(t) << path << ": " << (t ? "" : t.error().text());
    if (!t) return std::string();
    std::string url = t->find("url")->asString();
    EXPECT_TRUE(url.starts_with("https://household.example/v1/file?ticket=")) << url;
    // The 7 is the length of "ticket=", so what remains is the bare ticket that fetch() puts into
    // its own target.
    return url.substr(url.find("ticket=") + 7);
  };
  auto fetch = [this](const std::string& method, const std::string& ticket,
                      const std::string& range) {
    platform::http::request r;
    r.method = method;
    r.target = "/v1/file?ticket=" + ticket;
    if (!range.empty()) r.header.set("Range", range);
    auto w = std::make_unique<platform::http::recordedResponse>();
    // The lock is not held here, unlike in call(): serveFile takes what it needs itself, and a
    // response may lock the service while it is being written, as the reset case below does.
    protocol::serveFile(*svc_, r, *w);
    return w;
  };
  std::string small = ticketOf("/docs/a.txt");
  struct rangeCase {
    std::string range;
    int status;
    std::string content_range, body;
  };
  // With 10 bytes, 5-100 is cut to 5-9. Ranges that can be read but not served, such as 10- or
  // 3-1, give 416 with the size in Content-Range. Forms that are not accepted, including the
  // suffix form -5, give 416 without that header.
  for (const auto& c : std::vector<rangeCase>{
           {"", 200, "", "0123456789"},
           {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
           {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
           {"bytes=3-3", 206, "bytes 3-3/10", "3"},
           {"bytes=10-", 416, "bytes */10", ""},
           {"bytes=3-1", 416, "bytes */10", ""},
           {"bytes=-5", 416, "", ""},
           {"bytes=abc", 416, "", ""},
           {"items=0-1", 416, "", ""},
           {"bytes=", 416, "", ""},
       }) {
    auto w = fetch("GET", small, c.range);
    EXPECT_EQ(w->statusCode(), c.status) << c.range;
    EXPECT_EQ(w->header().get("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(w->body(), c.body) << c.range;
  }
  // HEAD answers with the headers of a full download and no body, so a client can learn the size
  // and that ranges are supported.
  auto head = fetch("HEAD", small, "");
  EXPECT_EQ(head->statusCode(), 200);
  EXPECT_EQ(head->header().get("Content-Length"), "10");
  EXPECT_EQ(head->header().get("Accept-Ranges"), "bytes");
  EXPECT_EQ(head->body(), "");
  EXPECT_EQ(fetch("POST", small, "")->statusCode(), 405);
  EXPECT_EQ(fetch("GET", "unknown-ticket", "")->statusCode(), 403);
  auto empty_file = fetch("GET", ticketOf("/docs/empty.txt"), "");
  EXPECT_EQ(empty_file->statusCode(), 200);
  EXPECT_EQ(empty_file->header().get("Content-Length"), "0");
  EXPECT_EQ(empty_file->body(), "");
  std::string large = ticketOf("/big.bin");
  EXPECT_EQ(fetch("GET", large, "")->body(), big());
  // Both ends are included, so the range has 1100000 - 500000 + 1 = 600001 bytes. It crosses the
  // file's piece limits at 524288 and 1048576, so the parts must join without a gap.
  EXPECT_EQ(fetch("GET", large, "bytes=500000-1100000")->body(), big().substr(500000, 600001));
  EXPECT_EQ(fetch("GET", ticketOf(old_trash), "")->body(), "old bytes");
  // A ticket path must be absolute, name something below the root, contain no dot-dot step and
  // stay out of the pending area. /docs passes these checks and fails only because it is a folder.
  for (const auto& [path, error] : std::vector<std::pair<std::string, std::string>>{
           {"/docs", "marrowick.file.not_found"},
           {"/", "invalid file path"},
           {"docs/a.txt", "invalid file path"},
           {"/docs/../docs/a.txt", "invalid file path"},
           {"/.marrowick-pending/t/x.txt", "invalid file path"},
       }) {
    auto refused = issue(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text(), error) << path;
  }
  // A content reset while a download streams stops it after the piece being written, though
  // the next pieces were already read.
  {
    struct resetAfterFirstPiece : platform::http::recordedResponse {
      core::service* svc = nullptr;
      std::string member_id;
      platform::status write(std::string_view data) override {
        // The body is still empty on the first write only, so the generation rises once, just
        // before the first piece is stored. That piece is still written, and the change has to be
        // noticed before the second.
        if (body().empty()) {
          platform::mutexGuard lock(svc->mu);
          svc->st.users.at(member_id).content_generation++;
        }
        return recordedResponse::write(data);
      }
    } w;
    w.svc = svc_.get();
    w.member_id = member_.id;
    platform::http::request r;
    r.method = "GET";
    r.target = "/v1/file?ticket=" + ticketOf("/big.bin");
    protocol::serveFile(*svc_, r, w);
    EXPECT_EQ(w.statusCode(), 200);
    EXPECT_EQ(w.header().get("Content-Length"), std::to_string(big().size()));
    // The status and the full length were sent before the reset, so they stay as they were; only
    // the body ends after one piece of 524288 bytes.
    EXPECT_EQ(w.body(), big().substr(0, 524288));
    platform::mutexGuard lock(svc_->mu);
    // Puts the generation back to the value at which the ticket in small was issued, or the checks
    // below would fail for the wrong reason.
    svc_->st.users.at(member_.id).content_generation--;
  }
  // Expiry, a content reset and a revoked device each end a ticket.
  int64_t now = platform::now();
  // The ticket was issued at this same frozen second, so its age is now exactly 300 seconds, which
  // already counts as expired.
  platform::setNowForTest(now + 300);
  EXPECT_EQ(fetch("GET", small, "")->statusCode(), 403);
  platform::setNowForTest(now);
  // The refusal did not remove the ticket: with the clock set back it works again.
  EXPECT_EQ(fetch("GET", small, "")->statusCode(), 200);
  {
    platform::mutexGuard lock(svc_->mu);
    // A ticket is bound to the generation at its issue. Any other value refuses it, and restoring
    // the value makes it valid again.
    svc_->st.users.at(member_.id).content_generation++;
  }
  EXPECT_EQ(fetch("GET", small, "")->statusCode(), 403);
  {
    platform::mutexGuard lock(svc_->mu);
    svc_->st.users.at(member_.id).content_generation--;
  }
  EXPECT_EQ(fetch("GET", small, "")->statusCode(), 200);
  {
    platform::mutexGuard lock(svc_->mu);
    protocol::dropDeviceWork(*svc_, svc_->st.users.at(member_.id), "device-1");
    // All tickets in this test were issued to device-1, so dropping that device's work leaves
    // none. Unlike the two cases before, this cannot be undone by putting a value back.
    EXPECT_TRUE(svc_->tickets.empty());
  }
  EXPECT_EQ(fetch("GET", small, "")->statusCode(), 403);

  // A revoked device is refused after the catalog work.
  {
    platform::mutexGuard lock(svc_->mu);
    svc_->st.users.at(member_.id).devices.at("device-1").state = "revoked";
  }
  auto revoked = call("drive_open", {});
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().text(), "device access revoked or not enrolled");
}

TEST_F(DriveReadsE2eTest, InterruptedImportCompletesWithoutDuplicates) {
  // 11 folders of 10 files each (121 objects; batches of 50 rows here), and a trash entry whose
  // name does not decode, which stops the import after two batches were committed.
  legacyTree seed;
  // One folder with 10 files is 11 objects. It is copied ten times below, so the tree has 11 × 11
  // = 121 objects.
  for (int i = 0; i < 10; ++i) seed["/seed/f" + std::to_string(i) + ".txt"] = std::to_string(i);
  seed["/.marrowick-trash/%zz"] = "bad";
  writeTree(member_.drive_mid, seed);
  auto sid = runtime_->login(member_);
  ASSERT_TRUE(sid);
  std::string work = node::runtimeImpl::workTree(member_);
  for (int i = 0; i < 10; ++i) {
    // Copying the folder inside the work tree avoids adding a hundred files one by one. The commit
    // after the loop is needed because writeTree committed before the copies existed.
    ASSERT_TRUE(runtime_->rpc().filesCopy(*sid, work + "/seed", work + "/c" + std::to_string(i)));
  }
  ASSERT_TRUE(runtime_->commit(*sid, member_));

  auto objects = [this](const std::string& mid) {
    core::user copy = member_;
    copy.catalog_mid = mid;
    // A reader of its own takes nothing from the memory of the importing runtime, so the count
    // covers only what was committed to the node.
    catalogRuntime reader(*runtime_);  // as after a restart
    size_t count = 0;
    bool migrated = false;
    EXPECT_TRUE(reader.readCatalog(copy, [&](const catalogIndex& ix) -> status {
      count = ix.objectCount();
      migrated = ix.migrated();
      return platform::ok();
    }));
    return std::make_pair(count, migrated);
  };

  catalogRuntime first(*runtime_);
  // With batches of 50, two are committed, and the last 21 objects are still waiting when the bad
  // trash name ends the import. The error names the area and the path.
  auto failed = migrateCatalog(first, member_, {}, 50);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "files:/.marrowick-trash/%zz: invalid escape");
  // The failed import returned no id. Creating a container with the same type and mark gives back
  // the existing one, which is also how the next import finds it.
  auto mid = runtime_->rpc().vcCreate(*sid, cfg_.app_id, std::string(kCatalogType),
                                      "catalog:" + member_.id, 2, cfg_.private_right);
  ASSERT_TRUE(mid);
  // The migrated mark is still false, which tells a partial catalog from a finished one.
  EXPECT_EQ(objects(*mid), std::make_pair(size_t{100}, false));

  // The bad entry is removed from the work tree and committed, since the import reads the
  // committed version.
  ASSERT_TRUE(runtime_->rpc().filesRm(*sid, work + "/.marrowick-trash/%zz", true, true));
  ASSERT_TRUE(runtime_->commit(*sid, member_));
  // A second runtime stands for a restarted service: it must learn about the 100 stored objects
  // from the node.
  catalogRuntime second(*runtime_);
  auto done = migrateCatalog(second, member_, {}, 50);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, *mid);
  // The 100 objects already stored are recognised and the 21 missing ones added, so the total is
  // 121 and not 221, and the mark is now set.
  EXPECT_EQ(objects(*mid), std::make_pair(size_t{121}, true));
}

}  // namespace
}  // namespace catalog
