#include "devnode/store_codec.h"

#include <utility>

#include "platform/encoding.h"

namespace devnode {
namespace {

using platform::json::array;
using platform::json::object;
using platform::json::value;

bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    platform::utf8Rune r = platform::decodeUtf8(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

}  // namespace

value textValue(std::string_view s) {
  if (isValidUtf8(s)) return value(s);
  object o;
  o["base64"] = platform::base64Encode(s);
  return o;
}

std::optional<std::string> textOf(const value& v) {
  if (v.isString()) return v.asString();
  const value* b64 = v.find("base64");
  if (b64 == nullptr || !b64->isString()) return std::nullopt;
  auto raw = platform::base64Decode(b64->asString());
  if (!raw) return std::nullopt;
  return *raw;
}

value refValue(const nodeRef& r) {
  object o;
  o["cid"] = r.cid;
  o["size"] = r.size;
  o["type"] = r.isFolder() ? "folder" : "file";
  return o;
}

std::optional<nodeRef> refFrom(const value& v) {
  const value* cid = v.find("cid");
  const value* size = v.find("size");
  const value* type = v.find("type");
  if (cid == nullptr || !cid->isString() || size == nullptr || !size->toUint64() ||
      type == nullptr || !type->isString()) {
    return std::nullopt;
  }
  nodeRef r;
  r.cid = cid->asString();
  r.size = *size->toUint64();
  if (type->asString() == "file") {
    r.kind = contentKind::kFile;
  } else if (type->asString() == "folder") {
    r.kind = contentKind::kFolder;
  } else {
    return std::nullopt;
  }
  return r;
}

value rowsValue(const hashTable& rows) {
  array out;
  for (const auto& [key, fields] : rows) {
    array pairs;
    for (const auto& [field, val] : fields)
      pairs.push_back(array{textValue(field), textValue(val)});
    out.push_back(array{textValue(key), std::move(pairs)});
  }
  return out;
}

std::optional<hashTable> rowsFrom(const value& v) {
  if (!v.isArray()) return std::nullopt;
  hashTable rows;
  for (const auto& entry : v.asArray()) {
    if (!entry.isArray() || entry.asArray().size() != 2 || !entry.asArray()[1].isArray()) {
      return std::nullopt;
    }
    auto key = textOf(entry.asArray()[0]);
    if (!key) return std::nullopt;
    auto& fields = rows[*key];
    for (const auto& pair : entry.asArray()[1].asArray()) {
      if (!pair.isArray() || pair.asArray().size() != 2) return std::nullopt;
      auto field = textOf(pair.asArray()[0]);
      auto val = textOf(pair.asArray()[1]);
      if (!field || !val) return std::nullopt;
      fields[*field] = *val;
    }
  }
  return rows;
}

const value* fieldReader::find(std::string_view name) {
  const value* v = v_.find(name);
  if (v == nullptr && bad_.empty()) bad_ = std::string(name);
  return v;
}

std::string fieldReader::text(std::string_view name) {
  const value* v = find(name);
  auto t = v == nullptr ? std::nullopt : textOf(*v);
  if (!t) {
    if (bad_.empty()) bad_ = std::string(name);
    return {};
  }
  return *t;
}

int64_t fieldReader::integer(std::string_view name) {
  const value* v = find(name);
  auto i = v == nullptr ? std::nullopt : v->toInt64();
  if (!i) {
    if (bad_.empty()) bad_ = std::string(name);
    return 0;
  }
  return *i;
}

uint64_t fieldReader::count(std::string_view name) {
  const value* v = find(name);
  auto u = v == nullptr ? std::nullopt : v->toUint64();
  if (!u) {
    if (bad_.empty()) bad_ = std::string(name);
    return 0;
  }
  return *u;
}

bool fieldReader::flag(std::string_view name) {
  const value* v = find(name);
  if (v == nullptr || !v->isBool()) {
    if (bad_.empty()) bad_ = std::string(name);
    return false;
  }
  return v->asBool();
}

nodeRef fieldReader::ref(std::string_view name) {
  const value* v = find(name);
  auto r = v == nullptr ? std::nullopt : refFrom(*v);
  if (!r) {
    if (bad_.empty()) bad_ = std::string(name);
    return {};
  }
  return *r;
}

const value* fieldReader::member(std::string_view name) {
  return find(name);
}

platform::status fieldReader::check(std::string_view what) const {
  if (bad_.empty()) return platform::ok();
  return platform::error("corrupt store " + std::string(what) + ": " + bad_);
}

bool isValidMid(std::string_view mid) {
  if (mid.size() < 8 || mid.size() > 256) return false;
  for (char c : mid) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace devnode
