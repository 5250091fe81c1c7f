// Drive paths and local names as the drive commands read them.

#include "client/cli_drive_args.h"

#include "platform/fs.h"

namespace client {

namespace {

// Turns typed text into one spelling of a drive path, or into an error that can be shown.
// drivePath rewrites the text first, then checks its length and each name, so a path it returns
// starts with a slash and, unless it is the top folder, does not end with one. splitDrivePath cuts
// such a path at its last slash, and localNameFor checks the name this gives.
constexpr size_t kMaxPathBytes = 4096;
constexpr std::string_view kReservedPrefix = ".marrowick-";

}  // namespace

platform::result<std::string> drivePath(std::string_view typed, bool allow_root) {
  std::string path(typed);
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
    return platform::fail(
        "a drive path cannot hold a NUL or a backslash (\"/\" separates folders)");
  }
  if (path.empty() || path == ".") path = "/";
  if (path.front() != '/') path.insert(path.begin(), '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Measured after the rewriting, so an added leading slash counts and dropped trailing ones do
  // not.
  if (path.size() > kMaxPathBytes) return platform::fail("a drive path has at most 4096 bytes");
  if (path == "/") {
    if (!allow_root) return platform::fail("name a file, not the drive's top folder \"/\"");
    return path;
  }
  bool trash = path.starts_with(kTrashPrefix);
  size_t begin = 1;
  // For "/docs/a.txt" (11 bytes) begin goes 1, 6, 12: the names are "docs" and "a.txt", and 12 >
  // 11 ends the loop.
  for (size_t segment = 0; begin <= path.size(); ++segment) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    std::string_view name = std::string_view(path).substr(begin, end - begin);
    if (name == "." || name == "..") {
      return platform::fail("\"" + std::string(typed) +
                            "\": drive paths start at the top folder and cannot use \".\" or "
                            "\"..\" (for example /docs/a.txt)");
    }
    // Only the first name of a trash path is exempt; a reserved name deeper in the trash is
    // refused like one elsewhere.
    if (name.starts_with(kReservedPrefix) && !(trash && segment == 0)) {
      return platform::fail("\"" + std::string(typed) +
                            "\": names beginning with \".marrowick-\" belong to the service");
    }
    begin = end + 1;
  }
  if (trash && path.size() == kTrashPrefix.size()) {
    return platform::fail("name a trashed object: /.marrowick-trash/ID (see marrowick trash)");
  }
  return path;
}

std::string storageArea(bool backups) {
  return backups ? "backups" : "files";
}

std::pair<std::string, std::string> splitDrivePath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"/", std::string(path)};
  std::string folder(path.substr(0, slash));
  // "/a.txt" has its slash at 0, which leaves an empty folder part that means the top folder.
  if (folder.empty()) folder = "/";
  return {folder, std::string(path.substr(slash + 1))};
}

platform::result<std::string> localNameFor(std::string_view path) {
  std::string name = splitDrivePath(path).second;
  if (auto usable = platform::checkFileName(name, "file name"); !usable) {
    return platform::fail("the file's name \"" + name +
                          "\" cannot be used for a file here; choose one with -o FILE");
  }
  return name;
}

}  // namespace client
