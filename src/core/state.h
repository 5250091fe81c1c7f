#pragma once

// The identity state: every durable fact of the household (members, devices, invitations, replay
// nonces, the audit trail, share links, link uploads, held deliveries, recovery bookkeeping) in one
// JSON document, state.json. The records are plain values; the service record owns the one live
// copy and guards it with the service lock.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// A replay store: nonce keys with the time after which each may be purged, held compactly in
// groups by the first two bytes of the key. Groups sort as their keys do, and a group's entries are
// visited in key order, so that all entries in group order are in the order of the file form. A
// key that is a digest (64 lower-case hexadecimal characters, as every key the service makes) is
// held as its 32 bytes in its group's sorted list; any other key (from a file written by other
// means) is held as it is. Each group knows its earliest purge time, so that a purge visits only
// the groups holding expired entries, and the number drawn at its last change, so that an encoder
// keeping each group's text encodes again only the groups that changed. Not thread-safe: the lock
// of its owner guards it.
class replayStore {
 public:
  using digestBytes = std::array<uint8_t, 32>;
  struct group {
    std::vector<std::pair<digestBytes, int64_t>> digests;  // by key
    size_t others = 0;                                     // keys of the group that are not digests
    int64_t earliest = 0;  // no entry of the group expires before this
    uint64_t version = 0;  // drawn anew at every change of the group
  };

  bool contains(std::string_view key) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The groups by their two-byte name, in key order.
  const std::map<std::string, group, std::less<>>& groups() const { return groups_; }
  // Calls fn(key, until) for each entry of the group `name`, in key order.
  template <class Fn>
  void forEachIn(const std::string& name, const group& g, Fn fn) const;
  // Calls fn(key, until) for each entry, in key order.
  template <class Fn>
  void forEach(Fn fn) const {
    for (const auto& [name, g] : groups_) forEachIn(name, g, fn);
  }

  // Records `key` until `until`, replacing an earlier time of the same key.
  void insert(std::string_view key, int64_t until);
  // Removes every entry whose time is below `now`.
  void purgeBefore(int64_t now);

  // A number drawn anew (unique in the process) at every change: equal numbers mean equal entries.
  uint64_t version() const { return version_; }

 private:
  // The group of a key: its first two bytes.
  static std::string_view groupOf(std::string_view key) { return key.substr(0, 2); }
  // The 64-character text of a digest key.
  static void digestText(const digestBytes& raw, char (&text)[64]);

  std::map<std::string, group, std::less<>> groups_;
  std::map<std::string, int64_t, std::less<>> others_;  // the keys that are not digests
  size_t size_ = 0;
  int64_t earliest_ = 0;  // no entry expires before this
  uint64_t version_ = 0;
};

template <class Fn>
void replayStore::forEachIn(const std::string& name, const group& g, Fn fn) const {
  auto other = g.others == 0 ? others_.end() : others_.lower_bound(name);
  auto otherHere = [&] { return other != others_.end() && groupOf(other->first) == name; };
  char text[64];
  for (const auto& [raw, until] : g.digests) {
    digestText(raw, text);
    std::string_view key(text, sizeof(text));
    for (; otherHere() && std::string_view(other->first) < key; ++other)
      fn(std::string_view(other->first), other->second);
    fn(key, until);
  }
  for (; otherHere(); ++other) fn(std::string_view(other->first), other->second);
}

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

// The audit trail: events, oldest first. It is written as null until first used, as the document
// has always been written. Events are only added at the end and dropped from the front; each one
// added gets a serial number unique in the process (a copy keeps its source's), so that an
// encoder keeping each event's text finds the kept ones again by number. Not thread-safe: the
// lock of its owner guards it.
class auditTrail {
 public:
  bool isNull() const { return !used_; }
  // Makes the trail an empty list rather than null.
  void markUsed() { used_ = true; }
  // Adds `e` at the end (and makes the trail a list).
  void add(event e);
  // Drops the oldest events beyond the newest `count`.
  void keepNewest(size_t count);

  size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }
  const event& front() const { return events_.front(); }
  const event& back() const { return events_.back(); }
  const event& operator[](size_t i) const { return events_[i]; }
  std::deque<event>::const_iterator begin() const { return events_.begin(); }
  std::deque<event>::const_iterator end() const { return events_.end(); }
  // The serial number of the event at `i`.
  uint64_t serial(size_t i) const { return serials_[i]; }

 private:
  bool used_ = false;
  std::deque<event> events_;
  std::deque<uint64_t> serials_;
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
  auditTrail events;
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

