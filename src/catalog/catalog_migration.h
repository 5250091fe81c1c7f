#pragma once

// Importing a member's legacy drive (a plain file tree in the drive container, device backups in
// backup containers, trashed items under ".marrowick-trash") into a new catalog container.
//
// The import is committed in batches of about 1000 rows, each durable on its own, and is
// idempotent: a run after an interrupted one recognises what is already there (by name under
// its folder, trashed objects by area and original path) and only adds what is missing. Walks
// are iterative.
//
// Thread-safe: the import holds the catalog's write_mu_ throughout.

#include <string>
#include <vector>

#include "catalog/catalog_runtime.h"

namespace catalog {

inline constexpr std::string_view kCatalogType = "marrowick.catalog/v1";
inline constexpr std::string_view kCatalogRefMemo = "Marrowick catalog reference";
inline constexpr std::string_view kCreationFailed = "catalog creation failed";
inline constexpr std::string_view kRightsFailed = "catalog rights verification failed";
inline constexpr std::string_view kInvalidLegacyName = "invalid legacy name";
inline constexpr std::string_view kTooManyEntries = "catalog migration exceeds one million entries";
inline constexpr std::string_view kLegacyConflict =
    "conflicting legacy paths need resolution before migration";
// Most legacy entries one import takes.
inline constexpr int64_t kMigrationBudget = 1000000;
// Rows a batch of the import gathers before it is committed.
inline constexpr size_t kMigrationBatch = 1000;

// One backup container of the legacy layout and who wrote it: the device's label for a device's
// own container, "" for the member's shared backup containers.
struct legacyBackup {
  std::string mid;
  std::string label;
};

// The member's backup containers in import order, each named by the device that owns it.
std::vector<legacyBackup> legacyBackups(const core::user& member);

// The name under which an entry that collides with a different one already imported is kept:
// "photo (conflict from Ann's phone).jpg"; `n` above 1 adds " n" after the source. "" when no
// clean name can be made.
std::string conflictName(std::string_view name, std::string_view source, int n);

// Creates (or finds again) the member's catalog container, checks its rights, imports the legacy
// trees, publishes the catalog and references it from the member's root container. Gives the
// catalog container's mid. `batch` is the number of rows committed at a time.
result<std::string> migrateCatalog(catalogRuntime& rt, const core::user& member,
                                   const std::vector<legacyBackup>& backups,
                                   size_t batch = kMigrationBatch);

// Imports the legacy trees into the (new or partly filled) catalog of `member`, whose
// catalog_mid is set. Nothing happens when the catalog is already marked migrated.
status importLegacy(catalogRuntime& rt, userCatalog& uc, const core::user& member,
                    const std::vector<legacyBackup>& backups, size_t batch = kMigrationBatch)
    EXCLUDES(uc.writeMu());

}  // namespace catalog
