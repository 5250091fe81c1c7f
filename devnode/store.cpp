/*
 * Keeps a node's sessions, containers, published versions, hash rows and open handles in memory,
 * backed by a change log and content stored by id. A mutation runs under mu_: it checks the
 * caller's access, builds a JSON change and hands it to commitChange, which applies it in memory
 * and then appends it to the journal; open replays the same changes over the last snapshot.
 * Clients work through handles: openAt makes one for the live content ("cur") or for a fixed
 * version, and reads, writes, scans and transactions look it up again on each call. Bytes being
 * written live in a working file per container until publish turns them into stored content.
 * Methods that assert mu_ expect the caller to hold it, while reads of stored content happen after
 * it is released.
 */
#include "devnode/store.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "devnode/errors.h"
#include "devnode/file_io.h"
#include "devnode/store_codec.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace devnode {
namespace {

using platform::json::array;
using platform::json::object;
using platform::json::value;

// One hour. A handle unused for longer may be dropped, but addHandle looks for such handles only
// when the table is full.
constexpr int64_t kIdleHandleSeconds = 3600;
constexpr size_t kDefaultScanCount = 1000;
constexpr size_t kMaxScanCount = 100000;
// 64 MiB (67,108,864 bytes). A larger request is cut to this size rather than refused, so a reader
// has to go by the length it gets back.
constexpr uint64_t kMaxReadCount = uint64_t{64} << 20;
constexpr int64_t kDefaultTxSeconds = 120;

// Glob match with "*" (any run of bytes) and "?" (one byte); "" matches everything.
bool globMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return true;
  // star is the position of the latest "*" taken, and mark is where in the text its run currently
  // ends. Remembering one star is enough, because a later star can absorb whatever an earlier one
  // would have.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++, mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more byte and matching resumes just after it. With
      // "a*c" on "abcc", the star first ends at 1, then grows past "b", then past the first "c",
      // so that the final "c" meets the end of the text.
      p = star + 1, t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over match an empty run, so "ab*" accepts "ab"; anything else left in the pattern
  // means the text was too short.
  return p == pattern.size();
}

// The argument counts random bytes, not characters: 18 bytes give 24 base64url characters. A
// failing random source is passed on as an error, so no weak id is handed out.
platform::result<std::string> randomId(size_t bytes) {
  ASSIGN_OR_RETURN(std::string raw, platform::crypto::randomBytes(bytes));
  return platform::base64UrlEncode(raw);
}

platform::error noContainer(const std::string& mid) {
  return notFound("no such container: " + mid);
}

}  // namespace

// The initialisers read options_ because the parameter has been moved from, so options_ must be
// declared before blobs_, and blobs_ before folders_. The two empty nodes get their ids computed
// here, but their content is stored later, by open.
store::store(storeOptions options, std::unique_ptr<journal> log)
    : options_(std::move(options)),
      blobs_(options_.dir + "/blocks"),
      folders_(blobs_),
      empty_file_{contentKind::kFile, makeCid(contentKind::kFile, ""), 0},
      empty_folder_{contentKind::kFolder, makeCid(contentKind::kFolder, encodeFolder({})), 0},
      journal_(std::move(log)) {}

store::~store() = default;

