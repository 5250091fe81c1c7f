#pragma once

// The Hprose 3 wire format: a reader for values and RPC messages, and a writer in simple mode.
//
// Reader: accepts every tag a Hprose 3 peer writes, including references ("r") and class
// definitions, with the reference and class tables reset at the points where the RPC envelope
// starts a new scope. Input comes from the network, so every length and count is checked against
// the bytes that remain before anything is allocated, nesting is bounded, and copies made to
// resolve references are bounded relative to the input size; a malformed message is an error
// whose text starts with "hprose: " and names the offending offset.
//
// Writer: "simple" mode, i.e. never a reference, so any conforming reader decodes the output
// without bookkeeping. Integers 0..9 as one digit, other int32 values as "i…;", everything else
// as "l…;"; strings as "e", "u" or "s<UTF-16 units>"; objects preceded by their class definition
// once per scope.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/hprose/value.h"
#include "platform/status.h"

namespace platform::hprose {

struct readerLimits {
  // Lists, maps and objects nested deeper than this are rejected.
  size_t max_depth = 64;
  // Resolving a reference copies the value it names. The memory such copies take over one
  // reader's life (counted as sizeof(value) per copied value plus the bytes of copied text) may
  // not exceed expansion_floor + expansion_factor * input size; beyond that the read fails with
  // kTooLarge. Decoding without references takes up to about sizeof(value) per input byte, so
  // the default keeps copies within the same order.
  size_t expansion_factor = 64;
  size_t expansion_floor = 1 << 20;
};

// Reads values from one buffer. The caller frames the RPC envelope with peek()/skip() and calls
// reset() where a new reference scope begins. The buffer must outlive the reader. After an error
// the reader's position is unspecified and it should be discarded. Not thread-safe.
class reader {
 public:
  explicit reader(std::string_view data, const readerLimits& limits = {});
  explicit reader(const char* data, const readerLimits& limits = {})
      : reader(std::string_view(data), limits) {}
  // The reader keeps a view of its input: a temporary string would dangle.
  reader(std::string&& data, const readerLimits& limits = {}) = delete;
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Reads one value at the current position; class definitions in front of it are read and
  // remembered first.
  result<value> read();

  // Starts a new scope: forgets every reference slot and class definition.
  void reset();

  size_t offset() const { return pos_; }
  bool atEnd() const { return pos_ >= data_.size(); }
  // The byte at the current position, nullopt at the end.
  std::optional<char> peek() const;
  // Consumes one byte. REQUIRES: !atEnd().
  void skip() { ++pos_; }

 private:
  // What a reference slot points at. Strings, bytes, dates and GUIDs are copied from their bytes
  // in the input; containers are read again from their tag, with the tables left untouched,
  // which gives the same value since the tables only grow within a scope.
  struct slot {
    enum class form : uint8_t { kString, kBytes, kDateTime, kGuid, kContainer };
    form kind;
    bool complete;  // false while a container is still being read
    size_t begin;   // content (strings, bytes, GUIDs), whole wire text (dates), or the tag
    size_t end;     // one past the last byte; valid once complete
  };
  struct classDef {
    std::string name;
    std::vector<std::string> fields;
  };

