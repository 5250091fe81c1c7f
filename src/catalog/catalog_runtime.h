#pragma once

// The runtime's side of the catalogs: one `userCatalog` per member (the loaded index and the
// locks that order its readers and its one writer), opening the catalog container, loading its
// rows into an index, the reference journal that repairs the node's reference counts after an
// interrupted commit, readers, ranged content reads, and the transactions that change a catalog.
//
// Lock order: catalogs_mu_ (only around the map lookup), then a catalog's write_mu_, then either
// its index_mu_ or its pub_mu_, never both. No catalog lock is held while the service lock is,
// and catalogs_mu_ is never held during a node call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_index.h"
#include "core/state.h"
#include "node/runtime_impl.h"
#include "platform/http.h"
#include "platform/mutex.h"
#include "platform/shared_mutex.h"

namespace catalog {

class catalogTx;

inline constexpr std::string_view kUnavailable = "catalog unavailable; retry";
inline constexpr std::string_view kStorageModel = "hybrid/v1";
// Rows asked for per scan call.
inline constexpr int kScanBatch = 1000;
// References passed to the node per VCAddRef or VCDelRef call.
inline constexpr size_t kRefBatch = 1000;
// How long an operation's receipt counts, in seconds (14 days).
inline constexpr int64_t kReceiptSeconds = 1209600;
// Publishing schedule, in seconds: a publish is due this long after the latest change, and at
// the latest this long after the first unpublished change.
inline constexpr int64_t kQuietSeconds = 2;
inline constexpr int64_t kMaxDelaySeconds = 30;

// One member's catalog. Thread-safe: readers hold index_mu_ for reading while they look at the
// index; the one writer holds write_mu_ throughout and index_mu_ for writing only while it
// changes the index.
class userCatalog {
 public:
  explicit userCatalog(const core::user& owner);
  userCatalog(const userCatalog&) = delete;
  userCatalog& operator=(const userCatalog&) = delete;

  // The private copy of the member: id, state, authority uid and the container mids.
  const core::user& owner() const { return owner_; }

  // Serialises everything that opens, loads, changes or publishes this catalog.
  platform::mutex& writeMu() RETURN_CAPABILITY(write_mu_) { return write_mu_; }

  // Runs `fn` over the loaded index under the read lock; false (fn not run) when none is loaded.
  bool withIndex(const std::function<void(const catalogIndex&)>& fn) EXCLUDES(index_mu_);
  // Whether an index is loaded.
  bool loaded() EXCLUDES(index_mu_);
  // The loaded index for the writer, or nullptr. It stays valid while write_mu_ is held (only
  // holders of write_mu_ replace or drop it).
  catalogIndex* writerIndex() REQUIRES(write_mu_) EXCLUDES(index_mu_);
  // Installs a freshly loaded index.
  void setIndex(std::unique_ptr<catalogIndex> index) REQUIRES(write_mu_) EXCLUDES(index_mu_);
  // Changes the loaded index under the write lock (readers wait; they never see half a change).
  void changeIndex(const std::function<void(catalogIndex&)>& fn) REQUIRES(write_mu_)
      EXCLUDES(index_mu_);
  // Drops the index: the next reader or writer reloads it from the container.
  void invalidate() REQUIRES(write_mu_) EXCLUDES(index_mu_);

  // Records a change for publishing.
  void markDirty() EXCLUDES(pub_mu_);

  // The publishing bookkeeping (Unix seconds; 0 is "never").
  struct publishState {
    int64_t dirty_since = 0;  // first change not yet published; 0 when everything is published
    int64_t last_write = 0;   // most recent change
    int64_t not_before = 0;   // earliest next publish attempt
    int64_t failures = 0;     // consecutive failed publish attempts
    bool requested = false;   // a device asked for an early publish
  };
  publishState publishing() EXCLUDES(pub_mu_);
  void updatePublishing(const std::function<void(publishState&)>& fn) EXCLUDES(pub_mu_);
  // When the next publish is due (Unix seconds, by the process clock), or 0 when nothing waits.
  int64_t publishDue() EXCLUDES(pub_mu_);

 private:
  const core::user owner_;

  platform::mutex write_mu_;
  platform::sharedMutex index_mu_ ACQUIRED_AFTER(write_mu_);
  std::unique_ptr<catalogIndex> index_ GUARDED_BY(index_mu_);  // null: not loaded or dropped

  platform::mutex pub_mu_ ACQUIRED_AFTER(write_mu_);
  publishState publish_ GUARDED_BY(pub_mu_);
};

// When a catalog with publishing bookkeeping `p` is due for its next publish at time `now`: the
// earlier of the quiet period after the latest change and the maximum delay after the first
// unpublished change (or at once when an early publish was asked for), never before `not_before`.
// 0 when nothing waits.
int64_t publishDueAt(const userCatalog::publishState& p, int64_t now);

// The catalogs of every member and the operations on them. Thread-safe.
class catalogRuntime {
 public:
  // `node` gives sessions, container versions and the RPC record; it must outlive this.
  explicit catalogRuntime(node::runtimeImpl& node);
  catalogRuntime(const catalogRuntime&) = delete;
  catalogRuntime& operator=(const catalogRuntime&) = delete;

