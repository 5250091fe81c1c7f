/*
 * Imports a member's legacy files, backups and trash into a catalog, then publishes it and refers
 * to it from the member's root container. migrateCatalog prepares the container and calls
 * importLegacy, which holds the write mutex while runImport walks the sources. A catalogMigration
 * gathers new objects in a transaction and commits them in batches. Entries that the catalog
 * already holds are recognised and reused, so an interrupted import can be run again. Live folders
 * come before trash, because a trashed entry looks for its old folder in the catalog, and the
 * migrated flag is set after both.
 */
#include "catalog/catalog_migration.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "catalog/catalog_publish.h"
#include "catalog/catalog_tx.h"
#include "core/paths.h"
#include "platform/hprose/value.h"

namespace catalog {

using platform::fail;

namespace {

// A node folder still to import, and the catalog folder its entries go into.
struct pendingFolder {
  std::string node_path;
  catalogObject parent;
  std::string source;  // names the legacy source in conflict names
  std::string path;    // the folder's legacy path, for failure reports
};

// A legacy trash entry and the area and source it came from.
struct trashEntry {
  node::lsLink link;
  std::string area;
  std::string source;
};

// The state of one import run.
class catalogMigration {
 public:
  // Reads the writer index without a null test, so the caller must have checked it first, as
  // runImport does.
  catalogMigration(catalogRuntime& rt, userCatalog& uc, catalogRuntime::opened& o, size_t batch)
      REQUIRES(uc.writeMu())
      : rt_(rt),
        uc_(uc),
        o_(o),
        batch_(batch),
        tx_(std::make_unique<catalogTx>(*uc.writerIndex())) {}

  // The reference is good only until the next flush that commits, which replaces the transaction;
  // callers ask for it anew each time.
  catalogTx& tx() { return *tx_; }

  // Commits the gathered rows when forced or when a batch is full, then starts a new transaction
  // on the index as it now is.
  status flush(bool force) NO_THREAD_SAFETY_ANALYSIS {
    // With no rows there is nothing to commit, even when forced.
    if (tx_->rows() == 0 || (!force && tx_->rows() < batch_)) return platform::ok();
    RETURN_IF_ERROR(rt_.commitCatalog(uc_, o_.sid, o_.handle, *tx_));
    // The index is fetched again after the commit and may be gone by then; later lookups must run
    // against the state that includes the committed rows.
    catalogIndex* ix = uc_.writerIndex();
    if (ix == nullptr) return fail(std::string(kUnavailable));
    tx_ = std::make_unique<catalogTx>(*ix);
    return platform::ok();
  }

  // Imports one legacy entry under `parent`; a folder's own entries are queued in `pending`.
  status importLink(const node::lsLink& entry, const catalogObject& parent,
                    const std::string& source, const std::string& parent_path,
                    std::vector<pendingFolder>& pending) {
    // Set before the first check, so that each failure below is reported with this entry's path.
    where_ = parent_path + "/" + entry.name;
    // One budget serves the whole run, and entries found in the catalog use it up too. With 1
    // left, this entry passes and the next one fails.
    if (--budget_ < 0) return fail(std::string(kTooManyEntries));
    // A name that cleaning would change stops the import; it is not renamed silently.
    if (entry.name.empty() || core::cleanName(entry.name) != entry.name) {
      return fail(std::string(kInvalidLegacyName));
    }
    bool folder = entry.isFolder();
    // The entry's own name first; when a different object holds it, the conflict names in turn.
    std::optional<catalogObject> found;
    std::string name = entry.name;
    // Each round tests one name. If "a.txt" is held by other content, "a (conflict from
    // laptop).txt" is tried next and then the same with "laptop 2". After the plain name and 100
    // conflict names the import fails.
    for (int n = 1;; ++n) {
      std::string id = tx_->child(parent.id, name);
      if (id.empty()) break;
      ASSIGN_OR_RETURN(catalogObject listed, tx_->object(id));
      // Folders of the same name are merged whatever they hold, while files must have the same
      // content. This match also lets a repeated run find what an earlier one stored instead of
      // adding a copy.
      if (listed.isFolder() == folder && (folder || listed.cid == entry.hash)) {
        found = std::move(listed);
        break;
      }
      if (n > kMaxConflictNames) return fail(std::string(kLegacyConflict));
      name = conflictName(entry.name, source, n);
      if (name.empty()) return fail(std::string(kLegacyConflict));
    }
    if (!found) {
      catalogObject o;
      o.id = tx_->newID();
      o.parent = parent.id;
      o.area = parent.area;
      o.name = name;
      o.kind = core::kindOf(name, folder, "");
      if (!folder) {
        o.cid = entry.hash;
        o.size = static_cast<int64_t>(entry.size);
      }
      ASSIGN_OR_RETURN(found, tx_->store(std::nullopt, o));
    }
    RETURN_IF_ERROR(flush(false));
    // An existing folder is queued as well, since an earlier run may have stopped before importing
    // all of its entries.
    if (folder) pending.push_back({"ipfs/" + entry.hash, *found, source, where_});
    return platform::ok();
  }

