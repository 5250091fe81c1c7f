#include "platform/fs.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/os_error.h"

namespace platform {
namespace {

// One ReadFile or WriteFile call moves at most this much.
constexpr DWORD kMaxIo = DWORD{1} << 30;
// Attempts at a fresh temporary name before giving up; a clash needs 64 random bits to repeat.
constexpr int kTempAttempts = 100;

// Owns a file handle. Thread-compatible.
class fileHandle {
 public:
  explicit fileHandle(HANDLE handle) : handle_(handle) {}
  ~fileHandle() {
    if (isOpen()) ::CloseHandle(handle_);
  }
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;

  bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes now; false (with GetLastError() set) when CloseHandle failed.
  bool close() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

error lastError(std::string_view op, std::string_view path) {
  return osError(op, path, static_cast<int>(::GetLastError()));
}

// Every open shares read, write and delete access, so that readers never stop replaceFile from
// moving a new version over the file they hold. The handle is not inherited by child processes.
HANDLE openFile(const std::string& path, DWORD access, DWORD disposition) {
  return ::CreateFileW(toWide(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool isMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool isFolder(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Writes `data`, flushes it and closes the file: the first error of write or flush wins, then
// close's.
status writeSyncClose(fileHandle& file, std::string_view data, const std::string& path) {
  status s;
  while (s && !data.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), kMaxIo));
    if (!::WriteFile(file.get(), data.data(), chunk, &written, nullptr)) {
      s = lastError("write", path);
    } else if (written == 0) {
      s = fail("write " + path + ": short write");
    } else {
      data.remove_prefix(written);
    }
  }
  if (s && !::FlushFileBuffers(file.get())) s = lastError("sync", path);
  if (!file.close() && s) s = lastError("close", path);
  return s;
}

// Holds a byte-range lock on an open file. Thread-compatible: only created and destroyed.
class windowsFileLock final : public fileLock {
 public:
  explicit windowsFileLock(HANDLE handle) : handle_(handle) {}
  ~windowsFileLock() override {
    // Unlocked explicitly: the system releases the locks of a closed handle only eventually.
    OVERLAPPED at_start = {};
    ::UnlockFileEx(handle_, 0, 1, 0, &at_start);
    ::CloseHandle(handle_);
  }
  windowsFileLock(const windowsFileLock&) = delete;
  windowsFileLock& operator=(const windowsFileLock&) = delete;

 private:
  const HANDLE handle_;
};

}  // namespace

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string fromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

error osError(std::string_view op, std::string_view path, int code) {
  const DWORD system_code = static_cast<DWORD>(code);
  wchar_t* message = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // English first, as log lines and stored texts are English; the user's language otherwise.
  DWORD length =
      ::FormatMessageW(flags, nullptr, system_code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                       reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length == 0) {
    length = ::FormatMessageW(flags, nullptr, system_code, 0, reinterpret_cast<wchar_t*>(&message),
                              0, nullptr);
  }
  std::string reason = length == 0 ? "winapi error #" + std::to_string(system_code)
                                   : fromWide(std::wstring_view(message, length));
  if (message != nullptr) ::LocalFree(message);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  errorKind kind = isMissing(system_code) ? errorKind::kNotFound
                   : system_code == ERROR_FILE_EXISTS || system_code == ERROR_ALREADY_EXISTS
                       ? errorKind::kAlreadyExists
                       : errorKind::kGeneric;
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  return error(text + ": " + reason, kind);
}

result<std::string> readFile(const std::string& path) {
  fileHandle file(openFile(path, GENERIC_READ, OPEN_EXISTING));
  if (!file.isOpen()) return lastError("open", path);
  std::string data;
  LARGE_INTEGER size;
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    data.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buffer[64 * 1024];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr)) {
      return lastError("read", path);
    }
    if (read == 0) break;
    data.append(buffer, read);
  }
  return data;
}

