/*
 * Turns one change request, given as an operation name and a map of text values, into reads and
 * writes of an open catalog transaction, and builds the JSON reply. mutate picks a handler, which
 * normalizes the paths, resolves them to objects, compares an existing object with what the caller
 * expected, and only then stores or erases. Subtree copies and purges share a pattern: an explicit
 * stack and a budget that is counted down per object. attach stands beside this dispatch and puts
 * finished content at a path, reporting clashes as errors that isUploadConflict recognises by
 * their text.
 */
#include "catalog/catalog_mutations.h"

#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/paths.h"

namespace catalog {

using platform::fail;
namespace json = platform::json;
using valueMap = std::map<std::string, std::string>;

namespace {

// Must stay in step with the branches of mutate: a name found only here passes isMutation and is
// then refused as unsupported. The transparent comparator lets a string_view be looked up without
// building a string.
const std::set<std::string, std::less<>> kMutations = {
    "folder_create", "object_move",   "object_copy",         "object_trash",
    "object_purge",  "trash_restore", "backup_copy_to_files",
};

// A missing key and an empty value look the same to the callers, so a request can't use "" to mean
// anything but "not given".
std::string value(const valueMap& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// Builds the exact form isUploadConflict tests for: the fixed text, then ": ", then the reason.
// Change both together.
platform::error conflict(std::string_view what) {
  return platform::error(fmt::format("{}: {}", kUploadConflict, what));
}

// substr stops at the end of a path shorter than the prefix, so such a path simply compares
// unequal.
bool inTrash(std::string_view path) {
  return path.substr(0, core::kTrashPrefix.size()) == core::kTrashPrefix;
}

// "/" + name under the root, else folder + "/" + name.
std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder == "/") return "/" + std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

// The reply every mutation starts with.
json::value baseReply(std::string_view area, const std::string& drive_mid) {
  json::value reply = json::object();
  reply["storage_area"] = area;
  reply["drive_mid"] = drive_mid;
  return reply;
}

// Adds `object` and `objects` (the view of `o` as the transaction shows it).
status addObject(const catalogTx& tx, json::value& reply, const catalogObject& o) {
  ASSIGN_OR_RETURN(json::value view, catalogView(tx, o));
  // The view is copied into the array before it is moved into "object"; the other order would put
  // a moved-from value in the list.
  reply["objects"] = json::array{view};
  reply["object"] = std::move(view);
  return platform::ok();
}

// Fails with "marrowick.folder.cycle" when `source` is `destination` or one of its ancestors.
status checkCycle(const catalogTx& tx, const catalogObject& source,
                  const catalogObject& destination) {
  // Climbs from the destination through its parents until it reaches an id with the root prefix.
  // Meeting the source on the way means the destination lies inside it. The root test comes first,
  // so 256 folders below the root still pass; one more is refused as a cycle, which also ends the
  // walk should the parent links ever form a loop.
  catalogObject at = destination;
  for (int steps = 0;; ++steps) {
    if (at.id.starts_with(kRootPrefix)) return platform::ok();
    if (at.id == source.id || steps >= kMaxCycleSteps) return fail(std::string(kFolderCycle));
    ASSIGN_OR_RETURN(at, tx.object(at.parent));
  }
}

result<json::value> folderCreate(catalogTx& tx, std::string_view area, const valueMap& values,
                                 const std::string& drive_mid) {
  // The name is cleaned before it is joined to the parent, and one that cleans to nothing gets the
  // same refusal as a bad parent path.
  std::string name = core::cleanName(value(values, "name"));
  auto parent = core::normalizeDirectory(value(values, "parent_path"));
  if (!parent || name.empty()) return fail(std::string(kInvalidFolder));
  ASSIGN_OR_RETURN(catalogObject folder, tx.ensureFolder(area, joinPath(*parent, name)));
  json::value reply = baseReply(area, drive_mid);
  RETURN_IF_ERROR(addObject(tx, reply, folder));
  return reply;
}

result<json::value> objectTrash(catalogTx& tx, std::string_view area, const valueMap& values,
                                const std::string& drive_mid) {
  auto path = core::normalizeObjectPath(value(values, "path"));
  // "object_id" is read as a path too, and only when "path" doesn't normalize.
  if (!path) path = core::normalizeObjectPath(value(values, "object_id"));
  if (!path) return path.error();
  ASSIGN_OR_RETURN(catalogObject found, catalogResolve(tx, area, *path));
  RETURN_IF_ERROR(checkRevision(values, found));
  catalogObject trashed = found;
  // Only the trash mark and the original path change. The parent and name stay, and trash_restore
  // falls back on them when the request names no other place.
  trashed.trash = true;
  trashed.original_path = *path;
  ASSIGN_OR_RETURN(catalogObject stored, tx.store(found, trashed));
  json::value reply = baseReply(area, drive_mid);
  reply["trash_path"] = std::string(core::kTrashPrefix) + stored.id;
  reply["original_path"] = *path;
  RETURN_IF_ERROR(addObject(tx, reply, stored));
  return reply;
}

result<json::value> trashItem(catalogTx& tx, std::string_view area, std::string_view op,
                              const valueMap& values, const std::string& drive_mid) {
  std::string text = value(values, "trash_path");
  if (text.empty()) text = value(values, "path");
  auto found = catalogResolve(tx, area, text);
  // A live object is refused just like a missing one, so neither purge nor restore can act on
  // something that isn't in the trash.
  if (!found || !found->trash) return fail(std::string(kTrashItemNotFound));
  RETURN_IF_ERROR(checkRevision(values, *found));
  json::value reply = baseReply(area, drive_mid);

  if (op == "object_purge") {
    int64_t budget = kOperationLimit;
    RETURN_IF_ERROR(purge(tx, budget, *found));
    reply["purged"] = true;
    reply["trash_path"] = text;
    return reply;
  }

  // trash_restore
  std::string destination_id = found->parent;
  std::string wanted_parent = value(values, "destination_parent");
  if (!wanted_parent.empty()) {
    ASSIGN_OR_RETURN(std::string parent, core::normalizeDirectory(wanted_parent));
    auto folder = catalogResolve(tx, area, parent);
    if (!folder || !folder->isFolder()) return fail(std::string(kRestoreDestinationNotFound));
    destination_id = folder->id;
  }
  std::string name = found->name;
  // A name that was given but cleans to nothing is an error here, not a reason to fall back on the
  // old name.
  if (values.count("name") != 0 && !value(values, "name").empty()) {
    name = core::cleanName(value(values, "name"));
    if (name.empty()) return fail(std::string(kInvalidRestoreName));
  }
  if (destination_id.empty()) return fail(std::string(kRestoreDestinationGone));
  auto destination = tx.object(destination_id);
  if (!destination) return fail(std::string(kRestoreDestinationGone));
  auto destination_path = catalogPath(tx, *destination);
  // The destination folder may still exist but lie in the trash itself, for example when a file
  // and later its folder were trashed. Restoring into it would leave the item in the trash, so the
  // folder has to come back first.
  if (!destination_path || inTrash(*destination_path)) {
    return fail(std::string(kRestoreParentFirst));
  }
  // Another object may have taken the name while this one was in the trash; restoring never
  // overwrites it.
  if (!tx.child(destination->id, name).empty()) return fail(std::string(kAlreadyExists));
  catalogObject restored = *found;
  restored.trash = false;
  restored.original_path.clear();
  restored.parent = destination->id;
  restored.name = name;
  ASSIGN_OR_RETURN(catalogObject stored, tx.store(*found, restored));
  reply["restored"] = true;
  reply["trash_path"] = text;
  reply["path"] = joinPath(*destination_path, name);
  RETURN_IF_ERROR(addObject(tx, reply, stored));
  return reply;
}

result<json::value> moveOrCopy(catalogTx& tx, std::string_view area, std::string_view op,
                               const valueMap& values, const std::string& drive_mid) {
  std::string_view source_area = area;
  std::string_view destination_area = area;
  // This operation fixes both areas itself and ignores the one passed in; the reply then names the
  // Files area.
  if (op == "backup_copy_to_files") {
    source_area = kBackupsArea;
    destination_area = kFilesArea;
  }
  ASSIGN_OR_RETURN(std::string source_path,
                   core::normalizeObjectPath(value(values, "source_path")));
  ASSIGN_OR_RETURN(catalogObject source, catalogResolve(tx, source_area, source_path));
  RETURN_IF_ERROR(checkRevision(values, source));
  ASSIGN_OR_RETURN(std::string destination_path,
                   core::normalizeDirectory(value(values, "destination_parent")));
  auto destination = catalogResolve(tx, destination_area, destination_path);
  if (!destination || !destination->isFolder()) {
    return fail(std::string(kDestinationFolderNotFound));
  }
  // Without a usable name the source keeps its own, so a plain move only needs a destination.
  std::string name = core::cleanName(value(values, "name"));
  if (name.empty()) name = source.name;
  std::string listed = tx.child(destination->id, name);
  // A move may find the source itself under the wanted name, when it is moved to where it already
  // is. A copy has no such exception, since it would need a second object of the same name.
  if (!listed.empty() && !(op == "object_move" && listed == source.id)) {
    return fail(std::string(kAlreadyExists));
  }
  // Copies need this as much as moves: a folder copied into its own subtree would keep meeting its
  // own new children during the walk.
  RETURN_IF_ERROR(checkCycle(tx, source, *destination));

  catalogObject result_object;
  if (op == "object_move") {
    catalogObject moved = source;
    moved.parent = destination->id;
    moved.name = name;
    ASSIGN_OR_RETURN(result_object, tx.store(source, moved));
  } else {
    int64_t budget = kOperationLimit;
    ASSIGN_OR_RETURN(result_object, copyTree(tx, name, budget, source, *destination));
  }
  json::value reply = baseReply(destination_area, drive_mid);
  reply["source_path"] = source_path;
  reply["destination_path"] = joinPath(destination_path, name);
  RETURN_IF_ERROR(addObject(tx, reply, result_object));
  return reply;
}

}  // namespace

// The size test demands at least one character after ": ", so the bare text without a reason
// doesn't count as a conflict.
bool isUploadConflict(const platform::error& e) {
  std::string_view text = e.text();
  return text.size() > kUploadConflict.size() + 2 && text.starts_with(kUploadConflict) &&
         text.substr(kUploadConflict.size(), 2) == ": ";
}

bool isMutation(std::string_view op) {
  return kMutations.contains(op);
}

result<json::value> mutate(catalogTx& tx, std::string_view area, std::string_view op,
                           const valueMap& values, const std::string& drive_mid) {
  if (op == "folder_create") return folderCreate(tx, area, values, drive_mid);
  if (op == "object_trash") return objectTrash(tx, area, values, drive_mid);
  if (op == "object_purge" || op == "trash_restore") {
    return trashItem(tx, area, op, values, drive_mid);
  }
  if (op == "object_move" || op == "object_copy" || op == "backup_copy_to_files") {
    return moveOrCopy(tx, area, op, values, drive_mid);
  }
  return fail(std::string(kUnsupportedMutation));
}

status checkRevision(const valueMap& values, const catalogObject& object) {
  std::string expected = value(values, "expected_revision");
  // Revisions are compared as decimal text, so "07" doesn't match revision 7. An empty value skips
  // the check.
  if (!expected.empty() && expected != std::to_string(object.revision)) {
    return fail(fmt::format("object_revision_conflict: current revision {}", object.revision));
  }
  // A matching revision isn't enough, because a different object with the same number may now sit
  // at this path; the id tells them apart.
  std::string logical = value(values, "logical_id");
  if (!logical.empty() && logical != object.id) {
    return fail("object_revision_conflict: path now belongs to another object");
  }
  return platform::ok();
}

result<catalogObject> copyTree(catalogTx& tx, const std::string& name, int64_t& budget,
                               const catalogObject& source, const catalogObject& destination) {
  // Depth first in name order: a folder's copy is made, then its children are pushed in reverse
  // name order so that the first name is copied (with its whole subtree) first.
  struct pending {
    std::string source_id;
    // The id of a copy already stored, never of a source folder. A parent is therefore always
    // stored before its children are pushed.
    std::string destination_id;
    std::string name;  // "" for the source's own name
  };
  // The subtree is counted first (names only, cheap), so that an oversized copy is refused
  // before any object is made.
  {
    // Counts on a separate variable, so the caller's budget is still whole when the copying
    // starts. With a budget of 100000, a tree of exactly 100000 objects passes and one of 100001
    // is refused.
    int64_t room = budget;
    std::vector<std::string> ids{source.id};
    while (!ids.empty()) {
      std::string id = std::move(ids.back());
      ids.pop_back();
      if (--room < 0) return fail(std::string(kCopyLimit));
      std::vector<std::string> children = tx.childIDs(id);
      ids.insert(ids.end(), children.begin(), children.end());
    }
  }
  std::vector<pending> stack;
  std::optional<catalogObject> top;
  catalogObject first = source;
  stack.push_back({source.id, destination.id, name});
  while (!stack.empty()) {
    pending p = std::move(stack.back());
    stack.pop_back();
    if (--budget < 0) return fail(std::string(kCopyLimit));
    catalogObject from;
    if (!top) {
      from = first;
    } else {
      ASSIGN_OR_RETURN(from, tx.object(p.source_id));
    }
    catalogObject copy = from;
    // The copy starts from all of the source's fields, then gets its own id, place and area and
    // drops any trash state, so it begins as a live object.
    copy.id = tx.newID();
    copy.parent = p.destination_id;
    copy.area = destination.area;
    if (!p.name.empty()) copy.name = p.name;
    copy.created = 0;
    copy.trash = false;
    copy.original_path.clear();
    ASSIGN_OR_RETURN(catalogObject stored, tx.store(std::nullopt, copy));
    if (!top) top = stored;
    if (from.isFolder()) {
      std::vector<std::string> children = tx.childIDs(from.id);
      // For children a, b the stack receives b, then a. Next a is popped and its children go on
      // top of b, so the whole of a is copied before b.
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
        stack.push_back({*it, stored.id, ""});
      }
    }
  }
  // The top object as the transaction holds it.
  return tx.object(top->id);
}