  result<value> readValue(size_t depth);
  // strings_only: the reference must name a string (checked before anything is copied).
  result<value> readReference(size_t depth, bool strings_only);
  result<value> readList(size_t depth);
  result<value> readMap(size_t depth);
  result<value> readObject(size_t depth);
  status readClass();
  result<value> readString();
  result<value> readChar();
  result<value> readBytes();
  result<value> readDateTime();
  result<value> readGuid();
  result<value> readInteger();
  result<value> readDouble();
  // A string where only a string may stand (error messages, class field names): "e", "u", "s"
  // or a reference to a string.
  result<std::string> readStringValue(std::string_view what);
  // Reads `units` UTF-16 units of UTF-8 text followed by '"'; returns the content's byte range.
  result<std::string_view> readUnits(uint64_t units, size_t start);
  // Reads decimal digits up to `terminator` and consumes it; empty digits are 0.
  result<uint64_t> readCount(char terminator, std::string_view what);
  // The text up to `terminator`, which is consumed.
  result<std::string_view> readUntil(char terminator);
  status expect(char c);
  // Whether `count` items of at least `item_size` bytes each, plus one closing byte, fit in the
  // input that remains: the bound checked before anything is reserved for them.
  bool fitsRemaining(uint64_t count, size_t item_size) const {
    size_t remaining = data_.size() - pos_;
    return remaining >= 1 && count <= (remaining - 1) / item_size;
  }
  error endOfInput() const;
  // Counts `amount` bytes against the allowance for copies made to resolve references.
  status chargeCopy(size_t amount, size_t offset);
  size_t addSlot(slot::form kind, size_t begin, size_t end, bool complete);
  void completeSlot(size_t index);
  bool recording() const { return replaying_ == 0; }

  std::string_view data_;
  readerLimits limits_;
  size_t pos_ = 0;
  std::vector<slot> slots_;
  std::vector<classDef> classes_;
  // >0 while a referenced container is read again: slots and classes are then not recorded.
  int replaying_ = 0;
  size_t expansion_used_ = 0;
  size_t expansion_allowance_;
};

// A decoded RPC reply: [H map] (R value | E string | nothing) z.
struct reply {
  map headers;                       // empty when the reply has no H part
  value result;                      // the R value; null for error replies and a bare "z"
  std::optional<std::string> error;  // the text of an E reply, verbatim
  bool isError() const { return error.has_value(); }
};

// A decoded RPC request: [H map] C name [argument list] z, or a function-list request (an empty
// body or [H map] z), which is reported as the method "~" without arguments, the same as an
// explicit call of "~".
struct request {
  map headers;
  std::string method;  // as sent; servers match it ignoring case
  list args;
};

// Decodes a whole reply body. Anything after the final "z" is an error.
result<reply> decodeReply(std::string_view body, const readerLimits& limits = {});
// Decodes a whole request body. An old-style by-reference flag "t" after the arguments is
// ignored, and so is everything after it when another call follows, so that only the first call
// of an old-style batch runs; otherwise anything after the final "z" is an error.
result<request> decodeRequest(std::string_view body, const readerLimits& limits = {});

// Writes values in simple mode (no references). Each object's class is defined before its first
// object in the current scope; reset() starts a new scope. Text that is not valid UTF-8 is
// written as bytes (strings) or with U+FFFD replacing the bad bytes (class and field names, error
// messages), since the format cannot carry it as text. Not thread-safe.
class writer {
 public:
  writer() = default;

  void write(const value& v);
  // A string value: "e", "u…" or "s<units>\"…\"".
  void writeString(std::string_view s);
  // A single tag byte of the RPC envelope (H, C, R, E, z).
  void writeTag(char tag) { out_ += tag; }
  // Starts a new scope: classes are defined again before their next object.
  void reset() { classes_.clear(); }

  const std::string& data() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void writeInteger(int64_t i);
  void writeDouble(double d);
  void writeObject(const object& o);
  // "s<units>\"…\"" even for one unit: class field names and error messages use this form.
  void writeLongString(std::string_view s);

  std::string out_;
  // Class index by class name and field names, for the current scope.
  std::unordered_map<std::string, size_t> classes_;
};

// One value in a scope of its own.
std::string encodeValue(const value& v);
// A call: [H headers] C method [a<n>{args}] z; the list is left out when there are no arguments.
// Beware that braces around a single list copy it instead of nesting it: a lone list argument is
// passed as {value(list{…})}, not {list{…}}.
std::string encodeCall(std::string_view method, const list& args, const map& headers = {});
// A successful reply: [H headers] R result z.
std::string encodeReply(const value& result, const map& headers = {});
// An error reply: [H headers] E message z, the message written as any string ("e" when empty).
std::string encodeErrorReply(std::string_view message, const map& headers = {});

}  // namespace platform::hprose