status atomicBytes(const std::string& path, std::string_view data) {
  size_t separator = path.find_last_of("/\\");
  const std::string prefix =
      (separator == std::string::npos ? std::string() : path.substr(0, separator + 1)) +
      ".identity-";
  std::string temp;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; handle == INVALID_HANDLE_VALUE; ++attempt) {
    ASSIGN_OR_RETURN(std::string suffix, crypto::randomBytes(8));
    temp = prefix + hexEncode(suffix);
    handle = openFile(temp, GENERIC_WRITE, CREATE_NEW);
    if (handle == INVALID_HANDLE_VALUE &&
        (::GetLastError() != ERROR_FILE_EXISTS || attempt + 1 == kTempAttempts)) {
      return lastError("open", temp);
    }
  }
  fileHandle file(handle);
  status s = writeSyncClose(file, data, temp);
  if (s) s = replaceFile(temp, path);
  if (!s) ::DeleteFileW(toWide(temp).c_str());
  return s;
}

status replaceFile(const std::string& source, const std::string& destination) {
  // Write-through: the call returns only once the move is on disk.
  if (!::MoveFileExW(toWide(source).c_str(), toWide(destination).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return lastError("rename", source + " " + destination);
  }
  return ok();
}

status makeDirectories(const std::string& path, uint32_t) {
  // Parents are created first; their errors are ignored, since drive and share roots cannot be
  // created and any real failure shows again when the folder itself is created below.
  for (size_t end = 1; end < path.size(); ++end) {
    bool at_separator =
        (path[end] == '/' || path[end] == '\\') && path[end - 1] != '/' && path[end - 1] != '\\';
    if (at_separator) ::CreateDirectoryW(toWide(path.substr(0, end)).c_str(), nullptr);
  }
  const std::wstring wide = toWide(path);
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return ok();
  error e = lastError("mkdir", path);
  if (isFolder(wide)) return ok();
  return e;
}

status setMode(const std::string&, uint32_t) {
  // Windows has no permission bits: access follows the access-control list inherited from the
  // parent folder.
  return ok();
}

status createExclusive(const std::string& path, std::string_view data, uint32_t) {
  fileHandle file(openFile(path, GENERIC_WRITE, CREATE_NEW));
  if (!file.isOpen()) return lastError("open", path);
  return writeSyncClose(file, data, path);
}

result<fileType> statType(const std::string& path) {
  const std::wstring wide = toWide(path);
  // GetFileAttributesW describes a link itself, not its target.
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (isMissing(code)) return fileType::kMissing;
    return osError("lstat", path, static_cast<int>(code));
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Only symbolic links and junctions are links; other reparse points (cloud placeholders,
    // deduplicated files) are ordinary files and folders.
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(wide.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      ::FindClose(search);
      if (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
          found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT) {
        return fileType::kSymlink;
      }
    }
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fileType::kDirectory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return fileType::kOther;
  return fileType::kRegular;
}

status removeFile(const std::string& path) {
  const std::wstring wide = toWide(path);
  if (::DeleteFileW(wide.c_str())) return ok();
  DWORD file_code = ::GetLastError();
  if (isMissing(file_code)) return ok();
  if (::RemoveDirectoryW(wide.c_str())) return ok();
  DWORD folder_code = ::GetLastError();
  if (isMissing(folder_code)) return ok();
  // RemoveDirectory on a file says "the directory name is invalid": DeleteFile's error is the
  // telling one then.
  DWORD code = folder_code == ERROR_DIRECTORY ? file_code : folder_code;
  return osError("remove", path, static_cast<int>(code));
}

result<std::unique_ptr<fileLock>> lockFileExclusive(const std::string& path) {
  HANDLE handle = openFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (handle == INVALID_HANDLE_VALUE) return lastError("open", path);
  // Byte-range locks belong to the handle, so a second open of the same path in this process
  // conflicts as another process's would.
  OVERLAPPED at_start = {};
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at_start)) {
    DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    if (code == ERROR_LOCK_VIOLATION) {
      return fail("lock " + path + ": already locked by another holder", errorKind::kBusy);
    }
    return osError("lock", path, static_cast<int>(code));
  }
  return std::unique_ptr<fileLock>(std::make_unique<windowsFileLock>(handle));
}

}  // namespace platform
