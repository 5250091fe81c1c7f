#pragma once

// Durable file operations. Error texts follow the "op path: reason" shape of the operating
// system's messages, e.g. "open /x/state.json: no such file or directory"; a missing file has
// errorKind::kNotFound. Every whole-file write in the project goes through atomicBytes.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform {

// Reads a whole file.
result<std::string> readFile(const std::string& path);

// Replaces `path` with the bytes of `pieces`, one piece after the other, crash-safely: writes a
// new temporary file named ".identity-*" in the same folder (mode 0600, which the replaced file
// then has), flushes it to stable storage, moves it over `path` with replaceFile and flushes the
// folder. On failure `path` is unchanged and the temporary file is removed. The pieces are written
// as they are, gathered by the system where it can (writev here), so that a caller keeping its file
// in parts never joins them into one copy first.
status atomicBytes(const std::string& path, std::span<const std::string_view> pieces);

// atomicBytes of a file in one piece.
inline status atomicBytes(const std::string& path, std::string_view data) {
  return atomicBytes(path, std::span<const std::string_view>(&data, 1));
}

// Moves `source` over `destination`, replacing it; the move is flushed to stable storage before
// returning (MoveFileEx with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows, tried
// again for up to 2 seconds while another program holds the destination open; rename and a
// folder flush here).
status replaceFile(const std::string& source, const std::string& destination);

// Creates `path` and its missing parents with `mode`, then sets `path` itself to `mode`.
status makeDirectories(const std::string& path, uint32_t mode);

// Sets the permission bits of `path`. On Windows the bits become a protected access-control list
// (no entries inherited from the parent) that grants the owner's bits to the current user, the
// group's to the user's primary group and the others' to everyone, so 0700 and 0600 leave a
// folder or file to its owner alone; a folder's entries are inherited by what is created in it.
status setMode(const std::string& path, uint32_t mode);

// The permission bits of `path`, as setMode sets them. On Windows they are read back from the
// access-control list: the current user's rights give the owner's bits, the primary group's the
// group's, and anyone else's (everyone, administrators, the system) the others'.
result<uint32_t> fileMode(const std::string& path);

// Creates `path` exclusively (fails with kAlreadyExists when present) with `mode`, writes
// `data`, flushes it and closes it; the first error of write or flush wins, then close's.
status createExclusive(const std::string& path, std::string_view data, uint32_t mode);

// As createExclusive, with the access of the existing file `model` instead of a mode: its
// permission bits here; on Windows a copy of its access-control list (what it inherits from its
// folder is inherited anew). For replacing a file that another program owns, e.g. the node's.
status createExclusiveLike(const std::string& path, std::string_view data,
                           const std::string& model);

// Opens the existing file `path` for writing (it is not created when missing), writes `data` at
// byte `offset`, flushes its bytes and length to stable storage (not its times) and closes it. A
// short write is an error; the first error of write or flush wins, then close's.
status writeAtSync(const std::string& path, int64_t offset, std::string_view data);

// Reads up to `count` bytes of `path` from byte `offset`; fewer (or none) at the end of the file.
result<std::string> readAt(const std::string& path, int64_t offset, int64_t count);

// Flushes the entries of `folder` (files created or removed in it) to stable storage. Windows
// writes folder entries through at once: nothing to do there.
status flushFolder(const std::string& folder);

// What a path names, without following a final symbolic link.
enum class fileType { kMissing, kRegular, kDirectory, kSymlink, kOther };
// kMissing is a success; other failures (permission, I/O) are errors.
result<fileType> statType(const std::string& path);

// What statPath tells of a path: its type and, for a regular file, its size and the time of its
// last change in nanoseconds since the Unix epoch (both 0 for other types).
struct fileStatus {
  fileType type = fileType::kMissing;
  int64_t size = 0;
  int64_t modified_ns = 0;
};
// As statType, with the size and modification time. With `follow_link` a final symbolic link is
// followed and its target described (kMissing when it points nowhere).
result<fileStatus> statPath(const std::string& path, bool follow_link);

// The names of the entries of the folder `path`, "." and ".." left out, in byte order. Names are
// UTF-8 on Windows and the bytes the system stores elsewhere.
result<std::vector<std::string>> listFolder(const std::string& path);

// Removes a file or an empty folder; a missing path is not an error.
status removeFile(const std::string& path);

// `path` made absolute against the working folder (unchanged when it is absolute already), for
// handing a local file to another process that runs elsewhere.
result<std::string> absolutePath(const std::string& path);

// Refuses a local path that Windows would turn into a different file than the one it names, on
// every system alike so that a configuration means the same everywhere: network and device paths
// ("\\server\share", "\\?\", "\\.\"), a drive letter without a folder after it ("C:x"),
// any other colon (alternate data streams), a reserved device name as a component ("CON",
// "NUL", "COM1", also with an extension), a component ending in a dot or a space, and the
// characters <>"|?* and control characters. Forward and back slashes both separate. The error
// names `what` (e.g. "state_dir") and the value.
status checkLocalPath(std::string_view path, std::string_view what);

// As checkLocalPath for one name taken from outside input and joined to a folder: also refuses
// an empty name, "." and "..", any separator, and any drive letter or colon.
status checkFileName(std::string_view name, std::string_view what);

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