// Builds a store in a fixed order: folders, journal, empty content, snapshot, logged changes, a
// new snapshot when needed, and last the sweep of working files. The sweep has to follow the
// replay, since the replayed state decides which working files are still in use.
platform::result<std::unique_ptr<store>> store::open(storeOptions options) {
  RETURN_IF_ERROR(platform::makeDirectories(options.dir + "/blocks", 0700));
  RETURN_IF_ERROR(platform::makeDirectories(options.dir + "/working", 0700));
  journal::contents contents;
  ASSIGN_OR_RETURN(auto log, journal::open(options.dir + "/journal", &contents));
  std::unique_ptr<store> s(new store(std::move(options), std::move(log)));
  // empty_file_ and empty_folder_ refer to these two items by id, so they must be in the block
  // store before a container or the tree reads them.
  RETURN_IF_ERROR(s->blobs_.put(contentKind::kFile, ""));
  RETURN_IF_ERROR(s->blobs_.put(contentKind::kFolder, encodeFolder({})));

  // Nobody else can reach the store yet, but the helpers below assert that mu_ is held. The guard
  // is declared after s, so on an early return the mutex is released before the store that owns it
  // is destroyed.
  platform::mutexGuard lock(s->mu_);
  // With no snapshot the tree starts from the empty folder, and any logged changes are still
  // replayed on top of it.
  if (contents.state.isNull()) {
    s->tree_ = std::make_unique<mutableTree>(s->folders_, s->empty_folder_);
  } else {
    RETURN_IF_ERROR(s->loadState(contents.state));
  }
  // Replay goes through apply and not commitChange, which would append every change to the log a
  // second time. Order matters, since a later change can refer to a container made by an earlier
  // one.
  for (const auto& change : contents.changes) {
    auto applied = s->apply(change);
    if (!applied) return applied.error().wrap("corrupt store change");
  }
  // Start from a fresh snapshot, so the change log stays short across restarts.
  if (!contents.changes.empty() || contents.state.isNull()) RETURN_IF_ERROR(s->writeSnapshot());

  // Working files of containers no longer being written are leftovers.
  std::error_code ec;
  // A default-constructed iterator is the end marker. The error_code overloads make a failed
  // listing end the loop quietly, so a problem with leftovers does not keep the store from
  // opening.
  std::filesystem::directory_iterator end;
  for (std::filesystem::directory_iterator it(s->options_.dir + "/working", ec); !ec && it != end;
       it.increment(ec)) {
    // Compared by name: the listing's path joins the folder with the system's own separator
    // (a backslash on Windows), so it never equals workingPath's text there.
    const std::string name = it->path().filename().string();
    bool in_use = false;
    for (const auto& [mid, c] : s->containers_) {
      if (c->working && workingName(mid) == name) in_use = true;
    }
    // A failed removal is ignored; the file is looked at again on the next start.
    if (!in_use) (void)platform::removeFile(it->path().string());
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Changes and snapshots

platform::status store::commitChange(value change) {
  mu_.assertHeld();
  // After a failed append the memory holds a change that the log lacks. Further changes are
  // refused with the same error, so that nothing is logged on top of a state that a replay could
  // not rebuild.
  if (broken_) return *broken_;
  // Applying comes first, so a change that apply rejects is not logged and cannot make a later
  // replay fail. As a result the caller's container is already updated when this function returns,
  // and iterators taken before the call may be stale.
  RETURN_IF_ERROR(apply(change));
  auto written = journal_->append(change);
  if (!written) {
    broken_ = platform::error("node store unavailable: " + written.error().text());
    platform::logf("tarnvel-devnode: {}", broken_->text());
    return *broken_;
  }
  // The counter belongs to the journal, so after a failed snapshot it should still be over the
  // limit when the next change arrives.
  if (journal_->changesSinceSnapshot() >= options_.snapshot_every) {
    // The change is safe in the log either way; a failed snapshot is retried at the next one.
    auto snap = writeSnapshot();
    if (!snap) platform::logf("tarnvel-devnode: snapshot failed: {}", snap.error().text());
  }
  return platform::ok();
}

platform::status store::writeSnapshot() {
  mu_.assertHeld();
  int64_t now = platform::now();
  // A session maps its id to the user and the expiry time, hence second.second. Dropping expired
  // ones needs no logged change, because the snapshot written next simply leaves them out.
  std::erase_if(sessions_, [now](const auto& s) { return s.second.second <= now; });
  ASSIGN_OR_RETURN(value state, encodeState());
  return journal_->snapshot(state);
}

// ---------------------------------------------------------------------------------------------
// Sessions

platform::result<std::string> store::createSession(const std::string& uid) {
  // Drawn before the lock is taken, so waiting for random bytes does not hold up other calls.
  ASSIGN_OR_RETURN(std::string sid, randomId(32));
  platform::mutexGuard lock(mu_);
  object change;
  change["op"] = "session";
  change["sid"] = sid;
  change["uid"] = textValue(uid);
  // The end is logged as an absolute time, so a replay after a restart does not extend the
  // session. Created at 1000 with 600 seconds, it ends at 1600 and is already refused at 1600.
  change["expires"] = platform::now() + options_.session_seconds;
  RETURN_IF_ERROR(commitChange(std::move(change)));
  return sid;
}

platform::result<std::string> store::sessionUser(const std::string& sid) {
  // No session id means an anonymous caller, which is a valid result with an empty user. An id
  // that is given but unknown or expired is an error instead.
  if (sid.empty()) return std::string();
  platform::mutexGuard lock(mu_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end() || it->second.second <= platform::now()) return sessionNotSafe();
  return it->second.first;
}

std::vector<std::string> store::sessionIds() {
  platform::mutexGuard lock(mu_);
  std::vector<std::string> ids;
  int64_t now = platform::now();
  for (const auto& [sid, s] : sessions_) {
    // Expired sessions stay in the map until the next snapshot removes them, so they have to be
    // filtered here.
    if (s.second > now) ids.push_back(sid);
  }
  return ids;
}

// ---------------------------------------------------------------------------------------------
// Access

platform::result<store::container*> store::findContainer(const std::string& mid) {
  mu_.assertHeld();
  auto it = containers_.find(mid);
  if (it == containers_.end()) return noContainer(mid);
  // The map keeps ownership. The pointer is meant for use under the same hold of mu_ and must not
  // be kept after the lock is released.
  return it->second.get();
}

// Looks for mid among the values of the user's entry, in a document shaped {"users": {uid: {name:
// mid}}}. The file is read again on each call, so an edit takes effect without a restart, at the
// cost of file access under the lock. A missing or unreadable file, or an entry of another shape,
// means no route.
bool store::isRouted(const std::string& uid, const std::string& mid) {
  mu_.assertHeld();
  if (options_.routes_path.empty()) return false;
  auto text = platform::readFile(options_.routes_path);
  if (!text) return false;
  auto doc = platform::json::parse(*text);
  const value* users = doc ? doc->find("users") : nullptr;
  const value* entry = users != nullptr ? users->find(uid) : nullptr;
  if (entry == nullptr || !entry->isObject()) return false;
  for (const auto& [name, v] : entry->asObject()) {
    if (v.isString() && v.asString() == mid) return true;
  }
  return false;
}

platform::status store::mayWrite(const caller& who, const container& c) {
  mu_.assertHeld();
  if (who.admin) return platform::ok();
  // The test for an empty uid is essential: installed applications have an empty owner, and
  // without it an anonymous caller would equal that owner. The owner comparison comes first, which
  // spares the owner the routes file.
  if (!who.uid.empty() && (who.uid == c.owner || isRouted(who.uid, c.mid))) {
    return platform::ok();
  }
  return permissionDenied();
}

platform::status store::mayRead(const caller& who, const container& c, bool cur) {
  mu_.assertHeld();
  // Being public opens the published versions but not the current state, which may hold
  // unpublished work. For "cur" a caller needs read_private or the right to write.
  if (who.read_private || (c.is_public && !cur)) return platform::ok();
  return mayWrite(who, c);
}

platform::status store::requireTreeUser(const caller& who) const {
  if (who.uid.empty() && !who.admin) return permissionDenied();
  return platform::ok();
}

// ---------------------------------------------------------------------------------------------
// Containers

platform::result<std::string> store::createContainer(const caller& who, const std::string& app,
                                                     const std::string& type,
                                                     const std::string& mark, int64_t kind,
                                                     int64_t rights) {
  // Even an administrator needs a user here, because that user becomes the owner of a new
  // container.
  if (who.uid.empty()) return permissionDenied();
  if (kind != 1 && kind != 2) return platform::error("invalid container kind");
  // The id depends only on the node and the three names, so asking again finds the container.
  std::string mid = platform::base64UrlEncode(
      platform::crypto::sha256(options_.host_id + '\0' + app + '\0' + type + '\0' + mark));
  // Lookup and creation share one hold of the lock, so two callers asking for the same names at
  // once end up with one container. The zero bytes between the hashed parts keep names apart: "ab"
  // with "c" gives another id than "a" with "bc".
  platform::mutexGuard lock(mu_);
  auto it = containers_.find(mid);
  if (it != containers_.end()) {
    // An existing container is returned just to callers who may write to it, and it keeps its own
    // kind and rights; the arguments of this call are not applied.
    RETURN_IF_ERROR(mayWrite(who, *it->second));
    return mid;
  }
  object change;
  change["op"] = "container";
  change["mid"] = mid;
  change["app"] = textValue(app);
  change["type"] = textValue(type);
  change["mark"] = textValue(mark);
  change["owner"] = textValue(who.uid);
  change["kind"] = kind;
  change["rights"] = rights;
  // Public is derived from an exact match with kPublicRights; any other rights value leaves the
  // container private.
  change["public"] = rights == kPublicRights;
  RETURN_IF_ERROR(commitChange(std::move(change)));
  return mid;
}

platform::result<int64_t> store::rights(const caller& who, const std::string& mid) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(container * c, findContainer(mid));
  RETURN_IF_ERROR(mayRead(who, *c, false));
  return c->rights;
}

// The result is 68 characters long, 64 hex digits and the suffix, whatever the id. open compares
// these names to find leftovers, so a new naming scheme would make it delete working files still
// in use.
std::string store::workingName(const std::string& mid) {
  // Ids may be longer than a file name may be; their digest always fits.
  return platform::crypto::sha256Hex(mid) + ".bin";
}

std::string store::workingPath(const std::string& mid) const {
  return options_.dir + "/working/" + workingName(mid);
}

platform::result<nodeRef> store::curRoot(container& c) {
  mu_.assertHeld();
  // Without a working file the published root is also the current one, and nothing is read.
  if (!c.working) return c.root;
  // The whole working file is read and stored as content while the lock is held, which can be slow
  // for a big file. The container itself is not changed; publishRoot does that.
  ASSIGN_OR_RETURN(std::string bytes, platform::readFile(workingPath(c.mid)));
  ASSIGN_OR_RETURN(std::string cid, blobs_.put(contentKind::kFile, bytes));
  return nodeRef{contentKind::kFile, std::move(cid), bytes.size()};
}

platform::status store::startWorking(container& c) {
  mu_.assertHeld();
  // Makes repeated writes cheap: the first one creates the working copy and later ones go straight
  // to the file.
  if (c.working) return platform::ok();
  if (c.root.isFolder()) {
    return platform::error("container " + c.mid + " holds a folder; set its content instead");
  }
  // The working file starts as a full copy of the root, so a partial write keeps the rest: 3 bytes
  // written at offset 2 of a 10-byte file leave the other 7 as they were.
  ASSIGN_OR_RETURN(std::string bytes, blobs_.read(c.root.cid));
  // The file must exist before the change is logged. A crash in between leaves a stray file that
  // open removes; the other order could leave a container marked as working with no file behind
  // it.
  RETURN_IF_ERROR(platform::atomicBytes(workingPath(c.mid), bytes));
  object change;
  change["op"] = "working";
  change["mid"] = c.mid;
  return commitChange(std::move(change));
}

platform::result<std::string> store::publishRoot(container& c, const nodeRef& root,
                                                 const std::string& memo) {
  mu_.assertHeld();
  // Stays empty when there are no hash rows. openAt and readVersionRows both read an empty id as
  // an empty table, so nothing is stored for it.
  std::string rows_cid;
  if (!c.hashes.empty()) {
    ASSIGN_OR_RETURN(rows_cid, putRows(blobs_, c.hashes));
  }
  // Taken before the commit, because applying the change acts on this same container and may reset
  // the flag.
  bool was_working = c.working;
  // The number and the time below are written into the change, so a replay gives the version the
  // same values instead of working them out again.
  uint64_t number = c.next_version;
  object change;
  change["op"] = "publish";
  change["mid"] = c.mid;
  change["number"] = number;
  change["root"] = refValue(root);
  change["rows"] = rows_cid;
  change["memo"] = textValue(memo);
  change["at"] = platform::now();
  RETURN_IF_ERROR(commitChange(std::move(change)));
  // The bytes are stored content now; the working file is no longer needed.
  if (was_working) (void)platform::removeFile(workingPath(c.mid));
  return std::to_string(number);
}

platform::result<std::string> store::publish(const caller& who, const std::string& mid,
                                             const std::string& memo) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(container * c, findContainer(mid));
  RETURN_IF_ERROR(mayWrite(who, *c));
  // A working file becomes stored content here, before the version that refers to it is logged.
  ASSIGN_OR_RETURN(nodeRef root, curRoot(*c));
  return publishRoot(*c, root, memo);
}

