#pragma once

// The node's durable state and every operation on it: sessions, containers (a working state
// "cur", numbered published versions, key-value hashes, reference counts), open handles with
// their transactions, the node's own file tree, and installed applications.
//
// Model:
// - A container's content is one tree root: a file (containers written through VFSetData: the
//   identity, avatar and scratch containers) or a folder (containers set with VFSetCid: drives,
//   backups, shares, applications). A new container holds an empty file. While a file root is
//   being written its bytes live in a working file; publishing stores them as content.
// - Publishing (VCBackup, VFSetCid) adds a numbered version holding the root and a copy of the
//   hashes; the newest version is "last". Versions are numbered 1, 2, … and never reused.
// - Privacy: a container belongs to the user whose session created it. Only the owner (or a
//   user that the household routes file maps to the container, or the node operator) may open
//   it. Containers created with the share rights 120022788, and installed applications, are
//   public: anyone, anonymous callers included, may read their published versions (not "cur").
//   Everyone else gets "1101:Permission denied".
// - Durability: each change is applied in memory and written to the journal before the
//   operation returns; a failed write stops all further changes (the store is then unusable
//   until restart, since memory holds a change the disk lacks). Stored content is never
//   deleted; removing versions, files or references only drops what points to it.
//
// Thread-safe: one lock guards the state; reads of immutable stored content run outside it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devnode/blob_store.h"
#include "devnode/journal.h"
#include "devnode/tree.h"
#include "platform/json.h"
#include "platform/mutex.h"
#include "platform/status.h"

namespace devnode {

// The rights word of share containers, which makes a container's published versions public.
inline constexpr int64_t kPublicRights = 120022788;

// Who is asking.
struct caller {
  std::string uid;            // the session's node user; empty for anonymous callers
  bool admin = false;         // the node's operator (its own command line): everything
  bool read_private = false;  // fault injection: may read every container
};

// Rows of a container's hashes: key -> field -> value.
using hashTable = std::map<std::string, std::map<std::string, std::string>>;

struct hashRow {
  std::string field;
  std::string value;
};

// What a handle names: its entry and, when asked for, the first bytes of its file.
struct handleStat : folderEntry {
  std::string head;
};

struct storeOptions {
  std::string dir;          // the store's folder
  std::string host_id;      // mixed into container ids, so that nodes differ
  std::string routes_path;  // the household routes file; absent file: no routes
  int64_t session_seconds = 3600;
  uint64_t snapshot_every = 1000;  // changes between snapshots
  size_t max_handles = 100000;
};

class store {
 public:
  static platform::result<std::unique_ptr<store>> open(storeOptions options);
  ~store();
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  // --- Sessions (they survive restarts and expire after options.session_seconds).
  platform::result<std::string> createSession(const std::string& uid) EXCLUDES(mu_);
  // The user of a live session; "" for the empty session id; "2:session id is not safe!" for
  // an unknown or expired one.
  platform::result<std::string> sessionUser(const std::string& sid) EXCLUDES(mu_);
  // Every live session id.
  std::vector<std::string> sessionIds() EXCLUDES(mu_);

  // --- Containers.
  // Creates (or finds: same app, type and mark give the same id) a container owned by the
  // caller. Refuses anonymous callers and another user's existing container.
  platform::result<std::string> createContainer(const caller& who, const std::string& app,
                                                const std::string& type, const std::string& mark,
                                                int64_t kind, int64_t rights) EXCLUDES(mu_);
  platform::result<int64_t> rights(const caller& who, const std::string& mid) EXCLUDES(mu_);
  // Publishes "cur" (root and hashes) as a new version; returns its number as text.
  platform::result<std::string> publish(const caller& who, const std::string& mid,
                                        const std::string& memo) EXCLUDES(mu_);
  // Makes stored content the container's root and publishes it; returns the version text.
  platform::result<std::string> setContent(const caller& who, const std::string& mid,
                                           const std::string& cid) EXCLUDES(mu_);
  // Removes every published version; "cur" stays.
  platform::status dropVersions(const caller& who, const std::string& mid) EXCLUDES(mu_);
  // "cur", the version numbers ascending, then "last" when a version exists.
  platform::result<std::vector<std::string>> versionNames(const caller& who, const std::string& mid)
      EXCLUDES(mu_);
  // Adds `delta` to a reference count (a count cannot drop below 0); returns the new count.
  platform::result<int64_t> adjustRef(const caller& who, const std::string& mid,
                                      const std::string& ref, int64_t delta) EXCLUDES(mu_);
  // Adds `delta` once for every entry of `refs` (an entry may repeat) as one change: when any
  // count would drop below 0 nothing changes. Returns the count of the last entry.
  platform::result<int64_t> adjustRefs(const caller& who, const std::string& mid,
                                       const std::vector<std::string>& refs, int64_t delta)
      EXCLUDES(mu_);
  platform::result<std::map<std::string, int64_t>> refCounts(const caller& who,
                                                             const std::string& mid) EXCLUDES(mu_);

