#include "catalog/catalog_snapshot.h"

#include <deque>
#include <utility>

#include "catalog/catalog_runtime.h"
#include "core/ids.h"

namespace catalog {

using platform::fail;

namespace {

status nothingToClean() {
  return platform::ok();
}

}  // namespace

result<std::vector<snapshotEntry>> collectSnapshot(const catalogIndex& ix,
                                                   const catalogObject& folder, size_t limit) {
  std::vector<snapshotEntry> entries;
  // Folders still to visit: their ID and their path relative to the snapshot's folder.
  std::deque<std::pair<std::string, std::string>> queue;
  queue.emplace_back(folder.id, "");
  while (!queue.empty()) {
    auto [id, base] = std::move(queue.front());
    queue.pop_front();
    const catalogIndex::childMap* names = ix.children(id);
    if (names == nullptr) continue;
    for (const auto& [name, seq] : *names) {
      if (entries.size() >= limit) return fail(std::string(kSnapshotTooLarge));
      ASSIGN_OR_RETURN(catalogObject child, ix.objectAt(seq));
      std::string path = base + "/" + child.name;
      if (child.isFolder()) queue.emplace_back(child.id, path);
      entries.push_back({std::move(path), std::move(child.cid)});
    }
  }
  return entries;
}

catalogSnapshotResult catalogSnapshot(catalogRuntime& rt, const core::user& member,
                                      std::string_view path) {
  catalogSnapshotResult out;
  out.cleanup = nothingToClean;
  std::string area = member.catalog_area.empty() ? std::string(kFilesArea) : member.catalog_area;

  catalogObject target;
  std::vector<snapshotEntry> entries;
  // The whole subtree is copied out under the read lock; no node work happens while it is held.
  out.outcome = rt.readCatalog(member, [&](const catalogIndex& ix) -> status {
    ASSIGN_OR_RETURN(target, catalogResolve(ix, area, path));
    if (target.isFolder()) {
      ASSIGN_OR_RETURN(entries, collectSnapshot(ix, target));
    }
    return platform::ok();
  });
  if (!out.outcome) return out;
  if (!target.isFolder()) {
    out.cid = target.cid;
    return out;
  }

  out.folder = true;
  node::runtimeImpl& node = rt.node();
  core::user copy = member;
  // Each step asks for the session again: a large folder takes one run of the node executable
  // per object and may outlast a session. A fresh cached session costs no node call.
  auto session = [&node, copy]() mutable { return node.login(copy); };
  auto first = session();
  if (!first) {
    out.outcome = first.error();
    return out;
  }
  std::string root = "/marrowick-unions/" + member.id + "/" + core::randomID();
  // From here on the union tree may exist, whatever happens next.
  out.cleanup = [&node, session, root]() mutable -> status {
    ASSIGN_OR_RETURN(std::string sid, session());
    return node.removeContentTree(sid, root);
  };
  out.outcome = [&]() -> status {
    RETURN_IF_ERROR(node.ensureShareDirectory(*first, root));
    for (const snapshotEntry& e : entries) {
      if (e.cid.empty()) {
        ASSIGN_OR_RETURN(std::string sid, session());
        RETURN_IF_ERROR(node.ensureShareDirectory(sid, root + e.path));
      } else {
        RETURN_IF_ERROR(node.copyShareContent(e.cid, root + e.path));
      }
    }
    ASSIGN_OR_RETURN(std::string sid, session());
    ASSIGN_OR_RETURN(out.cid, node.flushShareDirectory(sid, root));
    return platform::ok();
  }();
  return out;
}

}  // namespace catalog