platform::result<std::string> store::setContent(const caller& who, const std::string& mid,
                                                const std::string& cid) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(container * c, findContainer(mid));
  RETURN_IF_ERROR(mayWrite(who, *c));
  // Takes content already known by its id and publishes it at once as a new version. Unpublished
  // bytes in a working file are not saved first: publishRoot deletes that file after the commit.
  ASSIGN_OR_RETURN(nodeRef root, folders_.refOf(cid));
  return publishRoot(*c, root, "content " + cid);
}

platform::status store::dropVersions(const caller& who, const std::string& mid) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(container * c, findContainer(mid));
  RETURN_IF_ERROR(mayWrite(who, *c));
  // Nothing to drop counts as success, and no empty change is logged.
  if (c->versions.empty()) return platform::ok();
  object change;
  change["op"] = "drop_versions";
  change["mid"] = mid;
  return commitChange(std::move(change));
}

platform::result<std::vector<std::string>> store::versionNames(const caller& who,
                                                               const std::string& mid) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(container * c, findContainer(mid));
  RETURN_IF_ERROR(mayRead(who, *c, false));
  // Versions 1 and 3 give "cur", "1", "3", "last", in ascending order. "last" appears only when
  // there is a version for it to name, since findVersion would otherwise fail on it.
  std::vector<std::string> names{"cur"};
  for (const auto& [number, v] : c->versions) names.push_back(std::to_string(number));
  if (!c->versions.empty()) names.push_back("last");
  return names;
}

