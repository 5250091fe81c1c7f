#pragma once

// The process-wide logger: one line per call on standard error, prefixed with the local date and
// time as "2006/01/02 15:04:05 ". Thread-safe; lines never interleave. Never log a secret.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform {

void logLine(std::string_view message);

// Makes standard input, output and error carry bytes exactly as written: on Windows the C
// runtime would otherwise turn every line feed into a carriage return and a line feed (and a
// console is told that the bytes are UTF-8). Call once, first thing in main.
void useBinaryStandardStreams();

// When standard output is a regular file (a shell redirection), takes away every permission of
// other accounts on it (on Windows it gets the owner-only access list of setMode): what the
// caller writes next is a secret. Best effort; terminals and pipes are left as they are.
void makeStandardOutputPrivate();

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Go's %q: the text in double quotes with Go string escapes (\", \\, \n, \t, \x.., \u....).
std::string quote(std::string_view text);

}  // namespace platform
