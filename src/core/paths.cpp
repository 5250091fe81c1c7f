/*
 * Brings names and paths given as text into one canonical form and refuses those that have none.
 * Directory, object and trash paths are cut up by splitCleanPath; the first two are joined again
 * with one slash before each segment and may not start in a reserved folder, which leaves
 * normalizeTrashPath as the way to name something in the trash. isObjectPath and isDirectoryPath
 * normalize a path and compare it with itself. Kinds and media types come from the lower-cased
 * extension, so "A.JPG" and "a.jpg" are treated alike. Nothing here keeps state between calls.
 */
#include "core/paths.h"

#include <charconv>
#include <cstring>

#include "core/state.h"
#include "platform/encoding.h"

namespace core {

using platform::fail;
using platform::result;

namespace {

// The match is exact, upper and lower case included. The path functions ask only about the first
// segment, so a deeper folder may carry such a name; cleanName refuses it everywhere.
bool isReservedFirst(std::string_view segment) {
  return segment == kTrashFolder || segment == kPendingFolder;
}

// No segments give "", not "/", so both callers refuse an empty list first.
std::string joinSegments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

// Appends the UTF-8 form of code point `cp`.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Two bytes, for example: 0xE5 has the high bits 3 and the low bits 0x25, giving 0xC3 0xA5.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // No upper limit is tested: the code points come from a valid decode, and the lower-case
    // mapping stays far below the limit.
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Simple lower-case mapping of one code point for the scripts names are written in: ASCII,
// Latin-1, Latin Extended-A, Greek, Cyrillic, and the two letter-like symbols (Kelvin, Angstrom)
// whose lower case is a Latin letter. Anything else maps to itself.
uint32_t lowerCodePoint(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0x80) return cp;
  // 0xD7 is the multiplication sign in the middle of the capitals; adding 32 would turn it into
  // the division sign.
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  // Must come before the even/odd rule below, which would make it 0x131, the dotless i.
  if (cp == 0x130) return 'i';  // dotted capital I
  // Capitals and small letters alternate here, with the capital on the even number. The single
  // small letter 0x138 shifts the pairs, so capitals are odd from 0x139, and 0x149 shifts them
  // back to even.
  if (cp >= 0x100 && cp <= 0x137 && cp % 2 == 0) return cp + 1;
  if (cp >= 0x139 && cp <= 0x148 && cp % 2 == 1) return cp + 1;
  if (cp >= 0x14A && cp <= 0x177 && cp % 2 == 0) return cp + 1;
  // The small letter of this one lies back in Latin-1, not next to it.
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x179 && cp <= 0x17E && cp % 2 == 1) return cp + 1;
  // 0x3A2 is an unassigned gap; shifted by 32 it would become the final sigma.
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  // These capitals stand before the main Cyrillic block but their small letters after it: 0x401
  // becomes 0x451.
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  if (cp == 0x212A) return 'k';
  if (cp == 0x212B) return 0xE5;
  return cp;
}

// Lower-cases UTF-8 text code point by code point; invalid bytes (overlong forms included) are
// kept as they are, never read as the character they would spell.
std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    platform::utf8Rune rune = platform::decodeUtf8(text);
    if (rune.valid) {
      appendUtf8(out, lowerCodePoint(rune.code_point));
    } else {
      // Copies one byte, so this relies on the decoder giving size 1 for an invalid byte: a larger
      // step would drop bytes, and 0 would never end the loop.
      out.push_back(text.front());
    }
    text.remove_prefix(rune.size);
  }
  return out;
}

// Empty text passes, so callers check the length first.
bool allOf(std::string_view text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string_view::npos;
}

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";

}  // namespace

// Empty pieces are dropped, so "a/b", "/a/b" and "//a/b/" give the same two segments. Text with no
// segment at all gives an empty list, not an error; callers decide what that means.
result<std::vector<std::string>> splitCleanPath(std::string_view value) {
  // A NUL would end the path early in C calls, and a backslash is a separator on Windows.
  if (value.find('\0') != std::string_view::npos || value.find('\\') != std::string_view::npos) {
    return fail("invalid path");
  }
  std::vector<std::string> segments;
  size_t start = 0;
  // start may equal the size, which handles the empty piece after a final slash: "a/" gives "a",
  // then "", then start is 3 and the loop ends.
  while (start <= value.size()) {
    size_t end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece = value.substr(start, end - start);
    // Dot segments are refused rather than resolved, so a path cannot climb out of its folder;
    // cleanPath is the function that resolves them.
    if (piece == "." || piece == "..") return fail("invalid path");
    if (!piece.empty()) segments.emplace_back(piece);
    start = end + 1;
  }
  return segments;
}

result<std::string> normalizeDirectory(std::string_view value) {
  // Only these spellings mean the root. "//" has no segments and fails below.
  if (value.empty() || value == "root" || value == "/") return std::string("/");
  auto segments = splitCleanPath(value);
  if (!segments || segments->empty() || isReservedFirst(segments->front())) {
    return fail("invalid directory");
  }
  return joinSegments(*segments);
}