platform::result<int64_t> store::adjustRef(const caller& who, const std::string& mid,
                                           const std::string& ref, int64_t delta) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(container * c, findContainer(mid));
  RETURN_IF_ERROR(mayWrite(who, *c));
  auto it = c->refs.find(ref);
  // A reference that was not counted before stands at 0, so adding one creates it and removing one
  // fails the check below.
  int64_t count = it == c->refs.end() ? 0 : it->second;
  if (count + delta < 0) return platform::error("no reference to remove: " + ref);
  object change;
  change["op"] = "ref";
  change["mid"] = mid;
  change["ref"] = textValue(ref);
  change["delta"] = delta;
  RETURN_IF_ERROR(commitChange(std::move(change)));
  // Computed from the copied count, because the iterator may no longer be valid once the change
  // has been applied.
  return count + delta;
}

platform::result<int64_t> store::adjustRefs(const caller& who, const std::string& mid,
                                            const std::vector<std::string>& refs,
                                            int64_t delta) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(container * c, findContainer(mid));
  RETURN_IF_ERROR(mayWrite(who, *c));
  // Also protects the last line, where back() on an empty list would be undefined.
  if (refs.empty()) return platform::error("no reference given");
  // Running counts, so that a name given twice is checked against its own earlier step. With one
  // reference held and delta -1, the list a, a goes to 0 and then to -1, and the call fails before
  // anything is committed.
  std::map<std::string, int64_t> counts;
  array changes;
  for (const auto& ref : refs) {
    auto held = c->refs.find(ref);
    // Seeds the count from the container the first time a name appears; for a repeat, try_emplace
    // leaves the running value alone.
    auto [at, fresh] = counts.try_emplace(ref, held == c->refs.end() ? 0 : held->second);
    if (at->second + delta < 0) return platform::error("no reference to remove: " + ref);
    at->second += delta;
    changes.push_back(array{textValue(ref), delta});
  }
  object change;
  change["op"] = "refs";
  change["mid"] = mid;
  change["changes"] = std::move(changes);
  RETURN_IF_ERROR(commitChange(std::move(change)));
  // One number is returned for the whole list: the new count of the last reference named.
  return counts[refs.back()];
}

platform::result<std::map<std::string, int64_t>> store::refCounts(const caller& who,
                                                                  const std::string& mid) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(container * c, findContainer(mid));
  // Passing true asks for access to the current state, so a container being public is not enough
  // to see its references.
  RETURN_IF_ERROR(mayRead(who, *c, true));
  return c->refs;
}

