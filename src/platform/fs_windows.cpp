#include "platform/fs.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/os_error.h"

namespace platform {
namespace {

// One ReadFile or WriteFile call moves at most this much.
constexpr DWORD kMaxIo = DWORD{1} << 30;
// Attempts at a fresh temporary name before giving up; a clash needs 64 random bits to repeat.
constexpr int kTempAttempts = 100;
// How long replaceFile waits for a reader to let go of the destination.
constexpr std::chrono::milliseconds kReplaceRetryTime{2000};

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

// A security identifier copied out of a system structure.
using sidBytes = std::vector<unsigned char>;

sidBytes copySid(PSID sid) {
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return sidBytes(bytes, bytes + ::GetLengthSid(sid));
}

// The current user, its primary group and everyone: the three classes of permission bits.
struct modeClasses {
  sidBytes user;
  sidBytes group;
  sidBytes everyone;
};

// Read once from the process token; empty when the token cannot be read (then every ACL call
// below fails with a clear error instead of granting anything).
const modeClasses& classes() {
  static const modeClasses found = [] {
    modeClasses c;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return c;
    auto tokenInformation = [token](TOKEN_INFORMATION_CLASS kind) {
      DWORD size = 0;
      ::GetTokenInformation(token, kind, nullptr, 0, &size);
      std::vector<unsigned char> buffer(size);
      if (size == 0 || !::GetTokenInformation(token, kind, buffer.data(), size, &size)) {
        buffer.clear();
      }
      return buffer;
    };
    std::vector<unsigned char> user = tokenInformation(TokenUser);
    std::vector<unsigned char> group = tokenInformation(TokenPrimaryGroup);
    if (!user.empty()) c.user = copySid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    if (!group.empty()) {
      c.group = copySid(reinterpret_cast<TOKEN_PRIMARY_GROUP*>(group.data())->PrimaryGroup);
    }
    ::CloseHandle(token);
    DWORD size = SECURITY_MAX_SID_SIZE;
    c.everyone.resize(size);
    if (!::CreateWellKnownSid(WinWorldSid, nullptr, c.everyone.data(), &size)) c.everyone.clear();
    c.everyone.resize(size);
    return c;
  }();
  return found;
}

// The rights that three permission bits (r, w, x) grant. The owner also keeps the rights to read
// and change the attributes and the access-control list, and to delete, as a POSIX owner can
// chmod and unlink whatever the bits say.
DWORD rightsOf(uint32_t bits, bool owner, bool folder) {
  DWORD rights = 0;
  if (owner) {
    rights |= READ_CONTROL | WRITE_DAC | DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES |
              FILE_WRITE_ATTRIBUTES;
  }
  if (bits & 4) rights |= FILE_GENERIC_READ;
  if (bits & 2) rights |= FILE_GENERIC_WRITE | (folder ? FILE_DELETE_CHILD : 0);
  if (bits & 1) rights |= FILE_GENERIC_EXECUTE;
  return rights;
}

// The r, w and x bits that an access mask grants (generic rights included).
uint32_t bitsOf(ACCESS_MASK mask) {
  uint32_t bits = 0;
  if (mask & (GENERIC_ALL | GENERIC_READ | FILE_READ_DATA)) bits |= 4;
  if (mask & (GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA)) bits |= 2;
  if (mask & (GENERIC_ALL | GENERIC_EXECUTE | FILE_EXECUTE)) bits |= 1;
  return bits;
}

// A security descriptor with the protected access-control list that stands for a mode, for
// creating files and folders with it and for setMode. Neither copyable nor movable: the
// descriptor points into the object.
class modeSecurity {
 public:
  modeSecurity() = default;
  modeSecurity(const modeSecurity&) = delete;
  modeSecurity& operator=(const modeSecurity&) = delete;

