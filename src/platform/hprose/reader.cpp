/*
 * Decodes Hprose bytes by recursive descent over a view of the input. decodeReply and
 * decodeRequest frame the envelope and hand each value in it to one reader, resetting that reader
 * where a part ends. readValue consumes a tag byte and dispatches on it, so the helpers it calls
 * start just behind the tag and take pos_ - 1 as the offset for their errors. As values are read
 * they fill slots_ and classes_, whose order is what later reference and class indexes count by. A
 * reference is resolved from the byte range in its slot, and a container is parsed a second time
 * with replaying_ raised so that the tables stay as they were.
 */
#include "platform/hprose/codec.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/encoding.h"

namespace platform::hprose {

namespace {

// Plain comparisons work for negative char values too, which std::isdigit does not accept, and do
// not depend on the locale.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as it appears in error texts: 'x' when printable, 0x1f otherwise.
std::string describeByte(char c) {
  // Without the unsigned conversion a byte such as 0xff would be formatted as a negative number
  // where char is signed. The printable range starts at 0x21, so a space shows up as 0x20 rather
  // than as a blank between quotes.
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x21 && b <= 0x7e) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", b);
}

error failAt(std::string_view what, size_t offset) {
  return fail(fmt::format("hprose: {} at offset {}", what, offset));
}

// The text of an integer ("i…;" or "l…;" without tag and terminator) as the smallest kind that
// holds it. An empty text is 0, as peers read it.
result<value> integerFromText(std::string_view text, size_t offset) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    // An empty text means 0, but a sign with nothing behind it is an error.
    negative = digits[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return failAt(fmt::format("invalid integer \"{}\"", text), offset);
  }
  // Each character is checked here because from_chars stops at the first non-digit and still
  // reports success: "12x" would otherwise decode as 12.
  for (char c : digits) {
    if (!isDigit(c)) return failAt(fmt::format("invalid integer \"{}\"", text), offset);
  }
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  // The sign is dropped with the zeros, so "-0" and "+000" both give plain 0.
  if (digits.empty() || digits == "0") return value(int64_t{0});
  uint64_t magnitude = 0;
  // Only digits are left, so the one way this can fail is a magnitude above 2^64 - 1, which falls
  // through to the bigInt at the end.
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (res.ec == std::errc()) {
    constexpr uint64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
    if (!negative) return value(static_cast<unsigned long long>(magnitude));
    if (magnitude <= kMaxInt64) return value(-static_cast<int64_t>(magnitude));
    // The magnitude 2^63 does not fit in int64_t, so it cannot be cast and negated like the
    // smaller ones: "-9223372036854775808" ends up here, while "-9223372036854775809" goes on to
    // become a bigInt.
    if (magnitude == kMaxInt64 + 1) return value(std::numeric_limits<int64_t>::min());
  }
  // The text is rebuilt from the stripped digits, so a bigInt carries neither a '+' nor leading
  // zeros: "+0018446744073709551616" is stored as "18446744073709551616".
  std::string big = negative ? "-" : "";
  big.append(digits);
  return value(bigInt{std::move(big)});
}

}  // namespace

// With the default limits a 1000-byte input may spend 1048576 + 64 * 1000 = 1112576 bytes on
// copies. The test for a zero factor comes first because the overflow check divides by it.
reader::reader(std::string_view data, const readerLimits& limits) : data_(data), limits_(limits) {
  // floor + factor * size, saturating instead of wrapping around.
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  size_t factor = limits.expansion_factor;
  size_t scaled = (factor != 0 && data.size() > kMax / factor) ? kMax : data.size() * factor;
  expansion_allowance_ =
      scaled > kMax - limits.expansion_floor ? kMax : scaled + limits.expansion_floor;
}

std::optional<char> reader::peek() const {
  if (atEnd()) return std::nullopt;
  return data_[pos_];
}

// The position and expansion_used_ are kept on purpose: a message split into several scopes still
// draws on one copy allowance.
void reader::reset() {
  slots_.clear();
  classes_.clear();
}

