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

#include <chrono>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // The arguments as the system splits the wide command line, in UTF-8.
  const std::vector<std::string> args = platform::programArguments(argc, argv);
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
