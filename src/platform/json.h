#pragma once

// JSON values, parsing and Go-compatible output.
//
// Stored files and replies are compared byte for byte with what Go's encoding/json writes, so the
// writer follows its rules exactly: object members in the order the caller writes them (records
// write their fields in declaration order; generic objects are std::map, so sorted by key),
// "<", ">" and "&" written as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, invalid UTF-8
// replaced by U+FFFD, byte strings as standard Base64, floats in Go's shortest form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/status.h"

namespace platform::json {

class value;
using array = std::vector<value>;
using object = std::map<std::string, value, std::less<>>;

// A parsed or constructed JSON value. Integers keep their exact value: int64 when they fit,
// uint64 for larger positives, double otherwise. Thread-compatible.
class value {
 public:
  enum class kind { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  value() = default;
  value(std::nullptr_t) {}                     // NOLINT: implicit by design
  value(bool b) : v_(b) {}                     // NOLINT
  value(int i) : v_(int64_t{i}) {}             // NOLINT
  value(long i) : v_(int64_t{i}) {}            // NOLINT
  value(long long i) : v_(int64_t{i}) {}       // NOLINT
  value(unsigned u) : v_(int64_t{u}) {}        // NOLINT
  value(unsigned long u) : v_(uint64_t{u}) {}  // NOLINT
  value(unsigned long long u) : v_(uint64_t{u}) {}  // NOLINT
  value(double d) : v_(d) {}                   // NOLINT
  value(const char* s) : v_(std::string(s)) {}  // NOLINT
  value(std::string s) : v_(std::move(s)) {}   // NOLINT
  value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  value(array a) : v_(std::move(a)) {}         // NOLINT
  value(object o) : v_(std::move(o)) {}        // NOLINT

  kind type() const { return static_cast<kind>(v_.index()); }
  bool isNull() const { return type() == kind::kNull; }
  bool isBool() const { return type() == kind::kBool; }
  bool isString() const { return type() == kind::kString; }
  bool isArray() const { return type() == kind::kArray; }
  bool isObject() const { return type() == kind::kObject; }
  // An integer of either signedness (not a double, even a whole one).
  bool isInteger() const { return type() == kind::kInt || type() == kind::kUint; }
  bool isNumber() const { return isInteger() || type() == kind::kDouble; }

  // REQUIRES: the matching kind.
  bool asBool() const { return std::get<bool>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const array& asArray() const { return std::get<array>(v_); }
  array& asArray() { return std::get<array>(v_); }
  const object& asObject() const { return std::get<object>(v_); }
  object& asObject() { return std::get<object>(v_); }
  double asDouble() const;  // any number

  // Integer value when it fits the target type; nullopt for other kinds and out-of-range values.
  std::optional<int64_t> toInt64() const;
  std::optional<uint64_t> toUint64() const;

  // Member lookup; nullptr when this is not an object or the key is absent.
  const value* find(std::string_view key) const;
  // Member access for building objects: turns a null value into an empty object first.
  // REQUIRES: null or object.
  value& operator[](std::string_view key);

  friend bool operator==(const value& a, const value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, array, object> v_;
};

// Parses one JSON document (surrounding white space allowed, nothing after it). Invalid UTF-8
// inside strings is accepted as Go accepts it; duplicate keys keep the last value.
result<value> parse(std::string_view text);

// Streaming writer with Go's encoding rules. The caller writes a well-formed sequence; keys are
// written in the order given. Not thread-safe.
class writer {
 public:
  // indent false: compact, as json.Marshal. indent true: two-space indentation with no prefix, as
  // json.MarshalIndent(v, "", "  ") (empty objects and arrays stay "{}" and "[]").
  explicit writer(bool indent = false);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void integer(int64_t i);
  void unsignedInteger(uint64_t u);
  void number(double d);  // REQUIRES: finite
  void string(std::string_view s);
  void bytes(std::string_view raw);  // standard Base64 with padding, as Go writes []byte
  void write(const value& v);        // any value; objects in key order

  // Shorthands for record fields: key then value.
  void stringField(std::string_view name, std::string_view s) { key(name), string(s); }
  void boolField(std::string_view name, bool b) { key(name), boolean(b); }
  void intField(std::string_view name, int64_t i) { key(name), integer(i); }
  void uintField(std::string_view name, uint64_t u) { key(name), unsignedInteger(u); }
  void valueField(std::string_view name, const value& v) { key(name), write(v); }

  // The text written so far.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  std::string out_;
  bool indent_;
  // One entry per open object or array: whether it has a member yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

// Two-space indented text without a trailing line feed (the form of every JSON file written).
std::string encodeIndented(const value& v);
// Compact text with one trailing line feed (the form of every reply and output line).
std::string encodeLine(const value& v);
// Compact text, nothing added.
std::string encodeCompact(const value& v);

// Go-style decoding of one object member into a typed field. Absent and null members leave `out`
// unchanged; a member of another type, or an integer out of the field's range, is an error such
// as "json: cannot unmarshal string into field version of type int64".
status decodeField(const value& obj, std::string_view key, std::string& out);
status decodeField(const value& obj, std::string_view key, bool& out);
status decodeField(const value& obj, std::string_view key, int64_t& out);
status decodeField(const value& obj, std::string_view key, uint64_t& out);

}  // namespace platform::json