  // Imports every queued folder, depth first, without recursion.
  status drain(std::vector<pendingFolder>& pending) {
    while (!pending.empty()) {
      // Taken off the stack before its entries are added. For a listing a, b, c the stack receives
      // c, b, a, so a and everything below it is finished before b begins.
      pendingFolder next = std::move(pending.back());
      pending.pop_back();
      ASSIGN_OR_RETURN(std::vector<node::lsLink> entries, ls(next.node_path));
      // Pushed in reverse so that the first listed folder is imported first.
      std::vector<pendingFolder> found;
      for (const auto& entry : entries) {
        RETURN_IF_ERROR(importLink(entry, next.parent, next.source, next.path, found));
      }
      pending.insert(pending.end(), std::make_move_iterator(found.rbegin()),
                     std::make_move_iterator(found.rend()));
    }
    return platform::ok();
  }

  result<std::vector<node::lsLink>> ls(const std::string& path) {
    return rt_.node().rpc().filesLs(o_.sid, path);
  }

  // The legacy path being imported when the import stopped ("files:/a/b.txt").
  const std::string& where() const { return where_; }
  void setWhere(std::string w) { where_ = std::move(w); }

 private:
  static constexpr int kMaxConflictNames = 100;

  catalogRuntime& rt_;
  userCatalog& uc_;
  catalogRuntime::opened& o_;
  const size_t batch_;
  std::unique_ptr<catalogTx> tx_;
  int64_t budget_ = kMigrationBudget;
  std::string where_;
};

// The NUL keeps area and path apart, so two different pairs cannot run together into one key.
std::string trashKey(std::string_view area, std::string_view original) {
  std::string key(area);
  key.push_back('\0');
  key.append(original);
  return key;
}

status runImport(catalogRuntime& rt, userCatalog& uc, catalogRuntime::opened& o,
                 const core::user& member, const std::vector<legacyBackup>& backups, size_t batch,
                 std::string& where) REQUIRES(uc.writeMu()) {
  catalogIndex* ix = uc.writerIndex();
  if (ix == nullptr) return fail(std::string(kUnavailable));
  // A finished import is never repeated; success here lets migrateCatalog go on to publishing.
  if (ix->migrated()) return platform::ok();
  catalogMigration m(rt, uc, o, batch);
  // Copies the path out in its destructor, so every return below reports it, including those
  // inside the macros. It is declared after `m` and so destroyed while `m` still exists.
  struct report {
    catalogMigration& m;
    std::string& where;
    ~report() { where = m.where(); }
  } reporting{m, where};

  struct source {
    std::string mid, area, label;
  };
  std::vector<source> sources{{member.drive_mid, std::string(kFilesArea), ""}};
  for (const auto& b : backups) {
    // A backup without a label is named by the first eight characters of its container ID, which
    // gives its conflict names something to tell it by.
    std::string label = b.label.empty() ? "backup " + b.mid.substr(0, 8) : b.label;
    sources.push_back({b.mid, std::string(kBackupsArea), label});
  }

  std::vector<trashEntry> trash;
  for (const auto& src : sources) {
    // Names the container first, because the listing can fail before any entry has set a path.
    m.setWhere(src.area + ": container " + src.mid);
    ASSIGN_OR_RETURN(std::vector<node::lsLink> top, m.ls("vc://" + src.mid + ":last/"));
    ASSIGN_OR_RETURN(catalogObject root, m.tx().object(rootID(src.area)));
    std::vector<pendingFolder> pending;
    for (const auto& entry : top) {
      // Trash is only collected here. It waits until every source's live folders are in, so that
      // original folders can be found, even those from a later source.
      if (entry.name == core::kTrashFolder) {
        ASSIGN_OR_RETURN(std::vector<node::lsLink> trashed, m.ls("ipfs/" + entry.hash));
        for (auto& t : trashed) trash.push_back({std::move(t), src.area, src.label});
      } else if (entry.name != core::kPendingFolder) {
        RETURN_IF_ERROR(m.importLink(entry, root, src.label, src.area + ":", pending));
        RETURN_IF_ERROR(m.drain(pending));
      }
    }
  }

  // Trashed objects already in the catalog (from an earlier, interrupted run), by area and
  // original path; several may share one path when sources trashed different content there.
  std::map<std::string, std::vector<std::string>> known;
  // Flushes during the live import may have changed the index, so the earlier pointer is not used
  // again.
  ix = uc.writerIndex();
  if (ix == nullptr) return fail(std::string(kUnavailable));
  for (std::string_view area : {kFilesArea, kBackupsArea}) {
    for (uint64_t seq : ix->trashTops(area)) {
      ASSIGN_OR_RETURN(catalogObject t, ix->objectAt(seq));
      known[trashKey(area, t.original_path)].push_back(t.id);
    }
  }
  for (const auto& t : trash) {
    m.setWhere(t.area + ":/" + std::string(core::kTrashFolder) + "/" + t.link.name);
    // The entry's name in the trash folder is its original path, percent-encoded.
    ASSIGN_OR_RETURN(std::string decoded, core::percentDecode(t.link.name));
    ASSIGN_OR_RETURN(std::string original, core::normalizeObjectPath(decoded));
    std::string key = trashKey(t.area, original);
    bool folder = t.link.isFolder();
    std::optional<catalogObject> top;
    // Same rule as for live entries: folders match by path alone, files also by content. Different
    // content trashed from one path becomes a second object under the same key.
    for (const auto& id : known[key]) {
      ASSIGN_OR_RETURN(catalogObject held, m.tx().object(id));
      if (held.isFolder() == folder && (folder || held.cid == t.link.hash)) {
        top = std::move(held);
        break;
      }
    }
    if (!top) {
      // For "/docs/a.txt" the last slash is at 5, giving folder "/docs" and name "a.txt". For
      // "/a.txt" it is at 0, and the folder must be written as "/" because the cut would be empty.
      size_t slash = original.rfind('/');
      std::string folder_part = slash == 0 ? "/" : original.substr(0, slash);
      std::string name = original.substr(slash + 1);
      if (core::cleanName(name) != name) return fail(std::string(kInvalidLegacyName));
      catalogObject o;
      o.id = m.tx().newID();
      auto at = catalogResolve(m.tx(), t.area, folder_part);
      // When the original folder no longer exists the parent stays unset, which
      // catalogIndex::verify accepts for a trashed object; original_path still tells where it was.
      if (at && at->isFolder()) o.parent = at->id;
      o.area = t.area;
      o.name = name;
      o.kind = core::kindOf(name, folder, "");
      o.trash = true;
      o.original_path = original;
      if (!folder) {
        o.cid = t.link.hash;
        o.size = static_cast<int64_t>(t.link.size);
      }
      ASSIGN_OR_RETURN(top, m.tx().store(std::nullopt, o));
      // Lets a later trash entry of this run with the same path and content find this object.
      known[key].push_back(top->id);
    }
    // Runs for a folder found from an earlier run too, as its contents may be incomplete. The
    // entries go in below the trashed top.
    if (folder) {
      std::vector<pendingFolder> pending{{"ipfs/" + t.link.hash, *top, t.source, m.where()}};
      RETURN_IF_ERROR(m.drain(pending));
    }
    RETURN_IF_ERROR(m.flush(false));
  }

  // Set after the last entry, so an import that stops early leaves the flag unset and the next run
  // goes through the sources again.
  m.tx().setMigrated();
  return m.flush(true);
}

}  // namespace

std::vector<legacyBackup> legacyBackups(const core::user& member) {
  std::map<std::string, std::string> owners;
  for (const auto& [id, d] : member.devices) {
    // When several devices name one container, the first one met gives the label, because emplace
    // keeps the existing value. A device without a label lends its ID.
    if (core::isValidMid(d.backup_mid))
      owners.emplace(d.backup_mid, d.label.empty() ? id : d.label);
  }
  std::vector<legacyBackup> out;
  std::set<std::string> seen;
  for (const auto& mid : core::backupContainers(member)) {
    // A container listed twice is imported once.
    if (!seen.insert(mid).second) continue;
    auto it = owners.find(mid);
    // A container that no device names keeps an empty label, which runImport replaces.
    out.push_back({mid, it == owners.end() ? "" : it->second});
  }
  return out;
}

std::string conflictName(std::string_view name, std::string_view source, int n) {
  std::string label;
  // Path separators and NUL become dashes, so a label such as "a/b" cannot break the name apart.
  for (char c : source) label.push_back(c == '/' || c == '\\' || c == '\0' ? '-' : c);
  if (label.size() > 64) label.resize(64);
  std::string stem(name), ext;
  size_t dot = name.rfind('.');
  // The last dot starts the extension: "a.tar.gz" splits into "a.tar" and ".gz". A leading dot
  // does not count, so ".profile" is all stem.
  if (dot != std::string_view::npos && dot > 0) {
    stem = std::string(name.substr(0, dot));
    ext = std::string(name.substr(dot));
  }
  std::string mark = " (conflict from " + label + (n > 1 ? " " + std::to_string(n) : "") + ")";
  // Keep the whole name within 255 bytes by shortening the stem.
  size_t room = 255 > mark.size() + ext.size() ? 255 - mark.size() - ext.size() : 0;
  // For label "laptop", n = 1 and extension ".txt" the mark takes 23 bytes and the extension 4,
  // leaving 228 for the stem. The cut stem is cleaned before the mark is added, and importLink
  // treats an empty final result as an unsolved conflict.
  if (stem.size() > room) stem = core::cleanName(stem.substr(0, room));
  std::string out = core::cleanName(stem + mark + ext);
  return out;
}

status importLegacy(catalogRuntime& rt, userCatalog& uc, const core::user& member,
                    const std::vector<legacyBackup>& backups, size_t batch) {
  // Held from opening the catalog until its handle is closed; runImport and catalogMigration
  // require it.
  platform::mutexGuard writing(uc.writeMu());
  ASSIGN_OR_RETURN(catalogRuntime::opened o, rt.open(uc));
  std::string where;
  // The status is kept and not returned at once, so that the handle is closed after a failure too.
  status done = runImport(rt, uc, o, member, backups, batch, where);
  (void)rt.node().rpc().vcClose(o.handle);  // the node releases a handle when its session ends
  // The legacy path goes with the reason, so that the operator's log names what to correct.
  if (!done && !where.empty()) return done.error().wrap(where);
  return done;
}

result<std::string> migrateCatalog(catalogRuntime& rt, const core::user& member,
                                   const std::vector<legacyBackup>& backups, size_t batch) {
  // The new container ID is set on a copy, so the caller's member stays as it was and learns the
  // ID from the result.
  core::user copy = member;
  node::runtimeImpl& node = rt.node();
  const core::config& cfg = node.config();
  ASSIGN_OR_RETURN(std::string sid, node.login(copy));
  auto mid = node.rpc().vcCreate(sid, cfg.app_id, std::string(kCatalogType), "catalog:" + copy.id,
                                 2, cfg.private_right);
  if (!mid || !core::isValidMid(*mid)) return fail(std::string(kCreationFailed));
  // The right is read back and must equal the configured private right before any of the member's
  // names are written to the container.
  auto right = node.rpc().vcGetRight(sid, *mid);
  if (!right || static_cast<uint64_t>(*right) != cfg.private_right) {
    return fail(std::string(kRightsFailed));
  }
  copy.catalog_mid = *mid;
  userCatalog& uc = rt.catalogOf(copy);
  RETURN_IF_ERROR(importLegacy(rt, uc, copy, backups, batch));
  // The root container gets its reference only after import and publishing have both succeeded, so
  // a failed run does not add one to an unfinished catalog.
  RETURN_IF_ERROR(publishCatalog(rt, uc));
  if (!copy.root_mid.empty()) {
    // A run after an interrupted one finds the reference already there and adds no second one.
    ASSIGN_OR_RETURN(node::hvalue refs, node.rpc().vcGetRef(sid, copy.root_mid));
    bool referenced = false;
    if (refs.isMap()) {
      for (const auto& e : refs.asMap()) {
        // An entry counts only with a number above zero; one listed with zero does not stop the
        // reference from being added.
        if (catalogString(e.key) == *mid && platform::hprose::number(e.val) > 0) referenced = true;
      }
    }
    if (!referenced) RETURN_IF_ERROR(node.rpc().vcAddRef(sid, copy.root_mid, *mid));
    // Runs even when the reference was already there, because an earlier run may have stopped
    // between adding it and this call.
    RETURN_IF_ERROR(node.rpc().vcBackup(sid, copy.root_mid, std::string(kCatalogRefMemo)));
  }
  return *mid;
}

}  // namespace catalog
