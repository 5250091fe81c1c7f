// The store's file-tree and content-address operations.

#include <filesystem>
#include <utility>

#include "devnode/errors.h"
#include "devnode/store.h"
#include "devnode/store_codec.h"
#include "platform/fs.h"

namespace devnode {
namespace {

using platform::json::object;

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

platform::result<store::address> store::parseAddress(const std::string& text) {
  address a;
  std::string_view rest = text;
  std::string_view path;
  if (startsWith(rest, "vc://")) {
    rest.remove_prefix(5);
    size_t slash = rest.find('/');
    std::string_view head = rest.substr(0, slash);
    // Without a slash the address names the root, and head above is the whole remainder.
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    // Splits at the last colon. In "abcdefgh:x:cur" the mid would be "abcdefgh:x", which
    // isValidMid then refuses because of its colon.
    size_t colon = head.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == head.size()) {
      return platform::error("invalid container address: " + text);
    }
    a.where = address::space::kContainer;
    a.mid = std::string(head.substr(0, colon));
    a.version = std::string(head.substr(colon + 1));
    if (!isValidMid(a.mid)) return platform::error("invalid container address: " + text);
  } else if (startsWith(rest, "/ipfs/") || startsWith(rest, "ipfs/")) {
    // Drops "/ipfs/" or "ipfs/", which differ by the leading slash.
    rest.remove_prefix(rest[0] == '/' ? 6 : 5);
    size_t slash = rest.find('/');
    a.where = address::space::kContent;
    a.cid = std::string(rest.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!looksLikeCid(a.cid)) return platform::error("invalid content id: " + a.cid);
  } else if (rest.empty() || rest[0] == '/') {
    path = rest;
  } else {
    return platform::error("invalid path: " + text);
  }
  ASSIGN_OR_RETURN(a.path, splitNodePath(path));
  return a;
}

// Each space has its own access rule: the tree asks for a tree user, a container passes the caller
// to rootAt, and content needs just its id.
platform::result<nodeRef> store::resolve(const caller& who, const address& a) {
  mu_.assertHeld();
  switch (a.where) {
    case address::space::kTree:
      RETURN_IF_ERROR(requireTreeUser(who));
      return tree_->stat(a.path);
    case address::space::kContainer: {
      ASSIGN_OR_RETURN(container * c, findContainer(a.mid));
      ASSIGN_OR_RETURN(nodeRef root, rootAt(who, *c, a.version));
      return folders_.resolve(root, a.path);
    }
    case address::space::kContent: {
      // Content addresses name immutable content: whoever knows the id may read it.
      ASSIGN_OR_RETURN(nodeRef root, folders_.refOf(a.cid));
      return folders_.resolve(root, a.path);
    }
  }
  // Each enumerator returns above, so this answers only a value outside the enum.
  return platform::error("invalid address");
}

platform::result<folderEntries> store::list(const caller& who, const std::string& text) {
  ASSIGN_OR_RETURN(address a, parseAddress(text));
  platform::mutexGuard lock(mu_);
  if (a.where == address::space::kTree) {
    // The tree is listed through tree_ and does not pass through resolve, so the user check made
    // there is repeated here.
    RETURN_IF_ERROR(requireTreeUser(who));
    return tree_->list(a.path);
  }
  ASSIGN_OR_RETURN(nodeRef ref, resolve(who, a));
  // A file lists as a single entry for itself, named by the last path segment or, when the path is
  // empty, by the container's or content's own id.
  if (!ref.isFolder()) {
    std::string name = !a.path.empty()                         ? a.path.back()
                       : a.where == address::space::kContainer ? a.mid
                                                               : a.cid;
    return folderEntries{{std::move(name), std::move(ref)}};
  }
  ASSIGN_OR_RETURN(auto entries, folders_.entries(ref));
  return *entries;
}

platform::result<folderEntry> store::stat(const caller& who, const std::string& text) {
  ASSIGN_OR_RETURN(address a, parseAddress(text));
  platform::mutexGuard lock(mu_);
  ASSIGN_OR_RETURN(nodeRef ref, resolve(who, a));
  // Names follow the same rule as in list, with one more case: the root of the tree has no name
  // and gets an empty one.
  std::string name = !a.path.empty()                         ? a.path.back()
                     : a.where == address::space::kContainer ? a.mid
                     : a.where == address::space::kContent   ? a.cid
                                                             : std::string();
  return folderEntry{std::move(name), std::move(ref)};
}

namespace {

// A tree path (not a container or content address) as the text stored in changes.
platform::result<std::string> treePath(const std::string& text) {
  if (!text.empty() && text[0] != '/') return platform::error("not a node path: " + text);
  if (text.rfind("/ipfs/", 0) == 0) return platform::error("not a node path: " + text);
  ASSIGN_OR_RETURN(auto segments, splitNodePath(text));
  // Splitting and joining again gives the journal one spelling for a path, and a path that cannot
  // be split is refused before a change is built.
  return joinNodePath(segments);
}

}  // namespace

// The change is built first, so the lock covers only commitChange. Its op and members must match
// what apply reads.
platform::status store::makeFolder(const caller& who, const std::string& path, bool parents) {
  RETURN_IF_ERROR(requireTreeUser(who));
  ASSIGN_OR_RETURN(std::string clean, treePath(path));
  object change;
  change["op"] = "tree_mkdir";
  change["path"] = clean;
  change["parents"] = parents;
  platform::mutexGuard lock(mu_);
  return commitChange(std::move(change));
}

platform::status store::move(const caller& who, const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(requireTreeUser(who));
  ASSIGN_OR_RETURN(std::string clean_from, treePath(from));
  // Both ends must be tree paths, so a move cannot take anything out of a container or a content
  // address.
  ASSIGN_OR_RETURN(std::string clean_to, treePath(to));
  object change;
  change["op"] = "tree_move";
  change["from"] = clean_from;
  change["to"] = clean_to;
  platform::mutexGuard lock(mu_);
  return commitChange(std::move(change));
}

// The source may be any address, but the target must be a tree path. No bytes are copied: the new
// entry refers to the same content.
platform::status store::copy(const caller& who, const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(requireTreeUser(who));
  ASSIGN_OR_RETURN(address source, parseAddress(from));
  ASSIGN_OR_RETURN(std::string clean_to, treePath(to));
  platform::mutexGuard lock(mu_);
  // Resolved under the same lock that covers the commit, so the source cannot change in between.
  // This also applies the source's access rule.
  ASSIGN_OR_RETURN(nodeRef ref, resolve(who, source));
  object change;
  change["op"] = "tree_put";
  change["path"] = clean_to;
  change["ref"] = refValue(ref);
  return commitChange(std::move(change));
}

platform::status store::remove(const caller& who, const std::string& path, bool recursive) {
  RETURN_IF_ERROR(requireTreeUser(who));
  ASSIGN_OR_RETURN(std::string clean, treePath(path));
  object change;
  change["op"] = "tree_remove";
  change["path"] = clean;
  // Recorded in the change, so that replay treats a folder with entries as the live call did.
  change["recursive"] = recursive;
  platform::mutexGuard lock(mu_);
  return commitChange(std::move(change));
}

platform::result<std::string> store::flush(const caller& who, const std::string& path) {
  RETURN_IF_ERROR(requireTreeUser(who));
  ASSIGN_OR_RETURN(std::string clean, treePath(path));
  ASSIGN_OR_RETURN(auto segments, splitNodePath(clean));
  platform::mutexGuard lock(mu_);
  // Storing the changed folders alters no state: the tree names the same content afterwards.
  ASSIGN_OR_RETURN(nodeRef ref, tree_->stat(segments));
  return ref.cid;
}

platform::result<std::string> store::addLocalFile(const caller& who, const std::string& path) {
  RETURN_IF_ERROR(requireTreeUser(who));
  RETURN_IF_ERROR(platform::checkLocalPath(path, "local file"));
  if (!std::filesystem::path(path).is_absolute()) {
    return platform::error("local file path must be absolute: " + path);
  }
  ASSIGN_OR_RETURN(platform::fileType type, platform::statType(path));
  if (type != platform::fileType::kRegular) return notFound("not a regular file: " + path);
  // Read and stored without the lock: stored content needs none.
  ASSIGN_OR_RETURN(std::string bytes, platform::readFile(path));
  return blobs_.put(contentKind::kFile, bytes);
}

platform::status store::pin(const caller& who, const std::string& text) {
  RETURN_IF_ERROR(requireTreeUser(who));
  ASSIGN_OR_RETURN(address a, parseAddress(text));
  if (a.where != address::space::kContent) return platform::error("not a content path: " + text);
  platform::mutexGuard lock(mu_);
  // Only success matters here, so the reference is dropped. The whole path must resolve, not just
  // the id at its start.
  RETURN_IF_ERROR(resolve(who, a));
  return platform::ok();
}

}  // namespace devnode
