/*
 * Turns decoded data into text, into 64-bit integers, or into a uniform shape that reads the same
 * whichever peer wrote it. The text conversion is the base of the rest: number parses the text of
 * kinds it has no direct rule for, and normalize uses the text of a map key as its new string key.
 * Printing and normalizing walk nested lists, maps and objects recursively, so their stack depth
 * follows the nesting of the data. Nothing here keeps state between calls; failed conversions give
 * a fallback value or an empty optional.
 */
#include "platform/hprose/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_map>

namespace platform::hprose {

namespace {

// Folds only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass through
// unchanged.
char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different length can't match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Go's strconv.FormatFloat(d, 'g', -1, 64), which is what "%v" prints for a float64: the shortest
// digits that round-trip, in exponent form ("1e+06", "1.5e-07") when the decimal exponent is
// below -4 or at least 6, plain decimal otherwise.
std::string goFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific notation: "-1.2345e+08".
  char buf[64];
  // Without a precision argument, to_chars writes the shortest digits that read back as the same
  // double; 64 bytes is ample, as that form needs at most 24.
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars rejects a leading "+", which to_chars writes for non-negative exponents; left in,
  // exp would stay 0.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Trailing zeros are not significant ("0e+00" for zero keeps one digit).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  int nd = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int abs_exp = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 1.5e-7 gives "1.5e-07".
    if (abs_exp < 10) out += '0';
    out += std::to_string(abs_exp);
    return out;
  }
  // 0.00015 has digits "15" and exp -4, so three zeros follow the point: "0.00015".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // exp >= 0: the first exp+1 digits are the integer part.
  size_t int_len = static_cast<size_t>(exp) + 1;
  // Too few digits to reach the units place: 1200 has digits "12" and int_len 4, so two zeros are
  // appended. With 1234.5 the digits "12345" are split after the fourth instead.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    return out;
  }
  out.append(digits, 0, int_len);
  out += '.';
  out.append(digits, int_len);
  return out;
}

// Go's strconv.ParseInt(s, 10, 64) success cases: an optional sign and at least one digit.
std::optional<int64_t> parseDecimalInt64(std::string_view s) {
  // from_chars takes "-" but not "+", so the plus is stripped here; the second check keeps "+-5"
  // from being read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t out = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // An out-of-range number sets ec; trailing characters, as in "12a", leave ptr short of the end.
  // Both count as failure.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

// Declared ahead because it and appendSortedEntries call each other for nested maps.
void appendTextForm(const value& v, std::string& out);

// The entries point into the value being printed, which must outlive the call. Keys compare as
// text, so "10" comes before "9"; the stable sort keeps entries with equal keys in their wire
// order.
void appendSortedEntries(std::vector<std::pair<std::string, const value*>> entries,
                         std::string& out) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out += "map[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += entries[i].first;
    out += ':';
    appendTextForm(*entries[i].second, out);
  }
  out += ']';
}

// Strings are neither quoted nor escaped, so the text can't be parsed back: a list of "a b" and a
// list of "a" and "b" both print as "[a b]".
void appendTextForm(const value& v, std::string& out) {
  switch (v.type()) {
    case value::kind::kNull:
      out += "<nil>";
      return;
    case value::kind::kBool:
      out += v.asBool() ? "true" : "false";
      return;
    case value::kind::kInt:
      out += std::to_string(v.asInt());
      return;
    case value::kind::kUint:
      out += std::to_string(v.asUint());
      return;
    case value::kind::kBigInt:
      out += v.asBigInt().digits;
      return;
    case value::kind::kDouble:
      out += goFloat(v.asDouble());
      return;
    case value::kind::kString:
      out += v.asString();
      return;
    case value::kind::kBytes: {
      out += '[';
      const std::string& data = v.asBytes().data;
      for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) out += ' ';
        // Through unsigned char a byte 0xFF prints as 255 even where char is signed.
        out += std::to_string(static_cast<unsigned char>(data[i]));
      }
      out += ']';
      return;
    }
    case value::kind::kList: {
      out += '[';
      const list& l = v.asList();
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ' ';
        appendTextForm(l[i], out);
      }
      out += ']';
      return;
    }
    case value::kind::kMap: {
      std::vector<std::pair<std::string, const value*>> entries;
      entries.reserve(v.asMap().size());
      for (const mapEntry& e : v.asMap()) entries.emplace_back(textForm(e.key), &e.val);
      appendSortedEntries(std::move(entries), out);
      return;
    }
    case value::kind::kObject: {
      std::vector<std::pair<std::string, const value*>> entries;
      entries.reserve(v.asObject().fields.size());
      for (const field& f : v.asObject().fields) entries.emplace_back(f.name, &f.val);
      appendSortedEntries(std::move(entries), out);
      return;
    }
    case value::kind::kError:
      out += v.asError().message;
      return;
    case value::kind::kDateTime:
      out += v.asDateTime().wire;
      return;
    case value::kind::kGuid:
      out += v.asGuid().text;
      return;
  }
}