  // False with GetLastError() set on failure.
  bool init(uint32_t mode, bool folder) {
    const modeClasses& c = classes();
    if (c.user.empty() || c.everyone.empty()) {
      ::SetLastError(ERROR_NO_TOKEN);
      return false;
    }
    struct entry {
      const sidBytes* sid;
      DWORD rights;
    };
    std::vector<entry> entries{{&c.user, rightsOf(mode >> 6 & 7, true, folder)}};
    if ((mode >> 3 & 7) != 0 && !c.group.empty()) {
      entries.push_back({&c.group, rightsOf(mode >> 3 & 7, false, folder)});
    }
    if ((mode & 7) != 0) entries.push_back({&c.everyone, rightsOf(mode & 7, false, folder)});
    DWORD size = sizeof(ACL);
    for (const entry& e : entries) {
      size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + e.sid->size());
    }
    acl_.assign(size, 0);
    if (!::InitializeAcl(this->acl(), size, ACL_REVISION)) return false;
    // What is later created in a folder inherits its entries.
    const DWORD inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    for (const entry& e : entries) {
      if (!::AddAccessAllowedAceEx(this->acl(), ACL_REVISION, inherit, e.rights,
                                   const_cast<unsigned char*>(e.sid->data()))) {
        return false;
      }
    }
    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, this->acl(), FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return false;
    }
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    return true;
  }

  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
};

// The access-control list of a file as the system reports it; freed when the object goes away.
// Thread-compatible.
class fileAcl {
 public:
  fileAcl() = default;
  ~fileAcl() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  fileAcl(const fileAcl&) = delete;
  fileAcl& operator=(const fileAcl&) = delete;

  // ERROR_SUCCESS or the system's error code.
  DWORD read(const std::string& path) {
    std::wstring name = toWide(path);
    return ::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &acl_, nullptr, &descriptor_);
  }
  // Null when the file has no list at all (everyone may do everything).
  PACL acl() const { return acl_; }
  bool isProtected() const {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    return ::GetSecurityDescriptorControl(descriptor_, &control, &revision) &&
           (control & SE_DACL_PROTECTED) != 0;
  }

 private:
  PACL acl_ = nullptr;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// Every open shares read, write and delete access, so that readers never stop replaceFile from
