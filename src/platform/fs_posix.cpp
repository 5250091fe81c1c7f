#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/os_error.h"

namespace platform {
namespace {

// One read or write call moves at most this much (Linux caps a call near 2 GiB anyway).
constexpr size_t kMaxIo = size_t{1} << 30;
// One gathered write takes at most this many pieces (well within the system's limit, IOV_MAX), so
// that its list stays small on the stack.
constexpr size_t kMaxPieces = std::min<size_t>(128, IOV_MAX);
// Attempts at a fresh temporary name before giving up; a clash needs 64 random bits to repeat.
constexpr int kTempAttempts = 100;

// strerror_r comes in a GNU flavour (returns the text) and an XSI one (fills the buffer); these
// overloads accept either result.
[[maybe_unused]] const char* strerrorText(const char* text, const char*) {
  return text;
}
[[maybe_unused]] const char* strerrorText(int rc, const char* buffer) {
  return rc == 0 ? buffer : "unknown error";
}

// The folder part of `path` with its trailing slash ("" for a bare name), for building the
// names of files beside `path`.
std::string folderPrefix(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes the pieces one after the other, up to kMaxPieces of them (at most kMaxIo bytes) in each
// writev; a call that wrote less than it was given goes on from the byte where it stopped.
status writeAll(int fd, std::span<const std::string_view> pieces, const std::string& path) {
  size_t next = 0;  // the first piece not written whole
  size_t done = 0;  // the bytes of pieces[next] already written
  iovec batch[kMaxPieces];
  for (;;) {
    int count = 0;
    size_t bytes = 0;
    for (size_t i = next;
         i < pieces.size() && count < static_cast<int>(kMaxPieces) && bytes < kMaxIo; i++) {
      std::string_view piece = pieces[i].substr(i == next ? done : 0);
      piece = piece.substr(0, kMaxIo - bytes);
      if (piece.empty()) continue;
      batch[count++] = {const_cast<char*>(piece.data()), piece.size()};
      bytes += piece.size();
    }
    if (count == 0) return ok();
    ssize_t n = ::writev(fd, batch, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    if (n == 0) return fail("write " + path + ": short write");
    for (auto left = static_cast<size_t>(n); left > 0;) {
      size_t rest = pieces[next].size() - done;
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      next++;
      done = 0;
    }
  }
}

status syncFd(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return osError("sync", path, errno);
  }
  return ok();
}

// As syncFd for a file whose bytes and length are all that matter: its times are left to the
// system, which spares a journal write for a file rewritten in place.
status syncData(int fd, const std::string& path) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return osError("sync", path, errno);
  }
  return ok();
}

// Makes a rename or creation inside `folder` durable.
status syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError("open", folder, errno);
  status s = syncFd(fd, folder);
  ::close(fd);
  return s;
}

// Writes the pieces to the open descriptor, flushes it and closes it: the first error of write or
// flush wins, then close's.
status writeSyncClose(int fd, std::span<const std::string_view> pieces, const std::string& path) {
  status s = writeAll(fd, pieces, path);
  if (s) s = syncFd(fd, path);
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd) != 0 && s) s = osError("close", path, errno);
  return s;
}

// Holds an flock on an open descriptor; closing the descriptor releases the lock.
// Thread-compatible: the object is only created and destroyed.
class posixFileLock final : public fileLock {
 public:
  explicit posixFileLock(int fd) : fd_(fd) {}
  ~posixFileLock() override { ::close(fd_); }
  posixFileLock(const posixFileLock&) = delete;
  posixFileLock& operator=(const posixFileLock&) = delete;

 private:
  const int fd_;
};

}  // namespace

error osError(std::string_view op, std::string_view path, int code) {
  char buffer[256] = {0};
  std::string reason = strerrorText(::strerror_r(code, buffer, sizeof(buffer)), buffer);
  // The system's messages start with a capital ("No such file or directory"); the lower-case
  // form is the one operators and stored texts expect. Acronyms ("RFS specific error") stay.
  if (reason.size() >= 2 && !std::isupper(static_cast<unsigned char>(reason[1]))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  errorKind kind = code == ENOENT   ? errorKind::kNotFound
                   : code == EEXIST ? errorKind::kAlreadyExists
                                    : errorKind::kGeneric;
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  return error(text + ": " + reason, kind);
}

result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string data;
  struct stat info;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) data.reserve(static_cast<size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      error e = osError("read", path, errno);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

status atomicBytes(const std::string& path, std::span<const std::string_view> pieces) {
  const std::string prefix = folderPrefix(path) + ".identity-";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    ASSIGN_OR_RETURN(std::string suffix, crypto::randomBytes(8));
    temp = prefix + hexEncode(suffix);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt + 1 == kTempAttempts)) {
      return osError("open", temp, errno);
    }
  }
  status s = writeSyncClose(fd, pieces, temp);
  if (s) s = replaceFile(temp, path);
  if (!s) ::unlink(temp.c_str());
  return s;
}

