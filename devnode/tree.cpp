/*
 * Folders are encoded to and decoded from a canonical form, read through a cache, and edited
 * through an in-memory overlay. folderReader deals with immutable stored content, while
 * mutableTree loads folders into nodes as paths are visited and changes only those nodes. A change
 * marks the folder and all its ancestors, and flushing then stores marked folders from the bottom
 * up, because a parent's bytes contain the identifiers and sizes of its children. Paths arrive as
 * segments already split, and an empty list of segments means the root.
 */
#include "devnode/tree.h"

#include <algorithm>
#include <utility>

#include "devnode/errors.h"
#include "platform/encoding.h"
#include "platform/json.h"

namespace devnode {
namespace {

constexpr size_t kMaxSegmentBytes = 255;

bool isValidSegment(std::string_view s) {
  // The limit counts bytes, not characters. Only the exact names "." and ".." are refused, so
  // ".config" is valid.
  if (s.empty() || s == "." || s == ".." || s.size() > kMaxSegmentBytes) return false;
  while (!s.empty()) {
    platform::utf8Rune r = platform::decodeUtf8(s);
    if (!r.valid || r.code_point == 0 || r.code_point == '/') return false;
    s.remove_prefix(r.size);
  }
  return true;
}

uint64_t totalSize(const folderEntries& entries) {
  uint64_t total = 0;
  // A subfolder's size is already the total below it, so one level is enough: a 10-byte file
  // beside a folder of 30 gives 40.
  for (const auto& e : entries) total += e.ref.size;
  return total;
}

platform::error alreadyExists(std::span<const std::string> path) {
  return platform::error("file already exists: " + joinNodePath(path),
                         platform::errorKind::kAlreadyExists);
}

}  // namespace

// Entries are written in the order given, so the caller must pass them sorted and unique. Another
// order would yield other bytes, hence another identifier, and decodeFolder() would refuse them.
std::string encodeFolder(const folderEntries& entries) {
  platform::json::writer w;
  w.beginObject();
  w.key("entries");
  w.beginArray();
  for (const auto& e : entries) {
    // Keys in byte order, as DAG-JSON requires; links as {"/": cid}.
    w.beginObject();
    w.key("cid");
    w.beginObject();
    w.stringField("/", e.ref.cid);
    w.endObject();
    w.stringField("name", e.name);
    w.uintField("size", e.ref.size);
    w.stringField("type", e.ref.isFolder() ? "folder" : "file");
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

platform::result<folderEntries> decodeFolder(std::string_view bytes) {
  platform::error invalid("invalid stored folder");
  auto doc = platform::json::parse(bytes);
  if (!doc) return invalid;
  const auto* list = doc->find("entries");
  if (list == nullptr || !list->isArray()) return invalid;
  folderEntries entries;
  for (const auto& item : list->asArray()) {
    const auto* name = item.find("name");
    const auto* type = item.find("type");
    const auto* size = item.find("size");
    const auto* link = item.find("cid");
    const auto* cid = link == nullptr ? nullptr : link->find("/");
    // Stored names pass the same test as path segments, so each decoded entry can be reached by a
    // path.
    if (name == nullptr || !name->isString() || !isValidSegment(name->asString()) ||
        type == nullptr || !type->isString() || size == nullptr || !size->toUint64() ||
        cid == nullptr || !cid->isString()) {
      return invalid;
    }
    folderEntry e;
    e.name = name->asString();
    e.ref.cid = cid->asString();
    e.ref.size = *size->toUint64();
    if (type->asString() == "folder") {
      e.ref.kind = contentKind::kFolder;
    } else if (type->asString() == "file") {
      e.ref.kind = contentKind::kFile;
    } else {
      return invalid;
    }
    // The kind is recorded twice, in "type" and in the identifier, and both must agree; refOf()
    // relies on the identifier alone.
    auto kind = cidKind(e.ref.cid);
    if (!kind || *kind != e.ref.kind) return invalid;
    // The comparison rejects duplicates as well as disorder: "a", "b" passes, while "b", "a" and
    // "a", "a" fail.
    if (!entries.empty() && entries.back().name >= e.name) return invalid;
    entries.push_back(std::move(e));
  }
  return entries;
}

platform::result<std::vector<std::string>> splitNodePath(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  platform::error invalid("invalid path: " + std::string(path));
  if (path[0] != '/') return invalid;
  size_t start = 1;
  // Empty pieces are skipped, so "/a//b/" gives "a" and "b". For "/a/", start goes 1, 3, 4: at 3
  // it equals the path's length, which substr() permits and which yields an empty piece, and at 4
  // the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (!segment.empty()) {
      if (!isValidSegment(segment)) return invalid;
      segments.emplace_back(segment);
    }
    start = end + 1;
  }
  return segments;
}

std::string joinNodePath(std::span<const std::string> segments) {
  if (segments.empty()) return "/";
  std::string out;
  for (const auto& s : segments) out.append("/").append(s);
  return out;
}

// ---------------------------------------------------------------------------------------------
// folderReader

platform::result<std::shared_ptr<const folderEntries>> folderReader::entries(
    const nodeRef& folder) {
  if (!folder.isFolder()) return platform::error("not a directory: " + folder.cid);
  {
    platform::mutexGuard lock(mu_);
    auto it = cache_.find(folder.cid);
    if (it != cache_.end()) return it->second;
  }
  // The lock is not held while reading and decoding, so a slow read does not block other folders.
  // Two threads may decode the same folder at once; emplace() then keeps the first copy and both
  // callers get equal lists.
  ASSIGN_OR_RETURN(std::string bytes, blobs_.read(folder.cid));
  ASSIGN_OR_RETURN(folderEntries decoded, decodeFolder(bytes));
  auto shared = std::make_shared<const folderEntries>(std::move(decoded));
  platform::mutexGuard lock(mu_);
  // Folders never change, so a simple bound suffices: start over when full.
  if (cache_.size() >= kMaxCached) cache_.clear();
  cache_.emplace(folder.cid, shared);
  return shared;
}

platform::result<nodeRef> folderReader::resolve(const nodeRef& root,
                                                std::span<const std::string> segments) {
  nodeRef current = root;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!current.isFolder()) {
      // The path named is that of the file in the way: for /a/b/c with a file at b, this fails at
      // i = 2 and reports /a/b.
      return platform::error("not a directory: " + joinNodePath(segments.first(i)));
    }
    ASSIGN_OR_RETURN(auto list, entries(current));
    const folderEntry* found = nullptr;
    for (const auto& e : *list) {
      if (e.name == segments[i]) found = &e;
    }
    if (found == nullptr) {
      return notFound("file does not exist: " + joinNodePath(segments.first(i + 1)));
    }
    // The reference is copied out here because `found` points into `list`, which is released when
    // the iteration ends.
    current = found->ref;
  }
  return current;
}