result<value> reader::read() {
  return readValue(0);
}

error reader::endOfInput() const {
  return failAt("unexpected end of input", data_.size());
}

status reader::expect(char c) {
  if (atEnd()) return endOfInput();
  if (data_[pos_] != c) {
    return failAt(fmt::format("expected '{}' but found {}", c, describeByte(data_[pos_])), pos_);
  }
  ++pos_;
  return ok();
}

// The returned view points into the input, and pos_ moves only when the terminator was found.
result<std::string_view> reader::readUntil(char terminator) {
  const char* start = data_.data() + pos_;
  const void* found = std::memchr(start, terminator, data_.size() - pos_);
  if (found == nullptr) return endOfInput();
  size_t len = static_cast<size_t>(static_cast<const char*>(found) - start);
  pos_ += len + 1;
  return std::string_view(start, len);
}

result<uint64_t> reader::readCount(char terminator, std::string_view what) {
  size_t start = pos_;
  uint64_t n = 0;
  while (true) {
    if (atEnd()) return endOfInput();
    char c = data_[pos_];
    if (c == terminator) break;
    if (!isDigit(c)) {
      return failAt(fmt::format("invalid {}: unexpected {}", what, describeByte(c)), pos_);
    }
    // Checked before the multiplication: with n at most (2^64 - 10) / 10, n * 10 + 9 still fits in
    // 64 bits, so the count cannot wrap round to a small number that would pass the later size
    // checks.
    if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
      return failAt(fmt::format("{} too large", what), start);
    }
    n = n * 10 + static_cast<uint64_t>(c - '0');
    ++pos_;
  }
  ++pos_;
  return n;
}

// Slot numbers follow the order in which values start, so containers call this before reading
// their content. In a2{s2"ab"r1;} the list is slot 0 and the string slot 1, and r1; gives "ab"
// again. The 0 returned during a replay is a dummy, which completeSlot ignores under the same
// condition.
size_t reader::addSlot(slot::form kind, size_t begin, size_t end, bool complete) {
  if (!recording()) return 0;
  slots_.push_back(slot{kind, complete, begin, end});
  return slots_.size() - 1;
}

// Call this after the closing '}' has been consumed, since pos_ becomes the end of the range. The
// slot is found by index because reading the content may have grown slots_ and moved its elements.
void reader::completeSlot(size_t index) {
  if (!recording()) return;
  slots_[index].complete = true;
  slots_[index].end = pos_;
}

status reader::chargeCopy(size_t amount, size_t offset) {
  // expansion_used_ never exceeds the allowance, so the subtraction cannot wrap, whereas adding
  // amount first could.
  if (amount > expansion_allowance_ - expansion_used_) {
    return fail(fmt::format("hprose: references expand beyond {} bytes at offset {}",
                            expansion_allowance_, offset),
                errorKind::kTooLarge);
  }
  expansion_used_ += amount;
  return ok();
}