platform::result<std::string> store::installApp(
    const caller& who, const std::string& aid, const std::string& version,
    const std::vector<std::pair<std::string, std::string>>& files) {
  if (!who.admin) return permissionDenied();
  if (!isValidMid(aid)) return platform::error("invalid application id: " + aid);
  // The application's tree is built apart from the node's own tree and only then published.
  mutableTree tree(folders_, empty_folder_);
  // Storing the files and building the tree happen before mu_ is taken, so a large application
  // does not block other calls. An error in here leaves the containers and the recorded versions
  // untouched.
  for (const auto& [path, bytes] : files) {
    ASSIGN_OR_RETURN(auto segments, splitNodePath(path));
    // A path without segments names the root, which cannot be a file. The check also keeps size()
    // - 1 below from wrapping around.
    if (segments.empty()) return platform::error("invalid application file path: " + path);
    ASSIGN_OR_RETURN(std::string cid, blobs_.put(contentKind::kFile, bytes));
    std::span<const std::string> all(segments);
    RETURN_IF_ERROR(tree.mkdir(all.first(all.size() - 1), true));
    RETURN_IF_ERROR(tree.put(all, nodeRef{contentKind::kFile, cid, bytes.size()}));
  }
  ASSIGN_OR_RETURN(nodeRef root, tree.flush());

  platform::mutexGuard lock(mu_);
  // The first installation creates the container under the application's own id; later ones add a
  // version to it.
  if (containers_.count(aid) == 0) {
    object change;
    change["op"] = "container";
    change["mid"] = aid;
    change["app"] = aid;
    change["type"] = "tarnvel.application/v1";
    change["mark"] = aid;
    // With no owner, mayWrite admits just administrators and users routed to the application.
    change["owner"] = "";
    change["kind"] = 1;
    change["rights"] = kPublicRights;
    change["public"] = true;
    RETURN_IF_ERROR(commitChange(std::move(change)));
  }
  // Looked up after the possible creation above, so it finds both a new and an old container.
  ASSIGN_OR_RETURN(container * c, findContainer(aid));
  RETURN_IF_ERROR(publishRoot(*c, root, "application " + version));
  object change;
  // Recorded after the publish succeeded, so appVersion does not name a version whose content was
  // not published.
  change["op"] = "app";
  change["aid"] = aid;
  change["version"] = textValue(version);
  RETURN_IF_ERROR(commitChange(std::move(change)));
  return aid;
}

