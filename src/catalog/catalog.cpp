/*
 * Converts catalog records between structs and the compact text they are kept as, and walks the
 * catalog tree through a reader. Object rows are fields joined by "/", receipts are three lines,
 * and deliveries are JSON; each encoder and its decoder must change together, since they agree by
 * field position or key. catalogResolve goes from a path down to an object, catalogPath climbs
 * from an object back to its path, and catalogView builds on the latter to describe an object to
 * clients. Nothing here keeps state between calls.
 */
#include "catalog/catalog.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "core/paths.h"
#include "platform/encoding.h"
#include "platform/hprose/value.h"

namespace catalog {

using platform::fail;
namespace json = platform::json;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Splits at `sep` into at most `limit` pieces, the last keeping any further separators.
std::vector<std::string_view> splitN(std::string_view text, char sep, size_t limit) {
  // The pieces are views into text, which must outlive them. There is at least one piece, even for
  // empty text; "a/b/c" with a limit of 2 gives "a" and "b/c".
  std::vector<std::string_view> out;
  while (out.size() + 1 < limit) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  return out;
}

bool fileKind(std::string_view kind) {
  // "folder" is missing on purpose of the row format: a folder is written as "d", so the long word
  // is refused in a row.
  return kind == "image" || kind == "video" || kind == "audio" || kind == "pdf" || kind == "file";
}

// Does not check for surrogates or values past U+10FFFF; foldName passes it code points from valid
// sequences. U+00E9, for example, becomes C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Maps one code point to one code point, and what no range covers comes back unchanged. In some
// ranges capitals and small letters alternate: where the capital is even, c | 1 gives the small
// letter and leaves a small one alone; where it is odd, the test on the low bit picks the capitals
// for c + 1. The excluded values inside the ranges are not capitals with a partner at that
// distance, such as the multiplication sign 0xD7.
char32_t lowerRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0xC0) return c;
  if (c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x137 && c != 0x130) return c | 1;
  if (c >= 0x139 && c <= 0x148 && (c & 1)) return c + 1;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && (c & 1)) return c + 1;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IDs and numbers

std::string formatBase36(uint64_t n) {
  // The largest 64-bit value takes 13 digits in base 36, so 16 bytes hold it even with a sign or
  // the "n" of an id, and the error code needs no check. 35 gives "z" and 36 gives "10".
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 36);
  return std::string(buf, end);
}

std::string formatSigned36(int64_t n) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 36);
  return std::string(buf, end);
}

std::optional<uint64_t> parseUnsigned36(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 36);
  // The whole text must be digits: "1 " stops early and fails, as does a value past 64 bits.
  // Letters of either case are read, so "Z" and "z" are both 35.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<int64_t> parseSigned36(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // One sign is allowed and needs digits after it, so "-" and "+-5" both fail.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  auto magnitude = parseUnsigned36(text);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The magnitude of the smallest int64 is one more than the largest int64 holds. It is returned
    // directly, because casting it and negating would overflow.
    if (*magnitude > kMax + 1) return std::nullopt;
    return *magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                  : -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

bool compactCatalogID(std::string_view id) {
  return core::isCompactCatalogID(id);
}

std::string catalogID(uint64_t seq) {
  char buf[16] = {'n'};
  auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf, seq, 36);
  return std::string(buf, end);
}

// Inverse of catalogID: "n10" gives 36. The first character is skipped whatever it is, and 0
// stands for text that does not parse as well as for a real sequence of 0.
uint64_t catalogSequence(std::string_view id) {
  if (id.size() < 2) return 0;
  return parseUnsigned36(id.substr(1)).value_or(0);
}

std::string rootID(std::string_view area) {
  return std::string(kRootPrefix) + std::string(area);
}

std::optional<catalogObject> rootObject(std::string_view id) {
  // The area is whatever follows the prefix and is not compared with the known areas. The root is
  // built from its id alone, without a reader.
  if (id.size() <= 4 || !startsWith(id, kRootPrefix)) return std::nullopt;
  catalogObject root;
  root.id = std::string(id);
  root.area = std::string(id.substr(kRootPrefix.size()));
  root.kind = "folder";
  return root;
}