// Reads one value and recurses only through containers and references, handing down the depth.
// Scalars and strings ignore it.
result<value> reader::readValue(size_t depth) {
  // During a replay each value produced is charged, not just the reference that started it. Lists
  // that each refer twice to the one before double in size at every step while the input grows by
  // a few bytes, and this charge is what stops them.
  if (!recording()) RETURN_IF_ERROR(chargeCopy(sizeof(value), pos_));
  while (true) {
    if (atEnd()) return endOfInput();
    size_t start = pos_;
    char tag = data_[pos_++];
    // A digit tag is the whole value and has no terminator, so "12" holds two values, 1 and 2.
    if (isDigit(tag)) return value(int64_t{tag - '0'});
    switch (tag) {
      case 'n':
        return value();
      case 't':
        return value(true);
      case 'f':
        return value(false);
      case 'e':
        return value(std::string());
      case 'N':
        return value(std::numeric_limits<double>::quiet_NaN());
      case 'I': {
        if (atEnd()) return endOfInput();
        char sign = data_[pos_++];
        if (sign == '+') return value(std::numeric_limits<double>::infinity());
        if (sign == '-') return value(-std::numeric_limits<double>::infinity());
        return failAt(fmt::format("invalid infinity sign {}", describeByte(sign)), start);
      }
      case 'i':
      case 'l':
        return readInteger();
      case 'd':
        return readDouble();
      case 'u':
        return readChar();
      case 's':
        return readString();
      case 'b':
        return readBytes();
      case 'D':
      case 'T':
        return readDateTime();
      case 'g':
        return readGuid();
      case 'a':
      case 'm':
      case 'o': {
        // The outermost container has depth 0, so a limit of 64 admits 64 levels and refuses the
        // 65th before recursing, which keeps the stack bounded. A replayed container is measured
        // from the depth of its reference, so one that was accepted where it stands can be refused
        // when referred to from deeper down.
        if (depth >= limits_.max_depth) {
          return failAt(fmt::format("nesting deeper than {} levels", limits_.max_depth), start);
        }
        if (tag == 'a') return readList(depth);
        if (tag == 'm') return readMap(depth);
        return readObject(depth);
      }
      case 'c':
        // Looping instead of recursing lets any number of definitions precede a value without
        // using stack or depth.
        RETURN_IF_ERROR(readClass());
        continue;  // a class definition precedes the value it serves
      case 'r':
        return readReference(depth, false);
      // This is an error standing where a value may. The E of a reply's envelope does not get
      // here, because decodeReply consumes that tag itself.
      case 'E': {
        ASSIGN_OR_RETURN(std::string message, readStringValue("error message"));
        return value(errorValue{std::move(message)});
      }
      // These bytes belong to the format but cannot start a value. They differ from the default
      // case only in the wording of the error.
      case 'H':
      case 'C':
      case 'R':
      case 'z':
      case ';':
      case '{':
      case '}':
      case '"':
      case '.':
      case 'Z':
      case '+':
      case '-':
        return failAt(fmt::format("unexpected tag {}", describeByte(tag)), start);
      default:
        return failAt(fmt::format("unknown tag {}", describeByte(tag)), start);
    }
  }
}

result<std::string> reader::readStringValue(std::string_view what) {
  // Only the string forms: going through readValue would let "EEEE…" or class definitions in
  // field-name position recurse without any nesting to bound them.
  if (atEnd()) return endOfInput();
  size_t start = pos_;
  char tag = data_[pos_++];
  if (tag == 'e') return std::string();
  if (tag != 'u' && tag != 's' && tag != 'r') {
    return failAt(fmt::format("{} is not a string", what), start);
  }
  // Depth 0 is harmless here: with strings_only set, a reference to a container is refused before
  // anything is read again.
  ASSIGN_OR_RETURN(value v, tag == 'u'   ? readChar()
                            : tag == 's' ? readString()
                                         : readReference(0, true));
  return std::move(v.asString());
}

result<value> reader::readInteger() {
  size_t start = pos_ - 1;
  ASSIGN_OR_RETURN(std::string_view text, readUntil(';'));
  return integerFromText(text, start);
}

