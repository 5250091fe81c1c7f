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
  // "video_poster", and the writes "ipfs_pin", "folder_create", "object_move", "object_copy",
  // "object_trash", "object_purge", "trash_restore" and "backup_copy_to_files" (values carry
  // the operation_id their receipt is kept under).
  virtual platform::result<platform::json::value> entry(
      const user& member, std::string_view op,
      const std::map<std::string, std::string>& values) = 0;

  // "file_read" with the bytes themselves instead of the reply's Base64 text (what a download
  // streams): at most the operation's piece from `values.start`, empty at the end of the file.
  // The same checks and errors as the operation. The default decodes the operation's reply.
  virtual platform::result<std::string> readBytes(
      const user& member, const std::map<std::string, std::string>& values);

  // Asks for an early publish of the member's catalog (it is published at the catalog worker's
  // next pass, which the caller wakes). Does nothing when the catalog has no unpublished change.
  // Never waits for the node.
  virtual void requestPublish(const user& member) = 0;

  // The catalog ID of the folder at the normalized drive path `path` in the copy's area; "" when
  // nothing, or something other than a folder, is there. Read errors are returned.
  virtual platform::result<std::string> folderID(const user& member, std::string_view path) {
    (void)member;
    (void)path;
    return platform::fail("catalog folder lookup unavailable");
  }
};

}  // namespace core
