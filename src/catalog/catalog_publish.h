#pragma once

// Publishing a member's catalog: turning the working state ("cur") of the catalog container into
// its published version ("last") with VCBackup, after pruning expired receipts, and reading back
// the revision a published version holds.
//
// Thread-safe. publishCatalog holds the catalog's write_mu_ only for the pruning; the backup runs
// without it, so transactions may commit meanwhile (they leave the catalog waiting again).

#include <cstdint>
#include <string>

#include "catalog/catalog_runtime.h"

namespace catalog {

// Memo of the published catalog versions.
inline constexpr std::string_view kCatalogMemo = "Marrowick catalog";

// Publishes the catalog: prunes receipts past their expiry (a change that does not move the
// revision), backs the container up and records the published revision in the loaded index.
// Gives the revision now published. On failure the catalog is left waiting (marked dirty).
result<uint64_t> publishCatalog(catalogRuntime& rt, userCatalog& uc) EXCLUDES(uc.writeMu());

// The revision recorded in the "meta" hash of the container's published version (0 when it
// records none).
result<uint64_t> lastCatalogRevision(catalogRuntime& rt, const std::string& sid,
                                     const std::string& mid);

}  // namespace catalog