std::string catalogString(const node::hvalue& value) {
  if (value.isNull()) return "";
  if (auto text = value.asText()) return std::string(*text);
  return platform::hprose::textForm(value);
}

// ---------------------------------------------------------------------------------------------
// Rows

std::string catalogEncodeObject(const catalogObject& o) {
  // A kind that follows from the name is left empty, and the decoder works it out again with
  // kindOf. Changing kindOf therefore changes the kind of rows already written this way.
  std::string kind_code;
  if (o.kind == "folder") {
    kind_code = "d";
  } else if (o.kind != core::kindOf(o.name, false, "")) {
    kind_code = o.kind;
  }
  // The order is the decoder's p[0] to p[10]. A folder "Docs" under "n1" with revision 1, created
  // at 36, becomes "f/n1/Docs/d//0/1/10". original_path has to stay last, as the one field that
  // may contain "/".
  std::array<std::string, 11> fields = {
      o.area == kBackupsArea ? "b" : "f",
      o.parent,
      o.name,
      kind_code,
      o.cid,
      formatSigned36(o.size),
      formatBase36(o.revision),
      formatSigned36(o.created),
      o.modified == o.created ? std::string() : formatSigned36(o.modified),
      o.trash ? "t" : "",
      o.original_path,
  };
  // Empty fields at the end are left out; a field's own text is kept whole (an original path may
  // end in "/").
  size_t count = fields.size();
  while (count > 0 && fields[count - 1].empty()) --count;
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += fields[i];
  }
  return out;
}

result<catalogObject> catalogDecodeObject(std::string_view id, std::string_view text) {
  auto invalid = [] { return fail(std::string(kInvalidObject)); };
  // The limit of 11 keeps the slashes of the original path together. The resize then restores the
  // trailing fields the encoder left out as empty views.
  std::vector<std::string_view> p = splitN(text, '/', 11);
  p.resize(11);
  catalogObject o;
  o.id = std::string(id);
  if (p[0] == "b") {
    o.area = kBackupsArea;
  } else if (p[0] == "f") {
    o.area = kFilesArea;
  } else {
    return invalid();
  }
  o.parent = std::string(p[1]);
  o.name = std::string(p[2]);
  if (p[3].empty()) {
    o.kind = core::kindOf(o.name, false, "");
  } else if (p[3] == "d") {
    o.kind = "folder";
  } else if (fileKind(p[3])) {
    o.kind = std::string(p[3]);
  } else {
    return invalid();
  }
  o.cid = std::string(p[4]);
  auto size = parseSigned36(p[5]);
  auto revision = parseUnsigned36(p[6]);
  auto created = parseSigned36(p[7]);
  // An empty number does not parse, so a row needs at least its first eight fields.
  if (!size || !revision || !created) return invalid();
  o.size = *size;
  o.revision = *revision;
  o.created = *created;
  // An empty modified field means "same as created", as the encoder writes it.
  o.modified = o.created;
  if (!p[8].empty()) {
    auto modified = parseSigned36(p[8]);
    if (!modified) return invalid();
    o.modified = *modified;
  }
  if (p[9] == "t") {
    o.trash = true;
  } else if (!p[9].empty()) {
    return invalid();
  }
  o.original_path = std::string(p[10]);

  // Rules between fields, checked once all are read: a parent may be missing only in the trash, an
  // original path is present exactly when the object is trashed, and a content id exactly when it
  // is not a folder.
  if (!compactCatalogID(o.id)) return invalid();
  if (o.name.empty() || core::cleanName(o.name) != o.name) return invalid();
  if (o.parent.empty() && !o.trash) return invalid();
  if (o.trash != !o.original_path.empty()) return invalid();
  if (o.isFolder() != o.cid.empty()) return invalid();
  return o;
}