result<value> reader::readDouble() {
  size_t start = pos_ - 1;
  ASSIGN_OR_RETURN(std::string_view text, readUntil(';'));
  // Decimal text only: from_chars would also take "inf" and "nan", which peers never write here.
  bool decimal = !text.empty();
  // The character test alone would pass "1.5.2" or "1e". The comparison of res.ptr with the end of
  // the text below catches what from_chars leaves unread.
  for (char c : text) {
    if (!isDigit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') decimal = false;
  }
  std::string_view number = text;
  // from_chars takes no leading '+'; the format allows one.
  if (!number.empty() && number[0] == '+') {
    number.remove_prefix(1);
    // With the '+' gone, from_chars would accept the rest of "+-1" as -1, so the second sign is
    // refused here.
    if (!number.empty() && number[0] == '-') decimal = false;
  }
  double d = 0;
  auto res =
      std::from_chars(number.data(), number.data() + number.size(), d, std::chars_format::general);
  if (!decimal || res.ec != std::errc() || res.ptr != number.data() + number.size()) {
    return failAt(fmt::format("invalid double \"{}\"", text), start);
  }
  return value(d);
}

// The length decides where the text ends, so it may contain '"' without escaping. Units are
// counted as in UTF-16: a code point from 0x10000 up takes four bytes and counts as 2, any other
// counts as 1 whatever its size in bytes.
result<std::string_view> reader::readUnits(uint64_t units, size_t start) {
  // Every unit takes at least one byte, so a count beyond the input is rejected before walking.
  if (units > data_.size() - pos_) {
    return failAt(fmt::format("string length {} runs past the end of input", units), start);
  }
  size_t begin = pos_;
  uint64_t seen = 0;
  while (seen < units) {
    if (atEnd()) return endOfInput();
    utf8Rune rune = decodeUtf8(data_.substr(pos_));
    if (!rune.valid) return failAt("invalid UTF-8 in string", pos_);
    uint64_t width = rune.code_point >= 0x10000 ? 2 : 1;
    // A declared length of 1 in front of a four-byte character would cut that character in half;
    // without this check seen would step past units and the wrong length would go unnoticed.
    if (seen + width > units) {
      return failAt("string length ends inside a surrogate pair", pos_);
    }
    seen += width;
    pos_ += rune.size;
  }
  size_t end = pos_;
  if (atEnd()) return endOfInput();
  if (data_[pos_] != '"') {
    return failAt(fmt::format("string not closed by '\"' (found {})", describeByte(data_[pos_])),
                  pos_);
  }
  ++pos_;
  return data_.substr(begin, end - begin);
}

result<value> reader::readString() {
  size_t start = pos_ - 1;
  ASSIGN_OR_RETURN(uint64_t units, readCount('"', "string length"));
  size_t begin = pos_;
  ASSIGN_OR_RETURN(std::string_view text, readUnits(units, start));
  // Even the empty form s"" takes a slot, while "e" and "u" take none. Reference numbers therefore
  // depend on the form the peer chose, and recording a slot in the wrong place would shift all
  // later ones.
  addSlot(slot::form::kString, begin, begin + text.size(), true);
  return value(std::string(text));
}

result<value> reader::readChar() {
  if (atEnd()) return endOfInput();
  utf8Rune rune = decodeUtf8(data_.substr(pos_));
  if (!rune.valid) return failAt("invalid UTF-8 in character", pos_);
  // A four-byte sequence is two units, which writers put in "s" form; it is accepted here as
  // the TypeScript reader accepts it.
  std::string_view text = data_.substr(pos_, rune.size);
  pos_ += rune.size;
  return value(std::string(text));
}

result<value> reader::readBytes() {
  size_t start = pos_ - 1;
  ASSIGN_OR_RETURN(uint64_t count, readCount('"', "byte count"));
  // This bound leaves room for the closing quote and guarantees that adding count to pos_ stays
  // inside the input. The content is then skipped unseen, so it may hold any byte, quotes
  // included.
  if (!fitsRemaining(count, 1)) {
    return failAt(fmt::format("byte count {} runs past the end of input", count), start);
  }
  size_t begin = pos_;
  pos_ += count;
  RETURN_IF_ERROR(expect('"'));
  addSlot(slot::form::kBytes, begin, begin + count, true);
  return value(bytes{std::string(data_.substr(begin, count))});
}

// Accepts 'D' with eight digits, optionally followed by 'T' and a time, or 'T' with a time alone;
// a time is six digits and an optional fraction. Only this shape is checked, and the text is
// passed on as written.
result<value> reader::readDateTime() {
  size_t start = pos_ - 1;
  auto digits = [&](size_t n) -> status {
    for (size_t i = 0; i < n; ++i) {
      if (atEnd()) return endOfInput();
      if (!isDigit(data_[pos_])) return failAt("invalid date or time", start);
      ++pos_;
    }
    return ok();
  };
  auto time = [&]() -> status {
    RETURN_IF_ERROR(digits(6));
    if (!atEnd() && data_[pos_] == '.') {
      ++pos_;
      // 3, 6 or 9 fraction digits.
      RETURN_IF_ERROR(digits(3));
      // Up to two further groups of three may follow. A fourth digit commits to a full group, so
      // ".1234" fails, and a tenth digit fails as a wrong terminator.
      for (int group = 0; group < 2 && !atEnd() && isDigit(data_[pos_]); ++group) {
        RETURN_IF_ERROR(digits(3));
      }
    }
    return ok();
  };
  if (data_[start] == 'D') {
    RETURN_IF_ERROR(digits(8));
    if (!atEnd() && data_[pos_] == 'T') {
      ++pos_;
      RETURN_IF_ERROR(time());
    }
  } else {
    RETURN_IF_ERROR(time());
  }
  if (atEnd()) return endOfInput();
  char terminator = data_[pos_];
  if (terminator != 'Z' && terminator != ';') return failAt("invalid date or time", start);
  ++pos_;
  // The range includes the tag and the terminator because dateTime holds the whole wire text;
  // readReference copies the same range and so gets an equal value.
  addSlot(slot::form::kDateTime, start, pos_, true);
  return value(dateTime{std::string(data_.substr(start, pos_ - start))});
}

result<value> reader::readGuid() {
  size_t start = pos_ - 1;
  RETURN_IF_ERROR(expect('{'));
  constexpr size_t kGuidLength = 36;
  // One byte more than the text is required, for the closing '}', so the substr below is full
  // length and the loop can index all 36 characters.
  if (data_.size() - pos_ < kGuidLength + 1) return endOfInput();
  std::string_view text = data_.substr(pos_, kGuidLength);
  for (size_t i = 0; i < kGuidLength; ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isHex(text[i])) return failAt("invalid GUID", start);
  }
  size_t begin = pos_;
  pos_ += kGuidLength;
  RETURN_IF_ERROR(expect('}'));
  addSlot(slot::form::kGuid, begin, begin + kGuidLength, true);
  return value(guid{std::string(text)});
}