  // --- Applications (operator only). Installs or updates application `aid` in a public
  // container whose id is `aid`, with `files` (path, bytes) as its published tree.
  platform::result<std::string> installApp(
      const caller& who, const std::string& aid, const std::string& version,
      const std::vector<std::pair<std::string, std::string>>& files) EXCLUDES(mu_);
  std::optional<std::string> appVersion(const std::string& aid) EXCLUDES(mu_);

  // --- Handles on a container version ("cur", "last" or a number), or (openAddress) on one
  // file of it ("vc://mid:version/path"). Handles live in memory only.
  platform::result<std::string> openContainer(const caller& who, const std::string& mid,
                                              const std::string& version) EXCLUDES(mu_);
  platform::result<std::string> openAddress(const caller& who, const std::string& address)
      EXCLUDES(mu_);
  platform::status closeHandle(const std::string& h) EXCLUDES(mu_);
  // Writing needs a handle on the root of "cur" opened by a user who may change it.
  platform::result<uint64_t> writeData(const std::string& h, std::string_view data, uint64_t offset)
      EXCLUDES(mu_);
  platform::status truncateData(const std::string& h, uint64_t size) EXCLUDES(mu_);
  platform::result<std::string> readData(const std::string& h, uint64_t offset, uint64_t count)
      EXCLUDES(mu_);
  // Name (last path segment, or the container id for a root) and content reference. A file
  // being written is answered from its size alone: its `cid` is empty until it is published (no
  // read, no hash). With `head_bytes`, `head` holds the file's first bytes, for telling its
  // media type.
  platform::result<handleStat> statHandle(const std::string& h, size_t head_bytes = 0)
      EXCLUDES(mu_);
  // The entries of a folder; nothing for a file.
  platform::result<folderEntries> listHandle(const std::string& h) EXCLUDES(mu_);

  // --- Hashes of the handle's version. Reads see the handle's own open transaction.
  // Rows of `key` whose field is above `after` in byte order, matching `pattern` ("" or a glob
  // with * and ?), at most `count`.
  platform::result<std::vector<hashRow>> scan(const std::string& h, const std::string& key,
                                              const std::string& after, const std::string& pattern,
                                              size_t count) EXCLUDES(mu_);
  // 1 when the field is new, 0 when it was replaced.
  platform::result<int64_t> hashSet(const std::string& h, const std::string& key,
                                    const std::string& field, const std::string& value)
      EXCLUDES(mu_);
  // Number of fields removed.
  platform::result<int64_t> hashDelete(const std::string& h, const std::string& key,
                                       const std::vector<std::string>& fields) EXCLUDES(mu_);
  // A transaction gathers the handle's hash changes, invisible to other handles until commit;
  // it is discarded when not committed within `seconds`.
  platform::status begin(const std::string& h, int64_t seconds) EXCLUDES(mu_);
  platform::status commit(const std::string& h) EXCLUDES(mu_);
  platform::status rollback(const std::string& h) EXCLUDES(mu_);

  // --- The node's file tree and content addresses. An address is a tree path ("/a/b"), a
  // container path ("vc://mid:version/path") or a content path ("/ipfs/<cid>/path" or
  // "ipfs/<cid>/path"). Tree operations need a signed-in caller.
  platform::result<folderEntries> list(const caller& who, const std::string& address) EXCLUDES(mu_);
  platform::result<folderEntry> stat(const caller& who, const std::string& address) EXCLUDES(mu_);
  platform::status makeFolder(const caller& who, const std::string& path, bool parents)
      EXCLUDES(mu_);
  platform::status move(const caller& who, const std::string& from, const std::string& to)
      EXCLUDES(mu_);
  // Copies any address into the tree (a reference: nothing is duplicated).
  platform::status copy(const caller& who, const std::string& from, const std::string& to)
      EXCLUDES(mu_);
  platform::status remove(const caller& who, const std::string& path, bool recursive) EXCLUDES(mu_);
  // Stores the tree below `path` and returns its identifier.
  platform::result<std::string> flush(const caller& who, const std::string& path) EXCLUDES(mu_);
  // Stores a copy of a local file (absolute path); returns its identifier.
  platform::result<std::string> addLocalFile(const caller& who, const std::string& path);
  // Checks that the content of a content address is held (it always stays: nothing is deleted).
  platform::status pin(const caller& who, const std::string& address) EXCLUDES(mu_);

