#pragma once

// What the drive commands share in reading their arguments: drive paths as a person types them,
// the storage area, and local file names taken from drive paths. For the reading commands
// (cli_drive.cpp) and the commands that change the drive.

#include <string>
#include <string_view>
#include <utility>

#include "platform/status.h"

namespace client {

// The drive's folder of moved-away files; paths below it name trashed objects.
inline constexpr std::string_view kTrashPrefix = "/.marrowick-trash/";

// The drive path `typed` names: "docs/a.txt", "/docs/a.txt" and "/docs/a.txt/" all name
// "/docs/a.txt"; "", "." and "/" name the top folder "/", accepted only with `allow_root`.
// Refused, with a message that says why: "." or ".." segments, a NUL or a backslash, a segment
// that begins with ".marrowick-" (the service's own names; a trash path "/.marrowick-trash/ID..."
// is accepted), and paths over 4096 bytes.
platform::result<std::string> drivePath(std::string_view typed, bool allow_root);

// The storage area of a command: "backups" with --backups, else "files".
std::string storageArea(bool backups);

// The folder and the last name of a normalized drive path: "/docs/a.txt" gives {"/docs",
// "a.txt"}, "/a.txt" gives {"/", "a.txt"}, "/" gives {"/", ""}.
std::pair<std::string, std::string> splitDrivePath(std::string_view path);

// The local file name a download of `path` gets when none is given: its last name, when this
// computer can use it as a file name (checkFileName); otherwise an error asking for -o.
platform::result<std::string> localNameFor(std::string_view path);

}  // namespace client
