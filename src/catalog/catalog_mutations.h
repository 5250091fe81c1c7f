#pragma once

// What each change a member makes to a drive does to the catalog: creating folders, moving,
// copying, trashing, restoring and purging objects, copying backups into Files, and attaching a
// finished file at a path. Everything runs inside one catalog transaction and reads and writes
// only through its primitives, so an operation sees its own earlier changes and commits (or is
// discarded) as one unit.
//
// Subtrees are walked with explicit stacks, never by recursion: a device decides how deep a tree
// is, and the depth must not decide whether the service's stack holds.
//
// Thread-compatible, as the transaction they run in.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "catalog/catalog_tx.h"
#include "platform/json.h"

namespace catalog {

// Most objects one copy or one purge may touch.
inline constexpr int64_t kOperationLimit = 100000;
// Most parent steps the cycle check of a move or copy walks.
inline constexpr int kMaxCycleSteps = 256;

// Refusals of the mutations.
inline constexpr std::string_view kUnsupportedMutation = "unsupported catalog mutation";
inline constexpr std::string_view kInvalidFolder = "invalid folder";
inline constexpr std::string_view kTrashItemNotFound = "trash item not found";
inline constexpr std::string_view kRestoreDestinationNotFound = "restore destination not found";
inline constexpr std::string_view kInvalidRestoreName = "invalid restore name";
inline constexpr std::string_view kRestoreDestinationGone = "restore destination no longer exists";
inline constexpr std::string_view kRestoreParentFirst = "restore parent folder first";
inline constexpr std::string_view kAlreadyExists = "marrowick.file.already_exists";
inline constexpr std::string_view kDestinationFolderNotFound = "destination folder not found";
inline constexpr std::string_view kFolderCycle = "marrowick.folder.cycle";
inline constexpr std::string_view kCopyLimit = "copy exceeds operation limit";
inline constexpr std::string_view kPurgeLimit = "purge exceeds operation limit";
// Every conflict of attach begins with this text, then ": " and what happened.
inline constexpr std::string_view kUploadConflict = "upload conflict";

// Whether `e` is one of attach's conflicts with the catalog's current state.
bool isUploadConflict(const platform::error& e);

// Whether `op` names one of the mutations `mutate` performs.
bool isMutation(std::string_view op);

// One mutation of the area `area` with the request's values. The reply carries storage_area,
// drive_mid and, when the mutation yields an object, `object` and `objects` (its view as the
// transaction now shows it). Fails with the mutation's refusal, recording nothing further.
result<platform::json::value> mutate(catalogTx& tx, std::string_view area, std::string_view op,
                                     const std::map<std::string, std::string>& values,
                                     const std::string& drive_mid);

// Refuses a change of `object` when the request's expected_revision or logical_id no longer
// describe it.
status checkRevision(const std::map<std::string, std::string>& values,
                     const catalogObject& object);

// Copies `source` (and, for a folder, everything below it) into `destination` under `name`,
// depth first in name order, each object lowering `budget` by one. Gives the new top object.
result<catalogObject> copyTree(catalogTx& tx, const std::string& name, int64_t& budget,
                               const catalogObject& source, const catalogObject& destination);

// Deletes `object` and every live object below it, each lowering `budget` by one.
status purge(catalogTx& tx, int64_t& budget, const catalogObject& object);

// Puts the file `cid` at `path` of `area`: in the folder `parent_id` when given (which must still
// exist outside the trash), else in the folder the path names (created as needed). An existing
// file of that name is replaced only when `expected_cid` names its content or it already has
// `cid`; attaching what is already there stores nothing. Conflicts fail with
// "upload conflict: ...".
result<catalogObject> attach(catalogTx& tx, std::string_view area, std::string_view path,
                             const std::string& parent_id, const std::string& cid,
                             const std::string& kind, int64_t size,
                             const std::string& expected_cid);

}  // namespace catalog
