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
// The pause after a failed publish, in seconds: kBackoffSeconds after the first failure in a row,
// doubled for each earlier one, at most kMaxBackoffSeconds.
inline constexpr int64_t kBackoffSeconds = 5;
inline constexpr int64_t kMaxBackoffSeconds = 300;

// The back-off after a failure that followed `earlier` failures in a row.
int64_t publishBackoff(int64_t earlier);

// Publishes the catalog: prunes receipts past their expiry (a change that does not move the
// revision), backs the container up and records the published revision in the loaded index.
// Gives the revision now published. On failure the catalog is left waiting (marked dirty).
result<uint64_t> publishCatalog(catalogRuntime& rt, userCatalog& uc) EXCLUDES(uc.writeMu());

// Publishes every catalog whose publish is due now, one after the other, counting failures and
// backing off after them (each failure is logged with the count). Gives the earliest time a
// publish is due next (Unix seconds), or 0 when no catalog waits. Run by the catalog worker.
int64_t publishDueCatalogs(catalogRuntime& rt);

// Asks for an early publish of the member's catalog: a catalog with unpublished changes becomes
// due at once (still not before its cool-down or back-off ends); one with nothing unpublished, or
// not loaded in this process, ignores the request. Takes no lock but the catalog's map lock and
// its publishing lock, and never waits for the node.
void requestPublish(catalogRuntime& rt, const core::user& member);

// The revision recorded in the "meta" hash of the container's published version (0 when it
// records none).
result<uint64_t> lastCatalogRevision(catalogRuntime& rt, const std::string& sid,
                                     const std::string& mid);

}  // namespace catalog