status purge(catalogTx& tx, int64_t& budget, const catalogObject& object) {
  // Everything below is collected first (parents before their children); deleting in reverse
  // order then removes each object after everything below it.
  std::vector<catalogObject> doomed;
  std::vector<std::string> stack;
  if (--budget < 0) return fail(std::string(kPurgeLimit));
  doomed.push_back(object);
  if (object.isFolder()) {
    std::vector<std::string> children = tx.childIDs(object.id);
    stack.assign(children.rbegin(), children.rend());
  }
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (--budget < 0) return fail(std::string(kPurgeLimit));
    ASSIGN_OR_RETURN(catalogObject o, tx.object(id));
    if (o.isFolder()) {
      std::vector<std::string> children = tx.childIDs(o.id);
      stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    doomed.push_back(std::move(o));
  }
  // Nothing is erased until the whole subtree is collected, so running out of budget leaves every
  // object in place. For a folder F holding a (with a1 inside) and b, the list is F, a, a1, b and
  // the erasing runs b, a1, a, F.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) tx.erase(*it);
  return platform::ok();
}

result<catalogObject> attach(catalogTx& tx, std::string_view area, std::string_view path,
                             const std::string& parent_id, const std::string& cid,
                             const std::string& kind, int64_t size,
                             const std::string& expected_cid) {
  size_t slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  catalogObject folder;
  // With a parent id only the last part of the path is used, as the name; the folder is found by
  // id, so it may have been renamed or moved in the meantime.
  if (!parent_id.empty()) {
    auto found = tx.object(parent_id);
    // A parent that became a file cannot hold the file either.
    if (!found || !found->isFolder()) return conflict("destination no longer exists");
    auto folder_path = catalogPath(tx, *found);
    if (!folder_path || inTrash(*folder_path)) return conflict("destination was deleted");
    folder = std::move(*found);
  } else {
    // "/Docs/a.jpg" gives "/Docs"; "/a.jpg" and "a.jpg" both give an empty text, which becomes the
    // root.
    std::string_view before = slash == std::string_view::npos ? "" : path.substr(0, slash);
    ASSIGN_OR_RETURN(folder, tx.ensureFolder(area, before.empty() ? "/" : before));
  }

  catalogObject next;
  next.parent = folder.id;
  next.area = std::string(area);
  next.name = name;
  next.cid = cid;
  next.kind = kind;
  next.size = size;

  std::optional<catalogObject> previous;
  std::string listed = tx.child(folder.id, name);
  if (!listed.empty()) {
    ASSIGN_OR_RETURN(catalogObject existing, tx.object(listed));
    // Accepting content that already equals cid makes a repeated call harmless. Replacing A by B
    // stores B; the same call again finds B, which no longer matches the expected A but does match
    // cid, and succeeds.
    bool replaceable = !existing.isFolder() &&
                       ((!expected_cid.empty() && expected_cid == existing.cid) ||
                        existing.cid == cid);
    if (!replaceable) return conflict("a different file already uses this name");
    // Same content with another size or kind goes on to the store below and updates the entry.
    if (existing.cid == cid && existing.size == size && existing.kind == kind) return existing;
    // The replacement keeps the id and creation time, so it remains the same object to anyone
    // holding its id.
    next.id = existing.id;
    next.created = existing.created;
    previous = std::move(existing);
  } else {
    // An expected cid means the caller meant to replace a file; if the name is now free, that file
    // was moved, renamed or removed, and creating a new one would hide this.
    if (!expected_cid.empty()) return conflict("file changed before replacement");
    next.id = tx.newID();
  }
  return tx.store(previous, next);
}

}  // namespace catalog
