/*
 * Moves a catalog's committed changes into a published version and decides when that is tried
 * again. The worker pass runs the due catalogs through receipt pruning, the backup and a read-back
 * of the published revision. Pending changes, cool-down and back-off live in the catalog's publish
 * state, while the index itself changes under the write mutex.
 */
#include "catalog/catalog_publish.h"

#include <algorithm>
#include <chrono>

#include "catalog/catalog_tx.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace catalog {

using platform::fail;

result<uint64_t> lastCatalogRevision(catalogRuntime& rt, const std::string& sid,
                                     const std::string& mid) {
  ASSIGN_OR_RETURN(node::handle h, rt.node().rpc().vcOpen(sid, mid, "last"));
  auto meta = rt.catalogMeta(h);
  (void)rt.node().rpc().vcClose(h);  // the node releases a handle when its session ends
  if (!meta) return meta.error();
  auto it = meta->find("revision");
  if (it == meta->end() || it->second.empty()) return uint64_t{0};
  auto n = parseUnsigned36(it->second);
  if (!n) return fail("invalid published catalog revision");
  return *n;
}

result<uint64_t> publishCatalog(catalogRuntime& rt, userCatalog& uc) {
  std::string sid;
  // A pruning failure is kept here instead of returned inside the block, so the handle is closed
  // and the publish flags are reset first.
  status pruned = platform::ok();
  {
    platform::mutexGuard writing(uc.writeMu());
    ASSIGN_OR_RETURN(catalogRuntime::opened o, rt.open(uc));
    sid = o.sid;
    catalogIndex* ix = uc.writerIndex();
    if (ix == nullptr) {
      pruned = fail(std::string(kUnavailable));
    } else {
      catalogTx tx(*ix);
      int64_t now = platform::now();
      for (const auto& [op_id, text] : ix->receiptTexts()) {
        auto r = catalogDecodeReceipt(text);
        if (r && r->expires < now) tx.setReceipt(op_id, std::nullopt);
      }
      if (tx.rows() > 0) pruned = rt.commitCatalog(uc, o.sid, o.handle, tx);
    }
    (void)rt.node().rpc().vcClose(o.handle);
    // Reset before the backup starts and with the write mutex still held: a commit that lands
    // during the backup marks the catalog dirty again, and a later reset would wipe that mark out.
    uc.updatePublishing([](userCatalog::publishState& p) {
      p.requested = false;
      p.dirty_since = 0;
    });
  }
  if (!pruned) {
    uc.markDirty();
    return pruned.error();
  }

  const std::string& mid = uc.owner().catalog_mid;
  int64_t started = platform::steadyNanos();
  auto backed = rt.node().rpc().vcBackup(sid, mid, std::string(kCatalogMemo));
  std::chrono::nanoseconds took(platform::steadyNanos() - started);
  result<uint64_t> revision =
      backed ? lastCatalogRevision(rt, sid, mid) : result<uint64_t>(backed.error());
  // Whole seconds, rounded up: a backup that took any time at all cools down for at least 2 s.
  int64_t cool = 2 * std::chrono::ceil<std::chrono::seconds>(took).count();
  int64_t now = platform::now();
  // Applies after a failed backup as well. A backup of 3.2 s rounds up to 4 s and pauses the
  // catalog for 8 s.
  uc.updatePublishing([&](userCatalog::publishState& p) { p.not_before = now + cool; });
  if (!revision) {
    uc.markDirty();
    return revision.error();
  }

  // With 41 published while the index has already reached 42, the catalog is marked dirty so the
  // newer change gets a publish too.
  bool behind = false;
  {
    platform::mutexGuard writing(uc.writeMu());
    uc.changeIndex([&](catalogIndex& ix) {
      ix.setPublished(*revision);
      behind = *revision < ix.revision();
    });
  }
  if (behind) uc.markDirty();
  return *revision;
}

int64_t publishBackoff(int64_t earlier) {
  int64_t doublings = std::clamp<int64_t>(earlier, 0, 6);
  // Gives 5, 10, 20, 40, 80 and 160 s for 0 to 5 earlier failures; from 6 on, 320 is cut to 300.
  return std::min(kBackoffSeconds << doublings, kMaxBackoffSeconds);
}

int64_t publishDueCatalogs(catalogRuntime& rt) {
  int64_t earliest = 0;
  auto candidate = [&earliest](int64_t due) {
    if (due != 0 && (earliest == 0 || due < earliest)) earliest = due;
  };
  for (userCatalog* uc : rt.catalogList()) {
    int64_t due = uc->publishDue();
    if (due == 0) continue;
    if (due > platform::now()) {
      candidate(due);
      continue;
    }
    auto published = publishCatalog(rt, *uc);
    int64_t now = platform::now();
    int64_t failures = 0;
    uc->updatePublishing([&](userCatalog::publishState& p) {
      if (published) {
        p.failures = 0;
        return;
      }
      // The count is passed before it is raised, since publishBackoff takes the earlier failures;
      // the maximum keeps a cool-down that ends later.
      p.not_before = std::max(p.not_before, now + publishBackoff(p.failures));
      failures = ++p.failures;
    });
    if (!published) {
      platform::logf("Marrowick catalog backup failed; retrying failures={} error={}", failures,
                     platform::quote(published.error().text()));
    }
    candidate(uc->publishDue());
  }
  return earliest;
}

void requestPublish(catalogRuntime& rt, const core::user& member) {
  userCatalog* uc = rt.findCatalog(member);
  if (uc == nullptr) return;
  uc->updatePublishing([](userCatalog::publishState& p) {
    // Without this test the flag would stay set on an unchanged catalog and make its next change
    // due at once, skipping the quiet period.
    if (p.dirty_since != 0) p.requested = true;
  });
}

}  // namespace catalog