bool validCatalogObject(const catalogObject& object) {
  // The round trip finds what a row cannot carry. A "/" in the name shifts the later fields, and
  // an unknown area is written as "f" and comes back as kFilesArea.
  auto again = catalogDecodeObject(object.id, catalogEncodeObject(object));
  return again && *again == object;
}

std::string catalogEncodeReceipt(const catalogReceipt& r) {
  // The result goes last because it may contain line breaks; a line break in the fingerprint would
  // move the split and spoil the receipt.
  return formatSigned36(r.expires) + "\n" + r.fingerprint + "\n" + r.result;
}

result<catalogReceipt> catalogDecodeReceipt(std::string_view text) {
  std::vector<std::string_view> p = splitN(text, '\n', 3);
  if (p.size() != 3) return fail(std::string(kInvalidReceipt));
  auto expires = parseSigned36(p[0]);
  // The result is parsed just to prove that it is JSON and is kept as text, so encoding the
  // receipt again gives the same bytes. That it is an object is checked later, in decodedResult.
  if (!expires || !json::parse(p[2])) return fail(std::string(kInvalidReceipt));
  return catalogReceipt{*expires, std::string(p[1]), std::string(p[2])};
}

result<json::value> catalogReceipt::decodedResult() const {
  ASSIGN_OR_RETURN(json::value v, json::parse(result));
  if (!v.isObject()) return fail("json: cannot unmarshal non-object into map[string]any");
  return v;
}

std::string catalogEncodeDelivery(const catalogDelivery& d) {
  json::writer w;
  w.beginObject();
  // These keys are the stored format and must match those catalogDecodeDelivery reads, capitals
  // included.
  w.stringField("Path", d.path);
  w.stringField("Token", d.token);
  w.stringField("CID", d.cid);
  w.stringField("Name", d.name);
  w.intField("Size", d.size);
  w.intField("Arrived", d.arrived);
  w.endObject();
  return w.take();
}

result<catalogDelivery> catalogDecodeDelivery(std::string_view text) {
  ASSIGN_OR_RETURN(json::value v, json::parse(text));
  if (!v.isObject()) return fail("invalid catalog delivery");
  catalogDelivery d;
  RETURN_IF_ERROR(json::decodeField(v, "Path", d.path));
  RETURN_IF_ERROR(json::decodeField(v, "Token", d.token));
  RETURN_IF_ERROR(json::decodeField(v, "CID", d.cid));
  RETURN_IF_ERROR(json::decodeField(v, "Name", d.name));
  RETURN_IF_ERROR(json::decodeField(v, "Size", d.size));
  RETURN_IF_ERROR(json::decodeField(v, "Arrived", d.arrived));
  return d;
}

// ---------------------------------------------------------------------------------------------
// Reading

result<catalogObject> catalogResolve(const catalogReader& reader, std::string_view area,
                                     std::string_view path) {
  // A trash path starts with the id of the trashed object, and names follow below it: after the
  // prefix, "n5/a" means the child "a" of object n5. In this branch a failed read also becomes
  // "not found", while the branch for ordinary paths passes the reader's error on.
  if (startsWith(path, core::kTrashPrefix)) {
    auto not_found = [] { return fail(std::string(kNotFound), platform::errorKind::kNotFound); };
    std::vector<std::string_view> pieces =
        splitN(path.substr(core::kTrashPrefix.size()), '/', std::numeric_limits<size_t>::max());
    auto top = reader.object(pieces[0]);
    // The first piece must be the trashed object itself, in the asked area; an object that lies
    // inside a trashed folder is reached through that folder.
    if (!top || !top->trash || top->area != area || !compactCatalogID(top->id)) {
      return not_found();
    }
    catalogObject at = std::move(*top);
    for (size_t i = 1; i < pieces.size(); ++i) {
      std::string id = reader.child(at.id, pieces[i]);
      if (id.empty()) return not_found();
      auto next = reader.object(id);
      if (!next) return not_found();
      at = std::move(*next);
    }
    return at;
  }
  ASSIGN_OR_RETURN(std::vector<std::string> segments, core::splitCleanPath(path));
  ASSIGN_OR_RETURN(catalogObject at, reader.object(rootID(area)));
  for (const auto& segment : segments) {
    std::string id = reader.child(at.id, segment);
    if (id.empty()) return fail(std::string(kNotFound), platform::errorKind::kNotFound);
    ASSIGN_OR_RETURN(at, reader.object(id));
  }
  return at;
}

