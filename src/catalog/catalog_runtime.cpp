/*
 * Keeps the loaded catalogs of members and connects them to their containers on the node. A read
 * takes the catalog's index and, when none is loaded, opens the container and builds one by
 * scanning its hashes, checking it, reading the published revision and settling references from a
 * journal file. Each catalog has a write mutex that orders writers, an index lock that shields
 * readers from a change, and a separate lock for its publish state. Calls that meet a rejected
 * session log in again and are tried once more.
 */
#include "catalog/catalog_runtime.h"

#include <algorithm>
#include <utility>

#include "core/ids.h"
#include "core/paths.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/hprose/value.h"

namespace catalog {

using platform::fail;
namespace json = platform::json;

namespace {

constexpr std::chrono::seconds kContentTimeout{60};

// Tells "not recorded" from "unreadable": an absent or empty field gives no value, which callers
// turn into 0, while text that does not parse gives the caller's error.
result<std::optional<uint64_t>> metaNumber(const std::map<std::string, std::string>& meta,
                                           const std::string& name, std::string_view error) {
  auto it = meta.find(name);
  if (it == meta.end() || it->second.empty()) return std::optional<uint64_t>();
  auto n = parseUnsigned36(it->second);
  if (!n) return fail(std::string(error));
  return std::optional<uint64_t>(*n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// userCatalog

namespace {
// Takes just the identity and container fields and sets the state to active whatever the source
// says, so the catalog does not depend on the caller's user object staying alive.
core::user ownerCopy(const core::user& u) {
  core::user o;
  o.id = u.id;
  o.state = core::kActive;
  o.authority_uid = u.authority_uid;
  o.catalog_mid = u.catalog_mid;
  o.drive_mid = u.drive_mid;
  o.root_mid = u.root_mid;
  return o;
}
}  // namespace

userCatalog::userCatalog(const core::user& owner) : owner_(ownerCopy(owner)) {}

// Runs fn under the shared index lock, so fn must not call changeIndex, setIndex or invalidate on
// the same catalog: they need that lock exclusively and would wait forever.
bool userCatalog::withIndex(const std::function<void(const catalogIndex&)>& fn) {
  platform::readerGuard reading(index_mu_);
  if (!index_) return false;
  fn(*index_);
  return true;
}

// The answer can be outdated at once unless the caller holds the write mutex, which setIndex and
// invalidate require.
bool userCatalog::loaded() {
  platform::readerGuard reading(index_mu_);
  return index_ != nullptr;
}

// The pointer outlives the reader lock. It stays valid while the caller holds the write mutex,
// because replacing or dropping the index needs that mutex.
catalogIndex* userCatalog::writerIndex() {
  write_mu_.assertHeld();
  platform::readerGuard reading(index_mu_);
  return index_.get();
}

// The write mutex keeps other writers out for the whole operation; the index lock is taken just
// for the swap, so readers are held up briefly.
void userCatalog::setIndex(std::unique_ptr<catalogIndex> index) {
  write_mu_.assertHeld();
  platform::writerGuard writing(index_mu_);
  index_ = std::move(index);
}

// Does nothing when no index is loaded, so a caller that needs the change to happen must check for
// itself.
void userCatalog::changeIndex(const std::function<void(catalogIndex&)>& fn) {
  write_mu_.assertHeld();
  platform::writerGuard writing(index_mu_);
  if (index_) fn(*index_);
}

// The next open finds no index and builds a new one from the container.
void userCatalog::invalidate() {
  write_mu_.assertHeld();
  platform::writerGuard writing(index_mu_);
  index_.reset();
}

void userCatalog::markDirty() {
  int64_t now = platform::now();
  platform::mutexGuard lock(pub_mu_);
  // The first unpublished change fixes dirty_since, which bounds the total delay, while last_write
  // moves with each change and restarts the quiet period.
  if (publish_.dirty_since == 0) publish_.dirty_since = now;
  publish_.last_write = now;
}

userCatalog::publishState userCatalog::publishing() {
  platform::mutexGuard lock(pub_mu_);
  return publish_;
}

void userCatalog::updatePublishing(const std::function<void(publishState&)>& fn) {
  platform::mutexGuard lock(pub_mu_);
  fn(publish_);
}

int64_t userCatalog::publishDue() {
  int64_t now = platform::now();
  platform::mutexGuard lock(pub_mu_);
  return publishDueAt(publish_, now);
}

// With a first change at 100 and the latest at 130, the publish is due at the smaller of 130 +
// kQuietSeconds and 100 + kMaxDelaySeconds. A request replaces that with now. In both cases a
// later not_before wins, so cool-down and back-off also hold for requests.
int64_t publishDueAt(const userCatalog::publishState& p, int64_t now) {
  if (p.dirty_since == 0) return 0;
  int64_t due = p.requested ? now : std::min(p.last_write + kQuietSeconds,
                                             p.dirty_since + kMaxDelaySeconds);
  return std::max(due, p.not_before);
}

// ---------------------------------------------------------------------------------------------
// catalogRuntime

catalogRuntime::catalogRuntime(node::runtimeImpl& node)
    : node_(node), content_client_(platform::http::newClient([] {
        platform::http::clientOptions options;
        options.timeout = kContentTimeout;
        return options;
      }())) {}

userCatalog& catalogRuntime::catalogOf(const core::user& member) {
  platform::mutexGuard lock(catalogs_mu_);
  auto& slot = catalogs_[member.id];
  if (slot && slot->owner().catalog_mid == member.catalog_mid) return *slot;
  // A member whose container id changed gets a new catalog. The old one is moved aside instead of
  // destroyed, because callers may still hold references to it from earlier calls.
  if (slot) retired_.push_back(std::move(slot));
  slot = std::make_unique<userCatalog>(member);
  return *slot;
}

// Unlike catalogOf, this creates nothing, and a catalog kept for another container of the member
// counts as absent.
userCatalog* catalogRuntime::findCatalog(const core::user& member) {
  platform::mutexGuard lock(catalogs_mu_);
  auto it = catalogs_.find(member.id);
  if (it == catalogs_.end() || it->second->owner().catalog_mid != member.catalog_mid) {
    return nullptr;
  }
  return it->second.get();
}

// The pointers are used after the map lock is released, which relies on catalogOf retiring
// replaced catalogs rather than deleting them.
std::vector<userCatalog*> catalogRuntime::catalogList() {
  platform::mutexGuard lock(catalogs_mu_);
  std::vector<userCatalog*> out;
  out.reserve(catalogs_.size());
  for (const auto& [id, uc] : catalogs_) out.push_back(uc.get());
  return out;
}

// Repeats the call once, and only when the error says the session was rejected. sid is both input
// and output: after a new login it holds the new session, so the caller's following calls use it
// as well. The second result is returned as it is, error or not.
template <class T>
result<T> catalogRuntime::withSession(const core::user& owner, std::string& sid,
                                      const std::function<result<T>(const std::string&)>& call) {
  result<T> first = call(sid);
  if (first || !node::isUnsafeSession(first.error())) return first;
  node_.forgetSession(owner.id, sid);
  core::user copy = owner;
  ASSIGN_OR_RETURN(sid, node_.login(copy));
  return call(sid);
}

void catalogRuntime::closeHandle(const node::handle& h) {
  // A handle that cannot be closed is released by the node when its session ends.
  (void)node_.rpc().vcClose(h);
}

// Needs the write mutex held, and hands the caller a "cur" handle that the caller must close. The
// first open also loads the index; a failed load closes the handle here, as the caller never
// receives it.
result<catalogRuntime::opened> catalogRuntime::open(userCatalog& uc) {
  uc.writeMu().assertHeld();
  core::user owner = uc.owner();
  std::optional<platform::error> last;
  std::optional<opened> got;
  // Only a rejected session leads to the second attempt; a failed login or another error returns
  // at once.
  for (int attempt = 0; attempt < 2 && !got; ++attempt) {
    ASSIGN_OR_RETURN(std::string sid, node_.login(owner));
    auto h = node_.rpc().vcOpen(sid, owner.catalog_mid, "cur");
    if (h) {
      got = opened{sid, std::move(*h)};
    } else if (node::isUnsafeSession(h.error())) {
      node_.forgetSession(owner.id, sid);
      last = h.error();
    } else {
      return h.error();
    }
  }
  // Getting here without a handle means both attempts ended in a session error, and each of them
  // set last.
  if (!got) return *last;
  if (!uc.loaded()) {
    auto loaded = loadCatalogIndex(uc, got->sid, got->handle);
    if (!loaded) {
      closeHandle(got->handle);
      return loaded.error();
    }
    // Compared before the index is moved into the catalog, since the local pointer is empty
    // afterwards.
    bool unpublished = (*loaded)->published() < (*loaded)->revision();
    uc.setIndex(std::move(*loaded));
    // An unpublished change survives a restart this way.
    if (unpublished) uc.markDirty();
  }
  return std::move(*got);
}

// Reads a hash batch by batch, passing on the last field seen as the place to continue. After a
// batch "a", "b" the next call starts from "b" and must answer with greater fields. An error from
// row ends the scan.
status catalogRuntime::catalogScan(
    const node::handle& h, const std::string& hash,
    const std::function<status(const std::string&, std::string)>& row) {
  std::string start;
  bool started = false;
  for (;;) {
    ASSIGN_OR_RETURN(std::vector<node::hashPair> batch, node_.rpc().hscan(h, hash, start));
    // A node may answer fewer rows than asked for; only an empty batch ends the hash.
    if (batch.empty()) return platform::ok();
    for (auto& pair : batch) {
      // Rows must come in strictly ascending field order: a node repeating or reordering rows
      // could otherwise loop forever or feed a row twice.
      if (started && !(pair.field > start)) return fail("catalog scan did not advance");
      RETURN_IF_ERROR(row(pair.field, catalogString(pair.value)));
      // Moved only after row has used the field. The separate started flag lets the very first
      // field be compared with nothing, even if it is empty.
      start = std::move(pair.field);
      started = true;
    }
  }
}

result<std::map<std::string, std::string>> catalogRuntime::catalogMeta(const node::handle& h) {
  std::map<std::string, std::string> meta;
  RETURN_IF_ERROR(catalogScan(h, "meta", [&meta](const std::string& field, std::string value) -> status {
    meta[field] = std::move(value);
    return platform::ok();
  }));
  return meta;
}

// Builds the index apart from the catalog, so an error at any step leaves the catalog without a
// half-filled one; open installs the result.
result<std::unique_ptr<catalogIndex>> catalogRuntime::loadCatalogIndex(userCatalog& uc,
                                                                       const std::string& sid,
                                                                       const node::handle& h) {
  uc.writeMu().assertHeld();
  auto ix = std::make_unique<catalogIndex>();
  ASSIGN_OR_RETURN(auto meta, catalogMeta(h));
  ASSIGN_OR_RETURN(auto revision, metaNumber(meta, "revision", "invalid catalog revision"));
  ASSIGN_OR_RETURN(auto next, metaNumber(meta, "next", "invalid catalog sequence"));
  ix->setRevision(revision.value_or(0));
  ix->setNext(next.value_or(0));
  auto migrated = meta.find("migrated");
  ix->setMigrated(migrated != meta.end() && !migrated->second.empty() &&
                  migrated->second.front() == '1');

  RETURN_IF_ERROR(catalogScan(h, "objects", [&ix](const std::string& field, std::string value) -> status {
    ASSIGN_OR_RETURN(catalogObject o, catalogDecodeObject(field, value));
    ix->put(o);
    return platform::ok();
  }));
  RETURN_IF_ERROR(catalogScan(h, "deliveries", [&ix](const std::string& field, std::string value) -> status {
    auto d = catalogDecodeDelivery(value);
    // The path is stored both as the field name and inside the value, and the two must agree.
    if (!d || d->path != field || !core::validSharedCID(d->cid)) {
      return status(fail("invalid catalog delivery"));
    }
    ix->putDelivery(*d);
    return platform::ok();
  }));
  RETURN_IF_ERROR(catalogScan(h, "ops", [&ix](const std::string& field, std::string value) -> status {
    // Decoded here purely as a check. The index keeps the text itself, which is decoded again when
    // receipts are pruned.
    RETURN_IF_ERROR(catalogDecodeReceipt(value));
    ix->putReceiptText(field, std::move(value));
    return platform::ok();
  }));
  // Runs after the scans have finished, when all the rows are in the index.
  RETURN_IF_ERROR(ix->verify());

  const core::user& owner = uc.owner();
  // A local copy, because withSession may replace it; the later steps then go on with the renewed
  // session.
  std::string session = sid;
  ASSIGN_OR_RETURN(std::vector<std::string> versions,
                   withSession<std::vector<std::string>>(
                       owner, session, [this, &owner](const std::string& s) {
                         return node_.containerVersions(s, owner.catalog_mid);
                       }));
  // A container without versions has no "last" to open, so the published revision is left as the
  // new index has it.
  if (!versions.empty()) {
    ASSIGN_OR_RETURN(node::handle last,
                     withSession<node::handle>(owner, session, [this, &owner](const std::string& s) {
                       return node_.rpc().vcOpen(s, owner.catalog_mid, "last");
                     }));
    auto published = catalogMeta(last);
    // Closed before the result is checked, so a failed read gives the handle back too.
    closeHandle(last);
    if (!published) return published.error();
    ASSIGN_OR_RETURN(auto rev,
                     metaNumber(*published, "revision", "invalid published catalog revision"));
    ix->setPublished(rev.value_or(0));
  }
  RETURN_IF_ERROR(reconcileCatalogRefs(uc, session, *ix));
  return ix;
}

// The digest gives a file name that does not depend on which characters the member id contains.
std::string catalogRuntime::refJournalPath(const std::string& member_id) const {
  return node_.config().state_dir + "/catalog-refs/" + core::digest(member_id) + ".json";
}

// Settles references listed in a journal file by comparing what the index needs with what the node
// holds. No file means nothing to settle; a file that cannot be understood fails the load.
status catalogRuntime::reconcileCatalogRefs(userCatalog& uc, const std::string& sid,
                                            const catalogIndex& index) {
  uc.writeMu().assertHeld();
  std::string path = refJournalPath(uc.owner().id);
  auto text = platform::readFile(path);
  if (!text) {
    if (text.error().isNotFound()) return platform::ok();
    return text.error();
  }
  auto invalid = [] { return status(fail("invalid catalog reference journal")); };
  auto doc = json::parse(*text);
  if (!doc || !doc->isObject()) return invalid();
  std::string mid;
  if (!json::decodeField(*doc, "CatalogMID", mid)) return invalid();
  std::vector<std::string> cids;
  if (const json::value* list = doc->find("CIDs"); list != nullptr && !list->isNull()) {
    if (!list->isArray()) return invalid();
    for (const auto& item : list->asArray()) {
      if (!item.isString()) return invalid();
      cids.push_back(item.asString());
    }
  }
  const core::user& owner = uc.owner();
  // A journal written for another container is not applied, just removed below.
  if (mid == owner.catalog_mid) {
    std::string session = sid;
    ASSIGN_OR_RETURN(node::hvalue counts,
                     withSession<node::hvalue>(owner, session, [this, &mid](const std::string& s) {
                       return node_.rpc().vcGetRef(s, mid);
                     }));
    std::map<std::string, int64_t> held;
    if (counts.isMap()) {
      for (const auto& entry : counts.asMap()) {
        held[catalogString(entry.key)] = platform::hprose::number(entry.val);
      }
    }
    std::vector<std::pair<std::string, int64_t>> deltas;
    for (const auto& cid : cids) {
      // If the index counts 3 uses and the node holds 1 reference, the delta is +2; with 0 uses
      // and 1 held it is -1. Equal counts send nothing.
      int64_t want = index.count(cid);
      int64_t have = held.count(cid) != 0 ? held[cid] : 0;
      if (want != have) deltas.emplace_back(cid, want - have);
    }
    RETURN_IF_ERROR(adjustCatalogRefs(owner, session, mid, deltas));
  }
  // Removed only after the adjustments succeeded. A failure leaves the file for the next load,
  // which works out the deltas from fresh counts instead of replaying old ones.
  return platform::removeFile(path);
}

status catalogRuntime::adjustCatalogRefs(
    const core::user& owner, std::string& sid, const std::string& mid,
    const std::vector<std::pair<std::string, int64_t>>& deltas) {
  std::vector<std::string> adds, dels;
  for (const auto& [cid, delta] : deltas) {
    // One list entry stands for one reference, so +2 puts the CID in adds twice and -1 puts it in
    // dels once; a delta of 0 enters neither loop.
    for (int64_t i = 0; i < delta; ++i) adds.push_back(cid);
    for (int64_t i = 0; i > delta; --i) dels.push_back(cid);
  }
  auto send = [&](const std::vector<std::string>& refs, bool add) -> status {
    // The last chunk may be shorter, and an empty list sends no request.
    for (size_t at = 0; at < refs.size(); at += kRefBatch) {
      std::vector<std::string> chunk(refs.begin() + at,
                                     refs.begin() + std::min(refs.size(), at + kRefBatch));
      RETURN_IF_ERROR(withSession<int64_t>(owner, sid, [&](const std::string& s) {
        return add ? node_.rpc().vcAddRefs(s, mid, chunk) : node_.rpc().vcDelRefs(s, mid, chunk);
      }));
    }
    return platform::ok();
  };
  // Additions go first, so an error there returns before a reference has been dropped.
  RETURN_IF_ERROR(send(adds, true));
  return send(dels, false);
}

status catalogRuntime::readCatalog(const core::user& member,
                                   const std::function<status(const catalogIndex&)>& fn) {
  userCatalog& uc = catalogOf(member);
  // A loaded catalog is read in the first round without touching the write mutex. Otherwise the
  // round loads it and the next one reads it, so fn runs at most once. The mutex is released
  // between rounds, and an index dropped in that gap leads to one more load and then the
  // unavailable error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    status outcome;
    if (uc.withIndex([&](const catalogIndex& ix) { outcome = fn(ix); })) return outcome;
    platform::mutexGuard writing(uc.writeMu());
    ASSIGN_OR_RETURN(opened o, open(uc));
    closeHandle(o.handle);
  }
  return fail(std::string(kUnavailable));
}

result<std::string> catalogRuntime::readContent(const std::string& cid, int64_t start,
                                                int64_t count) {
  if (!core::validSharedCID(cid) || start < 0 || count < 1) return fail("invalid content range");
  std::string base = node_.config().upstream;
  while (!base.empty() && base.back() == '/') base.pop_back();
  platform::http::headerMap headers;
  // The end of an HTTP range is inclusive: start 100 and count 50 ask for bytes=100-149.
  headers.set("Range", "bytes=" + std::to_string(start) + "-" +
                           std::to_string(start + (count - 1)));
  std::string body;
  body.reserve(static_cast<size_t>(count));
  auto response = content_client_->sendStreaming(
      "GET", base + "/ipfs/" + cid, headers, "", [&body, count](std::string_view piece) {
        // Bytes beyond count are dropped, so the body never outgrows the request. It can be
        // shorter when the content ends within the range.
        size_t room = static_cast<size_t>(count) - body.size();
        body.append(piece.substr(0, std::min(room, piece.size())));
        return platform::ok();
      });
  if (!response) return response.error();
  // A plain 200 is refused as well, since it would carry the content from its beginning instead of
  // the requested part.
  if (response->status != 206) {
    return fail("content read failed: " + std::to_string(response->status));
  }
  std::string expected = "bytes " + std::to_string(start) + "-";
  // Compares the first offset alone, so a range that was cut short at the end of the content is
  // accepted.
  if (response->header.get("Content-Range").substr(0, expected.size()) != expected) {
    return fail("content read returned another range");
  }
  return body;
}

}  // namespace catalog
