#include "platform/json.h"

#include <cstring>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>

#include "platform/encoding.h"

namespace platform::json {
namespace {

// Documents nested deeper than this are refused. Go allows 10000 levels; values are copied,
// compared, written and destroyed recursively, and 10000 levels overflow the stack of a debug or
// sanitizer build (about 2 KB a level), so we stop at a depth no real document comes near.
constexpr size_t kMaxDepth = 1000;

// The length of the ASCII run at the start of `text`, eight bytes at a time.
size_t asciiPrefix(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < text.size() && static_cast<uint8_t>(text[i]) < 0x80) ++i;
  return i;
}

// Replaces every invalid UTF-8 byte with U+FFFD, as Go's decoder does for string contents.
std::string replaceInvalidUtf8(std::string&& text) {
  std::string_view rest = text;
  size_t first_bad = 0;
  while (!rest.empty()) {
    // ASCII, most of any text (all of a Base64 chunk), is passed over a word at a time.
    if (size_t ascii = asciiPrefix(rest); ascii > 0) {
      rest.remove_prefix(ascii);
      first_bad += ascii;
      continue;
    }
    utf8Rune rune = decodeUtf8(rest);
    if (!rune.valid) break;
    rest.remove_prefix(rune.size);
    first_bad += rune.size;
  }
  if (rest.empty()) return std::move(text);
  std::string out = text.substr(0, first_bad);
  while (!rest.empty()) {
    utf8Rune rune = decodeUtf8(rest);
    if (rune.valid) {
      out.append(rest.substr(0, rune.size));
    } else {
      out += "\xef\xbf\xbd";
    }
    rest.remove_prefix(rune.size);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of a "\uXXXX" escape starting at `at`, or -1 when there is none.
int escapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int digit = hexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit << 4 | digit;
  }
  return unit;
}

// Go decodes an escaped UTF-16 surrogate that is not part of a pair as U+FFFD, where Boost.JSON
// refuses the document. Rewrites each such escape inside strings to "\ufffd" (same length, so
// error offsets stay true); returns nullopt when there is nothing to rewrite.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  // Nearly every document has no "\u" escape at all: one fast search says so.
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> rewritten;
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    int unit = escapedUnit(text, i);
    if (unit < 0xd800 || unit > 0xdfff) {
      i += 2;  // any other escape, including a malformed one the parser will report
      continue;
    }
    if (unit <= 0xdbff) {
      int next = escapedUnit(text, i + 6);
      if (next >= 0xdc00 && next <= 0xdfff) {
        i += 12;  // a proper pair
        continue;
      }
    }
    if (!rewritten) rewritten.emplace(text);
    rewritten->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return rewritten;
}

// Builds a value from the parser's events with an explicit stack, so deep documents do not
// recurse. Numbers whose text is not an integer are converted again with std::from_chars, which
// rounds correctly as Go's strconv.ParseFloat does. One per parse; not thread-safe.
class valueBuilder {
 public:
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    open_.push_back(frame{value(object{}), {}});
    return true;
  }
  bool on_object_end(size_t, error_code&) { return close(); }
  bool on_array_begin(error_code&) {
    open_.push_back(frame{value(array{}), {}});
    return true;
  }
  bool on_array_end(size_t, error_code&) { return close(); }

  bool on_key_part(string_view s, size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, size_t, error_code&) {
    text_.append(s.data(), s.size());
    open_.back().key = replaceInvalidUtf8(std::move(text_));
    text_.clear();
    return true;
  }
  bool on_string_part(string_view s, size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, size_t, error_code&) {
    text_.append(s.data(), s.size());
    std::string text = replaceInvalidUtf8(std::move(text_));
    text_.clear();
    return attach(value(std::move(text)));
  }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, string_view, error_code&) {
    number_.clear();
    return attach(value(static_cast<long long>(i)));
  }
  bool on_uint64(uint64_t u, string_view, error_code&) {
    number_.clear();
    return attach(value(static_cast<unsigned long long>(u)));
  }
  bool on_double(double approximate, string_view s, error_code& ec) {
    number_.append(s.data(), s.size());
    double d = 0;
    auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), d);
    if (err == std::errc::result_out_of_range && std::fabs(approximate) < 1) {
      // Too small for a double: Go rounds it to a zero of the same sign.
      d = number_.front() == '-' ? -0.0 : 0.0;
    } else if (err != std::errc() || end != number_.data() + number_.size()) {
      // Too large: Go refuses it rather than decode an infinity.
      failure_ = "number " + number_ + " is out of range";
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    number_.clear();
    return attach(value(d));
  }

  bool on_bool(bool b, error_code&) { return attach(value(b)); }
  bool on_null(error_code&) { return attach(value()); }

  // Comments are not enabled, so these are never called.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  value takeRoot() { return std::move(root_); }
  const std::string& failure() const { return failure_; }

 private:
  struct frame {
    value container;
    std::string key;  // the member key read last, while the container is an object
  };

  bool close() {
    value done = std::move(open_.back().container);
    open_.pop_back();
    return attach(std::move(done));
  }

  bool attach(value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    frame& top = open_.back();
    if (top.container.isArray()) {
      top.container.asArray().push_back(std::move(v));
    } else {
      // A repeated key replaces the earlier member, as in Go.
      top.container.asObject().insert_or_assign(std::move(top.key), std::move(v));
    }
    return true;
  }

  std::vector<frame> open_;
  value root_;
  std::string text_;     // pieces of the string or key being read
  std::string number_;   // pieces of the number being read
  std::string failure_;  // our own reason when a handler call failed
};

