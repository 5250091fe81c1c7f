#pragma once

// The service record: the configuration, the identity state and everything the request path
// shares, guarded by the one service lock `mu`. Lock order: a drive lock is never awaited while
// `mu` is held; node calls never run under `mu`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/state.h"
#include "core/upload.h"
#include "platform/json.h"
#include "platform/mutex.h"
#include "platform/status.h"
#include "platform/wake_signal.h"

namespace core {

class runtime;
class catalogs;

class uploadCommits;

// Threads started for background work (catalog migrations), joined when this goes away.
// Thread-safe.
class taskGroup {
 public:
  taskGroup() = default;
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;
  ~taskGroup();

  void start(std::function<void()> task) EXCLUDES(mu_);
  // Waits for every task started so far.
  void wait() EXCLUDES(mu_);

 private:
  platform::mutex mu_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// A short-lived right to read one file over "/v1/file", kept in memory only under the digest of
// its text (the text itself is never stored).
struct ticket {
  std::string cid;
  uint64_t generation = 0;  // the member's content generation when issued
  std::string user_id;
  std::string device_id;
  std::string path;
  std::string area;     // "files" or "backups"
  int64_t expires = 0;  // Unix seconds
};
inline constexpr int64_t kTicketSeconds = 300;
inline constexpr size_t kMaxTickets = 1000;

// When a member's failed catalog migration may be tried again.
struct migrationRetry {
  int64_t failures = 0;    // attempts failed in a row
  int64_t not_before = 0;  // Unix seconds
};

// Drive locks taken by service::lockDrive or lockUser, released in reverse order when this object
// is destroyed (or by release()). Movable; used by one thread.
class [[nodiscard]] heldDriveLocks {
 public:
  heldDriveLocks() = default;
  heldDriveLocks(heldDriveLocks&& other) noexcept : held_(std::move(other.held_)) {
    other.held_.clear();
  }
  heldDriveLocks& operator=(heldDriveLocks&& other) noexcept {
    release();
    held_ = std::move(other.held_);
    other.held_.clear();
    return *this;
  }
  heldDriveLocks(const heldDriveLocks&) = delete;
  ~heldDriveLocks() { release(); }

  void release();

 private:
  friend class service;
  std::vector<platform::mutex*> held_;
};

// Admits at most a burst of requests per client address, refilled at a steady rate per second: the
// budget of requests from keys that are not enrolled. Not thread-safe: its owner's lock guards it.
class addressRateLimit {
 public:
  addressRateLimit(int64_t burst, int64_t per_second, size_t max_addresses)
      : burst_(burst), per_second_(per_second), max_addresses_(max_addresses) {}

  // Takes one request from the budget of `address` at `now` (seconds); false when it is spent, or
  // when too many addresses are being tracked to take on another.
  bool allow(const std::string& address, int64_t now);

 private:
  struct bucket {
    int64_t tokens = 0;
    int64_t at = 0;
  };
  const int64_t burst_;
  const int64_t per_second_;
  const size_t max_addresses_;
  std::map<std::string, bucket> buckets_;
};

// Thread-safe through `mu`: fields marked GUARDED_BY(mu) are touched only with it held; the
// constant fields are fixed before the listener starts.
class service {
 public:
  // `on_disk` is the exact text of state.json as read at start ("" when there was none), so
  // that an unchanged state is not rewritten.
  service(config cfg, std::string fingerprint, state st, std::string on_disk);
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Constant after start.
  const config cfg;
  const std::string fingerprint;  // certificate SHA-256 in household mode, else ""
  // The X25519 transport key and its public half (raw 32 bytes each): set once during start,
  // before the listener runs; read-only after.
  std::string transport_key;
  std::string transport_public_key;
  // The node side. Set during start, before the listener runs; not owned.
  core::runtime* node = nullptr;
  // The catalog side. Set during start, before the listener runs; not owned. Null: no drive
  // operation that needs a catalog is available.
  core::catalogs* catalog = nullptr;
  // The catalog's upload commit. Set during start, before the listener runs; not owned. Null:
  // accepted uploads stay staged (listed and readable) until a commit side takes them.
  core::uploadCommits* commits = nullptr;

  platform::mutex mu;  // the service lock
  state st GUARDED_BY(mu);
  // Set when a save failed: signed requests are refused until the process restarts, because
  // the memory copy holds changes the disk does not.
  bool fatal GUARDED_BY(mu) = false;
  // Replay store of chunk writes ("upload_write"), kept in memory only.
  replayStore chunk_nonces GUARDED_BY(mu);
  // Replay store of requests signed by keys that are not enrolled, kept in memory only and small,
  // and the per-address budget of such requests: strangers never fill the household's store.
  replayStore stranger_nonces GUARDED_BY(mu);
  addressRateLimit stranger_rate GUARDED_BY(mu){20, 5, 10000};
  // Uploads in progress by upload id, mirrored in uploads.json. Every change goes through
  // `uploads.edit` or `uploads.erase`, so that saveUploads looks at the changed records alone.
  uploadRecords uploads GUARDED_BY(mu);
  // Invitation ids of claims whose node work runs with the service lock released: a second
  // resume of the same claim is refused while one runs.
  std::set<std::string> busy_claims GUARDED_BY(mu);
  // Members whose catalog migration runs now, and when a failed one may run again.
  std::set<std::string> migrating GUARDED_BY(mu);
  std::map<std::string, migrationRetry> migration_retry GUARDED_BY(mu);
  // Open file tickets by digest of the ticket text.
  std::map<std::string, ticket> tickets GUARDED_BY(mu);
  // Wakes the catalog worker: anyone with work for it (a publish request, an accepted upload, a
  // finished migration) signals without waiting; a signal sent while one is pending is dropped.
  // Synchronized internally.
  platform::wakeSignal commit_wake;

