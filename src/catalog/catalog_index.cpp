/*
 * Keeps one catalog in memory as a main map of compact entries by sequence number, with side maps
 * for folder listings, trash tops, content counts, names and rare texts. put and remove change all
 * of these together: put undoes an older object of the same ID first, and remove takes out
 * whatever views or points into an entry before the entry itself goes. Reads go the other way and
 * build a full object from the entry and its side maps. Listing positions travel as encoded
 * cursors that are refused once the revision or the scope differs. verify only reads, and checks
 * numbering and parents.
 */
#include "catalog/catalog_index.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "platform/clock.h"
#include "platform/encoding.h"

namespace catalog {

using platform::fail;
namespace json = platform::json;

namespace {

// An entry stores the position in this table, and the last position doubles as the fallback of
// kindIndex, so "file" has to stay at the end.
constexpr std::string_view kKinds[] = {"folder", "image", "video", "audio", "pdf", "file"};

uint8_t kindIndex(std::string_view kind) {
  for (uint8_t i = 0; i < std::size(kKinds); ++i) {
    if (kKinds[i] == kind) return i;
  }
  // An unknown or empty kind becomes index 5, so an object stored with such a kind reads back as
  // "file".
  return static_cast<uint8_t>(std::size(kKinds) - 1);
}

platform::error notFound() {
  return platform::error(std::string(kNotFound), platform::errorKind::kNotFound);
}

// Changes only the bytes A to Z, whatever the locale, and leaves the bytes of multi-byte UTF-8
// characters alone.
char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// A member of a decoded JSON object as Go's decoder finds a struct field: the exact name first,
// else the first name equal ignoring case.
const json::value* member(const json::value& v, std::string_view name) {
  if (const json::value* exact = v.find(name)) return exact;
  for (const auto& [key, val] : v.asObject()) {
    if (equalFold(key, name)) return &val;
  }
  return nullptr;
}

// Go's decoding of a text member: absent and null leave `out` as it is.
bool decodeText(const json::value& obj, std::string_view name, std::string& out) {
  const json::value* v = member(obj, name);
  if (v == nullptr || v->isNull()) return true;
  // A present value of another type, such as a number, is the one failure here; cursor answers it
  // with kCursorChanged.
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

}  // namespace

// The member names must stay those that catalogIndex::cursor looks up. Revision and scope travel
// along so that the next page can be checked against the catalog and the query it is used for.
std::string cursorEncode(const catalogCursor& c) {
  json::writer w;
  w.beginObject();
  w.uintField("Revision", c.revision);
  w.stringField("Scope", c.scope);
  w.key("Queue");
  // Go writes a nil slice as null, and cursor reads null back as an empty queue, so a search or
  // trash cursor without folders survives the round trip.
  if (c.queue.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& frame : c.queue) {
      w.beginObject();
      w.stringField("ID", frame.id);
      w.stringField("After", frame.after);
      w.endObject();
    }
    w.endArray();
  }
  w.stringField("After", c.after);
  w.endObject();
  return platform::base64UrlEncode(w.text());
}

// ---------------------------------------------------------------------------------------------
// Names

void catalogNames::block::insert(size_t slot, uint64_t seq, std::string_view lower, uint8_t flag) {
  // Offsets in `ends` count from the start of the block, so each later one moves by the name's
  // length plus its NUL. With text "a\0ccc\0" and ends {2, 6}, inserting "bb" at slot 1 gives at =
  // 2, grow = 3, text "a\0bb\0ccc\0" and ends {2, 5, 9}.
  size_t at = begin(slot);
  size_t grow = lower.size() + 1;
  text.insert(at, lower);
  text.insert(at + lower.size(), 1, '\0');
  ends.insert(ends.begin() + static_cast<std::ptrdiff_t>(slot), static_cast<uint32_t>(at + grow));
  for (size_t i = slot + 1; i < ends.size(); ++i) ends[i] += static_cast<uint32_t>(grow);
  seqs.insert(seqs.begin() + static_cast<std::ptrdiff_t>(slot), seq);
  flags.insert(flags.begin() + static_cast<std::ptrdiff_t>(slot), flag);
}

void catalogNames::block::erase(size_t slot) {
  // Both offsets are read before `ends` changes. Erasing slot 1 from ends {2, 5, 9} gives shrink =
  // 3, moves the last end to 6 and then drops the 5, leaving {2, 6}.
  size_t at = begin(slot);
  size_t shrink = ends[slot] - at;
  text.erase(at, shrink);
  for (size_t i = slot + 1; i < ends.size(); ++i) ends[i] -= static_cast<uint32_t>(shrink);
  ends.erase(ends.begin() + static_cast<std::ptrdiff_t>(slot));
  seqs.erase(seqs.begin() + static_cast<std::ptrdiff_t>(slot));
  flags.erase(flags.begin() + static_cast<std::ptrdiff_t>(slot));
}

// Steps back from the first block that starts above `seq` to the last one that starts at or below
// it. With blocks starting at 10 and 50, number 30 gives the block at 10, 50 gives the block at
// 50, and 5 gives the first block. In an empty map begin() is end(), so callers that did not just
// add a block must test for that.
catalogNames::blockMap::iterator catalogNames::blockFor(uint64_t seq) {
  auto it = blocks_.upper_bound(seq);
  return it == blocks_.begin() ? it : std::prev(it);
}

catalogNames::blockMap::const_iterator catalogNames::blockFor(uint64_t seq) const {
  auto it = blocks_.upper_bound(seq);
  return it == blocks_.begin() ? it : std::prev(it);
}

// A map key cannot be changed in place, so the node is taken out, given its new key and put back
// without copying the block. This invalidates the iterator passed in; a caller that goes on must
// look the block up again.
void catalogNames::rekey(blockMap::iterator it) {
  if (it->second.seqs.empty() || it->first == it->second.seqs.front()) return;
  auto node = blocks_.extract(it);
  node.key() = node.mapped().seqs.front();
  blocks_.insert(std::move(node));
}

void catalogNames::put(uint64_t seq, std::string_view lower, bool backups, bool trash) {
  // Dropping an older name first keeps each number in one slot and the count in size_ right; it
  // does nothing when the number is new.
  remove(seq);
  uint8_t flag = static_cast<uint8_t>((backups ? kBackups : 0) | (trash ? kTrash : 0));
  if (blocks_.empty()) blocks_.emplace(seq, block());
  // Below the first block's first number the first block takes it.
  auto it = blockFor(seq);
  block& b = it->second;
  size_t slot = static_cast<size_t>(std::lower_bound(b.seqs.begin(), b.seqs.end(), seq) -
                                    b.seqs.begin());
  b.insert(slot, seq, lower, flag);
  ++size_;
  // Slot 0 means that the new number may lie below the block's key, as when 5 goes into a block
  // filed under 10.
  if (slot == 0) rekey(it);
  // rekey may have invalidated `it`, so the block is found again under its present key.
  it = blockFor(seq);
  if (it->second.seqs.size() <= kMaxBlockNames) return;
  // A full block gives its upper half to a new block. Objects are mostly created in order, so
  // the last block fills, splits and leaves a half-full block behind.
  block& full = it->second;
  // The split comes with the 1025th name: half is 512, so this block keeps 512 names and the new
  // one takes 513.
  size_t half = full.seqs.size() / 2;
  block upper;
  // Where the upper half starts in the text. It is subtracted from each moved end, because the new
  // block counts its offsets from its own start.
  size_t cut = full.begin(half);
  upper.text = full.text.substr(cut);
  for (size_t i = half; i < full.seqs.size(); ++i) {
    upper.seqs.push_back(full.seqs[i]);
    upper.ends.push_back(static_cast<uint32_t>(full.ends[i] - cut));
    upper.flags.push_back(full.flags[i]);
  }
  full.text.resize(cut);
  full.seqs.resize(half);
  full.ends.resize(half);
  full.flags.resize(half);
  // The key is read before the move, which would leave `upper` without its numbers.
  uint64_t key = upper.seqs.front();
  blocks_.emplace(key, std::move(upper));
}

void catalogNames::remove(uint64_t seq) {
  auto it = blockFor(seq);
  if (it == blocks_.end()) return;
  block& b = it->second;
  auto at = std::lower_bound(b.seqs.begin(), b.seqs.end(), seq);
  if (at == b.seqs.end() || *at != seq) return;
  size_t slot = static_cast<size_t>(at - b.seqs.begin());
  b.erase(slot);
  --size_;
  // An emptied block is dropped, so every block left has a first number to be filed and searched
  // by.
  if (b.seqs.empty()) {
    blocks_.erase(it);
  } else if (slot == 0) {
    rekey(it);
  }
}

std::string_view catalogNames::lower(uint64_t seq) const {
  auto it = blockFor(seq);
  if (it == blocks_.end()) return {};
  const block& b = it->second;
  auto at = std::lower_bound(b.seqs.begin(), b.seqs.end(), seq);
  if (at == b.seqs.end() || *at != seq) return {};
  size_t slot = static_cast<size_t>(at - b.seqs.begin());
  size_t from = b.begin(slot);
  // The end offset lies after the NUL, hence the minus one. The view points into the block's text,
  // so it must not be kept across a later put or remove.
  return std::string_view(b.text).substr(from, b.ends[slot] - 1 - from);
}

void catalogNames::forEachMatch(uint64_t after, bool backups, std::string_view needle,
                                const std::function<bool(uint64_t)>& fn) const {
  // Every name is followed by a NUL byte, so a needle without one never spans two names.
  if (needle.empty() || needle.find('\0') != std::string_view::npos) return;
  // Adding one to the largest number would wrap to 0 and start the search again from the first
  // object.
  if (after == UINT64_MAX) return;
  uint64_t first = after + 1;
  // The flags are compared as a whole, so a trashed name never matches: a trashed backup has 3,
  // which equals neither 0 nor 1.
  uint8_t wanted = backups ? kBackups : 0;
  std::boyer_moore_horspool_searcher search(needle.data(), needle.data() + needle.size());
  for (auto it = blockFor(first); it != blocks_.end(); ++it) {
    const block& b = it->second;
    size_t slot = static_cast<size_t>(std::lower_bound(b.seqs.begin(), b.seqs.end(), first) -
                                      b.seqs.begin());
    // Can happen in the first block only, when all its numbers are below `first`; the blocks after
    // it start at slot 0.
    if (slot == b.seqs.size()) continue;
    const char* text = b.text.data();
    const char* end = text + b.text.size();
    const char* from = text + b.begin(slot);
    while (from < end) {
      const char* hit = search(from, end).first;
      // The searcher gives the end of the range when there is no hit, and the scan moves on to the
      // next block.
      if (hit == end) break;
      // The name holding the hit: the first whose end lies past it.
      auto name_end = std::upper_bound(b.ends.begin(), b.ends.end(),
                                       static_cast<uint32_t>(hit - text));
      // With ends {2, 5, 9}, a hit at offset 2 finds 5 as the first end above it, so the name is
      // in slot 1.
      size_t at = static_cast<size_t>(name_end - b.ends.begin());
      if (b.flags[at] == wanted && !fn(b.seqs[at])) return;
      // Going on after the whole name reports it once even when it holds the needle twice, as
      // "banana" does for "an".
      from = text + *name_end;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Entries

std::string catalogIndex::parentIDOf(uint64_t seq, const entry& e) const {
  // remove uses the result as the key into children_, where put filed the name under the parent's
  // text, so the two must agree. An entry without a parent gives empty text.
  switch (e.parent_kind) {
    case kStoredParent:
      return catalogID(e.parent);
    case kFilesRoot:
      return rootID(kFilesArea);
    case kBackupsRoot:
      return rootID(kBackupsArea);
    case kOtherParent: {
      auto it = other_parents_.find(seq);
      return it == other_parents_.end() ? std::string() : it->second;
    }
    default:
      return "";
  }
}

catalogObject catalogIndex::materialize(uint64_t seq, const entry& e) const {
  catalogObject o;
  o.id = catalogID(seq);
  o.parent = parentIDOf(seq, e);
  o.area = e.backups ? kBackupsArea : kFilesArea;
  o.name = std::string(e.name());
  o.kind = std::string(kKinds[e.kind]);
  if (e.cid != nullptr) o.cid = *e.cid;
  o.size = e.size;
  o.revision = e.revision;
  o.created = e.created;
  o.modified = e.modified;
  o.trash = e.trash;
  if (e.trash) {
    auto it = original_paths_.find(seq);
    if (it != original_paths_.end()) o.original_path = it->second;
  }
  return o;
}

// The returned pointer stays good while the count exists, because map nodes do not move. Entries
// keep it in place of their own copy, so two objects with the same content share one string and a
// count of 2.
const std::string* catalogIndex::countUp(std::string_view cid) {
  auto it = counts_.find(cid);
  if (it == counts_.end()) it = counts_.emplace(std::string(cid), 0).first;
  ++it->second;
  return &it->first;
}

void catalogIndex::countDown(std::string_view cid) {
  auto it = counts_.find(cid);
  if (it == counts_.end()) return;
  // Erasing at zero keeps unused identifiers out of counts(), and ends the life of the key that
  // entries point to; the last user must not read it afterwards.
  if (--it->second <= 0) counts_.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Reading

result<catalogObject> catalogIndex::object(std::string_view id) const {
  // Roots are answered by rootObject before the stored entries are looked at, so they need no
  // entry of their own.
  if (auto root = rootObject(id)) return *root;
  if (!compactCatalogID(id)) return notFound();
  return objectAt(catalogSequence(id));
}

result<catalogObject> catalogIndex::objectAt(uint64_t seq) const {
  auto it = objects_.find(seq);
  if (it == objects_.end()) return notFound();
  return materialize(seq, it->second);
}

std::string catalogIndex::child(std::string_view parent, std::string_view name) const {
  const childMap* names = children(parent);
  if (names == nullptr) return "";
  auto it = names->find(name);
  return it == names->end() ? std::string() : catalogID(it->second);
}

std::vector<std::string> catalogIndex::childIDs(std::string_view parent) const {
  std::vector<std::string> out;
  const childMap* names = children(parent);
  if (names == nullptr) return out;
  out.reserve(names->size());
  // The map is ordered by name, so the IDs come in byte order of the names and not in order of
  // creation.
  for (const auto& [name, seq] : *names) out.push_back(catalogID(seq));
  return out;
}

const catalogIndex::childMap* catalogIndex::children(std::string_view parent) const {
  // This map has no lookup by view, so a string is built for each call.
  auto it = children_.find(std::string(parent));
  return it == children_.end() ? nullptr : &it->second;
}

void catalogIndex::forEachAfter(uint64_t after, const std::function<bool(uint64_t)>& fn) const {
  for (auto it = objects_.upper_bound(after); it != objects_.end(); ++it) {
    // The iterator still stands on the current object while `fn` runs, so `fn` must not remove
    // that object.
    if (!fn(it->first)) return;
  }
}

const std::set<uint64_t>& catalogIndex::trashTops(std::string_view area) const {
  // Any area other than the backups one gets the files set.
  return area == kBackupsArea ? trash_backups_ : trash_files_;
}

int64_t catalogIndex::count(std::string_view cid) const {
  auto it = counts_.find(cid);
  return it == counts_.end() ? 0 : it->second;
}

result<std::optional<json::value>> catalogIndex::receipt(std::string_view op_id,
                                                        std::string_view fingerprint) const {
  auto it = receipts_.find(op_id);
  if (it == receipts_.end()) return std::optional<json::value>();
  ASSIGN_OR_RETURN(catalogReceipt r, catalogDecodeReceipt(it->second));
  // Expiry is tested before the fingerprint, so an operation ID whose receipt has run out counts
  // as unused even with different input. A receipt that expires exactly now still holds.
  if (r.expires < platform::now()) return std::optional<json::value>();
  if (r.fingerprint != fingerprint) return fail(std::string(kReceiptReused));
  ASSIGN_OR_RETURN(json::value reply, r.decodedResult());
  return std::optional<json::value>(std::move(reply));
}

result<catalogCursor> catalogIndex::cursor(std::string_view text, std::string_view scope,
                                           const std::vector<std::string>& folders) const {
  // The starting cursor is filled in first and the decoded text written over it, so a member
  // missing from the text keeps its starting value.
  catalogCursor c;
  c.revision = revision_;
  c.scope = std::string(scope);
  for (const auto& id : folders) c.queue.push_back({id, ""});
  if (text.empty()) return c;

  auto changed = [] { return fail(std::string(kCursorChanged)); };
  auto raw = platform::base64UrlDecode(text);
  // The limit applies to the decoded bytes and comes before the parse, so an oversized text is
  // never parsed.
  if (!raw || raw->size() > kMaxCursorBytes) return changed();
  auto doc = json::parse(*raw);
  if (!doc || !doc->isObject()) return changed();
  if (const json::value* rev = member(*doc, "Revision"); rev != nullptr && !rev->isNull()) {
    auto n = rev->toUint64();
    if (!n) return changed();
    c.revision = *n;
  }
  if (!decodeText(*doc, "Scope", c.scope) || !decodeText(*doc, "After", c.after)) {
    return changed();
  }
  if (const json::value* queue = member(*doc, "Queue"); queue != nullptr) {
    // Null and absent differ: null empties the queue, while an absent queue keeps the starting
    // frames made from `folders`.
    if (queue->isNull()) {
      c.queue.clear();
    } else if (!queue->isArray()) {
      return changed();
    } else {
      std::vector<catalogFrame> frames;
      for (const auto& item : queue->asArray()) {
        catalogFrame frame;
        // A null item is accepted and becomes a frame with empty ID and name.
        if (!item.isNull()) {
          if (!item.isObject() || !decodeText(item, "ID", frame.id) ||
              !decodeText(item, "After", frame.after)) {
            return changed();
          }
        }
        frames.push_back(std::move(frame));
      }
      c.queue = std::move(frames);
    }
  }
  // Checked last, on the merged values. A cursor made at revision 7 is refused once the catalog is
  // at 8, because names may have changed between two pages.
  if (c.scope != scope || c.revision != revision_) return changed();
  return c;
}

status catalogIndex::verify() const {
  // Equality is allowed: with a highest object of 5, a next_ of 5 passes and 4 fails.
  if (!objects_.empty() && objects_.rbegin()->first > next_) {
    return fail("catalog object sequence is behind its objects");
  }
  for (const auto& [seq, e] : objects_) {
    if (e.trash) continue;
    bool found = false;
    switch (e.parent_kind) {
      case kStoredParent:
        found = objects_.count(e.parent) != 0;
        break;
      case kFilesRoot:
      case kBackupsRoot:
        found = true;
        break;
      case kOtherParent:
        // A parent kept as text is looked up through object, which also knows the roots.
        found = static_cast<bool>(object(parentIDOf(seq, e)));
        break;
      // Reached by an object without a parent, which is accepted only when trashed.
      default:
        break;
    }
    if (!found) return fail("catalog object has no parent");
  }
  return platform::ok();
}

// ---------------------------------------------------------------------------------------------
// Changes

void catalogIndex::put(const catalogObject& o) {
  uint64_t seq = catalogSequence(o.id);
  // Undoes the old object's listing, count, trash mark and side texts, which the new values might
  // otherwise leave behind under an old parent or area.
  if (objects_.count(seq) != 0) remove(o.id);
  entry e;
  e.names = o.name;
  names_.put(seq, foldName(o.name), o.area == kBackupsArea, o.trash);
  if (!o.cid.empty()) e.cid = countUp(o.cid);
  if (o.parent.empty()) {
    e.parent_kind = kNoParent;
  } else if (compactCatalogID(o.parent)) {
    e.parent_kind = kStoredParent;
    e.parent = catalogSequence(o.parent);
  } else if (o.parent == rootID(kFilesArea)) {
    e.parent_kind = kFilesRoot;
  } else if (o.parent == rootID(kBackupsArea)) {
    e.parent_kind = kBackupsRoot;
  } else {
    // Parent texts that are neither a stored ID nor one of the two roots go to a side map, so the
    // usual entry carries only a number.
    e.parent_kind = kOtherParent;
    other_parents_[seq] = o.parent;
  }
  e.size = o.size;
  e.revision = o.revision;
  e.created = o.created;
  e.modified = o.modified;
  e.kind = kindIndex(o.kind);
  e.backups = o.area == kBackupsArea;
  e.trash = o.trash;
  if (!o.original_path.empty()) original_paths_[seq] = o.original_path;
  if (o.trash) (e.backups ? trash_backups_ : trash_files_).insert(seq);
  // The entry must be in its final place before it is listed, because the listing key views the
  // name inside it. Map nodes do not move, so the view holds until the object is removed.
  auto [it, inserted] = objects_.emplace(seq, std::move(e));
  if (!o.trash) {
    // The key views the stored name, so an older listing of the same name (another object's
    // name) is replaced together with its key.
    childMap& names = children_[o.parent];
    std::string_view name = it->second.name();
    auto old = names.find(name);
    if (old != names.end()) names.erase(old);
    names.emplace(name, seq);
  }
}

void catalogIndex::remove(std::string_view id) {
  uint64_t seq = catalogSequence(id);
  auto it = objects_.find(seq);
  if (it == objects_.end()) return;
  const entry& e = it->second;
  if (!e.trash) {
    // The parent's text may come from other_parents_, so this has to run before that map is
    // cleaned below.
    auto folder = children_.find(parentIDOf(seq, e));
    if (folder != children_.end()) {
      auto listed = folder->second.find(e.name());
      // Another object may have taken over the name. If 3 and then 7 were stored as "a.txt" in one
      // folder, the listing belongs to 7, and removing 3 leaves it alone.
      if (listed != folder->second.end() && listed->second == seq) {
        folder->second.erase(listed);
        // An empty folder map is dropped, so children gives nullptr for a folder with no live
        // names.
        if (folder->second.empty()) children_.erase(folder);
      }
    }
  }
  if (e.cid != nullptr) {
    std::string cid = *e.cid;  // the key goes away with its last count
    countDown(cid);
  }
  (e.backups ? trash_backups_ : trash_files_).erase(seq);
  original_paths_.erase(seq);
  other_parents_.erase(seq);
  names_.remove(seq);
  // Last, because `e` and the listing key refer to this entry until here.
  objects_.erase(it);
}

void catalogIndex::putDelivery(const catalogDelivery& d) {
  // Takes back the count of the delivery stored under this path before the new content is counted.
  // `d` must not be that stored delivery itself, since it is erased here.
  removeDelivery(d.path);
  deliveries_.emplace(d.path, d);
  countUp(d.cid);
}

void catalogIndex::removeDelivery(std::string_view path) {
  auto it = deliveries_.find(path);
  if (it == deliveries_.end()) return;
  // Comes before the erase because the identifier belongs to the stored delivery.
  countDown(it->second.cid);
  deliveries_.erase(it);
}

void catalogIndex::putReceiptText(const std::string& op_id, std::string text) {
  // The text is not parsed here, so a malformed one shows up as an error only when receipt reads
  // it.
  receipts_.insert_or_assign(op_id, std::move(text));
}

void catalogIndex::removeReceipt(std::string_view op_id) {
  auto it = receipts_.find(op_id);
  if (it != receipts_.end()) receipts_.erase(it);
}

}  // namespace catalog