std::optional<std::string> store::appVersion(const std::string& aid) {
  platform::mutexGuard lock(mu_);
  auto it = apps_.find(aid);
  if (it == apps_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// Handles

platform::result<std::string> store::addHandle(handle h) {
  mu_.assertHeld();
  int64_t now = platform::now();
  // The sweep runs only at the limit. At time 10000 it drops handles last used before 6400 and
  // keeps one used at exactly 6400; if none is old enough, the new handle is refused.
  if (handles_.size() >= options_.max_handles) {
    std::erase_if(handles_, [now](const auto& entry) {
      return entry.second->last_used < now - kIdleHandleSeconds;
    });
    if (handles_.size() >= options_.max_handles) return platform::error("too many open handles");
  }
  ASSIGN_OR_RETURN(std::string id, randomId(18));
  h.last_used = now;
  handles_.emplace(id, std::make_unique<handle>(std::move(h)));
  return id;
}

platform::result<store::handle*> store::findHandle(const std::string& h) {
  mu_.assertHeld();
  auto it = handles_.find(h);
  if (it == handles_.end()) return platform::error("invalid handle");
  // Each lookup counts as use and restarts the idle hour. The returned pointer is good under the
  // current lock only, because addHandle or closeHandle may erase the handle later.
  it->second->last_used = platform::now();
  return it->second.get();
}

platform::result<store::handle*> store::writableHandle(const std::string& h) {
  mu_.assertHeld();
  ASSIGN_OR_RETURN(handle * hd, findHandle(h));
  // The flag was set by openAt and is not worked out again here. Handles on a version, or on a
  // path inside a container, fail this test.
  if (!hd->writable) return platform::error("handle is read-only");
  return hd;
}

platform::result<std::pair<nodeRef, std::string>> store::findVersion(container& c,
                                                                     const std::string& version) {
  mu_.assertHeld();
  // The map is ordered by number, so "last" is the highest version. "cur" is not known here and
  // would be rejected as invalid, so callers have to deal with it first.
  if (version == "last") {
    if (c.versions.empty()) return notFound("container " + c.mid + " has no published version");
    const auto& v = c.versions.rbegin()->second;
    return std::make_pair(v.root, v.rows_cid);
  }
  uint64_t number = 0;
  for (char ch : version) {
    // The limit is tested before the multiplication, so number * 10 + 9 still fits in 64 bits.
    // Leading zeros are accepted: "007" finds version 7.
    if (ch < '0' || ch > '9' || number > (UINT64_MAX - 9) / 10) {
      return platform::error("invalid version: " + version);
    }
    number = number * 10 + static_cast<uint64_t>(ch - '0');
  }
  auto it = c.versions.find(number);
  // An empty text passes the loop with number 0, so it has to be refused here rather than be taken
  // for version 0.
  if (version.empty()) return platform::error("invalid version: " + version);
  if (it == c.versions.end()) return notFound("container " + c.mid + " has no version " + version);
  return std::make_pair(it->second.root, it->second.rows_cid);
}

platform::result<nodeRef> store::rootAt(const caller& who, container& c,
                                        const std::string& version) {
  mu_.assertHeld();
  bool cur = version == "cur";
  // Access is checked before the version is looked up, so a caller without rights gets the same
  // answer whether or not the version exists.
  RETURN_IF_ERROR(mayRead(who, c, cur));
  if (cur) return curRoot(c);
  ASSIGN_OR_RETURN(auto found, findVersion(c, version));
  return found.first;
}

platform::result<std::string> store::openAt(const caller& who, container& c,
                                            const std::string& version,
                                            std::vector<std::string> path,
                                            const versionRows& preloaded) {
  mu_.assertHeld();
  handle h;
  h.mid = c.mid;
  h.who = who;
  h.cur = version == "cur";
  RETURN_IF_ERROR(mayRead(who, c, h.cur));
  if (h.cur) {
    // Writing needs the container as a whole, so any path makes the handle read-only. Lacking
    // write access is no error here; the handle simply opens read-only.
    h.writable = path.empty() && mayWrite(who, c).has_value();
    // Just checks that the path exists now. The result is dropped, because targetOf resolves the
    // path again on each use and so follows later publishes.
    if (!path.empty()) RETURN_IF_ERROR(folders_.resolve(c.root, path));
  } else {
    // A version handle keeps what the version held when it was opened.
    ASSIGN_OR_RETURN(auto found, findVersion(c, version));
    ASSIGN_OR_RETURN(h.fixed, folders_.resolve(found.first, path));
    // The lock was released after the rows were read, so the id is compared again. If "last" meant
    // version 3 then and 4 has been published since with other rows, the ids differ and the early
    // rows are not used.
    if (preloaded.second && preloaded.first == found.second) {
      h.rows = preloaded.second;
    } else if (found.second.empty()) {
      h.rows = std::make_shared<const hashTable>();
    } else {
      // The version changed since its rows were read (or nobody read them): read them here.
      ASSIGN_OR_RETURN(hashTable rows, getRows(blobs_, found.second));
      h.rows = std::make_shared<const hashTable>(std::move(rows));
    }
  }
  // Moved last, since the checks and resolves above still read path.
  h.path = std::move(path);
  return addHandle(std::move(h));
}

platform::result<store::versionRows> store::readVersionRows(const caller& who,
                                                             const std::string& mid,
                                                             const std::string& version) {
  // The rows of "cur" live in the container and change, so there is nothing to load ahead; scan
  // reads them there.
  if (version == "cur") return versionRows();
  std::string rows_cid;
  {
    // This block holds the lock just long enough to check access and copy the id. Loading a large
    // table under it would stall all other calls.
    platform::mutexGuard lock(mu_);
    ASSIGN_OR_RETURN(container * c, findContainer(mid));
    RETURN_IF_ERROR(mayRead(who, *c, false));
    ASSIGN_OR_RETURN(auto found, findVersion(*c, version));
    rows_cid = found.second;
  }
  if (rows_cid.empty()) return versionRows();
  // Stored content never changes: it is read and decoded without the store's lock.
  ASSIGN_OR_RETURN(hashTable rows, getRows(blobs_, rows_cid));
  // The id travels with the rows so that openAt can tell whether they still belong to the version
  // it finds.
  return versionRows(rows_cid, std::make_shared<const hashTable>(std::move(rows)));
}

platform::result<std::string> store::openContainer(const caller& who, const std::string& mid,
                                                   const std::string& version) {
  // Must come before the guard below, because readVersionRows locks mu_ itself.
  ASSIGN_OR_RETURN(versionRows rows, readVersionRows(who, mid, version));
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(container * c, findContainer(mid));
  return openAt(who, *c, version, {}, rows);
}

platform::result<std::string> store::openAddress(const caller& who, const std::string& text) {
  ASSIGN_OR_RETURN(address a, parseAddress(text));
  if (a.where != address::space::kContainer) {
    return platform::error("not a container address: " + text);
  }
  ASSIGN_OR_RETURN(versionRows rows, readVersionRows(who, a.mid, a.version));
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(container * c, findContainer(a.mid));
  return openAt(who, *c, a.version, std::move(a.path), rows);
}

platform::status store::closeHandle(const std::string& h) {
  platform::mutexGuard lock(mu_);
  // Erasing the handle also discards a transaction still open on it; its pending changes are not
  // committed.
  if (handles_.erase(h) == 0) return platform::error("invalid handle");
  return platform::ok();
}

platform::result<nodeRef> store::targetOf(handle& h, bool* working) {
  mu_.assertHeld();
  *working = false;
  // A version handle was resolved when it was opened, so it needs no container lookup and keeps
  // working after the versions are dropped.
  if (!h.cur) return h.fixed;
  ASSIGN_OR_RETURN(container * c, findContainer(h.mid));
  if (c->working && h.path.empty()) {
    *working = true;
    // This root is the stored content from before the edits. A caller that sees working set has to
    // read the working file instead.
    return c->root;
  }
  return folders_.resolve(c->root, h.path);
}

platform::result<uint64_t> store::writeData(const std::string& h, std::string_view data,
                                            uint64_t offset) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(handle * hd, writableHandle(h));
  ASSIGN_OR_RETURN(container * c, findContainer(hd->mid));
  // Turns the root into a working copy if needed, which fails for a folder. The bytes written next
  // go straight to that file and not through the journal; only the start of the work is logged.
  RETURN_IF_ERROR(startWorking(*c));
  RETURN_IF_ERROR(writeAt(workingPath(c->mid), data, offset));
  return data.size();
}

platform::status store::truncateData(const std::string& h, uint64_t size) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(handle * hd, writableHandle(h));
  ASSIGN_OR_RETURN(container * c, findContainer(hd->mid));
  // Resizing acts on the working copy, so published versions keep their full length.
  RETURN_IF_ERROR(startWorking(*c));
  return resizeFile(workingPath(c->mid), size);
}

