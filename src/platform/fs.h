#pragma once

// Durable file operations. Error texts follow the "op path: reason" shape of the operating
// system's messages, e.g. "open /x/state.json: no such file or directory"; a missing file has
// errorKind::kNotFound. Every whole-file write in the project goes through atomicBytes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform {

// Reads a whole file.
result<std::string> readFile(const std::string& path);

// Replaces `path` with `data` crash-safely: writes a new temporary file named ".identity-*" in
// the same folder (mode 0600), flushes it to stable storage, moves it over `path` with
// replaceFile and flushes the folder. On failure `path` is unchanged and the temporary file is
// removed.
status atomicBytes(const std::string& path, std::string_view data);

// Moves `source` over `destination`, replacing it; the move is flushed to stable storage before
// returning (MoveFileEx with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows,
// rename and a folder flush here).
status replaceFile(const std::string& source, const std::string& destination);

// Creates `path` and its missing parents with `mode`, then sets `path` itself to `mode`.
status makeDirectories(const std::string& path, uint32_t mode);

// Sets the permission bits of `path` (a no-op on Windows).
status setMode(const std::string& path, uint32_t mode);

// Creates `path` exclusively (fails with kAlreadyExists when present) with `mode`, writes
// `data`, flushes it and closes it; the first error of write or flush wins, then close's.
status createExclusive(const std::string& path, std::string_view data, uint32_t mode);

// What a path names, without following a final symbolic link.
enum class fileType { kMissing, kRegular, kDirectory, kSymlink, kOther };
// kMissing is a success; other failures (permission, I/O) are errors.
result<fileType> statType(const std::string& path);

// Removes a file or an empty folder; a missing path is not an error.
status removeFile(const std::string& path);

// An exclusive, non-waiting lock on one open file, held until the object is destroyed. It also
// holds the file open.
class fileLock {
 public:
  virtual ~fileLock() = default;
};

// Opens or creates `path` (read-write, mode 0600) and locks it exclusively without waiting
// (LockFileEx with LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY on one byte at offset 0 on
// Windows, flock here). Fails with errorKind::kBusy when another holder has it, in this or another
// process; an open or lock failure of any other cause keeps its own text and kind.
result<std::unique_ptr<fileLock>> lockFileExclusive(const std::string& path);

}  // namespace platform
