#pragma once

// File trees made of stored content. A file is one stored item (its bytes); a folder is one
// stored item holding the canonical encoding of its entries (name, kind, identifier, size), so a
// whole tree has one identifier and trees share every unchanged part.
//
// Node paths are "/" followed by segments joined with "/": no empty segment after cleaning, no
// "." or "..", no NUL, valid UTF-8, at most 255 bytes per segment.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devnode/blob_store.h"
#include "devnode/cid.h"
#include "platform/mutex.h"
#include "platform/status.h"

namespace devnode {

// A reference to stored content.
struct nodeRef {
  contentKind kind = contentKind::kFolder;
  std::string cid;
  uint64_t size = 0;  // files: bytes; folders: total bytes of the files below
  bool isFolder() const { return kind == contentKind::kFolder; }
  friend bool operator==(const nodeRef&, const nodeRef&) = default;
};

struct folderEntry {
  std::string name;
  nodeRef ref;
};
// Entries in ascending byte order of their names, names unique.
using folderEntries = std::vector<folderEntry>;

// The canonical DAG-JSON form of a folder:
// {"entries":[{"cid":{"/":"b…"},"name":"…","size":N,"type":"file"|"folder"},…]}.
std::string encodeFolder(const folderEntries& entries);
platform::result<folderEntries> decodeFolder(std::string_view bytes);

// Splits a node path into segments ("/" and "" give none). Fails with "invalid path: <path>"
// for a relative path or a bad segment (see above).
platform::result<std::vector<std::string>> splitNodePath(std::string_view path);
std::string joinNodePath(std::span<const std::string> segments);

// Reads stored trees. Decoded folders are cached (they never change), up to a bound.
// Thread-safe.
class folderReader {
 public:
  explicit folderReader(blobStore& blobs) : blobs_(blobs) {}
  folderReader(const folderReader&) = delete;
  folderReader& operator=(const folderReader&) = delete;

  blobStore& blobs() { return blobs_; }

  // The entries of a stored folder.
  platform::result<std::shared_ptr<const folderEntries>> entries(const nodeRef& folder)
      EXCLUDES(mu_);
  // Follows `segments` down from `root`; kNotFound ("file does not exist: <path>") when a segment
  // is missing, "not a directory: <path>" when a file stands in the way.
  platform::result<nodeRef> resolve(const nodeRef& root, std::span<const std::string> segments)
      EXCLUDES(mu_);
  // Stores a folder with these entries and returns its reference.
  platform::result<nodeRef> storeFolder(const folderEntries& entries);
  // The reference of stored content named by an identifier (its kind from the identifier, its
  // size from the content); kNotFound when the content is not stored here.
  platform::result<nodeRef> refOf(std::string_view cid) EXCLUDES(mu_);

 private:
  static constexpr size_t kMaxCached = 4096;

  blobStore& blobs_;
  platform::mutex mu_;
  std::map<std::string, std::shared_ptr<const folderEntries>, std::less<>> cache_ GUARDED_BY(mu_);
};

// A mutable tree over stored content, as the node's own file space: folders are read from the
// store when first visited and written back as new content by flush(). Errors name the path:
// "file does not exist: …" (kNotFound), "file already exists: …" (kAlreadyExists),
// "not a directory: …". Thread-compatible: the owner serializes calls.
class mutableTree {
 public:
  // REQUIRES: `root` is a folder.
  mutableTree(folderReader& reader, nodeRef root);
  ~mutableTree();
  mutableTree(const mutableTree&) = delete;
  mutableTree& operator=(const mutableTree&) = delete;

  // The reference of the file or folder at `path` (its changed folders are stored first).
  platform::result<nodeRef> stat(std::span<const std::string> path);
  // A folder's entries, or the one entry of a file.
  platform::result<folderEntries> list(std::span<const std::string> path);
  // Creates a folder. Without `parents` the parent must exist and the folder must not; with it,
  // missing parents are made and an existing folder is accepted.
  platform::status mkdir(std::span<const std::string> path, bool parents);
  // Places stored content at `path`; the parent folder must exist and `path` must not.
  platform::status put(std::span<const std::string> path, const nodeRef& ref);
  // Removes a file, or a folder when `recursive`. The root cannot be removed.
  platform::status remove(std::span<const std::string> path, bool recursive);
  // Moves `from` to `to`; the parent of `to` must exist and `to` must not.
  platform::status move(std::span<const std::string> from, std::span<const std::string> to);
  // Stores every changed folder and returns the root's reference.
  platform::result<nodeRef> flush();

 private:
  struct node;

  platform::status load(node& folder);
  // The node at `path`, reading folders on the way. `touch` marks every folder on the way as
  // changed (the caller is about to change something below them).
  platform::result<node*> find(std::span<const std::string> path, bool touch);
  platform::result<nodeRef> flushNode(node& n);

  folderReader& reader_;
  std::unique_ptr<node> root_;
};

}  // namespace devnode