  // Sets `fatal` after a failed state write and logs why (once): from then on every signed request
  // is refused until the process restarts.
  void turnFatal(const platform::error& why) REQUIRES(mu);
  // Whether `fatal` is set, readable without the service lock (for the operator's log).
  bool isFatal() const { return fatal_seen_.load(std::memory_order_acquire); }
  // Notes one request refused because the service is fatal. Logs at most one line a minute
  // (the first at once), with the number of refusals since the last line. Thread-safe.
  void noteRefusedWhileFatal();

  // Writes state.json now, with the service lock held, when the state differs from what was last
  // written. A failed write sets `fatal`, fails every request waiting in commit and is returned.
  // Between beginDeferredSaves and endDeferredSaves on the calling thread it writes nothing and
  // succeeds: the caller commits before it answers.
  platform::status save() REQUIRES(mu);

  // Notes that the state holds a change that must be on disk before its reply is sent; returns
  // the ticket to wait for with commit.
  uint64_t noteChange() REQUIRES(mu);

  // Waits, without the service lock, until a save that includes every change noted up to `ticket`
  // is on disk. One waiting caller writes for all: the changes applied while a save is being
  // flushed are written together by the next one. Fails when that save fails (the service is then
  // fatal) or an earlier one failed.
  platform::status commit(uint64_t ticket) EXCLUDES(mu);

  // Saves of the calling thread between these two calls are left to the commit that follows (an
  // operation whose only effect is on the state carries its change and its nonce in one write).
  void beginDeferredSaves() REQUIRES(mu) { deferring_ = std::this_thread::get_id(); }
  void endDeferredSaves() REQUIRES(mu) { deferring_ = std::thread::id(); }

  // Writes uploads.json when its encoding differs from the last one written or loaded; costs
  // nothing when the map's version is the one last saved. A failed write sets `fatal` and fails
  // with "upload recovery storage unavailable".
  platform::status saveUploads() REQUIRES(mu);

  // Reads uploads.json at start (a missing file is no upload) and recomputes the progress of
  // unfinished local uploads from their staged files.
  platform::status loadUploads() REQUIRES(mu);

  // The staged file of an upload: "incoming/<digest of the id>" in the state directory.
  std::string stagedPath(const std::string& upload_id) const;
  // Its acknowledged-offset record: the staged file's path + ".ack".
  std::string ackPath(const std::string& upload_id) const;
  // The free space the state volume keeps: cfg.upload_reserve_bytes, or kDefaultUploadReserve.
  uint64_t uploadReserve() const;

  // Removes an upload: its staged file and acknowledged-offset record, for a record of an upload
  // received through the node the node-side upload (its abort is logged when it fails), its lock
  // and its record.
  void removeUpload(const std::string& upload_id) REQUIRES(mu);

  // Uploads that have a chunk waiting for its turn (at most one each), with whether a chunk write
  // of that upload ended (recorded or failed) since it began to wait; `chunk_written` is
  // signalled when one ends. Waits hold the service lock.
  std::map<std::string, bool> chunks_ahead GUARDED_BY(mu);
  platform::condVar chunk_written{&mu};

  // The lock of one upload, which keeps its chunk writes in order while they are written without
  // the service lock. Awaited only without the service lock; created on first use and dropped
  // with the upload (holders keep it alive).
  std::shared_ptr<platform::mutex> uploadLock(const std::string& upload_id) REQUIRES(mu);

  // Appends an audit event at the current time; the next save writes it.
  void audit(std::string actor, std::string target, std::string action) REQUIRES(mu);

  std::string statePath() const;

  // Takes the lock of one drive container. The service lock is released while waiting and held
  // again on return, so anything read before must be checked again. A drive lock is never awaited
  // with the service lock held: holders of a drive lock may wait for the service lock.
  heldDriveLocks lockDrive(const std::string& mid) REQUIRES(mu);

  // Takes the locks of all of a member's containers in the one fixed order: the drive, then the
  // backup containers (skipping any equal to the drive).
  heldDriveLocks lockUser(const user& member) REQUIRES(mu);

  // Takes the lock that serialises publishing one member's record to the node, so that records
  // reach the node in the order they were made. Same rules as lockDrive: the service lock is
  // released while waiting, and it is taken after any of the member's drive locks.
  heldDriveLocks lockRecord(const std::string& member_id) REQUIRES(mu);