// The text of one list of the file form (a record map, the nonce groups, the audit trail) kept in
// blocks of adjacent elements, each joined once and kept until one of its elements changes: the
// file is written in a few large pieces (a gathered write of many small ones costs the system more
// than the copy it saves), and a change joins only its own block again. A block is named by its
// first key and holds the elements up to the next block's. Not thread-safe: its owner's lock
// guards it.
template <class Key>
class textBlocks {
 public:
  // Blocks aim at `target` bytes: one smaller than a quarter of it takes in the next one, one
  // larger than twice it is split.
  explicit textBlocks(size_t target) : target_(target) {}
  // Notes that the element at `key` changed, arrived or went.
  void touch(const Key& key);
  void clear() { blocks_.clear(); }
  // Joins the blocks whose elements changed again, `append(text, element)` appending the text of
  // an element of `elements` (a map by Key, in list order) ending with the comma that follows it in
  // the list; then appends the text of every block to `pieces`.
  template <class Map, class Append>
  void collect(const Map& elements, Append append, std::vector<std::string_view>& pieces);

 private:
  struct block {
    std::string text;
    bool stale = true;  // an element changed since the text was joined
  };
  size_t target_;
  std::map<Key, block, std::less<>> blocks_;
};

// Encodes states in their file form (the bytes of encodeState), keeping each member, invitation,
// share, link upload, delivery and event with the text it was last encoded to: a record equal to
// its kept copy reuses that text, so that a save re-encodes only what changed. The file form is
// handed out as pieces pointing into blocks of kept text (see textBlocks), which atomicBytes
// writes one after the other, so that it is never copied into one buffer.
// Not thread-safe: the owner's lock guards it.
class stateEncoder {
 public:
  // Brings the file form up to date with `st`: returns true when it changed since the previous call
  // (always at the first), false when `st` encodes to the same bytes.
  bool encode(const state& st);
  // The file form of the state last encoded as pieces. They point into the encoder and stay valid
  // until the next call of encode.
  std::span<const std::string_view> pieces() const { return pieces_; }
  // The pieces joined.
  std::string text() const;

 private:
  // What blocks aim at: the texts of records and events are copied when a block is joined, the
  // nonces' are encoded from the replay store, which costs more per byte.
  static constexpr size_t kRecordBlockBytes = 8192;
  static constexpr size_t kNonceBlockBytes = 4096;

  template <class T>
  struct keptRecords {
    // Each record's text ends with the comma that follows it in a list.
    std::map<std::string, std::pair<T, std::string>> by_key;
    textBlocks<std::string> blocks{kRecordBlockBytes};
    uint64_t version = 0;  // of the record map last encoded, when it has one
  };
  template <class T, class Fn>
  bool refresh(keptRecords<T>& kept, const std::map<std::string, T>& records, Fn write);
  template <class T, class Fn>
  bool refresh(keptRecords<T>& kept, const recordMap<T>& records, Fn write);
  bool refreshNonces(const replayStore& nonces);
  bool refreshEvents(const auditTrail& events);
  template <class T>
  void pushRecords(keptRecords<T>& kept);
  // Drops the comma that ends the last piece of a list (when the list has any element).
  void endList(size_t first_element);
  void collect(const replayStore& nonces);

  bool primed_ = false;
  keptRecords<managedShare> shares_;
  keptRecords<linkUpload> link_uploads_;
  keptRecords<heldDelivery> deliveries_;
  keptRecords<user> users_;
  keptRecords<invitation> invitations_;
  std::string head_;  // recovery hashes, version and node id
  uint64_t nonces_version_ = 0;
  std::map<std::string, uint64_t, std::less<>> nonce_groups_;  // the versions last encoded
  textBlocks<std::string> nonce_blocks_{kNonceBlockBytes};     // by group name
  bool events_null_ = true;
  std::map<uint64_t, std::string> events_;  // by serial number; each text ends with its comma
  textBlocks<uint64_t> event_blocks_{kRecordBlockBytes};
  std::vector<std::string_view> pieces_;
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
