#pragma once

// The decoded catalog of one member, held in memory (`catalogIndex`), and the listing cursor
// handed to devices (`catalogCursor`).
//
// Built for drives of 100,000 objects and more: objects are kept in creation order (by their
// sequence number) in a compact form; each folder's live names are a byte-ordered map from name
// to sequence number, so a listing resumes after a name in O(log n); the tops of trashed subtrees
// are an ordered set per area; a name's lower-cased form is computed once, when the object is
// stored, and kept in creation order in contiguous text that a name search scans without
// visiting the objects (`catalogNames`); a content identifier is held once, as the key of its reference count; receipts are
// kept as their stored text and parsed only when an operation ID hits one.
//
// Thread-compatible: the owner (userCatalog) orders readers and the one writer.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/catalog.h"

namespace catalog {

inline constexpr std::string_view kCursorChanged = "catalog_cursor_changed: restart listing";
inline constexpr size_t kMaxCursorBytes = 65536;

// One folder of a listing in progress: its ID and the last name already returned from it.
struct catalogFrame {
  std::string id;
  std::string after;
  friend bool operator==(const catalogFrame&, const catalogFrame&) = default;
};

// Where a paged query continues.
struct catalogCursor {
  uint64_t revision = 0;             // the catalog revision the listing belongs to
  std::string scope;                 // names the query
  std::vector<catalogFrame> queue;   // the folders still to visit (a stack)
  std::string after;                 // the last object examined (search and trash)
  friend bool operator==(const catalogCursor&, const catalogCursor&) = default;
};

// The cursor as compact JSON in Base64url without padding.
std::string cursorEncode(const catalogCursor& cursor);

// The lower-cased names of the stored objects in creation order, with each object's area and own
// trash flag. The names sit in blocks of contiguous text (each name followed by a NUL byte) of at
// most kMaxBlockNames names, so a search runs a substring search over the text instead of visiting
// every object, and a change rewrites one block only.
//
// Thread-compatible, like the index that owns it.
class catalogNames {
 public:
  // Stores the name of object `seq`, replacing the one it had.
  void put(uint64_t seq, std::string_view lower, bool backups, bool trash);
  void remove(uint64_t seq);
  // The lower-cased name of object `seq` ("" when there is none).
  std::string_view lower(uint64_t seq) const;
  size_t size() const { return size_; }
  // Calls `fn(seq)` for every object numbered above `after`, of the area (`backups`) and without
  // its own trash flag, whose lower-cased name contains `needle`, in creation order, until it
  // returns false. An empty needle, or one holding a NUL byte (which would span two names),
  // matches nothing.
  void forEachMatch(uint64_t after, bool backups, std::string_view needle,
                    const std::function<bool(uint64_t)>& fn) const;

  static constexpr size_t kMaxBlockNames = 1024;

 private:
  static constexpr uint8_t kBackups = 1, kTrash = 2;

  struct block {
    std::vector<uint64_t> seqs;   // ascending
    std::vector<uint32_t> ends;   // where each name's text ends, after its NUL
    std::vector<uint8_t> flags;   // kBackups and kTrash
    std::string text;             // every name followed by a NUL byte

    size_t begin(size_t slot) const { return slot == 0 ? 0 : ends[slot - 1]; }
    void insert(size_t slot, uint64_t seq, std::string_view lower, uint8_t flag);
    void erase(size_t slot);
  };
  using blockMap = std::map<uint64_t, block>;  // by the first number a block holds

  // The block that holds or would hold `seq` (end() when there are none).
  blockMap::iterator blockFor(uint64_t seq);
  blockMap::const_iterator blockFor(uint64_t seq) const;
  // Files the block under its first number again after that changed.
  void rekey(blockMap::iterator it);

  blockMap blocks_;
  size_t size_ = 0;
};

class catalogIndex : public catalogReader {
 public:
  // A folder's live names in byte order; the keys view the names of the stored objects.
  using childMap = std::map<std::string_view, uint64_t>;

  catalogIndex() = default;
  catalogIndex(const catalogIndex&) = delete;
  catalogIndex& operator=(const catalogIndex&) = delete;

  // ----- catalogReader
  result<catalogObject> object(std::string_view id) const override;
  std::string child(std::string_view parent, std::string_view name) const override;
  std::vector<std::string> childIDs(std::string_view parent) const override;

  // ----- Meta values
  uint64_t revision() const { return revision_; }
  uint64_t next() const { return next_; }
  uint64_t published() const { return published_; }
  bool migrated() const { return migrated_; }
  void setRevision(uint64_t v) { revision_ = v; }
  void setNext(uint64_t v) { next_ = v; }
  void setPublished(uint64_t v) { published_ = v; }
  void setMigrated(bool v) { migrated_ = v; }