// Go's float64 form: the shortest digits that read back to the same double, in fixed notation
// unless the magnitude is below 1e-6 or at least 1e21, and a two-digit negative exponent
// shortened ("1e-07" -> "1e-7"). Fixed notation is laid out from the shortest digits, padded with
// zeros, because std::to_chars in fixed mode prints large values exactly ("...168", not "...000").
void appendDouble(std::string& out, double d) {
  double magnitude = std::fabs(d);
  char buffer[64];
  auto [end, err] =
      std::to_chars(buffer, buffer + sizeof(buffer), d, std::chars_format::scientific);
  assert(err == std::errc());
  std::string_view text(buffer, static_cast<size_t>(end - buffer));  // "-d.ddde+XX"
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    size_t n = text.size();
    if (text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
    } else {
      out.append(text);
    }
    return;
  }
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  // Position of the decimal point after the first `point` digits (may be <= 0 or past the end).
  int point = exponent + 1;
  int count = static_cast<int>(digits.size());
  if (point > 0) {
    out.append(digits, 0, static_cast<size_t>(std::min(point, count)));
    if (point > count) out.append(static_cast<size_t>(point - count), '0');
  } else {
    out += '0';
  }
  if (count > point) {
    out += '.';
    if (point < 0) out.append(static_cast<size_t>(-point), '0');
    out.append(digits, static_cast<size_t>(std::max(point, 0)), std::string::npos);
  }
}

constexpr char kHex[] = "0123456789abcdef";

// The bytes written as they are: printable ASCII except the quote, the backslash and the
// HTML-sensitive <, > and &. A table, because state files are mostly long runs of such bytes.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; b++)
    plain[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return plain;
}();

// Go's string encoding with HTML escaping on.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
      }
      start = ++i;
      continue;
    }
    utf8Rune rune = decodeUtf8(s.substr(i));
    if (!rune.valid) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune.code_point == 0x2028 || rune.code_point == 0x2029) {
      out.append(s.substr(start, i - start));
      out += rune.code_point == 0x2028 ? "\\u2028" : "\\u2029";
      i += rune.size;
      start = i;
      continue;
    }
    i += rune.size;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string encode(const value& v, bool indent) {
  writer w(indent);
  w.write(v);
  return w.take();
}

// The JSON type name Go puts in "cannot unmarshal" errors; numbers carry their text when the
// value itself is what does not fit.
std::string describeForError(const value& v, bool with_number) {
  switch (v.type()) {
    case value::kind::kNull:
      return "null";
    case value::kind::kBool:
      return "bool";
    case value::kind::kString:
      return "string";
    case value::kind::kArray:
      return "array";
    case value::kind::kObject:
      return "object";
    case value::kind::kInt:
    case value::kind::kUint:
    case value::kind::kDouble:
      break;
  }
  if (!with_number) return "number";
  return "number " + encodeCompact(v);
}

error unmarshalError(const value& v, std::string_view key, std::string_view type,
                     bool with_number) {
  return fail("json: cannot unmarshal " + describeForError(v, with_number) + " into field " +
              std::string(key) + " of type " + std::string(type));
}

}  // namespace

double value::asDouble() const {
  switch (type()) {
    case kind::kInt:
      return static_cast<double>(std::get<int64_t>(v_));
    case kind::kUint:
      return static_cast<double>(std::get<uint64_t>(v_));
    case kind::kDouble:
      return std::get<double>(v_);
    default:
      assert(false && "asDouble on a value that is not a number");
      return 0;
  }
}

