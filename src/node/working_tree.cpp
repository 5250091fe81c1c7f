// Working trees: the node-side scratch copy of a drive container's tree in which a new version is
// assembled and then committed, and the container version history.

#include <algorithm>
#include <charconv>
#include <set>

#include "core/paths.h"
#include "core/state.h"
#include "node/runtime_impl.h"

namespace node {

using platform::fail;
using platform::result;
using platform::status;

// Builds the path from drive_mid as it stands; removeUploadStage checks the id before it deletes
// anything.
std::string runtimeImpl::workTree(const core::user& member) {
  return std::string(kWorkRoot) + "/" + member.drive_mid;
}

// Flushes the scratch tree to get its hash, then sets that hash on the drive container. If the
// flush fails, the container is not touched.
result<std::string> runtimeImpl::commit(const std::string& sid, const core::user& member) {
  ASSIGN_OR_RETURN(std::string cid, rpc_->filesFlush(sid, workTree(member)));
  return rpc_->vfSetCid(sid, member.drive_mid, cid);
}

// Runs undo on the scratch tree before flushing it. No vfSetCid follows, so nothing is committed
// here, and a failed flush is ignored.
void runtimeImpl::rollback(const std::string& sid, const core::user& member,
                           const std::function<void()>& undo) {
  undo();
  (void)rpc_->filesFlush(sid, workTree(member));
}

result<bool> runtimeImpl::childExists(const std::string& sid, const std::string& folder,
                                      const std::string& name) {
  ASSIGN_OR_RETURN(std::vector<lsLink> entries, rpc_->filesLs(sid, folder));
  return std::any_of(entries.begin(), entries.end(),
                     [&](const lsLink& e) { return e.name == name; });
}

// Makes the missing folders from the top down and adds to created just those it made itself: with
// /a present, /a/b/c adds /a/b and then /a/b/c. On an error created still holds the ones made so
// far, so the caller can undo them.
status runtimeImpl::ensureDirectory(const std::string& sid, const std::string& path,
                                    std::vector<std::string>& created) {
  ASSIGN_OR_RETURN(std::vector<std::string> segments, core::splitCleanPath(path));
  std::string parent = "/";
  std::string current;
  for (const auto& segment : segments) {
    current += "/" + segment;
    auto exists = childExists(sid, parent, segment);
    // A failed listing is treated like a missing folder: the mkdir then decides.
    if (!exists || !*exists) {
      if (auto made = rpc_->filesMkdir(sid, current); !made) {
        // Another writer may have made it meanwhile.
        auto now_exists = childExists(sid, parent, segment);
        if (!now_exists || !*now_exists) return made.error();
      } else {
        created.push_back(current);
      }
    }
    parent = current;
  }
  return platform::ok();
}

status runtimeImpl::resetUploadStage(const std::string& sid, const core::user& member) {
  std::string tree = "vc://" + member.drive_mid + ":last/";
  // Shows that the committed tree can be listed before the old scratch tree is deleted; the
  // entries themselves are not used.
  RETURN_IF_ERROR(rpc_->filesLs(sid, tree));
  ASSIGN_OR_RETURN(bool exists, childExists(sid, std::string(kWorkRoot), member.drive_mid));
  if (exists) RETURN_IF_ERROR(removeUploadStage(sid, member, workTree(member), true));
  return rpc_->filesCopy(sid, tree, workTree(member));
}

status runtimeImpl::removeUploadStage(const std::string& sid, const core::user& member,
                                      const std::string& target, bool recursive) {
  auto refused = [] { return fail("marrowick.drive.staging_cleanup_failed"); };
  std::string tree = workTree(member);
  // The test for inside compares text only, so a target that cleaning would change is refused.
  bool clean = core::cleanPath(target) == target;
  // The slash keeps neighbours out: for a tree /w/ab, the target /w/ab/x passes and /w/abc does
  // not.
  bool inside = target == tree || target.starts_with(tree + "/");
  if (!member.isActive() || !core::isValidMid(member.drive_mid) || !clean || !inside) {
    return refused();
  }
  if (!rpc_->filesRm(sid, target, recursive, false)) return refused();
  return platform::ok();
}

// Returns the numbered versions, smallest first, in their original spelling. A null answer, or one
// holding just "cur" or "release", gives an empty list.
result<std::vector<std::string>> runtimeImpl::containerVersions(const std::string& sid,
                                                                const std::string& mid) {
  ASSIGN_OR_RETURN(hvalue answer, rpc_->getVar(sid, "vcversions", {mid}));
  std::vector<std::string> entries;
  if (!answer.isNull()) {
    if (!answer.isList()) return fail("invalid container version list");
    for (const hvalue& v : answer.asList()) {
      if (!v.isString()) return fail("invalid container version list");
      entries.push_back(v.asString());
    }
  }
  std::vector<std::pair<uint64_t, std::string>> numbered;
  std::set<std::string> seen;
  bool has_last = false;
  for (const auto& entry : entries) {
    if (entry == "cur" || entry == "release") continue;
    if (entry == "last") {
      has_last = true;
      continue;
    }
    uint64_t n = 0;
    // One entry that is not wholly digits, or exceeds 64 bits, fails the whole call instead of
    // silently vanishing from the history.
    auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), n);
    if (entry.empty() || ec != std::errc() || end != entry.data() + entry.size()) {
      return fail("unknown container version format");
    }
    if (seen.insert(entry).second) numbered.emplace_back(n, entry);
  }
  // Sorts by number, so "9" comes before "10", which text order would reverse.
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // "last" without any number points to a commit the list does not show, so an empty history would
  // mislead the caller.
  if (numbered.empty() && has_last) return fail("committed container history unavailable");
  std::vector<std::string> out;
  for (auto& [n, text] : numbered) out.push_back(std::move(text));
  return out;
}

// Empty text stands for "no hash found", also when the answer is not a map, so callers have to
// check the result.
std::string statHash(const hvalue& stat) {
  hvalue normalized = platform::hprose::normalize(stat);
  if (!normalized.isMap()) return "";
  // Exact keys: "hash" first (when it is a non-empty text), then "Hash".
  for (const auto& entry : normalized.asMap()) {
    if (entry.key.isString() && entry.key.asString() == "hash" && entry.val.isString() &&
        !entry.val.asString().empty()) {
      return entry.val.asString();
    }
  }
  for (const auto& entry : normalized.asMap()) {
    if (entry.key.isString() && entry.key.asString() == "Hash" && entry.val.isString()) {
      return entry.val.asString();
    }
  }
  return "";
}

}  // namespace node
