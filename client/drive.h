#pragma once

// The member's drive and the node behind it: the node's health, access checks, the household's
// storage limit, and the drive's read operations (opening, listing, searching, the trash, file
// information, file reads and download tickets). Transfers, shares and deliveries join this
// module as they arrive. One operation per function; refusals keep the service's code (see
// caller::call).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/caller.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

// "health": the node's capabilities ({"status": "ok", "server_version", "node_id", ...}).
platform::result<platform::json::value> health(caller& c);

// "access_check" for `action` ("view", "modify", "publish", "delete", "manage_access") on a
// `resource_kind` ("drive", "folder", "file", "velloc"): {"allowed", "decision", ...}.
platform::result<platform::json::value> accessCheck(caller& c, std::string_view action,
                                                    std::string_view resource_kind);

// "storage_get" and "storage_set_limit" (administrators): {"storage_max", "storage_max_bytes",
// "storage_max_gb", "used_bytes", "restart_required", ...}. The limit is in gigabytes of 10^9
// bytes.
platform::result<platform::json::value> storageStatus(caller& c);
platform::result<platform::json::value> setStorageLimit(caller& c, uint64_t gigabytes);

// ----- reading the drive ----------------------------------------------------------------------
// `area` is the storage area: "files" (also "") or "backups". Replies are the service's JSON.

// The service's refusal while a member's legacy drive is upgraded on its first use; the request
// is to be repeated after a few seconds.
inline constexpr std::string_view kDriveMigrating =
    "marrowick.catalog.migrating: this drive is being upgraded; retry shortly";
// A cursor of an older catalog revision or of another query: the listing starts again.
inline constexpr std::string_view kCursorChanged = "catalog_cursor_changed: restart listing";
inline constexpr std::string_view kFileNotFound = "marrowick.file.not_found";
inline constexpr std::string_view kContentChanged = "marrowick.file.content_changed";

// "drive_open": {"drive_id", "drive_mid", "catalog_mid", "catalog_revision", ...}.
platform::result<platform::json::value> driveOpen(caller& c, std::string_view area);

// What one listing asks. `limit` 0 leaves the page size to the service (1000).
struct listQuery {
  std::string path = "/";
  std::string area;
  bool recursive = false;
  bool folders_only = false;
  bool folder_totals = false;
  int limit = 0;
};
// "drive_list": one page, continuing `cursor` ("" for the first).
platform::result<platform::json::value> driveList(caller& c, const listQuery& q,
                                                  std::string_view cursor);
// "drive_search": one page of the objects whose names contain `query`, in creation order.
// `limit` 0 leaves the page size to the service (100).
platform::result<platform::json::value> driveSearch(caller& c, std::string_view query,
                                                    std::string_view area, int limit,
                                                    std::string_view cursor);
// "trash_list": one page (1000 rows) of the tops of trashed subtrees.
platform::result<platform::json::value> trashList(caller& c, std::string_view area,
                                                  std::string_view cursor);

// Every row of a paged query. `page` fetches the page of one cursor. When the drive changes while
// it is paged ("catalog_cursor_changed: restart listing"), the rows gathered so far are dropped and
// the query starts again, at most `restarts` times; the last page's `catalog_revision` is kept.
struct pagedRows {
  platform::json::array objects;
  std::string catalog_revision;
  int pages = 0;  // pages fetched for the rows given (the last, complete pass)
};
using pageFetch = std::function<platform::result<platform::json::value>(const std::string& cursor)>;
platform::result<pagedRows> collectPages(const pageFetch& page, int restarts = 3);

// "file_get_info": the view of one file (path, or a trash path); `content_id` non-empty: refused
// with "marrowick.file.content_changed" when the file holds other content now.
platform::result<platform::json::value> fileInfo(caller& c, std::string_view path,
                                                 std::string_view area,
                                                 std::string_view content_id = "");

// "file_read": up to `count` bytes (at most 524288) from `start`.
struct filePiece {
  platform::json::value view;  // the file's view
  std::string bytes;           // decoded
  int64_t size = 0;            // the file's whole size
  bool eof = false;
};
platform::result<filePiece> fileRead(caller& c, std::string_view path, std::string_view area,
                                     int64_t start, int64_t count,
                                     std::string_view content_id = "");

// "file.ticket": a ticket for downloading one file through "/v1/file" (300 seconds).
struct fileTicket {
  std::string ticket;  // the ticket text
  std::string url;     // the service's URL for it; empty in node transport mode
  int64_t expires = 0;
};
platform::result<fileTicket> requestFileTicket(caller& c, std::string_view path,
                                               std::string_view area,
                                               std::string_view content_id = "");

}  // namespace client
