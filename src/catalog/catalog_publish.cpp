#include "catalog/catalog_publish.h"

#include <chrono>

#include "catalog/catalog_tx.h"
#include "platform/clock.h"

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
  auto started = std::chrono::steady_clock::now();
  auto backed = rt.node().rpc().vcBackup(sid, mid, std::string(kCatalogMemo));
  auto took = std::chrono::steady_clock::now() - started;
  result<uint64_t> revision =
      backed ? lastCatalogRevision(rt, sid, mid) : result<uint64_t>(backed.error());
  // Whole seconds, rounded up: a backup that took any time at all cools down for at least 2 s.
  int64_t cool = 2 * std::chrono::ceil<std::chrono::seconds>(took).count();
  int64_t now = platform::now();
  uc.updatePublishing([&](userCatalog::publishState& p) { p.not_before = now + cool; });
  if (!revision) {
    uc.markDirty();
    return revision.error();
  }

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

}  // namespace catalog