platform::result<std::string> store::readData(const std::string& h, uint64_t offset,
                                              uint64_t count) {
  count = std::min(count, kMaxReadCount);
  nodeRef target;
  {
    platform::mutexGuard lock(mu_);
    ASSIGN_OR_RETURN(handle * hd, findHandle(h));
    bool working = false;
    // Under the lock this settles which content is meant; a publish that follows cannot change
    // what the id in target refers to.
    ASSIGN_OR_RETURN(target, targetOf(*hd, &working));
    // The working file changes under writers, so it is read with the lock held.
    if (working) return devnode::readRange(workingPath(hd->mid), offset, count);
  }
  if (target.isFolder()) return platform::error("is a directory");
  // Stored content never changes: read it without the lock.
  return blobs_.readRange(target.cid, offset, count);
}

platform::result<handleStat> store::statHandle(const std::string& h, size_t head_bytes) {
  handleStat out;
  {
    platform::mutexGuard lock(mu_);
    ASSIGN_OR_RETURN(handle * hd, findHandle(h));
    bool working = false;
    ASSIGN_OR_RETURN(out.ref, targetOf(*hd, &working));
    // The root of a container has no path segment to show, so its id serves as the name.
    out.name = hd->path.empty() ? hd->mid : hd->path.back();
    if (working) {
      // A file being written may be gigabytes long: its size and first bytes are all that is
      // read, and the bytes stay unhashed until it is published.
      std::string path = workingPath(hd->mid);
      ASSIGN_OR_RETURN(uint64_t size, fileSize(path));
      // The empty id tells the caller that these bytes have not been hashed yet.
      out.ref = nodeRef{contentKind::kFile, std::string(), size};
      if (head_bytes > 0) {
        ASSIGN_OR_RETURN(out.head, devnode::readRange(path, 0, head_bytes));
      }
      return out;
    }
  }
  // Stored content never changes: read it without the lock.
  if (head_bytes > 0 && !out.ref.isFolder()) {
    ASSIGN_OR_RETURN(out.head, blobs_.readRange(out.ref.cid, 0, head_bytes));
  }
  return out;
}

platform::result<folderEntries> store::listHandle(const std::string& h) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(handle * hd, findHandle(h));
  bool working = false;
  ASSIGN_OR_RETURN(nodeRef target, targetOf(*hd, &working));
  // A file gives an empty list rather than an error. That covers a container being written as
  // well, since startWorking refuses folders and its root is therefore a file.
  if (!target.isFolder()) return folderEntries();
  ASSIGN_OR_RETURN(auto entries, folders_.entries(target));
  return *entries;
}

// ---------------------------------------------------------------------------------------------
// Hashes

platform::status store::checkTransaction(handle& h) {
  mu_.assertHeld();
  // The deadline second itself still counts: with a deadline of 1120, a call at 1120 works and one
  // at 1121 finds the transaction expired.
  if (h.tx && platform::now() > h.tx_deadline) {
    h.tx.reset();
    // The flag outlives the discarded changes until commit or rollback clears it. Without it, the
    // next hashSet would see no transaction and commit directly a row the client believes is still
    // pending.
    h.tx_expired = true;
  }
  if (h.tx_expired) return platform::error("transaction expired");
  return platform::ok();
}

platform::result<std::vector<hashRow>> store::scan(const std::string& h, const std::string& key,
                                                   const std::string& after,
                                                   const std::string& pattern, size_t count) {
  // Zero asks for the default of 1000 rows; larger requests are cut to 100000.
  if (count == 0) count = kDefaultScanCount;
  count = std::min(count, kMaxScanCount);
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(handle * hd, findHandle(h));
  RETURN_IF_ERROR(checkTransaction(*hd));
  const std::map<std::string, std::string>* base = nullptr;
  // The current state is read live from the container, while a version handle uses the rows it got
  // from openAt, which sets them for every such handle.
  if (hd->cur) {
    ASSIGN_OR_RETURN(container * c, findContainer(hd->mid));
    auto it = c->hashes.find(key);
    if (it != c->hashes.end()) base = &it->second;
  } else {
    auto it = hd->rows->find(key);
    if (it != hd->rows->end()) base = &it->second;
  }
  const std::map<std::string, std::optional<std::string>>* overlay = nullptr;
  if (hd->tx) {
    auto it = hd->tx->find(key);
    if (it != hd->tx->end()) overlay = &it->second;
  }

  // Merge the committed rows with the transaction's changes, both in field order.
  std::vector<hashRow> out;
  // upper_bound starts strictly behind after, so passing the last field of one page continues with
  // the next. A missing side gets an empty iterator, which is not looked at because has_b and
  // has_o test the pointers first.
  auto b = base ? base->upper_bound(after) : decltype(base->upper_bound(after))();
  auto o = overlay ? overlay->upper_bound(after) : decltype(overlay->upper_bound(after))();
  // Rows that fail the pattern do not count, so a page can be full of matches although many more
  // rows were passed over.
  while (out.size() < count) {
    bool has_b = base != nullptr && b != base->end();
    bool has_o = overlay != nullptr && o != overlay->end();
    if (!has_b && !has_o) break;
    // On equal fields the transaction wins and the committed row is skipped. Committed a=1, b=2
    // with pending b deleted and c=3 gives a=1, c=3.
    if (has_o && (!has_b || o->first <= b->first)) {
      if (has_b && b->first == o->first) ++b;
      if (o->second && globMatch(pattern, o->first)) out.push_back({o->first, *o->second});
      ++o;
    } else {
      if (globMatch(pattern, b->first)) out.push_back({b->first, b->second});
      ++b;
    }
  }
  return out;
}