  // --- Stored content.
  platform::result<std::string> readContent(const std::string& cid, uint64_t offset,
                                            uint64_t count);
  platform::result<repoUsage> usage();

 private:
  struct container;
  struct handle;
  struct address;

  store(storeOptions options, std::unique_ptr<journal> log);

  static platform::result<address> parseAddress(const std::string& text);

  // Applies one change to memory (validating it first: a refused change alters nothing).
  platform::status apply(const platform::json::value& change) REQUIRES(mu_);
  // Applies a change and writes it to the journal; snapshots when due.
  platform::status commitChange(platform::json::value change) REQUIRES(mu_);
  platform::result<platform::json::value> encodeState() REQUIRES(mu_);
  platform::status loadState(const platform::json::value& state) REQUIRES(mu_);
  platform::status writeSnapshot() REQUIRES(mu_);

  platform::result<container*> findContainer(const std::string& mid) REQUIRES(mu_);
  platform::status mayRead(const caller& who, const container& c, bool cur) REQUIRES(mu_);
  platform::status mayWrite(const caller& who, const container& c) REQUIRES(mu_);
  bool isRouted(const std::string& uid, const std::string& mid) REQUIRES(mu_);
  platform::result<handle*> findHandle(const std::string& h) REQUIRES(mu_);
  platform::result<std::string> addHandle(handle h) REQUIRES(mu_);
  // The rows of a published version, read before the handle is made: its rows id and rows.
  using versionRows = std::pair<std::string, std::shared_ptr<const hashTable>>;
  platform::result<versionRows> readVersionRows(const caller& who, const std::string& mid,
                                                const std::string& version) EXCLUDES(mu_);
  // `preloaded` (when its id is still the version's) spares reading the rows under the lock.
  platform::result<std::string> openAt(const caller& who, container& c, const std::string& version,
                                       std::vector<std::string> path,
                                       const versionRows& preloaded = {}) REQUIRES(mu_);
  // The working file's name inside the "working" folder, and its whole path.
  static std::string workingName(const std::string& mid);
  std::string workingPath(const std::string& mid) const;
  // The content of the root of "cur" (storing a working file's bytes first).
  platform::result<nodeRef> curRoot(container& c) REQUIRES(mu_);
  // Makes the root of "cur" a working file holding the root's bytes.
  platform::status startWorking(container& c) REQUIRES(mu_);
  // A published version ("last" or a number): its root and the content id of its hashes.
  platform::result<std::pair<nodeRef, std::string>> findVersion(container& c,
                                                                const std::string& version)
      REQUIRES(mu_);
  platform::result<nodeRef> rootAt(const caller& who, container& c, const std::string& version)
      REQUIRES(mu_);
  // The content a handle names; `working` when it is the working file of "cur".
  platform::result<nodeRef> targetOf(handle& h, bool* working) REQUIRES(mu_);
  platform::result<nodeRef> resolve(const caller& who, const address& a) REQUIRES(mu_);
  platform::result<std::string> publishRoot(container& c, const nodeRef& root,
                                            const std::string& memo) REQUIRES(mu_);
  platform::status requireTreeUser(const caller& who) const;
  platform::status checkTransaction(handle& h) REQUIRES(mu_);
  platform::result<handle*> writableHandle(const std::string& h) REQUIRES(mu_);

  // Constant after open.
  const storeOptions options_;
  blobStore blobs_;
  folderReader folders_;
  nodeRef empty_file_;
  nodeRef empty_folder_;

  platform::mutex mu_;
  std::unique_ptr<journal> journal_ GUARDED_BY(mu_);
  // Set when a change could not be written; every later change fails with it.
  std::optional<platform::error> broken_ GUARDED_BY(mu_);
  std::map<std::string, std::pair<std::string, int64_t>> sessions_ GUARDED_BY(mu_);  // uid, expiry
  std::map<std::string, std::unique_ptr<container>> containers_ GUARDED_BY(mu_);
  std::map<std::string, std::string> apps_ GUARDED_BY(mu_);  // application id -> version
  std::unique_ptr<mutableTree> tree_ GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<handle>> handles_ GUARDED_BY(mu_);
};

}  // namespace devnode