result<std::string> normalizeObjectPath(std::string_view value) {
  // The names of the root folder are not object paths ("/root" is).
  if (value == "root") return fail("invalid path");
  // "" and "/" fail here because they split into no segments.
  auto segments = splitCleanPath(value);
  if (!segments || segments->empty() || isReservedFirst(segments->front())) {
    return fail("invalid path");
  }
  return joinSegments(*segments);
}

result<std::string> objectPath(const std::map<std::string, std::string>& values) {
  auto value = [&](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string_view() : std::string_view(it->second);
  };
  // "path" wins over "object_id"; an absent key and an empty value count the same.
  std::string_view path = value("path");
  if (path.empty()) path = value("object_id");
  // Trash paths are split off first because normalizeObjectPath refuses the trash folder as a
  // first segment.
  if (path.substr(0, kTrashPrefix.size()) == kTrashPrefix) return normalizeTrashPath(path);
  return normalizeObjectPath(path);
}

// "/a/b" passes, while "a/b" and "/a//b" do not: they are readable, but not in canonical form.
bool isObjectPath(std::string_view path) {
  auto normalized = normalizeObjectPath(path);
  return normalized && *normalized == path;
}

// For the root only "/" passes; "" and "root" normalize to it but differ from it.
bool isDirectoryPath(std::string_view path) {
  auto normalized = normalizeDirectory(path);
  return normalized && *normalized == path;
}

// Purely textual: links on a disk are not considered. The pieces are views into the argument and
// are copied only when joined.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece == "..") {
      // A ".." removes the segment before it, but not another "..". With nothing to remove it is
      // kept in a relative path and dropped in a rooted one: "a/../../b" gives "../b", "/../b"
      // gives "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(piece);
      }
    } else if (!piece.empty() && piece != ".") {
      out.push_back(piece);
    }
    start = end + 1;
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0) cleaned += "/";
    cleaned += out[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

// Expects a normalized path: "/a/b" gives "/a" and "/a" gives "root", but "/a/" would give "/a".
std::string parentID(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "root";
  std::string_view parent = path.substr(0, slash);
  if (parent.empty() || parent == "/") return "root";
  return std::string(parent);
}

// Takes the text after the last dot: "A.TAR.GZ" gives "gz", ".jpg" gives "jpg", and "a." gives ""
// just like a name without a dot.
std::string extension(std::string_view name) {
  std::string lower = lowerText(name);
  size_t dot = lower.rfind('.');
  if (dot == std::string::npos) return "";
  return lower.substr(dot + 1);
}

std::string kindOf(std::string_view name, bool is_folder, std::string_view requested) {
  if (is_folder) return "folder";
  // A known requested kind wins over the extension, so "a.jpg" requested as "file" stays "file".
  // Other text is ignored and the extension decides.
  if (requested == "image" || requested == "video" || requested == "audio" || requested == "pdf" ||
      requested == "file") {
    return std::string(requested);
  }
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"jpg", "image"},  {"jpeg", "image"}, {"png", "image"},  {"gif", "image"},  {"webp", "image"},
      {"heic", "image"}, {"heif", "image"}, {"avif", "image"}, {"bmp", "image"},  {"tif", "image"},
      {"tiff", "image"}, {"mp4", "video"},  {"mov", "video"},  {"m4v", "video"},  {"webm", "video"},
      {"mkv", "video"},  {"avi", "video"},  {"mp3", "audio"},  {"m4a", "audio"},  {"aac", "audio"},
      {"wav", "audio"},  {"flac", "audio"}, {"ogg", "audio"},  {"opus", "audio"}, {"pdf", "pdf"},
  };
  std::string ext = extension(name);
  for (const auto& [e, kind] : kKinds) {
    if (ext == e) return std::string(kind);
  }
  return "file";
}

// Of the kinds only "folder" matters here; otherwise the extension decides alone. The two tables
// differ: "a.mkv" is a "video" but has no entry here and gets the general type.
std::string mediaTypeOf(std::string_view name, std::string_view kind) {
  if (kind == "folder") return "inode/directory";
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},     {"png", "image/png"},
      {"gif", "image/gif"},         {"webp", "image/webp"},     {"heic", "image/heic"},
      {"heif", "image/heif"},       {"avif", "image/avif"},     {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},   {"m4v", "video/x-m4v"},     {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},        {"m4a", "audio/mp4"},       {"aac", "audio/aac"},
      {"wav", "audio/wav"},         {"flac", "audio/flac"},     {"ogg", "audio/ogg"},
      {"opus", "audio/opus"},       {"pdf", "application/pdf"}, {"txt", "text/plain"},
      {"json", "application/json"},
  };
  std::string ext = extension(name);
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

