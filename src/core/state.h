#pragma once

// The identity state: every durable fact of the household (members, devices, invitations, replay
// nonces, the audit trail, share links, link uploads, held deliveries, recovery bookkeeping) in one
// JSON document, state.json. The records are plain values; the service record owns the one live
// copy and guards it with the service lock.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform::json {
class writer;
}

namespace core {

inline constexpr std::string_view kStateFile = "state.json";

// Device, member and invitation states.
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kRevoked = "revoked";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kProvisioning = "provisioning";
inline constexpr std::string_view kSuspended = "suspended";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kRequested = "requested";
inline constexpr std::string_view kReserved = "reserved";

// Storage areas.
inline constexpr std::string_view kFilesArea = "files";
inline constexpr std::string_view kBackupsArea = "backups";

// Browser sessions slide forward by this much on each use.
inline constexpr int64_t kBrowserSessionSeconds = 604800;
// The audit trail keeps this many newest events.
inline constexpr size_t kMaxEvents = 1000;

struct device {
  std::string photo_backup_epoch;
  uint64_t backup_resume_generation = 0;
  int64_t expires_at = 0;  // 0: never expires
  std::string id;
  std::string public_key;  // unpadded Base64url of the Ed25519 key
  std::string label;
  std::string platform;  // "ios", "android", "browser" or "desktop"
  bool manage_devices = false;
  std::string state;
  int64_t added_at = 0;
  int64_t last_seen = 0;
  int64_t revoked_at = 0;
  std::string sync_root;
  std::string backup_mid;                    // legacy per-device backup container
  std::vector<std::string> backup_versions;  // legacy; kept as loaded

  bool operator==(const device&) const = default;

  // Active and not past its session end.
  bool isUsable(int64_t now) const {
    return state == kActive && (expires_at == 0 || expires_at > now);
  }
};

struct user {
  bool review = false;
  std::string catalog_mid;
  std::string catalog_area;  // in memory only: the area of a per-request copy
  uint64_t content_generation = 0;
  std::string content_reset_mode;
  int64_t content_reset_at = 0;
  std::string id;
  std::string display_name;
  std::string bio;
  std::string avatar_cid;
  std::string avatar_media_type;
  std::string authority_uid;
  std::string backup_mid;
  std::string root_mid;
  std::vector<std::string> retired_backup_mids;
  std::string drive_mid;
  std::string identity_mid;
  bool admin = false;
  std::string state;
  uint64_t revision = 0;
  std::map<std::string, device> devices;

  bool operator==(const user&) const = default;
  bool isActive() const { return state == kActive; }
};

struct invitation {
  bool review = false;
  std::string id;
  std::string kind;  // "setup", "member" or "device"
  std::string secret_hash;
  std::string user_id;
  std::string issuer;
  int64_t expires = 0;
  std::string public_key;
  std::string label;
  std::string platform;
  std::string device_id;
  std::string state;

  bool operator==(const invitation&) const = default;
};

struct event {
  int64_t at = 0;
  std::string actor;
  std::string target;
  std::string action;

  bool operator==(const event&) const = default;
};

// A share link (file, folder or upload share).
struct managedShare {
  std::string token;
  std::string user_id;
  std::string area;  // "storage_area"; "" reads as "files"
  std::string path;
  std::string kind;        // "file", "folder" or "upload"
  std::string created_at;  // RFC 3339, UTC
  std::string expires_at;  // RFC 3339, UTC
  int64_t max_viewers = 0;
  std::string password_hash;
  std::map<std::string, bool> viewers;  // digest of viewer id -> true
  std::string mid;
  std::string version;
  std::string cid;
  bool revoked = false;
  int64_t max_bytes = 0;
  int64_t uploads = 0;

  bool operator==(const managedShare&) const = default;
};

// An upload in progress through an upload share. Stored with its field names as keys.
struct linkUpload {
  std::string token;
  std::string viewer;
  std::string name;
  int64_t size = 0;
  int64_t offset = 0;
  std::string handle;
  std::string scratch;
  int64_t expires = 0;
  bool busy = false;  // in memory only

  bool operator==(const linkUpload&) const = default;
};

// A file received through a link, waiting for its member.
struct heldDelivery {
  std::string user_id;
  std::string path;
  int64_t arrived_at = 0;

