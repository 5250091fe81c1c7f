#pragma once

// The service record: the configuration, the identity state and everything the request path
// shares, guarded by the one service lock `mu`. Lock order: a drive lock is never awaited while
// `mu` is held; node calls never run under `mu`.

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
#include "platform/mutex.h"
#include "platform/status.h"

namespace core {

class runtime;
class catalogs;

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

  platform::mutex mu;  // the service lock
  state st GUARDED_BY(mu);
  // Set when a save failed: signed requests are refused until the process restarts, because
  // the memory copy holds changes the disk does not.
  bool fatal GUARDED_BY(mu) = false;
  // Replay store of chunk writes ("upload_write"), kept in memory only.
  std::map<std::string, int64_t> chunk_nonces GUARDED_BY(mu);
  // Uploads in progress by upload id, mirrored in uploads.json.
  uploadMap uploads GUARDED_BY(mu);
  // Invitation ids of claims whose node work runs with the service lock released: a second
  // resume of the same claim is refused while one runs.
  std::set<std::string> busy_claims GUARDED_BY(mu);
  // Members whose catalog migration runs now, and when a failed one may run again.
  std::set<std::string> migrating GUARDED_BY(mu);
  std::map<std::string, migrationRetry> migration_retry GUARDED_BY(mu);
  // Open file tickets by digest of the ticket text.
  std::map<std::string, ticket> tickets GUARDED_BY(mu);

  // Writes state.json when its encoding differs from the on-disk copy. A failed write sets
  // `fatal` and is returned.
  platform::status save() REQUIRES(mu);

  // Writes uploads.json when its encoding differs from the last one written or loaded. A failed
  // write sets `fatal` and fails with "upload recovery storage unavailable".
  platform::status saveUploads() REQUIRES(mu);

  // Reads uploads.json at start (a missing file is no upload) and recomputes the progress of
  // unfinished local uploads from their staged files.
  platform::status loadUploads() REQUIRES(mu);

  // The staged file of an upload: "incoming/<digest of the id>" in the state directory.
  std::string stagedPath(const std::string& upload_id) const;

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

  std::string on_disk_ GUARDED_BY(mu);
  std::string uploads_on_disk_ GUARDED_BY(mu);
  // One lock per container id (and per member record, under "record:" + member id, which no
  // container id can equal), created on first use and never removed (so pointers stay valid).
  std::map<std::string, std::unique_ptr<platform::mutex>> drive_locks_ GUARDED_BY(mu);

 public:
  // Background tasks; declared last so that they are joined before anything they use goes.
  taskGroup tasks;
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
