// Staging trees: share folders and union trees assembled in the node's own file tree with the
// node executable, flushed once to one content identifier, and removed again.

#include "node/staging.h"

#include "core/paths.h"
#include "node/runtime_impl.h"

namespace node {

using platform::fail;
using platform::result;
using platform::status;

namespace {

platform::error failWith(std::string_view text) {
  return fail(std::string(text));
}

bool isStagingRoot(std::string_view first) {
  return first == kSharesRoot || first == kUnionsRoot;
}

// "/" + the first `count` elements joined by "/" ("/" for none).
std::string joinElements(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

}  // namespace

result<std::vector<std::string>> shareStagingParts(std::string_view path) {
  auto parts = core::splitCleanPath(path);
  // The splitting rule drops empty pieces; a path that does not read back the same had a
  // trailing "/", a doubled "/" or no leading "/", and is not canonical.
  if (!parts || parts->empty() || !isStagingRoot(parts->front()) ||
      joinElements(*parts, parts->size()) != path) {
    return failWith(kInvalidStagingPath);
  }
  return std::move(*parts);
}

status runtimeImpl::ensureShareDirectory(const std::string& sid, const std::string& path) {
  ASSIGN_OR_RETURN(std::vector<std::string> parts, shareStagingParts(path));
  if (parts.size() < 2) return failWith(kInvalidStagingDirectory);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string parent = joinElements(parts, i);
    auto exists = childExists(sid, parent, parts[i]);
    if (!exists) return nodeFailure(kStagingLookupFailed, exists.error());
    if (*exists) continue;
    std::string folder = joinElements(parts, i + 1);
    status made = command({"files", "mkdir", folder, "--flush=false"});
    if (made) continue;
    // Someone else may have made it meanwhile: only a folder still missing is a failure.
    auto now_exists = childExists(sid, parent, parts[i]);
    if (!now_exists || !*now_exists) return failWith(kStagingMkdirFailed);
  }
  return platform::ok();
}

status runtimeImpl::copyShareContent(const std::string& cid, const std::string& destination) {
  ASSIGN_OR_RETURN(std::vector<std::string> parts, shareStagingParts(destination));
  if (parts.size() < 3 || !core::validSharedCID(cid)) return failWith(kInvalidStagingCopy);
  return command({"files", "cp", "ipfs/" + cid, destination, "--flush=false"});
}

result<std::string> runtimeImpl::flushShareDirectory(const std::string& sid,
                                                     const std::string& path) {
  ASSIGN_OR_RETURN(std::vector<std::string> parts, shareStagingParts(path));
  if (parts.size() < 2) return failWith(kInvalidStagingFlush);
  RETURN_IF_ERROR(command({"files", "flush", path}));
  auto stat = rpc_->filesStat(sid, path);
  if (!stat) return nodeFailure(kStagingUnverified, stat.error());
  std::string cid = statHash(*stat);
  if (!core::validSharedCID(cid)) return failWith(kStagingUnverified);
  return cid;
}

status runtimeImpl::removeContentTree(const std::string& sid, const std::string& target) {
  auto segments = core::splitCleanPath(target);
  if (!segments || segments->size() < 2 || !isStagingRoot(segments->front())) {
    return failWith(kInvalidCleanupPath);
  }
  for (size_t i = 0; i < segments->size(); ++i) {
    auto exists = childExists(sid, joinElements(*segments, i), (*segments)[i]);
    if (!exists) return nodeFailure(kCleanupLookupFailed, exists.error());
    // Nothing of the tree is there: nothing to remove.
    if (!*exists) return platform::ok();
  }
  RETURN_IF_ERROR(shareStagingParts(target));
  if (!command({"files", "rm", target, "--recursive=true", "--flush=true"})) {
    return failWith(kCleanupFailed);
  }
  return platform::ok();
}

}  // namespace node