status replaceFile(const std::string& source, const std::string& destination) {
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    return osError("rename", source + " " + destination, errno);
  }
  return syncFolder(folderOf(destination));
}

status makeDirectories(const std::string& path, uint32_t mode) {
  // Creates each prefix ending before a separator, then the whole path. A prefix that already
  // exists as a folder is fine whatever mkdir says about it (EEXIST, or EACCES for a parent
  // the caller may not write).
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && (path[end] != '/' || path[end - 1] == '/')) continue;
    std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int code = errno;
    struct stat info;
    if (::stat(prefix.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      code = ENOTDIR;
    }
    return osError("mkdir", prefix, code);
  }
  return setMode(path, mode);
}

status setMode(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return osError("chmod", path, errno);
  return ok();
}

result<uint32_t> fileMode(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return osError("stat", path, errno);
  return static_cast<uint32_t>(info.st_mode & 07777);
}

status createExclusive(const std::string& path, std::string_view data, uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return osError("open", path, errno);
  return writeSyncClose(fd, std::span<const std::string_view>(&data, 1), path);
}

status createExclusiveLike(const std::string& path, std::string_view data,
                           const std::string& model) {
  ASSIGN_OR_RETURN(uint32_t mode, fileMode(model));
  RETURN_IF_ERROR(createExclusive(path, data, mode & 0777));
  // The umask may have taken bits off at creation.
  return setMode(path, mode & 0777);
}

status writeAtSync(const std::string& path, int64_t offset, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  status s;
  while (s && !data.empty()) {
    ssize_t n =
        ::pwrite(fd, data.data(), std::min(data.size(), kMaxIo), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno != EINTR) s = osError("write", path, errno);
      continue;
    }
    if (n == 0) {
      s = fail("write " + path + ": short write");
      continue;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  if (s) s = syncData(fd, path);
  if (::close(fd) != 0 && s) s = osError("close", path, errno);
  return s;
}

result<std::string> readAt(const std::string& path, int64_t offset, int64_t count) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string out(static_cast<size_t>(std::max<int64_t>(count, 0)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, std::min(out.size() - got, kMaxIo),
                        static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return osError("read", path, code);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

status flushFolder(const std::string& folder) {
  return syncFolder(folder);
}

result<fileType> statType(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return fileType::kMissing;
    return osError("lstat", path, errno);
  }
  if (S_ISREG(info.st_mode)) return fileType::kRegular;
  if (S_ISDIR(info.st_mode)) return fileType::kDirectory;
  if (S_ISLNK(info.st_mode)) return fileType::kSymlink;
  return fileType::kOther;
}

result<fileStatus> statPath(const std::string& path, bool follow_link) {
  struct stat info;
  if ((follow_link ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
    if (errno == ENOENT) return fileStatus{};
    return osError(follow_link ? "stat" : "lstat", path, errno);
  }
  fileStatus out;
  if (S_ISREG(info.st_mode)) {
    out.type = fileType::kRegular;
    out.size = static_cast<int64_t>(info.st_size);
    out.modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                      static_cast<int64_t>(info.st_mtim.tv_nsec);
  } else {
    out.type = S_ISDIR(info.st_mode)   ? fileType::kDirectory
               : S_ISLNK(info.st_mode) ? fileType::kSymlink
                                       : fileType::kOther;
  }
  return out;
}

result<std::vector<std::string>> listFolder(const std::string& path) {
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return osError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int code = errno;
  ::closedir(folder);
  if (code != 0) return osError("read", path, code);
  std::sort(names.begin(), names.end());
  return names;
}

status removeFile(const std::string& path) {
  // Tries both calls, as the path's type is not known; when both fail, rmdir's error is the
  // telling one unless the path was no folder at all.
  if (::unlink(path.c_str()) == 0) return ok();
  int unlink_code = errno;
  if (unlink_code == ENOENT) return ok();
  if (::rmdir(path.c_str()) == 0) return ok();
  int rmdir_code = errno;
  if (rmdir_code == ENOENT) return ok();
  return osError("remove", path, rmdir_code == ENOTDIR ? unlink_code : rmdir_code);
}

result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::string folder(4096, '\0');
  while (::getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) return osError("getcwd", path, errno);
    folder.resize(folder.size() * 2);
  }
  folder.resize(std::strlen(folder.c_str()));
  std::string_view rest = path;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  return folder + "/" + std::string(rest);
}

result<std::unique_ptr<fileLock>> lockFileExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  // flock locks belong to the open file description, so a second open of the same path in this
  // process conflicts as another process's would.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    error e = errno == EWOULDBLOCK
                  ? fail("lock " + path + ": already locked by another holder", errorKind::kBusy)
                  : osError("lock", path, errno);
    ::close(fd);
    return e;
  }
  return std::unique_ptr<fileLock>(std::make_unique<posixFileLock>(fd));
}

}  // namespace platform
