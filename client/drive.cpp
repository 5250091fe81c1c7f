/*
 * Wraps the service's operations as functions over a caller. Each one packs its arguments into a
 * map of strings, numbers and flags included, and leaves out optional ones that are empty or
 * unset. Most hand back the JSON answer untouched; file pieces and tickets are checked and
 * unpacked into structs, because the download loop relies on their sizes and expiry. Errors from
 * the call pass through unchanged, while an answer of the wrong shape becomes an error of its own.
 */
#include "client/drive.h"

#include <string>

#include "platform/encoding.h"

namespace client {

namespace json = platform::json;

platform::result<json::value> health(caller& c) {
  return c.call("health");
}

platform::result<json::value> accessCheck(caller& c, std::string_view action,
                                          std::string_view resource_kind) {
  return c.call("access_check",
                {{"action", std::string(action)}, {"resource_kind", std::string(resource_kind)}});
}

platform::result<json::value> storageStatus(caller& c) {
  return c.call("storage_get");
}

platform::result<json::value> setStorageLimit(caller& c, uint64_t gigabytes) {
  return c.call("storage_set_limit", {{"storage_max_gb", std::to_string(gigabytes)}});
}

}  // namespace client

namespace client {

namespace {

// An empty area sends no "storage_area" at all, rather than an empty value.
valueMap withArea(std::string_view area, valueMap values) {
  if (!area.empty()) values["storage_area"] = std::string(area);
  return values;
}

// A missing or non-integer member reads as 0, unlike the -1 of the helper of this name in the
// download code. For a ticket's "expires", 0 looks already past, so the download asks for a new
// ticket before each request.
int64_t intMember(const json::value& v, std::string_view key) {
  const json::value* m = v.find(key);
  return m != nullptr ? m->toInt64().value_or(0) : 0;
}

std::string textOf(const json::value& v, std::string_view key) {
  const json::value* m = v.find(key);
  return m != nullptr && m->isString() ? m->asString() : "";
}

platform::error unexpectedAnswer(std::string_view op, std::string_view what) {
  return platform::fail("unexpected answer to " + std::string(op) + ": " + std::string(what));
}

}  // namespace

platform::result<json::value> driveOpen(caller& c, std::string_view area) {
  return c.call("drive_open", withArea(area, {}));
}

// "path" and "recursive" go out with every request; the other flags are sent only when set, and a
// limit of 0 or less is left out.
platform::result<json::value> driveList(caller& c, const listQuery& q, std::string_view cursor) {
  valueMap values = {{"path", q.path}, {"recursive", q.recursive ? "true" : "false"}};
  if (q.folders_only) values["folders_only"] = "true";
  if (q.folder_totals) values["folder_totals"] = "true";
  if (q.limit > 0) values["limit"] = std::to_string(q.limit);
  if (!cursor.empty()) values["cursor"] = std::string(cursor);
  return c.call("drive_list", withArea(q.area, std::move(values)));
}

platform::result<json::value> driveSearch(caller& c, std::string_view query, std::string_view area,
                                          int limit, std::string_view cursor) {
  valueMap values = {{"query", std::string(query)}};
  if (limit > 0) values["limit"] = std::to_string(limit);
  if (!cursor.empty()) values["cursor"] = std::string(cursor);
  return c.call("drive_search", withArea(area, std::move(values)));
}

platform::result<json::value> trashList(caller& c, std::string_view area,
                                        std::string_view cursor) {
  valueMap values;
  if (!cursor.empty()) values["cursor"] = std::string(cursor);
  return c.call("trash_list", withArea(area, std::move(values)));
}

// Follows the cursors until a page has none and joins the rows in order. When the service refuses
// a cursor because the listing changed, the whole walk starts over, at most `restarts` times: with
// 1, a second such refusal is returned to the caller.
platform::result<pagedRows> collectPages(const pageFetch& page, int restarts) {
  // Bounds a service that keeps handing out cursors: 10000 rows a page at most, so this is far
  // beyond any drive's size.
  constexpr int kMaxPages = 1000000;
  for (int attempt = 0;; ++attempt) {
    // Fresh for each attempt, so rows gathered before a restart are not mixed with those of the
    // new walk.
    pagedRows out;
    std::string cursor;
    bool restart = false;
    do {
      auto answer = page(cursor);
      if (!answer) {
        if (answer.error().isRefused() && answer.error().text() == kCursorChanged &&
            attempt < restarts) {
          restart = true;
          break;
        }
        return tl::unexpected(answer.error());
      }
      const json::value* objects = answer->find("objects");
      if (objects == nullptr || !objects->isArray()) {
        return unexpectedAnswer("a paged query", "no \"objects\" list");
      }
      for (const json::value& row : objects->asArray()) out.objects.push_back(row);
      // Each page overwrites this, so the result carries the last page's revision.
      out.catalog_revision = textOf(*answer, "catalog_revision");
      // An absent or non-string cursor reads as empty, which ends the loop.
      cursor = textOf(*answer, "next_cursor");
      if (++out.pages > kMaxPages) return unexpectedAnswer("a paged query", "too many pages");
    } while (!cursor.empty());
    if (!restart) return out;
  }
}

platform::result<json::value> fileInfo(caller& c, std::string_view path, std::string_view area,
                                       std::string_view content_id) {
  valueMap values = {{"path", std::string(path)}};
  if (!content_id.empty()) values["content_id"] = std::string(content_id);
  return c.call("file_get_info", withArea(area, std::move(values)));
}

platform::result<filePiece> fileRead(caller& c, std::string_view path, std::string_view area,
                                     int64_t start, int64_t count, std::string_view content_id) {
  valueMap values = {{"path", std::string(path)},
                     {"start", std::to_string(start)},
                     {"count", std::to_string(count)}};
  if (!content_id.empty()) values["content_id"] = std::string(content_id);
  auto answer = c.call("file_read", withArea(area, std::move(values)));
  if (!answer) return tl::unexpected(answer.error());
  const json::value* encoded = answer->find("bytes");
  if (encoded == nullptr || !encoded->isString()) {
    return unexpectedAnswer("file_read", "no \"bytes\"");
  }
  auto bytes = platform::base64Decode(encoded->asString());
  if (!bytes) return unexpectedAnswer("file_read", "\"bytes\" is not Base64");
  filePiece out;
  // Read before the answer is moved into the piece below; without a size this is 0, and the check
  // that follows then rejects any bytes.
  out.size = intMember(*answer, "plaintext_size");
  const json::value* eof = answer->find("eof");
  out.eof = eof != nullptr && eof->isBool() && eof->asBool();
  // A piece may be shorter than asked for, even empty, but may not pass `count` or the file's end:
  // with size 1000, start 900 and count 200, 100 bytes are accepted and 101 are not.
  if (static_cast<int64_t>(bytes->size()) > count ||
      start + static_cast<int64_t>(bytes->size()) > out.size) {
    return unexpectedAnswer("file_read", "more bytes than asked for");
  }
  out.bytes = std::move(*bytes);
  out.view = std::move(*answer);
  return out;
}

// Accepts both forms of answer: a ticket in its own member, or one found only inside the URL. The
// URL may stay empty, which tells the download loop to use fileRead instead.
platform::result<fileTicket> requestFileTicket(caller& c, std::string_view path,
                                               std::string_view area,
                                               std::string_view content_id) {
  valueMap values = {{"path", std::string(path)}};
  if (!content_id.empty()) values["content_id"] = std::string(content_id);
  auto answer = c.call("file.ticket", withArea(area, std::move(values)));
  if (!answer) return tl::unexpected(answer.error());
  fileTicket out;
  out.expires = intMember(*answer, "expires");
  out.url = textOf(*answer, "url");
  out.ticket = textOf(*answer, "ticket");
  if (out.ticket.empty()) {
    // Household mode: the ticket is the URL's "ticket" query parameter, kept as it is written.
    constexpr std::string_view kParameter = "ticket=";
    size_t query = out.url.find('?');
    size_t at = query == std::string::npos ? query : out.url.find(kParameter, query);
    // The character before the match must open a parameter, so "?myticket=" does not count.
    // Searching from the "?" puts any match after it, so `at - 1` is a valid index.
    if (at != std::string::npos && (out.url[at - 1] == '?' || out.url[at - 1] == '&')) {
      out.ticket = out.url.substr(at + kParameter.size());
      // For "/v1/file?ticket=abc&x=1" the first cut leaves "abc&x=1" and this one "abc"; with no
      // "&" the whole rest is kept. Nothing is unescaped, so the text can go straight back into a
      // URL.
      out.ticket = out.ticket.substr(0, out.ticket.find('&'));
    }
  }
  if (out.ticket.empty()) return unexpectedAnswer("file.ticket", "no ticket");
  return out;
}

}  // namespace client
