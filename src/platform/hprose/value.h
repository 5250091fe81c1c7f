#pragma once

// Decoded Hprose 3 data.
//
// One `value` holds any datum a peer can send: null, booleans, integers of every size, doubles
// (NaN and the infinities included), strings, byte strings (kept apart from strings), lists, maps
// whose keys are themselves values, objects (class name plus ordered fields), error values, and
// dates/times and GUIDs, which are kept in their wire text because nothing interprets them.
//
// Peers differ in how they shape the same data: a Go peer writes structs with lower-cased field
// names and int64 fields as `l…;`, a TypeScript peer writes plain objects as maps. The helpers at
// the end of this file (`find`, `normalize`, `number`, `textForm`) let callers read replies without
// caring which peer wrote them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::hprose {

class value;
struct mapEntry;
struct field;

using list = std::vector<value>;
// Entries in wire order; keys may repeat as far as this type is concerned.
using map = std::vector<mapEntry>;

// A byte string (the `b` form), distinct from text.
struct bytes {
  std::string data;
  friend bool operator==(const bytes&, const bytes&) = default;
};

// An integer outside the int64 and uint64 ranges, as canonical decimal text: an optional "-", no
// "+", no leading zeros.
struct bigInt {
  std::string digits;
  friend bool operator==(const bigInt&, const bigInt&) = default;
};

// An error value (the `E` tag inside data) with its message.
struct errorValue {
  std::string message;
  friend bool operator==(const errorValue&, const errorValue&) = default;
};

// A date, time, or date and time, as its complete wire form: "D20200102Z",
// "T030405.006Z", "D20200102T030405.123456789;".
struct dateTime {
  std::string wire;
  friend bool operator==(const dateTime&, const dateTime&) = default;
};

// A GUID as its 36 characters between the braces, e.g. "0F8FAD5B-D9CB-469F-A165-70867728950E".
struct guid {
  std::string text;
  friend bool operator==(const guid&, const guid&) = default;
};

// An instance of a class: its name and its fields in definition order.
struct object {
  std::string class_name;
  std::vector<field> fields;
  friend bool operator==(const object& a, const object& b);
};

// A value of any kind. Integers are canonical: a value that fits int64 is always kInt, kUint holds
// only values above the int64 maximum, kBigInt only values outside both. Thread-compatible.
class value {
 public:
  enum class kind {
    kNull,
    kBool,
    kInt,
    kUint,
    kBigInt,
    kDouble,
    kString,
    kBytes,
    kList,
    kMap,
    kObject,
    kError,
    kDateTime,
    kGuid,
  };

  value() = default;
  // Implicit conversions by design, so that data reads like literals: list{1, "a", nullptr}.
  value(std::nullptr_t);        // NOLINT
  value(bool b);                // NOLINT
  value(int i);                 // NOLINT
  value(long i);                // NOLINT
  value(long long i);           // NOLINT
  value(unsigned u);            // NOLINT
  value(unsigned long u);       // NOLINT
  value(unsigned long long u);  // NOLINT
  value(double d);              // NOLINT
  value(const char* s);         // NOLINT
  value(std::string s);         // NOLINT
  value(std::string_view s);    // NOLINT
  value(hprose::bytes b);       // NOLINT
  value(bigInt b);              // NOLINT
  value(list l);                // NOLINT
  value(map m);                 // NOLINT
  value(object o);              // NOLINT
  value(errorValue e);          // NOLINT
  value(dateTime d);            // NOLINT
  value(guid g);                // NOLINT

  kind type() const { return static_cast<kind>(v_.index()); }
  bool isNull() const { return type() == kind::kNull; }
  bool isBool() const { return type() == kind::kBool; }
  // An integer of any size (kInt, kUint or kBigInt); doubles are not integers, even whole ones.
  bool isInteger() const {
    return type() == kind::kInt || type() == kind::kUint || type() == kind::kBigInt;
  }
  bool isDouble() const { return type() == kind::kDouble; }
  bool isString() const { return type() == kind::kString; }
  bool isBytes() const { return type() == kind::kBytes; }
  bool isList() const { return type() == kind::kList; }
  bool isMap() const { return type() == kind::kMap; }
  bool isObject() const { return type() == kind::kObject; }
  bool isError() const { return type() == kind::kError; }