platform::result<int64_t> store::hashSet(const std::string& h, const std::string& key,
                                         const std::string& field, const std::string& val) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(handle * hd, writableHandle(h));
  RETURN_IF_ERROR(checkTransaction(*hd));
  ASSIGN_OR_RETURN(container * c, findContainer(hd->mid));
  // Decides the result: 1 for a new field, 0 for one that already had a value.
  bool existed = false;
  auto committed = c->hashes.find(key);
  if (committed != c->hashes.end()) existed = committed->second.count(field) != 0;
  if (hd->tx) {
    auto& pending = (*hd->tx)[key];
    auto it = pending.find(field);
    // A pending change outranks the committed row, so setting a field that this transaction has
    // deleted counts as new and returns 1.
    if (it != pending.end()) existed = it->second.has_value();
    // Held in the handle until commit, visible to scans through this handle and to no other.
    pending[field] = val;
    return existed ? 0 : 1;
  }
  object change;
  change["op"] = "hashes";
  change["mid"] = hd->mid;
  array changes;
  changes.push_back(array{textValue(key), textValue(field), textValue(val)});
  change["changes"] = std::move(changes);
  RETURN_IF_ERROR(commitChange(std::move(change)));
  return existed ? 0 : 1;
}

platform::result<int64_t> store::hashDelete(const std::string& h, const std::string& key,
                                            const std::vector<std::string>& fields) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(handle * hd, writableHandle(h));
  RETURN_IF_ERROR(checkTransaction(*hd));
  ASSIGN_OR_RETURN(container * c, findContainer(hd->mid));
  auto committed = c->hashes.find(key);
  array changes;
  int64_t removed = 0;
  for (const auto& field : fields) {
    bool exists = committed != c->hashes.end() && committed->second.count(field) != 0;
    if (hd->tx) {
      auto& pending = (*hd->tx)[key];
      auto it = pending.find(field);
      if (it != pending.end()) exists = it->second.has_value();
      // A deletion is kept as an empty optional instead of removing the entry, so that scan hides
      // the committed row and commit knows to delete it.
      if (exists) pending[field] = std::nullopt;
    } else if (exists) {
      // A null in the value position marks a deletion; hashSet puts the text there.
      changes.push_back(array{textValue(key), textValue(field), nullptr});
    }
    if (exists) ++removed;
  }
  // Empty inside a transaction or when no field existed, and then nothing is logged.
  if (!changes.empty()) {
    object change;
    change["op"] = "hashes";
    change["mid"] = hd->mid;
    change["changes"] = std::move(changes);
    RETURN_IF_ERROR(commitChange(std::move(change)));
  }
  return removed;
}

platform::status store::begin(const std::string& h, int64_t seconds) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(handle * hd, writableHandle(h));
  // After an expiry the client has to call commit or rollback before it can begin again.
  RETURN_IF_ERROR(checkTransaction(*hd));
  if (hd->tx) return platform::error("transaction already open");
  hd->tx.emplace();
  // Zero or a negative number of seconds selects the default of two minutes.
  hd->tx_deadline = platform::now() + (seconds > 0 ? seconds : kDefaultTxSeconds);
  return platform::ok();
}

platform::status store::commit(const std::string& h) {
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(handle * hd, writableHandle(h));
  auto live = checkTransaction(*hd);
  // Cleared after the check but before its error is returned, so the client learns of the expiry
  // once and the handle can then be used again.
  hd->tx_expired = false;
  RETURN_IF_ERROR(live);
  if (!hd->tx) return platform::error("no open transaction");
  // The transaction is closed before its changes are written, so it is over even when the commit
  // below fails.
  hashChanges pending = std::move(*hd->tx);
  hd->tx.reset();
  array changes;
  // All rows go into a single change and thus a single journal append, so a replay does not find
  // half a transaction.
  for (const auto& [key, fields] : pending) {
    for (const auto& [field, val] : fields) {
      changes.push_back(
          array{textValue(key), textValue(field), val ? textValue(*val) : value(nullptr)});
    }
  }
  if (changes.empty()) return platform::ok();
  object change;
  change["op"] = "hashes";
  change["mid"] = hd->mid;
  change["changes"] = std::move(changes);
  return commitChange(std::move(change));
}

platform::status store::rollback(const std::string& h) {
  platform::mutexGuard lock(mu_);
  // Does not call checkTransaction: an overdue transaction is discarded here in any case, and
  // rolling back one already marked expired succeeds too.
  ASSIGN_OR_RETURN(handle * hd, findHandle(h));
  bool expired = hd->tx_expired;
  hd->tx_expired = false;
  if (!hd->tx && !expired) return platform::error("no open transaction");
  hd->tx.reset();
  return platform::ok();
}

// ---------------------------------------------------------------------------------------------
// Stored content

platform::result<std::string> store::readContent(const std::string& cid, uint64_t offset,
                                                 uint64_t count) {
  // Needs no lock, because an id stands for fixed bytes; the count is capped as in readData.
  return blobs_.readRange(cid, offset, std::min(count, kMaxReadCount));
}

platform::result<repoUsage> store::usage() {
  return blobs_.usage();
}

}  // namespace devnode
