/*
 * Refuses paths and file names that Windows would reject or read as something other than a plain
 * local file, with the same rules on every platform. The path check handles the prefix and colons
 * first, then splits the rest at either slash and hands each non-empty piece to the shared
 * component check; the file name check rules out separators and colons, then uses that same check
 * once. Only the text is examined, never the disk, and the first broken rule becomes the returned
 * error.
 */
#include <array>
#include <cctype>
#include <string>

#include "platform/fs.h"
#include "platform/log.h"

namespace platform {
namespace {

// Names that Windows opens as devices in every folder, with any extension ("nul.txt" is NUL).
constexpr std::array<std::string_view, 8> kDeviceNames = {"CON", "PRN",  "AUX",     "NUL",
                                                         "CLOCK$", "CONIN$", "CONOUT$", "CONFIG$"};

std::string upperAscii(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: toupper is undefined for negative values, which UTF-8 bytes
  // can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool isDeviceName(std::string_view component) {
  // The part before the first dot, without trailing spaces, decides.
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // For "nul .txt" the stem is "nul " and then "nul", which matches as "NUL".
  const std::string upper = upperAscii(stem);
  for (std::string_view name : kDeviceNames) {
    if (upper == name) return true;
  }
  // COM1-COM9 and LPT1-LPT9, also with the superscript digits 1, 2 and 3 (UTF-8).
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    // A superscript digit takes two bytes, so the one-byte test above cannot match it. "COM10"
    // fails both tests and is accepted.
    if (digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3") return true;
  }
  return false;
}

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

status refuse(std::string_view what, std::string_view value, std::string_view reason) {
  return fail(std::string(what) + " " + quote(value) + ": " + std::string(reason));
}

// The checks every component shares.
status checkComponent(std::string_view what, std::string_view value, std::string_view component) {
  if (component == "." || component == "..") return ok();
  for (char c : component) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>\"|?*").find(c) !=
                                                      std::string_view::npos) {
      return refuse(what, value, "contains a character that Windows does not allow in names");
    }
  }
  // back() needs a non-empty component; both callers ensure that.
  if (component.back() == '.' || component.back() == ' ') {
    return refuse(what, value, "a name ends in a dot or a space");
  }
  if (isDeviceName(component)) {
    return refuse(what, value, "\"" + std::string(component) + "\" is a reserved device name");
  }
  return ok();
}

}  // namespace

status checkLocalPath(std::string_view path, std::string_view what) {
  // Must come before the split, which skips empty pieces and would let "//host/share" through as
  // "host" and "share".
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    return refuse(what, path, "network (UNC) and device paths are not accepted");
  }
  std::string_view rest = path;
  if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    // "C:" and "C:x" depend on the drive's current folder, so only forms like "C:/x" go on.
    if (rest.size() == 2 || !isSeparator(rest[2])) {
      return refuse(what, path, "a drive letter without a folder after it is not accepted");
    }
    rest.remove_prefix(2);
  }
  if (rest.find(':') != std::string_view::npos) {
    return refuse(what, path, "a colon is only accepted after a drive letter");
  }
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    if (end > 0) RETURN_IF_ERROR(checkComponent(what, path, rest.substr(0, end)));
    // Also drops the separator, unless the text ended first. "a//b" gives "a", an empty piece that
    // is skipped, then "b".
    rest.remove_prefix(end == rest.size() ? end : end + 1);
  }
  return ok();
}

status checkFileName(std::string_view name, std::string_view what) {
  if (name.empty() || name == "." || name == "..") return refuse(what, name, "not a file name");
  for (char c : name) {
    if (isSeparator(c)) return refuse(what, name, "a file name has no folder separators");
    if (c == ':') return refuse(what, name, "a file name has no drive letter or colon");
  }
  return checkComponent(what, name, name);
}

}  // namespace platform
