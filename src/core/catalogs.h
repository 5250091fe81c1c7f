#pragma once

// What the request path needs from the catalog side: creating a member's catalog from the legacy
// file tree, and the catalog's drive operations. The catalog layer implements it; tests use
// fakes. Calls block on the node; the service lock is never held around them.

#include <map>
#include <string>
#include <string_view>

#include "core/state.h"
#include "platform/json.h"
#include "platform/status.h"

namespace core {

// Implementations are thread-safe.
class catalogs {
 public:
  virtual ~catalogs() = default;

  // Creates (or finds again) the member's catalog container and imports the member's legacy
  // drive and backup trees into it; gives the container's mid. `member` is a copy whose devices
  // name the legacy per-device backup containers.
  virtual platform::result<std::string> migrate(const user& member) = 0;

  // One catalog operation for a per-request member copy (see storageUser): the reads
  // "drive_open", "drive_list", "drive_search", "trash_list", "file_get_info", "file_read" and
  // "video_poster".
  virtual platform::result<platform::json::value> entry(
      const user& member, std::string_view op,
      const std::map<std::string, std::string>& values) = 0;

  // The catalog ID of the folder at the normalized drive path `path` in the copy's area; "" when
  // nothing, or something other than a folder, is there. Read errors are returned.
  virtual platform::result<std::string> folderID(const user& member, std::string_view path) {
    (void)member;
    (void)path;
    return platform::fail("catalog folder lookup unavailable");
  }
};

}  // namespace core
