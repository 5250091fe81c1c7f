#include "catalog/catalog_index.h"

#include <utility>

#include "platform/clock.h"
#include "platform/encoding.h"

namespace catalog {

using platform::fail;
namespace json = platform::json;

namespace {

constexpr std::string_view kKinds[] = {"folder", "image", "video", "audio", "pdf", "file"};

uint8_t kindIndex(std::string_view kind) {
  for (uint8_t i = 0; i < std::size(kKinds); ++i) {
    if (kKinds[i] == kind) return i;
  }
  return static_cast<uint8_t>(std::size(kKinds) - 1);
}

platform::error notFound() {
  return platform::error(std::string(kNotFound), platform::errorKind::kNotFound);
}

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
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

}  // namespace

std::string cursorEncode(const catalogCursor& c) {
  json::writer w;
  w.beginObject();
  w.uintField("Revision", c.revision);
  w.stringField("Scope", c.scope);
  w.key("Queue");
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
// Entries

std::string_view catalogIndex::entry::name() const {
  std::string_view all = names;
  size_t nul = all.find('\0');
  return nul == std::string_view::npos ? all : all.substr(0, nul);
}

std::string_view catalogIndex::entry::lower() const {
  std::string_view all = names;
  size_t nul = all.find('\0');
  return nul == std::string_view::npos ? all : all.substr(nul + 1);
}

std::string catalogIndex::parentIDOf(uint64_t seq, const entry& e) const {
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

const std::string* catalogIndex::countUp(std::string_view cid) {
  auto it = counts_.find(cid);
  if (it == counts_.end()) it = counts_.emplace(std::string(cid), 0).first;
  ++it->second;
  return &it->first;
}

void catalogIndex::countDown(std::string_view cid) {
  auto it = counts_.find(cid);
  if (it == counts_.end()) return;
  if (--it->second <= 0) counts_.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Reading

result<catalogObject> catalogIndex::object(std::string_view id) const {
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
  for (const auto& [name, seq] : *names) out.push_back(catalogID(seq));
  return out;
}

const catalogIndex::childMap* catalogIndex::children(std::string_view parent) const {
  auto it = children_.find(std::string(parent));
  return it == children_.end() ? nullptr : &it->second;
}

void catalogIndex::forEachAfter(uint64_t after, const std::function<bool(uint64_t)>& fn) const {
  for (auto it = objects_.upper_bound(after); it != objects_.end(); ++it) {
    if (!fn(it->first)) return;
  }
}

std::string_view catalogIndex::lowerName(uint64_t seq) const {
  auto it = objects_.find(seq);
  return it == objects_.end() ? std::string_view() : it->second.lower();
}

const std::set<uint64_t>& catalogIndex::trashTops(std::string_view area) const {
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
  if (r.expires < platform::now()) return std::optional<json::value>();
  if (r.fingerprint != fingerprint) return fail(std::string(kReceiptReused));
  ASSIGN_OR_RETURN(json::value reply, r.decodedResult());
  return std::optional<json::value>(std::move(reply));
}

result<catalogCursor> catalogIndex::cursor(std::string_view text, std::string_view scope,
                                           const std::vector<std::string>& folders) const {
  catalogCursor c;
  c.revision = revision_;
  c.scope = std::string(scope);
  for (const auto& id : folders) c.queue.push_back({id, ""});
  if (text.empty()) return c;

  auto changed = [] { return fail(std::string(kCursorChanged)); };
  auto raw = platform::base64UrlDecode(text);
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
    if (queue->isNull()) {
      c.queue.clear();
    } else if (!queue->isArray()) {
      return changed();
    } else {
      std::vector<catalogFrame> frames;
      for (const auto& item : queue->asArray()) {
        catalogFrame frame;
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
  if (c.scope != scope || c.revision != revision_) return changed();
  return c;
}

status catalogIndex::verify() const {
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
        found = static_cast<bool>(object(parentIDOf(seq, e)));
        break;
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
  if (objects_.count(seq) != 0) remove(o.id);
  entry e;
  e.names = o.name;
  std::string lower = foldName(o.name);
  if (lower != o.name) {
    e.names += '\0';
    e.names += lower;
  }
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
    auto folder = children_.find(parentIDOf(seq, e));
    if (folder != children_.end()) {
      auto listed = folder->second.find(e.name());
      if (listed != folder->second.end() && listed->second == seq) {
        folder->second.erase(listed);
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
  objects_.erase(it);
}

void catalogIndex::putDelivery(const catalogDelivery& d) {
  removeDelivery(d.path);
  deliveries_.emplace(d.path, d);
  countUp(d.cid);
}

void catalogIndex::removeDelivery(std::string_view path) {
  auto it = deliveries_.find(path);
  if (it == deliveries_.end()) return;
  countDown(it->second.cid);
  deliveries_.erase(it);
}

void catalogIndex::putReceiptText(const std::string& op_id, std::string text) {
  receipts_.insert_or_assign(op_id, std::move(text));
}

void catalogIndex::removeReceipt(std::string_view op_id) {
  auto it = receipts_.find(op_id);
  if (it != receipts_.end()) receipts_.erase(it);
}

}  // namespace catalog
