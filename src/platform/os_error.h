#pragma once

// Internal to platform/: errors built from operating-system error codes, shared by the file and
// process implementations. Not for use outside this folder.

#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform {

// "op path: reason" from an errno value (GetLastError() on Windows), with the reason as the
// system describes it: lower-case on POSIX ("no such file or directory"), the system message on
// Windows. A missing file gives errorKind::kNotFound, an existing one kAlreadyExists. An empty
// `path` gives "op: reason".
error osError(std::string_view op, std::string_view path, int code);

#ifdef _WIN32
// UTF-8 to and from UTF-16 for the wide-character Windows interfaces. Invalid sequences become
// U+FFFD.
std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view wide);
#endif

}  // namespace platform