// moving a new version over the file they hold. The handle is not inherited by child processes.
// A file that the open creates gets `security` (null: the folder's inherited entries).
HANDLE openFile(const std::string& path, DWORD access, DWORD disposition,
                SECURITY_ATTRIBUTES* security = nullptr) {
  return ::CreateFileW(toWide(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool isMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool isFolder(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Writes the pieces one after the other, flushes the file and closes it: the first error of write
// or flush wins, then close's. Each piece is its own WriteFile: the gathered write of Windows
// (WriteFileGather) takes only unbuffered, page-aligned pages.
status writeSyncClose(fileHandle& file, std::span<const std::string_view> pieces,
                      const std::string& path) {
  status s;
  for (std::string_view data : pieces) {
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

status atomicBytes(const std::string& path, std::span<const std::string_view> pieces) {
  size_t separator = path.find_last_of("/\\");
  const std::string prefix =
      (separator == std::string::npos ? std::string() : path.substr(0, separator + 1)) +
      ".identity-";
  std::string temp;
  modeSecurity owner_only;
  if (!owner_only.init(0600, false)) return lastError("open", prefix);
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; handle == INVALID_HANDLE_VALUE; ++attempt) {
    ASSIGN_OR_RETURN(std::string suffix, crypto::randomBytes(8));
    temp = prefix + hexEncode(suffix);
    handle = openFile(temp, GENERIC_WRITE, CREATE_NEW, owner_only.attributes());
    if (handle == INVALID_HANDLE_VALUE &&
        (::GetLastError() != ERROR_FILE_EXISTS || attempt + 1 == kTempAttempts)) {
      return lastError("open", temp);
    }
  }
  fileHandle file(handle);
  status s = writeSyncClose(file, pieces, temp);
  if (s) s = replaceFile(temp, path);
  if (!s) ::DeleteFileW(toWide(temp).c_str());
  return s;
}

status replaceFile(const std::string& source, const std::string& destination) {
  const std::wstring from = toWide(source);
  const std::wstring to = toWide(destination);
  // A reader that has the destination open (a virus scanner, a backup tool, a reader of our
  // own) can make the move fail with a sharing or access error for as long as it holds the file,
  // depending on the system even when the reader allows deletion (wine always refuses it). Such
  // holds are brief, so the move is tried again for a while before it fails.
  const auto give_up = std::chrono::steady_clock::now() + kReplaceRetryTime;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    // Write-through: the call returns only once the move is on disk.
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return ok();
    }
    const DWORD code = ::GetLastError();
    const bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
                      code == ERROR_LOCK_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= give_up) {
      return osError("rename", source + " " + destination, static_cast<int>(code));
    }
    ::Sleep(static_cast<DWORD>(pause.count()));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

status makeDirectories(const std::string& path, uint32_t mode) {
  modeSecurity security;
  if (!security.init(mode, true)) return lastError("mkdir", path);
  // Parents are created first, with the same mode; their errors are ignored, since drive and
  // share roots cannot be created and any real failure shows again when the folder itself is
  // created below.
  for (size_t end = 1; end < path.size(); ++end) {
    bool at_separator =
        (path[end] == '/' || path[end] == '\\') && path[end - 1] != '/' && path[end - 1] != '\\';
    if (at_separator) {
      const std::string parent = path.substr(0, end);
      // The descriptor given at creation is not honoured everywhere (wine drops it for
      // folders): a folder created here gets its list set again.
      if (::CreateDirectoryW(toWide(parent).c_str(), security.attributes())) {
        RETURN_IF_ERROR(setMode(parent, mode));
      }
    }
  }
  const std::wstring wide = toWide(path);
  if (!::CreateDirectoryW(wide.c_str(), security.attributes())) {
    error e = lastError("mkdir", path);
    if (!isFolder(wide)) {
      // A file where a folder was wanted: say so as POSIX does.
      for (size_t end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/' && path[end] != '\\') continue;
        const std::wstring prefix = toWide(path.substr(0, end));
        DWORD attributes = ::GetFileAttributesW(prefix.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
          return fail("mkdir " + path.substr(0, end) + ": not a directory");
        }
      }
      return e;
    }
  }
  return setMode(path, mode);
}

status setMode(const std::string& path, uint32_t mode) {
  const std::wstring wide = toWide(path);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastError("chmod", path);
  modeSecurity security;
  if (!security.init(mode, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
    return lastError("chmod", path);
  }
  std::wstring name = wide;
  DWORD code = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, security.acl(), nullptr);
  if (code != ERROR_SUCCESS) return osError("chmod", path, static_cast<int>(code));
  return ok();
}

result<uint32_t> fileMode(const std::string& path) {
  fileAcl list;
  if (DWORD code = list.read(path); code != ERROR_SUCCESS) {
    return osError("stat", path, static_cast<int>(code));
  }
  PACL acl = list.acl();
  const modeClasses& c = classes();
  auto same = [](const sidBytes& known, PSID sid) {
    return !known.empty() && ::EqualSid(const_cast<unsigned char*>(known.data()), sid);
  };
  // No list at all lets everyone do everything.
  uint32_t mode = acl == nullptr ? 0777 : 0;
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Entries only handed down to what is created inside do not apply to the folder itself;
    // denying entries only take away.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    uint32_t bits = bitsOf(allowed->Mask);
    if (same(c.user, sid)) {
      mode |= bits << 6;
    } else if (same(c.group, sid)) {
      mode |= bits << 3;
    } else {
      mode |= bits;
    }
  }
  return mode;
}

status createExclusive(const std::string& path, std::string_view data, uint32_t mode) {
  modeSecurity security;
  if (!security.init(mode, false)) return lastError("open", path);
  fileHandle file(openFile(path, GENERIC_WRITE, CREATE_NEW, security.attributes()));
  if (!file.isOpen()) return lastError("open", path);
  return writeSyncClose(file, std::span<const std::string_view>(&data, 1), path);
}

status createExclusiveLike(const std::string& path, std::string_view data,
                           const std::string& model) {
  fileAcl list;
  if (DWORD code = list.read(model); code != ERROR_SUCCESS) {
    return osError("stat", model, static_cast<int>(code));
  }
  fileHandle file(openFile(path, GENERIC_WRITE | WRITE_DAC, CREATE_NEW));
  if (!file.isOpen()) return lastError("open", path);
  // A list that inherits from its folder keeps doing so: the entries it inherited are dropped
  // from the copy and inherited from the new file's folder instead.
  const DWORD inheritance = list.isProtected() ? PROTECTED_DACL_SECURITY_INFORMATION
                                               : UNPROTECTED_DACL_SECURITY_INFORMATION;
  DWORD code =
      ::SetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inheritance,
                        nullptr, nullptr, list.acl(), nullptr);
  if (code != ERROR_SUCCESS) {
    file.close();
    ::DeleteFileW(toWide(path).c_str());
    return osError("chmod", path, static_cast<int>(code));
  }
  return writeSyncClose(file, std::span<const std::string_view>(&data, 1), path);
}

status writeAtSync(const std::string& path, int64_t offset, std::string_view data) {
  fileHandle file(openFile(path, GENERIC_WRITE, OPEN_EXISTING));
  if (!file.isOpen()) return lastError("open", path);
  LARGE_INTEGER at;
  at.QuadPart = offset;
  if (!::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) return lastError("seek", path);
  return writeSyncClose(file, std::span<const std::string_view>(&data, 1), path);
}

result<std::string> readAt(const std::string& path, int64_t offset, int64_t count) {
  fileHandle file(openFile(path, GENERIC_READ, OPEN_EXISTING));
  if (!file.isOpen()) return lastError("open", path);
  LARGE_INTEGER at;
  at.QuadPart = offset;
  if (!::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) return lastError("seek", path);
  std::string out(static_cast<size_t>(std::max<int64_t>(count, 0)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, kMaxIo));
    if (!::ReadFile(file.get(), out.data() + got, want, &n, nullptr)) {
      return lastError("read", path);
    }
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

status flushFolder(const std::string&) {
  return ok();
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

namespace {

// Nanoseconds since the Unix epoch of a FILETIME (100-nanosecond ticks since 1601).
int64_t unixNanoseconds(const FILETIME& time) {
  constexpr uint64_t kTicksTo1970 = 116444736000000000;
  uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  return static_cast<int64_t>(ticks - kTicksTo1970) * 100;
}

}  // namespace

result<fileStatus> statPath(const std::string& path, bool follow_link) {
  fileStatus out;
  if (!follow_link) {
    ASSIGN_OR_RETURN(out.type, statType(path));
    if (out.type != fileType::kRegular) return out;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(toWide(path).c_str(), GetFileExInfoStandard, &data)) {
      return lastError("lstat", path);
    }
    out.size = static_cast<int64_t>((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
    out.modified_ns = unixNanoseconds(data.ftLastWriteTime);
    return out;
  }
  // Opening the path follows links; FILE_FLAG_BACKUP_SEMANTICS lets it open folders too.
  fileHandle file(::CreateFileW(toWide(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.isOpen()) {
    DWORD code = ::GetLastError();
    if (isMissing(code)) return out;
    return osError("stat", path, static_cast<int>(code));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) return lastError("stat", path);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.type = fileType::kDirectory;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 ||
             ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    out.type = fileType::kOther;
  } else {
    out.type = fileType::kRegular;
    out.size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    out.modified_ns = unixNanoseconds(info.ftLastWriteTime);
  }
  return out;
}

result<std::vector<std::string>> listFolder(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(toWide(path + "/*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return lastError("open", path);
  std::vector<std::string> names;
  DWORD code = ERROR_SUCCESS;
  while (code == ERROR_SUCCESS) {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(fromWide(name));
    if (!::FindNextFileW(search, &found)) code = ::GetLastError();
  }
  ::FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return osError("read", path, static_cast<int>(code));
  std::sort(names.begin(), names.end());
  return names;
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

result<std::string> absolutePath(const std::string& path) {
  const std::wstring wide = toWide(path);
  DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return lastError("resolve", path);
  std::wstring full(size, L'\0');
  DWORD got = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (got == 0 || got >= size) return lastError("resolve", path);
  full.resize(got);
  return fromWide(full);
}

result<std::unique_ptr<fileLock>> lockFileExclusive(const std::string& path) {
  modeSecurity owner_only;
  if (!owner_only.init(0600, false)) return lastError("open", path);
  HANDLE handle =
      openFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, owner_only.attributes());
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
