#include "platform/hprose/codec.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/encoding.h"

namespace platform::hprose {

namespace {

// The number of UTF-16 units of `s`, or nullopt when it is not valid UTF-8.
std::optional<size_t> utf16Units(std::string_view s) {
  size_t units = 0;
  while (!s.empty()) {
    utf8Rune rune = decodeUtf8(s);
    if (!rune.valid) return std::nullopt;
    units += rune.code_point >= 0x10000 ? 2 : 1;
    s.remove_prefix(rune.size);
  }
  return units;
}

// `s` with every invalid UTF-8 byte replaced by U+FFFD.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    utf8Rune rune = decodeUtf8(s);
    if (rune.valid) {
      out.append(s.substr(0, rune.size));
    } else {
      out += "\xEF\xBF\xBD";
    }
    s.remove_prefix(rune.size);
  }
  return out;
}

void appendDecimal(std::string& out, uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), n);
  out.append(buf, res.ptr);
}

void appendDecimal(std::string& out, int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), n);
  out.append(buf, res.ptr);
}

// A count or length, left out when zero as peers write it.
void appendCount(std::string& out, size_t n) {
  if (n != 0) appendDecimal(out, static_cast<uint64_t>(n));
}

// The key that identifies a class definition within a scope: its name and its field names,
// each prefixed by its length so that no two different definitions share a key.
std::string classKey(const object& o) {
  std::string key;
  auto add = [&key](std::string_view part) {
    appendDecimal(key, static_cast<uint64_t>(part.size()));
    key += ':';
    key.append(part);
  };
  add(o.class_name);
  for (const field& f : o.fields) add(f.name);
  return key;
}

}  // namespace

void writer::writeString(std::string_view s) {
  std::optional<size_t> units = utf16Units(s);
  if (!units) {
    // Not representable as text: carried as bytes, as the Go writer does.
    write(value(bytes{std::string(s)}));
    return;
  }
  if (*units == 0) {
    out_ += 'e';
  } else if (*units == 1) {
    out_ += 'u';
    out_.append(s);
  } else {
    out_ += 's';
    appendCount(out_, *units);
    out_ += '"';
    out_.append(s);
    out_ += '"';
  }
}

void writer::writeLongString(std::string_view s) {
  std::optional<size_t> units = utf16Units(s);
  std::string fixed;
  if (!units) {
    fixed = validUtf8(s);
    s = fixed;
    units = utf16Units(s);
  }
  out_ += 's';
  appendCount(out_, *units);
  out_ += '"';
  out_.append(s);
  out_ += '"';
}

void writer::writeInteger(int64_t i) {
  if (i >= 0 && i <= 9) {
    out_ += static_cast<char>('0' + i);
    return;
  }
  bool int32 = i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max();
  out_ += int32 ? 'i' : 'l';
  appendDecimal(out_, i);
  out_ += ';';
}

void writer::writeDouble(double d) {
  if (std::isnan(d)) {
    out_ += 'N';
    return;
  }
  if (std::isinf(d)) {
    out_ += d > 0 ? "I+" : "I-";
    return;
  }
  // The shortest text that reads back as the same double ("0.1", "1e+21", "1.5e-07").
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d);
  out_ += 'd';
  out_.append(buf, res.ptr);
  out_ += ';';
}

void writer::writeObject(const object& o) {
  auto [it, added] = classes_.try_emplace(classKey(o), classes_.size());
  if (added) {
    std::string name = validUtf8(o.class_name);
    out_ += 'c';
    appendCount(out_, *utf16Units(name));
    out_ += '"';
    out_ += name;
    out_ += '"';
    appendCount(out_, o.fields.size());
    out_ += '{';
    for (const field& f : o.fields) writeLongString(f.name);
    out_ += '}';
  }
  out_ += 'o';
  appendDecimal(out_, static_cast<uint64_t>(it->second));
  out_ += '{';
  for (const field& f : o.fields) write(f.val);
  out_ += '}';
}

void writer::write(const value& v) {
  switch (v.type()) {
    case value::kind::kNull:
      out_ += 'n';
      return;
    case value::kind::kBool:
      out_ += v.asBool() ? 't' : 'f';
      return;
    case value::kind::kInt:
      writeInteger(v.asInt());
      return;
    case value::kind::kUint:
      out_ += 'l';
      appendDecimal(out_, v.asUint());
      out_ += ';';
      return;
    case value::kind::kBigInt:
      out_ += 'l';
      out_ += v.asBigInt().digits;
      out_ += ';';
      return;
    case value::kind::kDouble:
      writeDouble(v.asDouble());
      return;
    case value::kind::kString:
      writeString(v.asString());
      return;
    case value::kind::kBytes:
      out_ += 'b';
      appendCount(out_, v.asBytes().data.size());
      out_ += '"';
      out_ += v.asBytes().data;
      out_ += '"';
      return;
    case value::kind::kList:
      out_ += 'a';
      appendCount(out_, v.asList().size());
      out_ += '{';
      for (const value& item : v.asList()) write(item);
      out_ += '}';
      return;
    case value::kind::kMap:
      out_ += 'm';
      appendCount(out_, v.asMap().size());
      out_ += '{';
      for (const mapEntry& e : v.asMap()) {
        write(e.key);
        write(e.val);
      }
      out_ += '}';
      return;
    case value::kind::kObject:
      writeObject(v.asObject());
      return;
    case value::kind::kError:
      // Always the "s" form, as the reference writers put it after E inside data.
      out_ += 'E';
      writeLongString(v.asError().message);
      return;
    case value::kind::kDateTime:
      out_ += v.asDateTime().wire;
      return;
    case value::kind::kGuid:
      out_ += "g{";
      out_ += v.asGuid().text;
      out_ += '}';
      return;
  }
}

namespace {

// Headers when there are any, followed by the scope reset that ends them.
void writeHeaders(writer& w, const map& headers) {
  if (headers.empty()) return;
  w.writeTag('H');
  w.write(value(headers));
  w.reset();
}

}  // namespace

std::string encodeValue(const value& v) {
  writer w;
  w.write(v);
  return w.take();
}

std::string encodeCall(std::string_view method, const list& args, const map& headers) {
  writer w;
  writeHeaders(w, headers);
  w.writeTag('C');
  w.writeString(method);
  if (!args.empty()) {
    w.reset();
    w.write(value(args));
  }
  w.writeTag('z');
  return w.take();
}

std::string encodeReply(const value& result, const map& headers) {
  writer w;
  writeHeaders(w, headers);
  w.writeTag('R');
  w.write(result);
  w.writeTag('z');
  return w.take();
}

std::string encodeErrorReply(std::string_view message, const map& headers) {
  writer w;
  writeHeaders(w, headers);
  w.writeTag('E');
  // Peers expect text here; bytes would reach a TypeScript client as Latin-1.
  w.writeString(validUtf8(message));
  w.writeTag('z');
  return w.take();
}

}  // namespace platform::hprose