  bool operator==(const heldDelivery&) const = default;
};

// A replay store: nonce keys (digests) with the time after which each may be purged. Entries are
// kept in key order, the order of the file form, with an index by purge time so that purging visits
// only the expired entries. The file form of the entries is kept in groups by the first two bytes
// of the key, so that adding or removing an entry re-encodes only its group. Not thread-safe: the
// lock of its owner guards it.
class replayStore {
 public:
  bool contains(const std::string& key) const { return entries_.contains(key); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::map<std::string, int64_t>& entries() const { return entries_; }

  // Records `key` until `until`, replacing an earlier time of the same key.
  void insert(const std::string& key, int64_t until);
  // Removes every entry whose time is below `now`.
  void purgeBefore(int64_t now);

  // A number drawn anew (unique in the process) at every change: equal numbers mean equal entries.
  uint64_t version() const { return version_; }

  // Appends the members of the store's object as the state file writes them (each one on its own
  // line, indented by four spaces, separated by commas; no braces).
  void appendMembers(std::string& out) const;

 private:
  struct group {
    size_t count = 0;
    bool stale = true;  // the text no longer matches the group's entries
    std::string text;
  };
  group& groupOf(std::string_view key);
  void erase(std::map<std::string, int64_t>::iterator it);
  void touch();

  std::map<std::string, int64_t> entries_;
  std::set<std::pair<int64_t, std::string>> by_time_;
  mutable std::map<std::string, group, std::less<>> groups_;
  uint64_t version_ = 0;
};

// A number drawn anew at every call, unique in the process: the versions of the replay store and
// of record maps.
uint64_t drawVersion();

// Records by key that count their changes, for the collections that grow large (share links, link
// uploads, deliveries): reading is free, and every change goes through `edit()`, which draws a new
// `version()`, so that a save skips the whole collection when its version is the one it last
// wrote. Take `edit()` for each change and do not keep the reference across a save. Not
// thread-safe: the lock of its owner guards it.
template <class T>
class recordMap {
 public:
  using map = std::map<std::string, T>;
  const map& records() const { return records_; }
  map& edit() {
    version_ = drawVersion();
    return records_;
  }
  // Equal numbers mean equal records (a copy keeps its source's number).
  uint64_t version() const { return version_; }

  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }
  typename map::const_iterator begin() const { return records_.begin(); }
  typename map::const_iterator end() const { return records_.end(); }
  typename map::const_iterator find(const std::string& key) const { return records_.find(key); }

 private:
  map records_;
  uint64_t version_ = 0;
};

struct state {
  recordMap<managedShare> shares;
  recordMap<linkUpload> link_uploads;
  recordMap<heldDelivery> deliveries;
  // Written as null until first used, as the document has always been written.
  std::optional<std::map<std::string, std::string>> recovery_hashes;
  int64_t version = 1;
  std::string node_id;
  std::map<std::string, user> users;
  std::map<std::string, invitation> invitations;
  replayStore nonces;  // replay store of signed requests
  std::optional<std::vector<event>> events;
};

// Reads and validates state.json. A missing file gives a new version-1 state for `node_id`; a
// file that fails any check is refused with that check's message and left untouched. The file's
// exact text is stored in `*text` when given ("" for a missing file).
platform::result<state> loadState(const std::string& path, const std::string& node_id,
                                  std::string* text = nullptr);

// Decodes and validates a state document (the checks of loadState).
platform::result<state> decodeState(std::string_view text, const std::string& node_id);

// The document's file form: two-space indented JSON, HTML-sensitive characters escaped.
std::string encodeState(const state& st);

// Encodes states in their file form (the bytes of encodeState), keeping each member, invitation,
// share, link upload, delivery and event with the text it was last encoded to: a record equal to
// its kept copy reuses that text, so a save re-encodes only what changed. The output buffer is the
// caller's and keeps its capacity between saves.
// Not thread-safe: the owner's lock guards it.
class stateEncoder {
 public:
  // Writes the file form of `st` into `out` and returns true, or returns false (leaving `out` as it
  // is) when `st` encodes to the same bytes as at the previous call that returned true.
  bool encode(const state& st, std::string& out);

 private:
  template <class T>
  struct keptRecords {
    std::map<std::string, std::pair<T, std::string>> by_key;
    uint64_t version = 0;  // of the record map last encoded, when it has one
  };
  template <class T, class Fn>
  bool refresh(keptRecords<T>& kept, const std::map<std::string, T>& records, Fn write);
  template <class T, class Fn>
  bool refresh(keptRecords<T>& kept, const recordMap<T>& records, Fn write);
  template <class T>
  static void appendRecords(std::string& out, const keptRecords<T>& kept);
  bool refreshEvents(const std::optional<std::vector<event>>& events);

  bool primed_ = false;
  keptRecords<managedShare> shares_;
  keptRecords<linkUpload> link_uploads_;
  keptRecords<heldDelivery> deliveries_;
  keptRecords<user> users_;
  keptRecords<invitation> invitations_;
  std::string head_;  // recovery hashes, version and node id
  uint64_t nonces_version_ = 0;
  bool events_null_ = true;
  std::vector<std::pair<event, std::string>> events_;
};

// A member record in its JSON form: compact text, as mirrored into the member's identity
// container; and the writers of the member and device forms for larger documents.
std::string encodeUser(const user& u);
void writeUser(platform::json::writer& w, const user& u);
void writeDevice(platform::json::writer& w, const device& d);

// Appends an audit event, keeping the newest kMaxEvents.
void audit(state& st, int64_t at, std::string actor, std::string target, std::string action);

// Slides an active, unexpired browser session 7 days past `now`; other devices are untouched.
void refreshBrowserSession(device& d, int64_t now);

// Finds the member and device holding `key` (unpadded Base64url); nullptrs when none.
struct deviceRef {
  user* member = nullptr;
  device* dev = nullptr;
};
deviceRef findDeviceByKey(state& st, std::string_view key);
// As findDeviceByKey, but only a usable device of an active member: the test every re-check
// after a released lock makes. Nullptrs otherwise.
deviceRef findUsableDevice(state& st, std::string_view key, int64_t now);

// Every container holding backup content of `member`: the legacy per-device containers (valid mids
// only, devices in id order), then the retired containers, then the current one. Duplicates stay.
std::vector<std::string> backupContainers(const user& member);

// 8 to 256 characters from A-Z, a-z, 0-9, "-" and "_": the form of a container id.
bool isValidMid(std::string_view mid);

// 22 to 64 characters from A-Z, a-z, 0-9, "-" and "_": share tokens and viewer ids.
bool isValidToken(std::string_view token);

}  // namespace core
