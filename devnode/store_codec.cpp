/*
 * Converts the store's values to JSON and back, and spreads published hash tables over stored
 * blocks. The encoders build on textValue, so keys, fields and values survive even when they are
 * not UTF-8, and the decoders answer malformed input with an empty optional instead of a partial
 * value. putRows cuts each hash into leaves, stacks blocks of ids above them until one root is
 * left, and writes a manifest of key and root pairs; getRows walks the same structure down again.
 * fieldReader hands out default values for bad members, so its results mean nothing until check
 * has succeeded.
 */
#include "devnode/store_codec.h"

#include <utility>

#include "platform/encoding.h"

namespace devnode {
namespace {

using platform::json::array;
using platform::json::object;
using platform::json::value;

bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    platform::utf8Rune r = platform::decodeUtf8(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

}  // namespace

value textValue(std::string_view s) {
  // Empty text counts as valid and stays a plain string; the single byte 0xFF does not and takes
  // the object form below.
  if (isValidUtf8(s)) return value(s);
  object o;
  o["base64"] = platform::base64Encode(s);
  return o;
}

std::optional<std::string> textOf(const value& v) {
  // A plain string is taken as it is; just the object form needs decoding, which can fail.
  if (v.isString()) return v.asString();
  const value* b64 = v.find("base64");
  if (b64 == nullptr || !b64->isString()) return std::nullopt;
  auto raw = platform::base64Decode(b64->asString());
  if (!raw) return std::nullopt;
  return *raw;
}

value refValue(const nodeRef& r) {
  object o;
  o["cid"] = r.cid;
  o["size"] = r.size;
  // The kind is stored as a word, not as the enum's number, so reordering contentKind leaves
  // stored data readable. refFrom accepts exactly these two words.
  o["type"] = r.isFolder() ? "folder" : "file";
  return o;
}

std::optional<nodeRef> refFrom(const value& v) {
  const value* cid = v.find("cid");
  const value* size = v.find("size");
  const value* type = v.find("type");
  if (cid == nullptr || !cid->isString() || size == nullptr || !size->toUint64() ||
      type == nullptr || !type->isString()) {
    return std::nullopt;
  }
  nodeRef r;
  r.cid = cid->asString();
  r.size = *size->toUint64();
  if (type->asString() == "file") {
    r.kind = contentKind::kFile;
  } else if (type->asString() == "folder") {
    r.kind = contentKind::kFolder;
  } else {
    return std::nullopt;
  }
  return r;
}

// Nested arrays are used instead of JSON objects because textValue may turn a key or field into an
// object, which cannot serve as a member name. A hash "a" with field "x" set to "1" becomes [["a",
// [["x", "1"]]]].
value rowsValue(const hashTable& rows) {
  array out;
  for (const auto& [key, fields] : rows) {
    array pairs;
    for (const auto& [field, val] : fields)
      pairs.push_back(array{textValue(field), textValue(val)});
    out.push_back(array{textValue(key), std::move(pairs)});
  }
  return out;
}

std::optional<hashTable> rowsFrom(const value& v) {
  if (!v.isArray()) return std::nullopt;
  hashTable rows;
  for (const auto& entry : v.asArray()) {
    // The size test must come before the index, so that a short entry is refused and not read past
    // its end.
    if (!entry.isArray() || entry.asArray().size() != 2 || !entry.asArray()[1].isArray()) {
      return std::nullopt;
    }
    auto key = textOf(entry.asArray()[0]);
    if (!key) return std::nullopt;
    // Created before its pairs are read, so a key with an empty list is kept. A repeated key adds
    // to the same hash, and a repeated field takes the last value.
    auto& fields = rows[*key];
    for (const auto& pair : entry.asArray()[1].asArray()) {
      if (!pair.isArray() || pair.asArray().size() != 2) return std::nullopt;
      auto field = textOf(pair.asArray()[0]);
      auto val = textOf(pair.asArray()[1]);
      if (!field || !val) return std::nullopt;
      fields[*field] = *val;
    }
  }
  return rows;
}

namespace {

// FNV-1a: a fixed hash, so that block boundaries are the same in every run.
uint64_t fnv1a(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  // Reading bytes as unsigned keeps values above 127 from being sign-extended, which would make
  // the hash depend on the platform's char type.
  for (unsigned char ch : text) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  return h;
}

// About 64 rows per leaf and 32 ids per inner block; blocks also end at 64 KiB.
constexpr uint64_t kLeafSpread = 64;
// Changing a spread or the size limit moves the block boundaries, so new versions would share
// little with stored ones. Old blocks stay readable, since getRows follows ids and computes no
// boundaries.
constexpr uint64_t kInnerSpread = 32;
constexpr size_t kMaxBlockBytes = 64 * 1024;

// The single member name tells getRows what a block holds: "rows" for a leaf, "kids" for an inner
// block, "hashes" for the manifest.
platform::result<std::string> putBlock(blobStore& blobs, const char* member, array items) {
  object block;
  block[member] = std::move(items);
  return blobs.put(contentKind::kFile, platform::json::encodeCompact(value(std::move(block))));
}

}  // namespace

platform::result<std::string> putRows(blobStore& blobs, const hashTable& rows) {
  array hashes;
  for (const auto& [key, fields] : rows) {
    std::vector<std::string> level;
    array leaf;
    size_t bytes = 0;
    for (const auto& [field, val] : fields) {
      // An estimate from the raw sizes, without the growth of escaping or base64. The row that
      // reaches the limit still joins the block: after 60000 counted bytes, a row of 10000 ends it
      // at 70008.
      bytes += field.size() + val.size() + 8;
      leaf.push_back(array{textValue(field), textValue(val)});
      // The hash covers the field name and not the value, so a changed value moves no boundary
      // unless the size limit is involved. After an inserted row, the cuts fall back into step at
      // a later field that ends a block by its hash.
      if (fnv1a(field) % kLeafSpread == 0 || bytes >= kMaxBlockBytes) {
        ASSIGN_OR_RETURN(std::string cid, putBlock(blobs, "rows", std::move(leaf)));
        level.push_back(std::move(cid));
        leaf = array();
        bytes = 0;
      }
    }
    // A hash without fields still writes one empty leaf, so that there is a root for the manifest
    // to name.
    if (!leaf.empty() || level.empty()) {
      ASSIGN_OR_RETURN(std::string cid, putBlock(blobs, "rows", std::move(leaf)));
      level.push_back(std::move(cid));
    }
    // A hash that fitted in one leaf skips this loop, and the leaf itself is the root.
    while (level.size() > 1) {
      std::vector<std::string> upper;
      array kids;
      for (auto& cid : level) {
        // Computed before the id is moved into kids, while its text is still there to hash.
        bool boundary = fnv1a(cid) % kInnerSpread == 0;
        kids.push_back(std::move(cid));
        // 65536 / 128 allows at most 512 ids in a block when no hash ends it earlier.
        if (boundary || kids.size() >= kMaxBlockBytes / 128) {
          ASSIGN_OR_RETURN(std::string up, putBlock(blobs, "kids", std::move(kids)));
          upper.push_back(std::move(up));
          kids = array();
        }
      }
      if (!kids.empty()) {
        ASSIGN_OR_RETURN(std::string up, putBlock(blobs, "kids", std::move(kids)));
        upper.push_back(std::move(up));
      }
      // A level whose every id ended a block would not shrink: group it by count instead.
      if (upper.size() == level.size()) {
        upper.clear();
        for (size_t at = 0; at < level.size(); at += 2) {
          array pair;
          for (size_t i = at; i < std::min(level.size(), at + 2); ++i) pair.push_back(level[i]);
          ASSIGN_OR_RETURN(std::string up, putBlock(blobs, "kids", std::move(pair)));
          upper.push_back(std::move(up));
        }
      }
      level = std::move(upper);
    }
    hashes.push_back(array{textValue(key), level.front()});
  }
  return putBlock(blobs, "hashes", std::move(hashes));
}

platform::result<hashTable> getRows(const blobStore& blobs, const std::string& cid) {
  // Names the manifest even when the damaged block lies deeper in a tree. A failed read is passed
  // on with its own error.
  auto corrupt = [&cid] { return platform::error("corrupt published hashes " + cid); };
  ASSIGN_OR_RETURN(std::string text, blobs.read(cid));
  auto doc = platform::json::parse(text);
  if (!doc) return corrupt();
  if (doc->isArray()) {
    auto rows = rowsFrom(*doc);
    if (!rows) return corrupt();
    return std::move(*rows);
  }
  const value* hashes = doc->find("hashes");
  if (hashes == nullptr || !hashes->isArray()) return corrupt();
  hashTable rows;
  for (const auto& entry : hashes->asArray()) {
    if (!entry.isArray() || entry.asArray().size() != 2) return corrupt();
    auto key = textOf(entry.asArray()[0]);
    auto root = textOf(entry.asArray()[1]);
    if (!key || !root) return corrupt();
    auto& fields = rows[*key];
    // Depth first, left to right, without recursion: the rows come out in field order.
    std::vector<std::string> stack{*root};
    while (!stack.empty()) {
      std::string at = std::move(stack.back());
      stack.pop_back();
      ASSIGN_OR_RETURN(std::string block_text, blobs.read(at));
      auto block = platform::json::parse(block_text);
      if (!block) return corrupt();
      if (const value* kids = block->find("kids"); kids != nullptr && kids->isArray()) {
        // Pushed in reverse because the stack pops the last one first: for kids A, B, C the pushes
        // are C, B, A and A is read next.
        for (auto it = kids->asArray().rbegin(); it != kids->asArray().rend(); ++it) {
          auto kid = textOf(*it);
          if (!kid) return corrupt();
          stack.push_back(std::move(*kid));
        }
        continue;
      }
      const value* pairs = block->find("rows");
      if (pairs == nullptr || !pairs->isArray()) return corrupt();
      for (const auto& pair : pairs->asArray()) {
        if (!pair.isArray() || pair.asArray().size() != 2) return corrupt();
        auto field = textOf(pair.asArray()[0]);
        auto val = textOf(pair.asArray()[1]);
        if (!field || !val) return corrupt();
        // Leaves arrive in field order, so the end is the right hint and saves a search. A wrong
        // hint would cost time but not correctness; a repeated field keeps its first value here.
        fields.emplace_hint(fields.end(), std::move(*field), std::move(*val));
      }
    }
  }
  return rows;
}

const value* fieldReader::find(std::string_view name) {
  const value* v = v_.find(name);
  // Only the first bad name is kept, so the error points to where the trouble began.
  if (v == nullptr && bad_.empty()) bad_ = std::string(name);
  return v;
}

std::string fieldReader::text(std::string_view name) {
  const value* v = find(name);
  auto t = v == nullptr ? std::nullopt : textOf(*v);
  if (!t) {
    // An absent member was already noted by find; this covers one that is present but malformed.
    if (bad_.empty()) bad_ = std::string(name);
    return {};
  }
  return *t;
}

int64_t fieldReader::integer(std::string_view name) {
  const value* v = find(name);
  auto i = v == nullptr ? std::nullopt : v->toInt64();
  if (!i) {
    if (bad_.empty()) bad_ = std::string(name);
    return 0;
  }
  return *i;
}

uint64_t fieldReader::count(std::string_view name) {
  const value* v = find(name);
  auto u = v == nullptr ? std::nullopt : v->toUint64();
  if (!u) {
    if (bad_.empty()) bad_ = std::string(name);
    return 0;
  }
  return *u;
}

bool fieldReader::flag(std::string_view name) {
  const value* v = find(name);
  if (v == nullptr || !v->isBool()) {
    if (bad_.empty()) bad_ = std::string(name);
    return false;
  }
  return v->asBool();
}

nodeRef fieldReader::ref(std::string_view name) {
  const value* v = find(name);
  auto r = v == nullptr ? std::nullopt : refFrom(*v);
  if (!r) {
    if (bad_.empty()) bad_ = std::string(name);
    return {};
  }
  return *r;
}

const value* fieldReader::member(std::string_view name) {
  return find(name);
}

// Does not clear the remembered name, so one reader can be checked several times and stays failed.
// A session without "uid" gives "corrupt store session: uid".
platform::status fieldReader::check(std::string_view what) const {
  if (bad_.empty()) return platform::ok();
  return platform::error("corrupt store " + std::string(what) + ": " + bad_);
}

// Lengths 8 and 256 are both allowed. With no colon or slash permitted, an id cannot be confused
// with the version or path that follow it in a container address.
bool isValidMid(std::string_view mid) {
  if (mid.size() < 8 || mid.size() > 256) return false;
  for (char c : mid) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace devnode