std::optional<int64_t> value::toInt64() const {
  if (type() == kind::kInt) return std::get<int64_t>(v_);
  if (type() == kind::kUint) {
    uint64_t u = std::get<uint64_t>(v_);
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> value::toUint64() const {
  if (type() == kind::kUint) return std::get<uint64_t>(v_);
  if (type() == kind::kInt) {
    int64_t i = std::get<int64_t>(v_);
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

const value* value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const object& members = asObject();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

value& value::operator[](std::string_view key) {
  if (isNull()) v_ = object{};
  object& members = asObject();
  auto it = members.find(key);
  if (it == members.end()) it = members.emplace(std::string(key), value()).first;
  return it->second;
}

result<value> parse(std::string_view text) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<valueBuilder> parser(options);
  std::optional<std::string> rewritten = replaceLoneSurrogates(text);
  if (rewritten) text = *rewritten;
  boost::json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    const std::string& reason = parser.handler().failure();
    return fail("invalid JSON: " + (reason.empty() ? ec.message() : reason) + " at offset " +
                std::to_string(used));
  }
  return parser.handler().takeRoot();
}

writer::writer(bool indent) : indent_(indent) {}

void writer::newline() {
  if (!indent_) return;
  out_ += '\n';
  out_.append(has_member_.size() * 2, ' ');
}

void writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) out_ += ',';
  has_member_.back() = true;
  newline();
}

void writer::beginObject() {
  beforeValue();
  out_ += '{';
  has_member_.push_back(false);
}

void writer::endObject() {
  assert(!has_member_.empty() && !after_key_);
  bool had_members = has_member_.back();
  has_member_.pop_back();
  if (had_members) newline();
  out_ += '}';
}

void writer::beginArray() {
  beforeValue();
  out_ += '[';
  has_member_.push_back(false);
}

void writer::endArray() {
  assert(!has_member_.empty() && !after_key_);
  bool had_members = has_member_.back();
  has_member_.pop_back();
  if (had_members) newline();
  out_ += ']';
}

void writer::key(std::string_view name) {
  assert(!has_member_.empty() && !after_key_);
  beforeValue();
  appendString(out_, name);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void writer::null() {
  beforeValue();
  out_ += "null";
}

void writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void writer::integer(int64_t i) {
  beforeValue();
  char buffer[24];
  auto [end, err] = std::to_chars(buffer, buffer + sizeof(buffer), i);
  assert(err == std::errc());
  out_.append(buffer, end);
}

void writer::unsignedInteger(uint64_t u) {
  beforeValue();
  char buffer[24];
  auto [end, err] = std::to_chars(buffer, buffer + sizeof(buffer), u);
  assert(err == std::errc());
  out_.append(buffer, end);
}

void writer::number(double d) {
  assert(std::isfinite(d));
  beforeValue();
  appendDouble(out_, d);
}

void writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void writer::bytes(std::string_view raw) {
  beforeValue();
  out_ += '"';
  out_ += base64Encode(raw);
  out_ += '"';
}

void writer::write(const value& v) {
  switch (v.type()) {
    case value::kind::kNull:
      null();
      break;
    case value::kind::kBool:
      boolean(v.asBool());
      break;
    case value::kind::kInt:
      integer(*v.toInt64());
      break;
    case value::kind::kUint:
      unsignedInteger(*v.toUint64());
      break;
    case value::kind::kDouble:
      number(v.asDouble());
      break;
    case value::kind::kString:
      string(v.asString());
      break;
    case value::kind::kArray:
      beginArray();
      for (const value& element : v.asArray()) write(element);
      endArray();
      break;
    case value::kind::kObject:
      beginObject();
      for (const auto& [name, member] : v.asObject()) {
        key(name);
        write(member);
      }
      endObject();
      break;
  }
}

std::string encodeIndented(const value& v) {
  return encode(v, /*indent=*/true);
}

std::string encodeLine(const value& v) {
  std::string out = encode(v, /*indent=*/false);
  out += '\n';
  return out;
}

std::string encodeCompact(const value& v) {
  return encode(v, /*indent=*/false);
}

status decodeField(const value& obj, std::string_view key, std::string& out) {
  const value* member = obj.find(key);
  if (member == nullptr || member->isNull()) return ok();
  if (!member->isString()) return unmarshalError(*member, key, "string", false);
  out = member->asString();
  return ok();
}

status decodeField(const value& obj, std::string_view key, bool& out) {
  const value* member = obj.find(key);
  if (member == nullptr || member->isNull()) return ok();
  if (!member->isBool()) return unmarshalError(*member, key, "bool", false);
  out = member->asBool();
  return ok();
}

status decodeField(const value& obj, std::string_view key, int64_t& out) {
  const value* member = obj.find(key);
  if (member == nullptr || member->isNull()) return ok();
  if (!member->isNumber()) return unmarshalError(*member, key, "int64", false);
  std::optional<int64_t> i = member->toInt64();
  if (!i) return unmarshalError(*member, key, "int64", true);
  out = *i;
  return ok();
}

status decodeField(const value& obj, std::string_view key, uint64_t& out) {
  const value* member = obj.find(key);
  if (member == nullptr || member->isNull()) return ok();
  if (!member->isNumber()) return unmarshalError(*member, key, "uint64", false);
  std::optional<uint64_t> u = member->toUint64();
  if (!u) return unmarshalError(*member, key, "uint64", true);
  out = *u;
  return ok();
}

}  // namespace platform::json