  // REQUIRES: the matching kind.
  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  uint64_t asUint() const { return std::get<uint64_t>(v_); }
  const bigInt& asBigInt() const { return std::get<bigInt>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  std::string& asString() { return std::get<std::string>(v_); }
  const hprose::bytes& asBytes() const { return std::get<hprose::bytes>(v_); }
  const list& asList() const { return std::get<list>(v_); }
  list& asList() { return std::get<list>(v_); }
  const map& asMap() const { return std::get<map>(v_); }
  map& asMap() { return std::get<map>(v_); }
  const object& asObject() const { return std::get<object>(v_); }
  object& asObject() { return std::get<object>(v_); }
  const errorValue& asError() const { return std::get<errorValue>(v_); }
  const dateTime& asDateTime() const { return std::get<dateTime>(v_); }
  const guid& asGuid() const { return std::get<guid>(v_); }

  // The characters of a string or the raw content of a byte string (peers that meet invalid
  // UTF-8 send text as bytes); nullopt for every other kind. The view lives as long as this value.
  std::optional<std::string_view> asText() const;

  // The integer when it fits int64 (kInt, or kUint never does); nullopt for other kinds.
  std::optional<int64_t> toInt64() const;

  // Member lookup by name in a map (string keys only) or an object (field names); nullptr for
  // other kinds and absent names. An exact match wins; otherwise the first name equal to `name`
  // ignoring ASCII case, so that "Sid" finds the "sid" a Go peer writes.
  const value* find(std::string_view name) const;

  friend bool operator==(const value& a, const value& b);

 private:
  void setUnsigned(unsigned long long u);

  std::variant<std::nullptr_t, bool, int64_t, uint64_t, bigInt, double, std::string, hprose::bytes,
               list, map, object, errorValue, dateTime, guid>
      v_;
};

struct mapEntry {
  value key;
  value val;
  friend bool operator==(const mapEntry&, const mapEntry&) = default;
};

struct field {
  std::string name;
  value val;
  friend bool operator==(const field&, const field&) = default;
};

// Defined here, where every alternative of the variant is a complete type.
inline value::value(std::nullptr_t) {}
inline value::value(bool b) : v_(b) {}
inline value::value(int i) : v_(int64_t{i}) {}
inline value::value(long i) : v_(int64_t{i}) {}
inline value::value(long long i) : v_(int64_t{i}) {}
inline value::value(unsigned u) : v_(int64_t{u}) {}
inline value::value(unsigned long u) {
  setUnsigned(u);
}
inline value::value(unsigned long long u) {
  setUnsigned(u);
}
inline value::value(double d) : v_(d) {}
inline value::value(const char* s) : v_(std::string(s)) {}
inline value::value(std::string s) : v_(std::move(s)) {}
inline value::value(std::string_view s) : v_(std::string(s)) {}
inline value::value(hprose::bytes b) : v_(std::move(b)) {}
inline value::value(bigInt b) : v_(std::move(b)) {}
inline value::value(list l) : v_(std::move(l)) {}
inline value::value(map m) : v_(std::move(m)) {}
inline value::value(object o) : v_(std::move(o)) {}
inline value::value(errorValue e) : v_(std::move(e)) {}
inline value::value(dateTime d) : v_(std::move(d)) {}
inline value::value(guid g) : v_(std::move(g)) {}

inline bool operator==(const value& a, const value& b) {
  return a.v_ == b.v_;
}

inline bool operator==(const object& a, const object& b) {
  return a.class_name == b.class_name && a.fields == b.fields;
}

// The value as Go's fmt "%v" prints the equivalent Go value: strings as they are, integers in
// decimal, doubles in Go's shortest form ("1.5", "1e+21", "NaN", "+Inf"), true/false, "<nil>" for
// null, byte strings as their byte values ("[104 105]"), lists as "[a b]", maps and objects as
// "map[k:v …]" with keys sorted by their text, error values as their message, dates and GUIDs as
// their stored text.
std::string textForm(const value& v);

// The value as a signed 64-bit integer, the way loosely typed peers' numbers are read:
// integers as they are; a uint64 above the int64 maximum wraps to a negative number, as Go's
// int64(u) conversion does; doubles truncated toward zero (NaN and values outside the int64 range
// give the int64 minimum, as Go's conversion does on x86-64); anything else is printed with
// textForm and parsed as a decimal int64 ("+" or "-" allowed), 0 when that fails.
int64_t number(const value& v);

// The value with every map key replaced by its textForm and every object turned into a map from
// field name to field value, recursively through lists, maps and objects; other values are
// returned unchanged. When two keys end up with the same text the later value wins, kept at the
// position of the first, as assigning into a Go map would.
value normalize(const value& v);

}  // namespace platform::hprose