platform::result<nodeRef> folderReader::storeFolder(const folderEntries& entries) {
  ASSIGN_OR_RETURN(std::string cid, blobs_.put(contentKind::kFolder, encodeFolder(entries)));
  return nodeRef{contentKind::kFolder, std::move(cid), totalSize(entries)};
}

platform::result<nodeRef> folderReader::refOf(std::string_view cid) {
  ASSIGN_OR_RETURN(contentKind kind, cidKind(cid));
  if (kind == contentKind::kFile) {
    ASSIGN_OR_RETURN(uint64_t size, blobs_.size(cid));
    return nodeRef{kind, std::string(cid), size};
  }
  // The size 0 is a placeholder: entries() looks only at the kind and the identifier, and the real
  // total is filled in once the list is known.
  nodeRef folder{kind, std::string(cid), 0};
  ASSIGN_OR_RETURN(auto list, entries(folder));
  folder.size = totalSize(*list);
  return folder;
}

// ---------------------------------------------------------------------------------------------
// mutableTree

struct mutableTree::node {
  nodeRef ref;           // files: always valid; folders: valid while !changed
  bool loaded = false;   // folders: `children` holds the entries
  bool changed = false;  // folders: `children` differ from what ref.cid stores
  std::map<std::string, std::unique_ptr<node>> children;
};

