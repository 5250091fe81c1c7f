// A second process for the Windows platform tests:
//   platform_helper args OUT ARG...   writes each ARG as Windows handed it over, hex-encoded, one
//                                     per line, to OUT
//   platform_helper lock PATH         tries lockFileExclusive: status 0 taken, 3 held elsewhere
//   platform_helper sleep PIDFILE     writes its process id to PIDFILE, then sleeps a minute
//   platform_helper run-sleeper PIDFILE   runs "platform_helper sleep PIDFILE" with runProcess

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

std::string utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

// The arguments as the system splits the command line, in UTF-8.
std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace

int main() {
  const std::vector<std::string> args = arguments();
  if (args.size() < 3) return 2;
  const std::string& command = args[1];
  if (command == "args") {
    std::string out;
    for (size_t i = 3; i < args.size(); ++i) out += platform::hexEncode(args[i]) + "\n";
    return platform::atomicBytes(args[2], out) ? 0 : 1;
  }
  if (command == "lock") {
    auto lock = platform::lockFileExclusive(args[2]);
    if (lock) return 0;
    return lock.error().text().ends_with("already locked by another holder") ? 3 : 1;
  }
  if (command == "sleep") {
    if (!platform::atomicBytes(args[2], std::to_string(::GetCurrentProcessId()))) return 1;
    ::Sleep(60000);
    return 0;
  }
  if (command == "run-sleeper") {
    platform::processOptions options;
    options.time_limit = std::chrono::seconds(120);
    return platform::runProcess(args[0], {"sleep", args[2]}, options) ? 0 : 1;
  }
  return 2;
}
