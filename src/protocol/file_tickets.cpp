// File tickets: "file.ticket" hands a device a short-lived ticket for one file of its drive, and
// "/v1/file" streams that file's bytes, with one byte range, to whoever presents the ticket (a
// browser, a media player). The service lock is held only for the checks; the node is read with
// it released, in pieces, and the ticket and its device are checked again before each piece.

#include <charconv>

#include <fmt/format.h>

#include "core/catalogs.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "platform/clock.h"
#include "platform/encoding.h"
#include "protocol/operations.h"

namespace protocol {

using platform::fail;
namespace json = platform::json;
namespace http = platform::http;

namespace {

constexpr int64_t kPiece = 524288;

// Whether `t` still lets its holder read: not expired, its member active with the same content
// generation, its device usable, the service not fatal.
bool ticketUsable(core::service& s, const core::ticket& t, int64_t now) REQUIRES(s.mu) {
  s.mu.assertHeld();
  if (s.fatal || t.expires <= now) return false;
  auto member = s.st.users.find(t.user_id);
  if (member == s.st.users.end() || !member->second.isActive() ||
      member->second.content_generation != t.generation) {
    return false;
  }
  auto dev = member->second.devices.find(t.device_id);
  return dev != member->second.devices.end() && dev->second.isUsable(now);
}

// Reads a decimal integer as a scanf "%d" does: leading spaces, an optional sign, digits.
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

operationResult fileTicket(core::service& s, const std::string& key, const request& r) {
  s.mu.assertHeld();
  const std::string& path = r.value("path");
  bool trash_path = false;
  if (!core::validPath(path)) {
    auto trash = core::normalizeTrashPath(path);
    trash_path = trash && *trash == path;
    if (!trash_path) return fail("invalid file path");
  }
  int64_t now = platform::now();
  std::erase_if(s.tickets, [now](const auto& entry) { return entry.second.expires <= now; });
  if (s.tickets.size() > core::kMaxTickets) return fail("too many open files");

  std::string text = core::randomID();
  const std::string& area_value = r.value("storage_area");
  if (!area_value.empty() && area_value != core::kFilesArea && area_value != core::kBackupsArea) {
    return fail("unknown storage area");
  }
  std::string area(area_value.empty() ? core::kFilesArea : area_value);
  auto caller = core::findDeviceByKey(s.st, key);
  ASSIGN_OR_RETURN(core::user copy, core::storageUser(caller.member, area));
  if (s.catalog == nullptr) return notAvailable(r.op);
  RETURN_IF_ERROR(core::ensureCatalog(s, *caller.member));
  std::string user_id = caller.member->id;
  std::string device_id = caller.dev->id;

  operationResult info = json::value();
  if (auto staged = stagedRead(s, user_id, area, "file_get_info", {{"path", path}})) {
    info = std::move(*staged);
  } else {
    s.mu.unlock();
    info = s.catalog->entry(copy, "file_get_info", {{"path", path}});
    s.mu.lock();
  }
  if (!info) return info.error();
  auto usable = usableCaller(s, key);
  if (usable.member == nullptr || usable.member->id != user_id || usable.dev->id != device_id) {
    return fail("device access revoked");
  }
  const json::value* cid_value = info->find("content_id");
  std::string cid = cid_value != nullptr && cid_value->isString() ? cid_value->asString() : "";
  const std::string& expected = r.value("content_id");
  if (!expected.empty() && expected != cid) return fail("marrowick.file.content_changed");

  now = platform::now();
  core::ticket t{cid,  usable.member->content_generation, user_id, device_id, path,
                 area, now + core::kTicketSeconds};
  s.tickets[core::digest(text)] = std::move(t);
  json::value out;
  if (s.cfg.isNodeTransport()) {
    out["ticket"] = text;
  } else {
    std::string base = s.cfg.public_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    out["url"] = base + "/v1/file?ticket=" + text;
  }
  out["expires"] = now + core::kTicketSeconds;
  return out;
}

void serveFile(core::service& s, http::request& r, http::responseWriter& w) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.writeHeader(405);
    return;
  }
  std::string id = core::digest(http::queryParameter(r, "ticket").value_or(""));
  core::ticket t;
  core::user copy;
  {
    platform::mutexGuard lock(s.mu);
    auto found = s.tickets.find(id);
    if (found == s.tickets.end() || !ticketUsable(s, found->second, platform::now())) {
      w.writeHeader(403);
      return;
    }
    t = found->second;
    auto member = core::storageUser(&s.st.users.at(t.user_id), t.area);
    if (!member || s.catalog == nullptr) {
      w.writeHeader(403);
      return;
    }
    copy = std::move(*member);
  }

  auto info = readStoredFile(s, copy, t.user_id, t.area, "file_get_info",
                             {{"path", t.path}, {"content_id", t.cid}});
  if (!info) {
    w.writeHeader(404);
    return;
  }
  int64_t size = info->find("plaintext_size") != nullptr
                     ? info->find("plaintext_size")->toInt64().value_or(0)
                     : 0;
  const json::value* media = info->find("media_type");

  int64_t start = 0, end = size - 1;
  int status = 200;
  std::string range = r.header.get("Range");
  if (!range.empty()) {
    std::optional<int64_t> last;
    if (!parseRange(range, start, last)) {
      w.writeHeader(416);
      return;
    }
    end = last.value_or(size - 1);
    if (start < 0 || end < start || start >= size) {
      w.header().set("Content-Range", fmt::format("bytes */{}", size));
      w.writeHeader(416);
      return;
    }
    if (end >= size) end = size - 1;
    w.header().set("Content-Range", fmt::format("bytes {}-{}/{}", start, end, size));
    status = 206;
  }
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Type", media != nullptr && media->isString() ? media->asString() : "");
  w.header().set("Content-Length", std::to_string(end - start + 1));
  w.writeHeader(status);
  if (r.method == "HEAD") return;

  // A stream that stops early leaves fewer bytes than promised; the server then closes the
  // connection instead of reusing it.
  for (int64_t offset = start; offset <= end;) {
    if (w.clientGone()) return;
    {
      platform::mutexGuard lock(s.mu);
      auto found = s.tickets.find(id);
      if (found == s.tickets.end() || !ticketUsable(s, found->second, platform::now())) return;
    }
    int64_t count = std::min(end - offset + 1, kPiece);
    auto piece = readStoredFile(s, copy, t.user_id, t.area, "file_read",
                                {{"path", t.path},
                                 {"content_id", t.cid},
                                 {"start", std::to_string(offset)},
                                 {"count", std::to_string(count)}});
    if (!piece) return;
    const json::value* encoded = piece->find("bytes");
    if (encoded == nullptr || !encoded->isString()) return;
    auto bytes = platform::base64Decode(encoded->asString());
    if (!bytes || bytes->empty() || static_cast<int64_t>(bytes->size()) > count) return;
    if (!w.write(*bytes)) return;
    offset += static_cast<int64_t>(bytes->size());
  }
}

}  // namespace protocol