mutableTree::mutableTree(folderReader& reader, nodeRef root)
    : reader_(reader), root_(std::make_unique<node>()) {
  root_->ref = std::move(root);
}

mutableTree::~mutableTree() = default;

platform::status mutableTree::load(node& folder) {
  // Loading happens once per node. A second load would bring back entries removed since the first.
  if (folder.loaded) return platform::ok();
  ASSIGN_OR_RETURN(auto list, reader_.entries(folder.ref));
  for (const auto& e : *list) {
    auto child = std::make_unique<node>();
    child->ref = e.ref;
    folder.children.emplace(e.name, std::move(child));
  }
  // Set only after a successful read, so a failed load can be tried again.
  folder.loaded = true;
  return platform::ok();
}

platform::result<mutableTree::node*> mutableTree::find(std::span<const std::string> path,
                                                       bool touch) {
  node* current = root_.get();
  for (size_t i = 0; i < path.size(); ++i) {
    if (!current->ref.isFolder()) {
      return platform::error("not a directory: " + joinNodePath(path.first(i)));
    }
    RETURN_IF_ERROR(load(*current));
    // The folders passed through are marked, but not the final node, which the caller must load
    // and mark itself. If a later segment is missing, the marks stay; this costs another store of
    // the same entries and loses nothing.
    if (touch) current->changed = true;
    auto it = current->children.find(path[i]);
    if (it == current->children.end()) {
      return notFound("file does not exist: " + joinNodePath(path.first(i + 1)));
    }
    current = it->second.get();
  }
  return current;
}

platform::result<nodeRef> mutableTree::flushNode(node& n) {
  // An unmarked folder ends the descent, which is why a change below it must mark every ancestor:
  // an unmarked one would hide the change and return its old reference.
  if (!n.ref.isFolder() || !n.changed) return n.ref;
  folderEntries entries;
  // The map iterates in byte order of the names, the order encodeFolder() needs. If a store fails
  // midway, finished children keep their new references and this folder stays marked, so a later
  // flush can continue.
  for (auto& [name, child] : n.children) {
    ASSIGN_OR_RETURN(nodeRef ref, flushNode(*child));
    entries.push_back({name, std::move(ref)});
  }
  ASSIGN_OR_RETURN(n.ref, reader_.storeFolder(entries));
  n.changed = false;
  return n.ref;
}

platform::result<nodeRef> mutableTree::stat(std::span<const std::string> path) {
  ASSIGN_OR_RETURN(node * n, find(path, false));
  // Storing a subfolder here clears its own mark but not those of its ancestors, so the next full
  // flush still picks up the new reference.
  return flushNode(*n);
}

platform::result<folderEntries> mutableTree::list(std::span<const std::string> path) {
  ASSIGN_OR_RETURN(node * n, find(path, false));
  folderEntries out;
  if (!n->ref.isFolder()) {
    out.push_back({path.empty() ? std::string() : path.back(), n->ref});
    return out;
  }
  RETURN_IF_ERROR(load(*n));
  for (auto& [name, child] : n->children) {
    // Changed children are stored so that the listing shows current identifiers and sizes; the
    // listed folder itself stays marked.
    ASSIGN_OR_RETURN(nodeRef ref, flushNode(*child));
    out.push_back({name, std::move(ref)});
  }
  return out;
}

platform::status mutableTree::mkdir(std::span<const std::string> path, bool parents) {
  if (path.empty()) {
    if (parents) return platform::ok();
    return alreadyExists(path);
  }
  node* current = root_.get();
  if (!parents) {
    ASSIGN_OR_RETURN(current, find(path.first(path.size() - 1), true));
  }
  // Without `parents` the loop runs once, for the last segment, since find() has already reached
  // the parent.
  size_t first = parents ? 0 : path.size() - 1;
  for (size_t i = first; i < path.size(); ++i) {
    if (!current->ref.isFolder()) {
      return platform::error("not a directory: " + joinNodePath(path.first(i)));
    }
    RETURN_IF_ERROR(load(*current));
    auto it = current->children.find(path[i]);
    if (it != current->children.end()) {
      bool last = i + 1 == path.size();
      if (!parents) return alreadyExists(path);
      if (!it->second->ref.isFolder()) {
        return platform::error("not a directory: " + joinNodePath(path.first(i + 1)));
      }
      // The mark is needed because something may be created further down. When the last segment
      // already exists, its parent is not marked.
      if (!last) current->changed = true;
      current = it->second.get();
      continue;
    }
    // Below the first created folder everything is new and empty, so no later step can meet an
    // existing name or a file. An error therefore leaves no half-made chain of folders.
    auto folder = std::make_unique<node>();
    folder->loaded = true;
    folder->changed = true;
    current->changed = true;
    current = current->children.emplace(path[i], std::move(folder)).first->second.get();
  }
  return platform::ok();
}

