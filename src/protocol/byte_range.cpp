#include "protocol/byte_range.h"

#include <charconv>
#include <climits>
#include <optional>

#include <fmt/format.h>

namespace protocol {

namespace {

// Reads a decimal integer as a scanf "%d" does: leading spaces, an optional sign, digits. A value
// beyond the 64-bit range does not read.
bool scanInt(std::string_view& text, int64_t& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return false;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + digits, text.data() + i, value);
  if (ec != std::errc() || value > static_cast<uint64_t>(INT64_MAX)) return false;
  out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  text.remove_prefix(i);
  return true;
}

// A "Range" header read as "bytes=A-B", else as "bytes=A-" (B then stays unset). False when it
// has neither shape. Text after the matched shape is ignored.
bool parseRange(std::string_view header, int64_t& start, std::optional<int64_t>& end) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return false;
  header.remove_prefix(kPrefix.size());
  if (!scanInt(header, start) || header.empty() || header.front() != '-') return false;
  header.remove_prefix(1);
  int64_t last = 0;
  if (scanInt(header, last)) end = last;
  return true;
}

}  // namespace

byteRange resolveRange(std::string_view header, int64_t size) {
  if (size < 0) size = 0;  // a size the node cannot have
  byteRange r;
  r.end = size - 1;
  if (header.empty()) return r;
  std::optional<int64_t> last;
  if (!parseRange(header, r.start, last)) return {416, 0, -1, ""};
  r.end = last.value_or(size - 1);
  if (r.start < 0 || r.end < r.start || r.start >= size) {
    return {416, 0, -1, fmt::format("bytes */{}", size)};
  }
  if (r.end >= size) r.end = size - 1;
  r.content_range = fmt::format("bytes {}-{}/{}", r.start, r.end, size);
  r.status = 206;
  return r;
}

}  // namespace protocol
