#pragma once

// Changes to the member's drive: folders, moves, copies, the trash, purges, copies out of the
// backups and pins of content already on the node. Every change carries an operation_id: the
// service keeps the reply of each operation ID for 14 days and answers a repeat with it, so a
// change sent again after a lost reply is made once. A caller that retries passes the ID of the
// first attempt; newOperationID makes a fresh one.

#include <string>
#include <string_view>

#include "client/caller.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

// The storage areas a change may address.
inline constexpr std::string_view kFiles = "files";
inline constexpr std::string_view kBackups = "backups";

// A fresh operation ID (43 characters of unpadded Base64url).
platform::result<std::string> newOperationID();

// One change: the operation and its values (without the operation ID). An `area` of "" means
// Files.
struct driveChange {
  std::string op;
  valueMap values;
};

// "folder_create" of the folder `path` (every missing folder on the way is made).
driveChange createFolder(std::string_view path, std::string_view area = "");
// "object_move" / "object_copy" of `source` into the folder `destination`, under `name` ("" keeps
// the source's name).
driveChange moveObject(std::string_view source, std::string_view destination,
                       std::string_view name = "", std::string_view area = "");
driveChange copyObject(std::string_view source, std::string_view destination,
                       std::string_view name = "", std::string_view area = "");
// "backup_copy_to_files": `source` of the backups into the Files folder `destination`.
driveChange copyBackupToFiles(std::string_view source, std::string_view destination,
                              std::string_view name = "");
// "object_trash" of `path`.
driveChange trashObject(std::string_view path, std::string_view area = "");
// "trash_restore" of the trash item `trash_path` ("/.marrowick-trash/<id>"), to its old folder or
// to `destination`, under its old name or `name`.
driveChange restoreObject(std::string_view trash_path, std::string_view destination = "",
                          std::string_view name = "", std::string_view area = "");
// "object_purge" of the trash item `trash_path`: gone for good.
driveChange purgeObject(std::string_view trash_path, std::string_view area = "");
// "ipfs_pin": the content `cid`, already on the node, as the file `name` at the top of Files.
driveChange pinContent(std::string_view cid, std::string_view name);

// Sends `change` under `operation_id` and gives the service's reply ({"object", "objects",
// "catalog_revision", ...}). Errors as caller::call.
platform::result<platform::json::value> applyChange(caller& c, const driveChange& change,
                                                    const std::string& operation_id);

}  // namespace client
