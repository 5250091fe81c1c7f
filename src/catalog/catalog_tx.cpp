/*
 * Gathers one change of a member's catalog in memory, then carries it to the node and to the
 * loaded index. A transaction keeps changed rows, name changes and signed reference counts beside
 * an index it never touches while being built, so giving it up costs nothing. writeCatalog takes
 * the write lock and opens the container, writeOpened runs the caller's function over the overlay,
 * and commitCatalog makes the result lasting. The same overlay is read twice at commit, as rows
 * for the node and as changes for the index, and the two must agree.
 */
#include "catalog/catalog_tx.h"

#include <utility>

#include "catalog/catalog_runtime.h"
#include "core/ids.h"
#include "core/paths.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace catalog {

using platform::fail;
namespace json = platform::json;

// ---------------------------------------------------------------------------------------------
// The overlay

catalogTx::catalogTx(const catalogIndex& ix)
    : ix_(ix), rev_(ix.revision() + 1), next_(ix.next()), migrated_(ix.migrated()) {}

// An overlay entry without a value is a deletion and hides the index's row; only an ID with no
// entry at all falls through to the index.
result<catalogObject> catalogTx::object(std::string_view id) const {
  auto it = objects_.find(std::string(id));
  if (it != objects_.end()) {
    if (!it->second) return platform::error(std::string(kNotFound), platform::errorKind::kNotFound);
    return *it->second;
  }
  return ix_.object(id);
}

std::string catalogTx::child(std::string_view parent, std::string_view name) const {
  auto folder = children_.find(parent);
  if (folder != children_.end()) {
    auto it = folder->second.find(std::string(name));
    // An empty ID is returned as it stands, so a name freed in this transaction reads as unused
    // even though the index still lists it.
    if (it != folder->second.end()) return it->second;
  }
  return ix_.child(parent, name);
}