 private:
  void appendDriveLock(heldDriveLocks& held, const std::string& mid) REQUIRES(mu);

  // Brings the encoder's file form up to date with the state.
  void encodeLocked() REQUIRES(mu, write_mu_);
  // Writes the encoder's file form when it is not on disk yet.
  platform::status flushLocked() REQUIRES(write_mu_);
  // Records the outcome of a save that covered the changes noted up to `covered` and wakes the
  // requests waiting in commit.
  void recordSave(uint64_t covered, bool written) EXCLUDES(commit_mu_);
  // One group save for commit: encodes under the service lock, writes without it.
  void writeForCommit() EXCLUDES(mu, write_mu_, commit_mu_);

  uint64_t noted_ GUARDED_BY(mu) = 0;         // tickets handed out by noteChange
  std::thread::id deferring_ GUARDED_BY(mu);  // the thread whose saves are deferred, if any

  // Synchronized internally: mirrors `fatal` for readers without the lock, and limits the log
  // lines about refused requests (time of the last line, refusals not yet logged).
  std::atomic<bool> fatal_seen_{false};
  std::atomic<int64_t> refusal_logged_at_{0};
  std::atomic<int64_t> refusals_unlogged_{0};
  uploadsEncoder uploads_encoder_ GUARDED_BY(mu);
  bool uploads_unwritten_ GUARDED_BY(mu) = false;  // the encoder's text is not the file's

  // Serialises writes of state.json, so that an older encoding never replaces a newer one. The
  // encoder is changed only with the service lock held too (it reads the state), and read while
  // its file form is written without it.
  platform::mutex write_mu_ ACQUIRED_AFTER(mu);
  stateEncoder encoder_ GUARDED_BY(write_mu_);
  bool unwritten_ GUARDED_BY(write_mu_) = false;  // the encoder's file form is not on disk

  // The group commit: which changes are durable, and whether a save is under way or failed.
  platform::mutex commit_mu_ ACQUIRED_AFTER(mu);
  platform::condVar committed_{&commit_mu_};
  uint64_t durable_ GUARDED_BY(commit_mu_) = 0;
  bool committing_ GUARDED_BY(commit_mu_) = false;
  bool failed_ GUARDED_BY(commit_mu_) = false;
  // One lock per container id (and per member record, under "record:" + member id, which no
  // container id can equal), created on first use and never removed (so pointers stay valid).
  std::map<std::string, std::unique_ptr<platform::mutex>> drive_locks_ GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<platform::mutex>> upload_locks_ GUARDED_BY(mu);

 public:
  // Background tasks; declared last so that they are joined before anything they use goes.
  taskGroup tasks;
};

// Where an accepted upload goes next: the catalog's upload commit. Implementations are
// thread-safe.
class uploadCommits {
 public:
  virtual ~uploadCommits() = default;
  // Commits the accepted upload `upload_id` of the member `member_id` into the member's catalog
  // now and gives the commit reply (with upload_id and next_offset). Called with the service lock
  // held; releases it around the member's drive lock and the node work and holds it again on
  // return, so anything read before must be checked again. A failure that can never succeed (a
  // conflict with the catalog, the staged file gone, a content reset meanwhile) is recorded in
  // the upload's `failed` before it is returned.
  virtual platform::result<platform::json::value> finish(service& s, const std::string& member_id,
                                                         const std::string& upload_id)
      REQUIRES(s.mu) = 0;
  // The stored commit receipt of the upload `upload_id` when the device `device_id` sent it, for
  // an upload whose record is gone (committed and retired): the commit reply with upload_id and
  // next_offset. Fails with "invalid upload ID" or "upload expired or belongs to another device".
  // Called with the service lock held; releases it around the catalog read.
  virtual platform::result<platform::json::value> receipt(service& s, const std::string& member_id,
                                                          const std::string& device_id,
                                                          const std::string& upload_id)
      REQUIRES(s.mu) = 0;
};

inline constexpr std::string_view kCatalogMigrating =
    "marrowick.catalog.migrating: this drive is being upgraded; retry shortly";
inline constexpr std::string_view kNotWritable = "user is not writable";
// The pause after the first failed migration of a member, doubled after each further failure up
// to kMigrationMaxBackoff (seconds).
inline constexpr int64_t kMigrationBackoff = 60;
inline constexpr int64_t kMigrationMaxBackoff = 3600;

// Passes when the member has a catalog. Otherwise starts the member's migration in the
// background (unless one runs, or a failed one is still backing off) and fails with
// kCatalogMigrating; a member who is not active, or a service marked fatal, gets "user is not
// writable".
platform::status ensureCatalog(service& s, const user& member) REQUIRES(s.mu);

// The background migration of one member: creates and fills the catalog without the service
// lock, then records its mid in the state.
void migrateUser(service& s, const std::string& member_id) EXCLUDES(s.mu);

}  // namespace core
