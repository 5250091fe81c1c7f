// File tickets: "file.ticket" hands a device a short-lived ticket for one file of its drive, and
// "/v1/file" streams that file's bytes, with one byte range, to whoever presents the ticket (a
// browser, a media player). The service lock is held only for the checks; the node is read with
// it released, in pieces, and the ticket and its device are checked again before each piece.

#include <deque>
#include <future>

#include "core/catalogs.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "platform/clock.h"
#include "platform/encoding.h"
#include "protocol/byte_range.h"
#include "protocol/operations.h"

namespace protocol {

using platform::fail;
namespace json = platform::json;
namespace http = platform::http;

namespace {

constexpr int64_t kPiece = 524288;
// Pieces of one download read from the node at once.
constexpr size_t kPiecesAhead = 3;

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

  byteRange range = resolveRange(r.header.get("Range"), size);
  if (!range.content_range.empty()) w.header().set("Content-Range", range.content_range);
  if (range.status == 416) {
    w.writeHeader(416);
    return;
  }
  int64_t start = range.start, end = range.end;
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Type", media != nullptr && media->isString() ? media->asString() : "");
  w.header().set("Content-Length", std::to_string(end - start + 1));
  w.writeHeader(range.status);
  if (r.method == "HEAD") return;

  // A stream that stops early leaves fewer bytes than promised; the server then closes the
  // connection instead of reusing it.
  //
  // Pieces are read from the node ahead of the one being written (up to kPiecesAhead at once),
  // so that the client waits for the slower of reading and writing instead of both, and the
  // node's answer time per read overlaps. Each piece is read only after a re-check of the ticket
  // (under the service lock, released for the read) and written only after another.
  auto usable = [&s, &id, &w] {
    if (w.clientGone()) return false;
    platform::mutexGuard lock(s.mu);
    auto found = s.tickets.find(id);
    return found != s.tickets.end() && ticketUsable(s, found->second, platform::now());
  };
  auto readAt = [&s, &copy, &t](int64_t offset, int64_t count) {
    return std::async(std::launch::async, [&s, &copy, &t, offset, count] {
      auto bytes = readStoredBytes(s, copy, t.user_id, t.area,
                                   {{"path", t.path},
                                    {"content_id", t.cid},
                                    {"start", std::to_string(offset)},
                                    {"count", std::to_string(count)}});
      if (bytes && static_cast<int64_t>(bytes->size()) != count) bytes->clear();  // cut short
      return bytes;
    });
  };
  // Reads still running when the stream stops are awaited as `ahead` goes away.
  std::deque<std::future<platform::result<std::string>>> ahead;
  int64_t requested = start;  // the first byte not yet asked for
  for (int64_t offset = start; offset <= end;) {
    while (requested <= end && ahead.size() < kPiecesAhead) {
      if (!usable()) return;
      int64_t count = std::min(end - requested + 1, kPiece);
      ahead.push_back(readAt(requested, count));
      requested += count;
    }
    auto bytes = ahead.front().get();
    ahead.pop_front();
    if (!bytes || bytes->empty()) return;
    if (!usable() || !w.write(*bytes)) return;
    offset += static_cast<int64_t>(bytes->size());
  }
}

}  // namespace protocol