std::vector<std::string> catalogTx::childIDs(std::string_view parent) const {
  auto folder = children_.find(parent);
  if (folder == children_.end()) return ix_.childIDs(parent);
  // Keyed by name, so the result stays in name order with the overlay's changes mixed in. With a
  // and b in the index and an overlay that frees a and adds c, the IDs of b and c come out.
  std::map<std::string, std::string> merged;
  if (const catalogIndex::childMap* names = ix_.children(parent)) {
    for (const auto& [name, seq] : *names) merged.emplace(std::string(name), catalogID(seq));
  }
  for (const auto& [name, id] : folder->second) {
    if (id.empty()) {
      merged.erase(name);
    } else {
      merged[name] = id;
    }
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (auto& [name, id] : merged) out.push_back(std::move(id));
  return out;
}

std::string catalogTx::newID() {
  // next_ holds the last number given out, so it is raised first: from 35 it becomes 36, which
  // gives "n10".
  ++next_;
  return catalogID(next_);
}

result<catalogObject> catalogTx::store(const std::optional<catalogObject>& previous,
                                       const catalogObject& object) {
  catalogObject copy = object;
  int64_t now = platform::now();
  copy.revision = rev_;
  copy.modified = now;
  if (copy.created == 0) copy.created = now;
  // Nothing is recorded that would not load again.
  if (!validCatalogObject(copy)) return fail(std::string(kInvalidObject));
  // The old name is freed before the new one is taken, so an object that keeps its folder and name
  // ends up listed. The counts work alike: a rename with the same content adds -1 and +1, and the
  // commit skips the resulting 0.
  if (previous) {
    if (!previous->trash) children_[previous->parent][previous->name] = "";
    if (!previous->cid.empty()) --delta_[previous->cid];
  }
  if (!copy.trash) children_[copy.parent][copy.name] = copy.id;
  if (!copy.cid.empty()) ++delta_[copy.cid];
  objects_[copy.id] = copy;
  return copy;
}

// Keeps an empty entry rather than dropping the ID, because the commit needs it to delete the
// stored row. Objects inside an erased folder are not touched; each needs its own erase.
void catalogTx::erase(const catalogObject& object) {
  if (!object.trash) children_[object.parent][object.name] = "";
  if (!object.cid.empty()) --delta_[object.cid];
  objects_[object.id] = std::nullopt;
}

// Lookups go through the overlay, so a folder made earlier in the same transaction is found and
// not made twice. For a/b/c where only a exists, b is stored under a, then c under the new ID of
// b.
result<catalogObject> catalogTx::ensureFolder(std::string_view area, std::string_view path) {
  ASSIGN_OR_RETURN(std::vector<std::string> segments, core::splitCleanPath(path));
  ASSIGN_OR_RETURN(catalogObject at, object(rootID(area)));
  for (auto& segment : segments) {
    std::string id = child(at.id, segment);
    if (!id.empty()) {
      auto found = object(id);
      if (!found || !found->isFolder()) return fail(std::string(kNotAFolder));
      at = std::move(*found);
      continue;
    }
    catalogObject folder;
    folder.id = newID();
    folder.parent = at.id;
    folder.area = std::string(area);
    folder.name = std::move(segment);
    folder.kind = "folder";
    ASSIGN_OR_RETURN(at, store(std::nullopt, folder));
  }
  return at;
}

void catalogTx::setDelivery(const std::string& path,
                            const std::optional<catalogDelivery>& delivery) {
  // The transaction's own entry wins over the index's, even when it is a removal, so no reference
  // is released twice. If the index holds content A and the path is set to B, then to C, the
  // changes are A -1, B 0 and C +1.
  std::optional<catalogDelivery> previous;
  if (auto it = delivery_.find(path); it != delivery_.end()) {
    previous = it->second;
  } else if (auto held = ix_.deliveries().find(path); held != ix_.deliveries().end()) {
    previous = held->second;
  }
  if (previous) --delta_[previous->cid];
  if (delivery) ++delta_[delivery->cid];
  delivery_[path] = delivery;
}

void catalogTx::setReceipt(const std::string& op_id, const std::optional<catalogReceipt>& r) {
  receipts_[op_id] = r;
}

size_t catalogTx::rows() const {
  return objects_.size() + delivery_.size() + receipts_.size();
}

bool catalogTx::hasNewReceipt() const {
  for (const auto& [id, r] : receipts_) {
    if (r) return true;
  }
  return false;
}

// Removing receipts alone does not count as a change, so such a commit leaves the revision where
// it was.
bool catalogTx::changesRevision() const {
  return !objects_.empty() || !delivery_.empty() || hasNewReceipt();
}

void catalogTx::apply(catalogIndex& ix) const {
  // Old states leave first (a name is unlisted only while it still names the old ID), so an
  // object moved into a name freed by another in this transaction is listed whatever the order.
  for (const auto& [id, state] : objects_) ix.remove(id);
  for (const auto& [id, state] : objects_) {
    if (state) ix.put(*state);
  }
  for (const auto& [path, d] : delivery_) {
    ix.removeDelivery(path);
    if (d) ix.putDelivery(*d);
  }
  for (const auto& [op, r] : receipts_) {
    if (r) {
      // The index gets the same encoded text that writeCatalogRows stores in the row.
      ix.putReceiptText(op, catalogEncodeReceipt(*r));
    } else {
      ix.removeReceipt(op);
    }
  }
  // The same condition guards the revision row in writeCatalogRows, which keeps the index and the
  // container on one number.
  if (changesRevision()) ix.setRevision(rev_);
  ix.setNext(next_);
  ix.setMigrated(migrated_);
}

// ---------------------------------------------------------------------------------------------
// Committing

status catalogRuntime::writeCatalogRows(const node::handle& h, const catalogTx& tx) {
  node::nodeRpc& rpc = node_.rpc();
  // Runs inside the node transaction that commitCatalog has begun. The first failure ends the
  // writing, and the caller rolls back the rows already sent.
  for (const auto& [id, state] : tx.objects()) {
    if (state) {
      RETURN_IF_ERROR(rpc.hset(h, "objects", id, catalogEncodeObject(*state)));
    } else {
      RETURN_IF_ERROR(rpc.hdel(h, "objects", id));
    }
  }
  for (const auto& [path, d] : tx.deliveries()) {
    if (d) {
      RETURN_IF_ERROR(rpc.hset(h, "deliveries", path, catalogEncodeDelivery(*d)));
    } else {
      RETURN_IF_ERROR(rpc.hdel(h, "deliveries", path));
    }
  }
  for (const auto& [op, r] : tx.receipts()) {
    if (r) {
      RETURN_IF_ERROR(rpc.hset(h, "ops", op, catalogEncodeReceipt(*r)));
    } else {
      RETURN_IF_ERROR(rpc.hdel(h, "ops", op));
    }
  }
  if (tx.next() != tx.index().next()) {
    RETURN_IF_ERROR(rpc.hset(h, "meta", "next", formatBase36(tx.next())));
  }
  if (tx.migrated() && !tx.index().migrated()) {
    RETURN_IF_ERROR(rpc.hset(h, "meta", "migrated", "1"));
  }
  if (tx.changesRevision()) {
    RETURN_IF_ERROR(rpc.hset(h, "meta", "revision", formatBase36(tx.rev())));
  }
  return platform::ok();
}

// The journal names contents without amounts: the repair sets each count from the loaded rows, so
// it does not matter how many of the changes had reached the node.
status catalogRuntime::writeJournal(const userCatalog& uc, const std::vector<std::string>& cids) {
  std::string path = refJournalPath(uc.owner().id);
  RETURN_IF_ERROR(platform::makeDirectories(path.substr(0, path.rfind('/')), 0700));
  json::writer w(true);
  w.beginObject();
  w.stringField("CatalogMID", uc.owner().catalog_mid);
  w.key("CIDs");
  w.beginArray();
  for (const auto& cid : cids) w.string(cid);
  w.endArray();
  w.endObject();
  return platform::atomicBytes(path, w.text());
}

status catalogRuntime::commitCatalog(userCatalog& uc, const std::string& sid,
                                     const node::handle& h, catalogTx& tx) {
  const std::string& mid = uc.owner().catalog_mid;
  std::vector<std::pair<std::string, int64_t>> additions, removals;
  std::vector<std::string> changed;  // ascending: the delta map is ordered by bytes
  // Additions go to the node before the rows and removals after them, so an interruption leaves
  // counts too high rather than too low for the rows.
  for (const auto& [cid, change] : tx.delta()) {
    if (change == 0) continue;
    // Checked before anything is written: a count of 1 with a change of -2 would give -1, and the
    // commit is refused with node and index untouched.
    if (change < 0 && tx.index().count(cid) + change < 0) {
      return fail("catalog reference count would become negative");
    }
    (change > 0 ? additions : removals).emplace_back(cid, change);
    changed.push_back(cid);
  }
  // Must be on disk before the first count changes, or an interruption would leave nothing to
  // repair from. A failure here keeps the index, since the node has not been changed yet.
  if (!changed.empty()) RETURN_IF_ERROR(writeJournal(uc, changed));

  // From here on a failure leaves the node and the index possibly out of step: the index is
  // dropped, and the next load reconciles the counts named by the journal with the rows.
  std::string session = sid;
  if (auto added = adjustCatalogRefs(uc.owner(), session, mid, additions); !added) {
    uc.invalidate();
    return added.error();
  }
  node::nodeRpc& rpc = node_.rpc();
  if (auto begun = rpc.begin(h); !begun) {
    uc.invalidate();
    return begun.error();
  }
  if (auto written = writeCatalogRows(h, tx); !written) {
    (void)rpc.rollback(h);  // the transaction is abandoned either way
    uc.invalidate();
    return written.error();
  }
  if (auto committed = rpc.commit(h); !committed) {
    uc.invalidate();
    return committed.error();
  }
  // Readers see the change only now, after the node has committed the rows.
  uc.changeIndex([&tx](catalogIndex& ix) { tx.apply(ix); });
  if (auto removed = adjustCatalogRefs(uc.owner(), session, mid, removals); !removed) {
    // The change itself is committed; the journal stays for the next load to finish the job.
    uc.invalidate();
    uc.markDirty();
    return platform::ok();
  }
  // The journal goes once rows and counts agree. If it can't be removed, the index is dropped so
  // that the next load replays it; one already missing is fine.
  if (!changed.empty()) {
    auto gone = platform::removeFile(refJournalPath(uc.owner().id));
    if (!gone && !gone.error().isNotFound()) uc.invalidate();
  }
  uc.markDirty();
  return platform::ok();
}

result<json::value> catalogRuntime::writeCatalog(const core::user& member, const std::string& op_id,
                                                 const std::string& fingerprint,
                                                 const txFunction& fn) {
  userCatalog& uc = catalogOf(member);
  platform::mutexGuard writing(uc.writeMu());
  ASSIGN_OR_RETURN(opened o, open(uc));
  result<json::value> reply = writeOpened(uc, o, op_id, fingerprint, fn);
  // Reached whether the operation succeeded or failed, and still under the write lock, which is
  // released on return.
  closeHandle(o.handle);
  return reply;
}

result<json::value> catalogRuntime::writeOpened(userCatalog& uc, const opened& o,
                                                const std::string& op_id,
                                                const std::string& fingerprint,
                                                const txFunction& fn) {
  catalogIndex* ix = uc.writerIndex();
  if (ix == nullptr) return fail(std::string(kUnavailable));
  if (!op_id.empty()) {
    // A repeated operation ends here with its stored reply; neither `fn` nor a commit runs again.
    ASSIGN_OR_RETURN(std::optional<json::value> stored, ix->receipt(op_id, fingerprint));
    if (stored) return std::move(*stored);
  }
  catalogTx tx(*ix);
  ASSIGN_OR_RETURN(json::value out, fn(tx));
  if (out.isNull()) out = json::object();
  if (!out.isObject()) return fail("catalog operation gave no reply object");
  // Both fields are added before the reply is encoded into the receipt, so a replay carries them
  // too. With the index at revision 41 the reply says "42".
  out["catalog_revision"] = std::to_string(tx.rev());
  out["storage_model"] = kStorageModel;
  if (!op_id.empty()) {
    // The receipt is part of the transaction it describes, so the node keeps both the change and
    // its receipt or neither.
    tx.setReceipt(op_id, catalogReceipt{platform::now() + kReceiptSeconds, fingerprint,
                                        json::encodeCompact(out)});
  }
  RETURN_IF_ERROR(commitCatalog(uc, o.sid, o.handle, tx));
  return out;
}

}  // namespace catalog