  // ----- Queries (for listings, search and the trash)
  size_t objectCount() const { return objects_.size(); }
  bool hasObject(uint64_t seq) const { return objects_.count(seq) != 0; }
  // The object with sequence number `seq`; "marrowick.file.not_found" when there is none.
  result<catalogObject> objectAt(uint64_t seq) const;
  // The folder's live names, or nullptr when it lists none.
  const childMap* children(std::string_view parent) const;
  // Calls `fn(seq)` for every object whose number is above `after`, in creation order, until it
  // returns false.
  void forEachAfter(uint64_t after, const std::function<bool(uint64_t)>& fn) const;
  // The lower-cased name of an object ("" when there is none).
  std::string_view lowerName(uint64_t seq) const { return names_.lower(seq); }
  // Calls `fn(seq)` for every object numbered above `after` of the area, without its own trash
  // flag, whose lower-cased name contains `needle` (lower-cased), in creation order, until it
  // returns false. Scans the names' text without visiting the objects.
  void forEachNameMatch(uint64_t after, std::string_view area, std::string_view needle,
                        const std::function<bool(uint64_t)>& fn) const {
    names_.forEachMatch(after, area == kBackupsArea, needle, fn);
  }
  // The numbers of the tops of trashed subtrees of an area, ascending.
  const std::set<uint64_t>& trashTops(std::string_view area) const;
  // How many objects and deliveries refer to `cid` (0 when none).
  int64_t count(std::string_view cid) const;
  const std::map<std::string, int64_t, std::less<>>& counts() const { return counts_; }
  const std::map<std::string, catalogDelivery, std::less<>>& deliveries() const {
    return deliveries_;
  }
  bool hasReceipt(std::string_view op_id) const { return receipts_.count(op_id) != 0; }
  size_t receiptCount() const { return receipts_.size(); }
  // Every stored receipt text by operation ID (for pruning expired receipts).
  const std::map<std::string, std::string, std::less<>>& receiptTexts() const {
    return receipts_;
  }

  // The stored reply of an operation: none when no unexpired receipt exists; the decoded reply
  // when the fingerprint matches; otherwise "operation ID reused with different input".
  result<std::optional<platform::json::value>> receipt(std::string_view op_id,
                                                       std::string_view fingerprint) const;

  // Decodes a listing cursor (empty text: the starting cursor of `scope` with one frame per
  // folder of `folders`). Fails with "catalog_cursor_changed: restart listing".
  result<catalogCursor> cursor(std::string_view text, std::string_view scope,
                               const std::vector<std::string>& folders) const;

  // Checks what every loaded catalog must hold: no object numbered above next() ("catalog object
  // sequence is behind its objects") and a parent that can be found for every object that is
  // not itself trash-flagged ("catalog object has no parent").
  status verify() const;

  // ----- Changes (loading and applying transactions)
  // Stores an object, replacing the one with the same ID: lists it under its parent unless it is
  // trash-flagged and counts its content. REQUIRES: compactCatalogID(object.id).
  void put(const catalogObject& object);
  // Removes an object: its listing when the folder still lists it by this ID, and its count.
  void remove(std::string_view id);
  void putDelivery(const catalogDelivery& delivery);
  void removeDelivery(std::string_view path);
  void putReceiptText(const std::string& op_id, std::string text);
  void removeReceipt(std::string_view op_id);

 private:
  enum parentKind : uint8_t { kNoParent, kStoredParent, kFilesRoot, kBackupsRoot, kOtherParent };

  // The compact form of one stored object.
  struct entry {
    std::string names;              // the name (the lower-cased form is in names_)
    const std::string* cid = nullptr;  // the key of its count in counts_; null for folders
    uint64_t parent = 0;            // the parent's number when parent_kind is kStoredParent
    int64_t size = 0;
    uint64_t revision = 0;
    int64_t created = 0;
    int64_t modified = 0;
    uint8_t kind = 0;  // index into the kinds table
    uint8_t parent_kind = kNoParent;
    bool backups = false;
    bool trash = false;

    std::string_view name() const { return names; }
  };

  catalogObject materialize(uint64_t seq, const entry& e) const;
  std::string parentIDOf(uint64_t seq, const entry& e) const;
  // Adds one to the count of `cid` and gives its key.
  const std::string* countUp(std::string_view cid);
  void countDown(std::string_view cid);

  uint64_t revision_ = 0;
  uint64_t next_ = 0;
  uint64_t published_ = 0;
  bool migrated_ = false;

  std::map<uint64_t, entry> objects_;  // by sequence number: creation order
  catalogNames names_;                 // the lower-cased names, in the same order
  std::unordered_map<std::string, childMap> children_;  // by folder ID
  std::set<uint64_t> trash_files_, trash_backups_;
  // Rare texts kept apart from the compact entries.
  std::unordered_map<uint64_t, std::string> original_paths_;  // trashed objects
  std::unordered_map<uint64_t, std::string> other_parents_;   // parents that are not stored IDs
  std::map<std::string, int64_t, std::less<>> counts_;
  std::map<std::string, catalogDelivery, std::less<>> deliveries_;
  std::map<std::string, std::string, std::less<>> receipts_;  // stored receipt texts
};

}  // namespace catalog