result<value> reader::readList(size_t depth) {
  size_t start = pos_ - 1;
  ASSIGN_OR_RETURN(uint64_t count, readCount('{', "list count"));
  // The shortest item is a single byte such as "0" or "n". Since count cannot exceed the bytes
  // that remain, the reserve below is limited by the size of the input and not by a number the
  // peer made up.
  if (!fitsRemaining(count, 1)) {
    return failAt(fmt::format("list count {} exceeds the remaining input", count), start);
  }
  size_t index = addSlot(slot::form::kContainer, start, 0, false);
  list items;
  items.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(value item, readValue(depth + 1));
    items.push_back(std::move(item));
  }
  RETURN_IF_ERROR(expect('}'));
  completeSlot(index);
  return value(std::move(items));
}

result<value> reader::readMap(size_t depth) {
  size_t start = pos_ - 1;
  ASSIGN_OR_RETURN(uint64_t count, readCount('{', "map count"));
  // An entry takes at least two bytes, one for the key and one for the value.
  if (!fitsRemaining(count, 2)) {
    return failAt(fmt::format("map count {} exceeds the remaining input", count), start);
  }
  size_t index = addSlot(slot::form::kContainer, start, 0, false);
  map entries;
  entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(value key, readValue(depth + 1));
    ASSIGN_OR_RETURN(value val, readValue(depth + 1));
    // Entries are appended in wire order, and a key may be any kind of value. Equal keys are not
    // looked for here.
    entries.push_back(mapEntry{std::move(key), std::move(val)});
  }
  RETURN_IF_ERROR(expect('}'));
  completeSlot(index);
  return value(std::move(entries));
}