  // The member's catalog cache, made (or replaced, when the member's catalog container changed)
  // on first use. The pointer stays valid for the life of the runtime.
  userCatalog& catalogOf(const core::user& member) EXCLUDES(catalogs_mu_);
  // The member's catalog cache when one exists for the member's present catalog container;
  // nullptr otherwise (nothing is made).
  userCatalog* findCatalog(const core::user& member) EXCLUDES(catalogs_mu_);
  // Every member's present catalog cache, in member id order. The pointers stay valid for the life
  // of the runtime.
  std::vector<userCatalog*> catalogList() EXCLUDES(catalogs_mu_);

  // A session and a handle on "cur" of the catalog container, loading the index when none is
  // loaded. A stale session is forgotten and the open tried once more. The caller closes the
  // handle with VCClose.
  struct opened {
    std::string sid;
    node::handle handle;
  };
  result<opened> open(userCatalog& uc) REQUIRES(uc.writeMu());

  // Reads the whole of one hash in field order, calling `row` for each (field, text value).
  status catalogScan(const node::handle& h, const std::string& hash,
                     const std::function<status(const std::string&, std::string)>& row);
  result<std::map<std::string, std::string>> catalogMeta(const node::handle& h);
  // Decodes every row of the catalog container into a new index, replays the reference journal.
  result<std::unique_ptr<catalogIndex>> loadCatalogIndex(userCatalog& uc, const std::string& sid,
                                                         const node::handle& h)
      REQUIRES(uc.writeMu());

  // The reference journal of a member: <state>/catalog-refs/<digest of the member id>.json.
  std::string refJournalPath(const std::string& member_id) const;
  // Sets the node's counts of the journal's content identifiers to the index's, then removes
  // the journal. A journal of another container is removed without any change.
  status reconcileCatalogRefs(userCatalog& uc, const std::string& sid, const catalogIndex& index)
      REQUIRES(uc.writeMu());
  // Changes the node's reference counts of a container by the signed amounts given, in lists
  // of at most kRefBatch references per call (each list one change on the node). The calls
  // already made stay in effect on failure. A stale session of `owner` is replaced (in `sid`)
  // and the call tried once more.
  status adjustCatalogRefs(const core::user& owner, std::string& sid, const std::string& mid,
                           const std::vector<std::pair<std::string, int64_t>>& deltas);

  // Runs `fn` over the member's index under its read lock, loading the index first when needed.
  status readCatalog(const core::user& member,
                     const std::function<status(const catalogIndex&)>& fn);

  // `count` bytes of content `cid` from `start`, read from the node's gateway.
  result<std::string> readContent(const std::string& cid, int64_t start, int64_t count);

  // ----- Transactions
  // Commits `tx` (built on the writer's index): reference additions, then the rows in one node
  // transaction, then the index, then reference removals; the journal covers the references
  // while they change.
  status commitCatalog(userCatalog& uc, const std::string& sid, const node::handle& h,
                       catalogTx& tx) REQUIRES(uc.writeMu());
  status writeCatalogRows(const node::handle& h, const catalogTx& tx);
  // Runs one catalog-changing operation: replays the stored reply of `op_id` when there is one,
  // otherwise runs `fn` over a fresh transaction and commits it with a 14-day receipt.
  using txFunction = std::function<result<platform::json::value>(catalogTx&)>;
  result<platform::json::value> writeCatalog(const core::user& member, const std::string& op_id,
                                             const std::string& fingerprint,
                                             const txFunction& fn);

  node::runtimeImpl& node() { return node_; }

 private:
  // Runs a session-using node call; when the node calls the session stale, forgets it, logs in
  // again (updating `sid`) and runs the call once more.
  template <class T>
  result<T> withSession(const core::user& owner, std::string& sid,
                        const std::function<result<T>(const std::string&)>& call);
  result<platform::json::value> writeOpened(userCatalog& uc, const opened& o,
                                            const std::string& op_id,
                                            const std::string& fingerprint, const txFunction& fn)
      REQUIRES(uc.writeMu());
  status writeJournal(const userCatalog& uc, const std::vector<std::string>& cids);
  void closeHandle(const node::handle& h);

  node::runtimeImpl& node_;
  const std::unique_ptr<platform::http::client> content_client_;

  platform::mutex catalogs_mu_;
  std::map<std::string, std::unique_ptr<userCatalog>> catalogs_ GUARDED_BY(catalogs_mu_);
  // Caches replaced after a change of container; kept so that references handed out stay valid.
  std::vector<std::unique_ptr<userCatalog>> retired_ GUARDED_BY(catalogs_mu_);
};

}  // namespace catalog