// Builds a map with text keys the way assignments into a Go map would: a repeated key replaces the
// earlier value in place.
class textKeyedMap {
 public:
  explicit textKeyedMap(size_t size_hint) { out_.reserve(size_hint); }

  void assign(std::string key, value val) {
    // The key is copied into the index, so it is still intact for the push_back below. out_.size()
    // is the position the new entry is about to take.
    auto [it, inserted] = positions_.try_emplace(key, out_.size());
    if (!inserted) {
      out_[it->second].val = std::move(val);
      return;
    }
    out_.push_back(mapEntry{value(std::move(key)), std::move(val)});
  }

  // Moves the entries out while positions_ keeps its indexes, so this must be the last call on the
  // object.
  map take() { return std::move(out_); }

 private:
  map out_;
  std::unordered_map<std::string, size_t> positions_;
};

}  // namespace

// Keeps integers canonical: 5u is stored as int64_t and so equals value(5), since variants holding
// different alternatives never compare equal.
void value::setUnsigned(unsigned long long u) {
  if (u <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
    v_ = static_cast<int64_t>(u);
  } else {
    v_ = static_cast<uint64_t>(u);
  }
}

std::optional<std::string_view> value::asText() const {
  if (isString()) return std::string_view(asString());
  if (isBytes()) return std::string_view(asBytes().data);
  return std::nullopt;
}

std::optional<int64_t> value::toInt64() const {
  if (type() == kind::kInt) return asInt();
  return std::nullopt;
}

// One pass serves both rules: an exact match returns at once, while the first case-insensitive
// match is only remembered. With keys "sid", "SID", "Sid" in that order, looking up "Sid" gives
// the third and "sID" the first. The pointer refers into this value.
const value* value::find(std::string_view name) const {
  const value* folded = nullptr;
  auto consider = [&](std::string_view candidate, const value& val) {
    if (candidate == name) return true;
    if (folded == nullptr && equalsIgnoringAsciiCase(candidate, name)) folded = &val;
    return false;
  };
  if (isMap()) {
    for (const mapEntry& e : asMap()) {
      if (e.key.isString() && consider(e.key.asString(), e.val)) return &e.val;
    }
  } else if (isObject()) {
    for (const field& f : asObject().fields) {
      if (consider(f.name, f.val)) return &f.val;
    }
  }
  return folded;
}

std::string textForm(const value& v) {
  std::string out;
  appendTextForm(v, out);
  return out;
}

int64_t number(const value& v) {
  switch (v.type()) {
    case value::kind::kInt:
      return v.asInt();
    case value::kind::kUint:
      // Go's int64(u): two's complement wrap-around.
      return static_cast<int64_t>(v.asUint());
    case value::kind::kDouble: {
      double d = v.asDouble();
      // Go's int64(f) on x86-64 (CVTTSD2SI) yields the int64 minimum for NaN and for values
      // whose truncation does not fit; in C++ that conversion would be undefined.
      constexpr double kTwoTo63 = 9223372036854775808.0;
      // The int64 maximum has no exact double, so the upper bound is 2^63 itself, excluded; -2^63
      // is exact and does fit, hence the strict comparison below.
      if (std::isnan(d) || d >= kTwoTo63 || d < -kTwoTo63) {
        return std::numeric_limits<int64_t>::min();
      }
      return static_cast<int64_t>(d);
    }
    case value::kind::kString:
      return parseDecimalInt64(v.asString()).value_or(0);
    default:
      // A kBigInt fails to parse and gives 0 rather than wrapping as kUint does. Null and booleans
      // give 0 too, while an error value with message "12" gives 12.
      return parseDecimalInt64(textForm(v)).value_or(0);
  }
}

value normalize(const value& v) {
  switch (v.type()) {
    case value::kind::kList: {
      list out;
      out.reserve(v.asList().size());
      for (const value& e : v.asList()) out.push_back(normalize(e));
      return out;
    }
    case value::kind::kMap: {
      textKeyedMap out(v.asMap().size());
      // Keys of different kinds can collide here: integer 1 and string "1" both become "1", and
      // the later value takes the earlier one's place.
      for (const mapEntry& e : v.asMap()) out.assign(textForm(e.key), normalize(e.val));
      return out.take();
    }
    case value::kind::kObject: {
      textKeyedMap out(v.asObject().fields.size());
      for (const field& f : v.asObject().fields) out.assign(f.name, normalize(f.val));
      return out.take();
    }
    default:
      return v;
  }
}

}  // namespace platform::hprose