// In c5"Point"2{s1"x"s1"y"}o0{12} the definition becomes class 0 and the object reads as Point
// with x = 1 and y = 2. The class name takes no slot, but field names in "s" form do: x is slot 0,
// y is slot 1 and the object slot 2.
status reader::readClass() {
  size_t start = pos_ - 1;
  ASSIGN_OR_RETURN(uint64_t name_units, readCount('"', "class name length"));
  ASSIGN_OR_RETURN(std::string_view name, readUnits(name_units, start));
  ASSIGN_OR_RETURN(uint64_t count, readCount('{', "field count"));
  if (!fitsRemaining(count, 1)) {
    return failAt(fmt::format("field count {} exceeds the remaining input", count), start);
  }
  classDef def{std::string(name), {}};
  def.fields.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(std::string field_name, readStringValue("class field name"));
    def.fields.push_back(std::move(field_name));
  }
  RETURN_IF_ERROR(expect('}'));
  // During a replay the definition is already in the table from the first reading; adding it again
  // would shift the index of the next new class.
  if (recording()) classes_.push_back(std::move(def));
  return ok();
}

result<value> reader::readObject(size_t depth) {
  size_t start = pos_ - 1;
  ASSIGN_OR_RETURN(uint64_t class_index, readCount('{', "class index"));
  if (class_index >= classes_.size()) {
    return failAt(fmt::format("class index {} out of range", class_index), start);
  }
  const classDef& def = classes_[class_index];
  // The number of fields comes from the definition, not from this object, so it has to be compared
  // with the remaining input again. Otherwise many short objects of one wide class could each
  // reserve far more than they bring.
  if (!fitsRemaining(def.fields.size(), 1)) return endOfInput();
  size_t index = addSlot(slot::form::kContainer, start, 0, false);
  object obj{def.name, {}};
  obj.fields.reserve(def.fields.size());
  // A field value may define another class, which can reallocate classes_: index it afresh on
  // each iteration instead of holding `def`.
  for (size_t i = 0; i < classes_[class_index].fields.size(); ++i) {
    ASSIGN_OR_RETURN(value val, readValue(depth + 1));
    obj.fields.push_back(field{classes_[class_index].fields[i], std::move(val)});
  }
  RETURN_IF_ERROR(expect('}'));
  completeSlot(index);
  return value(std::move(obj));
}

// The reference takes no slot of its own, so r0; does not shift the numbers of the values after
// it.
result<value> reader::readReference(size_t depth, bool strings_only) {
  size_t start = pos_ - 1;
  ASSIGN_OR_RETURN(uint64_t index, readCount(';', "reference"));
  if (index >= slots_.size()) return failAt(fmt::format("reference {} out of range", index), start);
  const slot s = slots_[index];
  // In a1{r0;} the list refers to itself while still open; reading it again would not end, and its
  // end offset is not set yet. Since only finished slots can be named, references cannot form a
  // cycle.
  if (!s.complete) {
    return failAt(fmt::format("reference {} to a container that encloses it", index), start);
  }
  if (strings_only && s.kind != slot::form::kString) {
    return failAt(fmt::format("reference {} does not name a string", index), start);
  }
  // A container is charged its wire size now, which bounds the work of reading it again even
  // when it holds only class definitions, and then each value it yields (in readValue).
  RETURN_IF_ERROR(chargeCopy(s.end - s.begin + sizeof(value), start));
  std::string_view text = data_.substr(s.begin, s.end - s.begin);
  switch (s.kind) {
    case slot::form::kString:
      return value(std::string(text));
    case slot::form::kBytes:
      return value(bytes{std::string(text)});
    case slot::form::kDateTime:
      return value(dateTime{std::string(text)});
    case slot::form::kGuid:
      return value(guid{std::string(text)});
    case slot::form::kContainer:
      break;
  }
  // Read the container again from its tag, without recording anything.
  size_t resume = pos_;
  pos_ = s.begin;
  ++replaying_;
  // The result is kept, errors included, instead of returning early, so that replaying_ and pos_
  // are restored on both outcomes.
  result<value> copy = readValue(depth);
  --replaying_;
  pos_ = resume;
  return copy;
}