result<std::string> catalogPath(const catalogReader& reader, const catalogObject& object) {
  std::vector<std::string> names;  // from the object upwards
  auto joined = [&names](std::string prefix) {
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      prefix += '/';
      prefix += *it;
    }
    return prefix;
  };
  catalogObject at = object;
  for (;;) {
    if (startsWith(at.id, kRootPrefix)) {
      std::string path = joined("");
      return path.empty() ? std::string("/") : path;
    }
    // Bounds the climb, so that parents forming a loop end in an error instead of running forever.
    // The root test comes first, so an object with exactly kMaxAncestry names above the root still
    // gets its path.
    if (names.size() >= static_cast<size_t>(kMaxAncestry)) {
      return fail(std::string(kInvalidAncestry));
    }
    // The climb stops at a trashed object, whose id takes the place of its name. The result is a
    // path that catalogResolve accepts.
    if (at.trash) return joined(std::string(core::kTrashPrefix) + at.id);
    names.push_back(std::move(at.name));
    ASSIGN_OR_RETURN(at, reader.object(at.parent));
  }
}

result<json::value> catalogView(const catalogReader& reader, const catalogObject& o) {
  ASSIGN_OR_RETURN(std::string built, catalogPath(reader, o));
  // A trashed object is shown where it used to be, and trash_path below says where it is now. An
  // object inside a trashed folder is not itself marked, so it shows the built path under the
  // trash prefix.
  std::string shown = o.trash ? o.original_path : built;
  std::string parent = core::parentID(shown);
  json::object v;
  v["object_id"] = shown;
  v["logical_id"] = o.id;
  v["logical_parent_id"] = o.parent;
  // Sent as text because a 64-bit count can pass 2^53, beyond which clients that read numbers as
  // doubles lose digits.
  v["revision"] = std::to_string(o.revision);
  v["path"] = shown;
  v["display_name"] = o.name;
  v["kind"] = o.kind;
  v["parent_id"] = parent;
  v["parent_path"] = parent;
  v["plaintext_size"] = o.size;
  v["content_id"] = o.cid;
  v["media_type"] = o.isFolder() ? std::string("inode/directory") : core::mediaTypeOf(o.name, o.kind);
  v["created_at"] = rfc3339(o.created);
  v["modified_at"] = rfc3339(o.modified);
  v["storage_area"] = o.area;
  v["storage_state"] = "committed";
  if (o.trash) {
    v["trash_path"] = std::string(core::kTrashPrefix) + o.id;
    v["original_path"] = o.original_path;
  }
  return json::value(std::move(v));
}

std::string rfc3339(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division rounds towards zero, so times before 1970 need a step back: -1 gives day 0 and rest
  // -1, which become day -1 and 86399, or 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
  int64_t z = days + 719468;
  // Years are counted from 1 March, which puts the leap day at the end, in eras of 400 years or
  // 146097 days. For 1970-01-01, z is 719468, era 4, doe 135080, yoe 369 and doy 306, so mp is 10,
  // d is 1 and m is 1.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil one: 1969
  // becomes 1970 in the example.
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buf;
}

// Folds letter case and nothing else: an accent written as a separate combining mark stays
// separate, so that spelling does not equal the single-character one.
std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    platform::utf8Rune r = platform::decodeUtf8(name);
    if (!r.valid) {
      // An invalid byte is copied as it is, so names that differ in such bytes stay different. The
      // loop relies on decodeUtf8 reporting a size of at least 1.
      out += name.front();
    } else {
      appendUtf8(out, lowerRune(r.code_point));
    }
    name.remove_prefix(r.size);
  }
  return out;
}

}  // namespace catalog