// Decodes once and leaves "+" as it is: "%252F" gives "%2F". The result may hold slashes or NUL
// bytes, so callers must check it after decoding, not before.
result<std::string> percentDecode(std::string_view value) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); i++) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // A digit beyond the end counts as invalid, so "%" and "%4" fail without reading past the
    // text.
    int high = i + 1 < value.size() ? hexValue(value[i + 1]) : -1;
    int low = i + 2 < value.size() ? hexValue(value[i + 2]) : -1;
    if (high < 0 || low < 0) return fail("invalid escape");
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

int64_t parseInt64(std::string_view value, int64_t fallback) {
  if (value.empty()) return fallback;
  std::string_view digits = value;
  // from_chars takes a minus sign but no plus sign, so the plus is removed by hand.
  if (digits.front() == '+') digits.remove_prefix(1);
  // "+-5" and a lone sign are not numbers.
  if (digits.empty() || (value.front() == '+' && digits.front() == '-')) return fallback;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Overflow and trailing text such as "5a" give the fallback too, not a partial number.
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return out;
}

std::string cleanName(std::string_view value) {
  std::string_view trimmed = platform::trimSpace(value);
  if (trimmed.size() > 255) {
    // Cut at the last character boundary within 255 bytes (never inside a UTF-8 sequence), then
    // trim again: the cut may leave white space at the end, and a stored name must equal its
    // own cleaned form.
    size_t cut = 0;
    // With 254 one-byte characters followed by a two-byte one, cut stops at 254, as 256 would
    // exceed the limit.
    while (cut < trimmed.size()) {
      size_t size = platform::decodeUtf8(trimmed.substr(cut)).size;
      if (cut + size > 255) break;
      cut += size;
    }
    trimmed = platform::trimSpace(trimmed.substr(0, cut));
  }
  // Tested after the cut, so that a shortened name obeys the rules as well. The explicit length 3
  // is needed to include the NUL, which would otherwise end the set.
  if (trimmed.empty() || trimmed == "." || trimmed == ".." || isReservedFirst(trimmed) ||
      trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return "";
  }
  return std::string(trimmed);
}

bool isCompactCatalogID(std::string_view id) {
  // The largest 64-bit number has 13 digits in base 36, so with the leading "n" an ID has at most
  // 14 characters.
  if (id.size() < 2 || id.size() > 14 || id.front() != 'n') return false;
  std::string_view digits = id.substr(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 36);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return false;
  char buf[16];
  // Writing the number again and comparing leaves one spelling per ID: from_chars also reads
  // leading zeros and capitals, so "n0z" and "nZ" both give 35, but only "nz" matches. The 16-byte
  // buffer holds the 13 digits.
  auto [out_end, out_ec] = std::to_chars(buf, buf + sizeof buf, n, 36);
  return out_ec == std::errc() && std::string_view(buf, out_end - buf) == digits;
}

// The segment after the trash folder is either an ID or a whole object path, percent-encoded so
// that its slashes do not split it: "%2Fa%2Fb" stands for "/a/b". IDs are recognised first and not
// decoded.
result<std::string> normalizeTrashPath(std::string_view value) {
  auto invalid = [] { return fail("invalid trash path"); };
  auto segments = splitCleanPath(value);
  if (!segments || segments->size() != 2 || (*segments)[0] != kTrashFolder) return invalid();
  const std::string& token = (*segments)[1];
  bool id_token = isValidToken(token) || isCompactCatalogID(token);
  if (!id_token) {
    auto decoded = percentDecode(token);
    if (!decoded || decoded->empty() || decoded->front() != '/' || !normalizeObjectPath(*decoded)) {
      return invalid();
    }
  }
  // The token goes back as it was given; decoding served only to check it.
  return std::string(kTrashPrefix) + token;
}

// Judges the text as it stands, without normalizing: the leading slash is required and the limit
// of 4096 counts bytes. Unlike the normalizers, it refuses reserved-looking names at every depth,
// not just in the first segment.
bool validPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > 4096 || path == "/") return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return false;
  }
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == ".." || segment.starts_with(".marrowick-")) return false;
    start = end + 1;
  }
  return true;
}

// Checks length and alphabet only; nothing is decoded, so a well-formed text need not name
// existing content. The 46-character "Qm" form is CID version 0, which has no prefix letter.
bool validSharedCID(std::string_view cid) {
  if (cid.size() == 46 && cid.starts_with("Qm")) return allOf(cid, kBase58);
  if (cid.size() < 10 || cid.size() > 128) return false;
  // The first letter is the multibase prefix, "b" for lower-case base32 and "z" for base58, and is
  // not part of the encoded data.
  if (cid.front() == 'b') return allOf(cid.substr(1), kBase32Lower);
  if (cid.front() == 'z') return allOf(cid.substr(1), kBase58);
  return false;
}

// Capitals are refused because digest() writes lower case and equal digests must be equal as text.
bool isDigestText(std::string_view text) {
  return text.size() == 64 && allOf(text, "0123456789abcdef");
}

}  // namespace core