// Exactly one value must stand between R or E and the final z: "R5z" gives 5, while "Rz" fails
// because z cannot start a value. An empty body is an error here, unlike in decodeRequest.
result<reply> decodeReply(std::string_view body, const readerLimits& limits) {
  if (body.empty()) return fail("hprose: empty reply");
  reader r(body, limits);
  reply out;
  if (r.peek() == 'H') {
    r.skip();
    size_t start = r.offset();
    ASSIGN_OR_RETURN(value headers, r.read());
    if (!headers.isMap()) return failAt("reply headers are not a map", start);
    out.headers = std::move(headers.asMap());
    // The headers are a scope of their own, so r0; in the result means the first slot of the
    // result and not the header map.
    r.reset();
  }
  if (r.atEnd()) return failAt("unexpected end of input", r.offset());
  size_t tag_offset = r.offset();
  char tag = *r.peek();
  r.skip();
  switch (tag) {
    case 'R': {
      ASSIGN_OR_RETURN(out.result, r.read());
      break;
    }
    case 'E': {
      size_t start = r.offset();
      ASSIGN_OR_RETURN(value message, r.read());
      std::optional<std::string_view> text = message.asText();
      if (!text) return failAt("error reply text is not a string", start);
      out.error = std::string(*text);
      break;
    }
    case 'z':
      // A bare "z" leaves the result null. Both branches are wrapped in result<reply> because the
      // conditional operator needs a common type.
      return r.atEnd() ? result<reply>(std::move(out))
                       : result<reply>(failAt("unexpected data after the reply", r.offset()));
    default:
      return failAt(fmt::format("invalid reply: unexpected tag {}", describeByte(tag)), tag_offset);
  }
  if (r.atEnd()) return failAt("unexpected end of input", r.offset());
  if (r.peek() != 'z') {
    return failAt(fmt::format("expected 'z' but found {}", describeByte(*r.peek())), r.offset());
  }
  r.skip();
  if (!r.atEnd()) return failAt("unexpected data after the reply", r.offset());
  return out;
}

// Cs3"add"a2{12}z decodes to the method "add" with the arguments 1 and 2, and Cs3"add"z to the
// same method with an empty list.
result<request> decodeRequest(std::string_view body, const readerLimits& limits) {
  // The function-list request, reported as a call of "~".
  auto functionList = [](map headers) { return request{std::move(headers), "~", {}}; };
  if (body.empty()) return functionList({});
  request out;
  reader r(body, limits);
  if (r.peek() == 'H') {
    r.skip();
    size_t start = r.offset();
    ASSIGN_OR_RETURN(value headers, r.read());
    if (!headers.isMap()) return failAt("request headers are not a map", start);
    out.headers = std::move(headers.asMap());
    r.reset();
  }
  if (r.atEnd()) return failAt("unexpected end of input", r.offset());
  size_t tag_offset = r.offset();
  char tag = *r.peek();
  r.skip();
  if (tag == 'z') {
    if (!r.atEnd()) return failAt("unexpected data after the request", r.offset());
    return functionList(std::move(out.headers));
  }
  if (tag != 'C') {
    return failAt(fmt::format("invalid request: unexpected tag {}", describeByte(tag)), tag_offset);
  }
  size_t name_offset = r.offset();
  ASSIGN_OR_RETURN(value name, r.read());
  if (!name.isString()) return failAt("method name is not a string", name_offset);
  out.method = name.asString();
  // The argument list starts a scope of its own.
  r.reset();
  // At the end of the input peek() yields nullopt, which compares unequal to any character, so a
  // truncated request drops through to the check for the end below.
  if (r.peek() == 'a') {
    ASSIGN_OR_RETURN(value args, r.read());
    out.args = std::move(args.asList());
  }
  // Old-style requests: a by-reference flag, then possibly further calls of a batch; only the
  // first call is served.
  if (r.peek() == 't') r.skip();
  if (r.atEnd()) return failAt("unexpected end of input", r.offset());
  char end = *r.peek();
  // Returns with the rest of the batch unread, so errors in the later calls are not reported.
  if (end == 'C') return out;
  if (end != 'z') {
    return failAt(fmt::format("expected 'z' but found {}", describeByte(end)), r.offset());
  }
  r.skip();
  if (!r.atEnd()) return failAt("unexpected data after the request", r.offset());
  return out;
}

}  // namespace platform::hprose