platform::status mutableTree::put(std::span<const std::string> path, const nodeRef& ref) {
  if (path.empty()) return alreadyExists(path);
  ASSIGN_OR_RETURN(node * parent, find(path.first(path.size() - 1), true));
  if (!parent->ref.isFolder()) {
    return platform::error("not a directory: " + joinNodePath(path.first(path.size() - 1)));
  }
  RETURN_IF_ERROR(load(*parent));
  if (parent->children.count(path.back()) != 0) return alreadyExists(path);
  // The node starts unloaded, so a folder placed here is read from the store only when a path
  // first enters it.
  auto child = std::make_unique<node>();
  child->ref = ref;
  parent->children.emplace(path.back(), std::move(child));
  // find() marked the ancestors but not the parent itself.
  parent->changed = true;
  return platform::ok();
}

platform::status mutableTree::remove(std::span<const std::string> path, bool recursive) {
  if (path.empty()) return platform::error("cannot remove the root folder");
  // This first walk marks nothing, so a missing path or a refused folder leaves the tree as it
  // was. It also loads the parent, which the second walk returns without loading. A folder needs
  // `recursive` even when it is empty.
  ASSIGN_OR_RETURN(node * n, find(path, false));
  if (n->ref.isFolder() && !recursive) {
    return platform::error(joinNodePath(path) + " is a directory; use a recursive removal");
  }
  ASSIGN_OR_RETURN(node * parent, find(path.first(path.size() - 1), true));
  parent->children.erase(path.back());
  parent->changed = true;
  return platform::ok();
}

platform::status mutableTree::move(std::span<const std::string> from,
                                   std::span<const std::string> to) {
  if (from.empty() || to.empty()) return platform::error("cannot move the root folder");
  // Whole segments are compared, so /a cannot move to /a or /a/b but can move to /ab. This also
  // ensures that the target's parent is not inside the subtree detached below.
  if (to.size() >= from.size() && std::equal(from.begin(), from.end(), to.begin())) {
    return platform::error("cannot move " + joinNodePath(from) + " into itself");
  }
  // Every check comes before the first change.
  RETURN_IF_ERROR(find(from, false));
  ASSIGN_OR_RETURN(node * target_parent, find(to.first(to.size() - 1), false));
  if (!target_parent->ref.isFolder()) {
    return platform::error("not a directory: " + joinNodePath(to.first(to.size() - 1)));
  }
  RETURN_IF_ERROR(load(*target_parent));
  if (target_parent->children.count(to.back()) != 0) return alreadyExists(to);

  ASSIGN_OR_RETURN(node * source_parent, find(from.first(from.size() - 1), true));
  // The index operator would insert an empty pointer for a missing name; the check of `from` above
  // rules that out. The node moves with its loaded children and unflushed changes.
  auto moved = std::move(source_parent->children[from.back()]);
  source_parent->children.erase(from.back());
  source_parent->changed = true;
  // The target's parent is looked up again because the earlier walk marked nothing, and its
  // ancestors must now be marked. Its folders are already loaded, so this walk reads nothing from
  // the store.
  ASSIGN_OR_RETURN(target_parent, find(to.first(to.size() - 1), true));
  target_parent->children.emplace(to.back(), std::move(moved));
  target_parent->changed = true;
  return platform::ok();
}

platform::result<nodeRef> mutableTree::flush() {
  // With nothing changed, this returns the root's existing reference without writing.
  return flushNode(*root_);
}

}  // namespace devnode
