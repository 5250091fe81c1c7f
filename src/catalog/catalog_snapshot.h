#pragma once

// Snapshots of a catalog path for sharing: a file is its content identifier; a folder is rebuilt
// on the node as a union tree ("/marrowick-unions/<member id>/<random id>") from the contents its
// catalog lists, flushed to one content identifier. The union tree stays until the caller runs
// the snapshot's clean-up.
//
// Thread-safe. The catalog's index read lock is held only while the subtree is collected; the
// node work runs after it is released, on the copied entries.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_index.h"
#include "core/state.h"

namespace catalog {

class catalogRuntime;

inline constexpr std::string_view kSnapshotTooLarge = "folder snapshot exceeds operation limit";
// Most objects a folder snapshot collects below its folder.
inline constexpr size_t kSnapshotLimit = 100000;

// One object below the folder of a snapshot.
struct snapshotEntry {
  std::string path;  // relative to the snapshot's folder: "/" + name below the parent's path
  std::string cid;   // "" for folders
  friend bool operator==(const snapshotEntry&, const snapshotEntry&) = default;
};

// The live subtree of `folder` breadth first, each folder's children in name order. Fails with
// "folder snapshot exceeds operation limit" when `limit` entries are collected and another is due.
result<std::vector<snapshotEntry>> collectSnapshot(const catalogIndex& ix,
                                                   const catalogObject& folder,
                                                   size_t limit = kSnapshotLimit);

struct catalogSnapshotResult {
  std::string cid;      // the content identifier; "" when `outcome` failed
  bool folder = false;  // whether the path named a folder (also set on failures after resolving)
  // Removes what the snapshot left on the node; does nothing for a file or a failure before any
  // node work. Never empty. The caller runs it once the content is no longer needed; it logs the
  // member in again when the snapshot's session is no longer fresh.
  std::function<status()> cleanup;
  status outcome;
};

// The snapshot of `path` in the member's area (`catalog_area`; "" is "files"). Failures of the
// lookup, of the node session and of the staging steps are in `outcome`, with `folder` and
// `cleanup` set as far as the snapshot got.
catalogSnapshotResult catalogSnapshot(catalogRuntime& rt, const core::user& member,
                                      std::string_view path);

}  // namespace catalog
