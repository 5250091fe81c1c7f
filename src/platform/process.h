#pragma once

// Running external programs. Output is not captured: the child's standard output and error go
// to the null device.

#include <chrono>
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform {

struct processOptions {
  std::string working_directory;  // empty: inherit
  std::chrono::milliseconds time_limit{30000};
};

// Runs `program` with `args` and waits for it. Fails when it cannot start, exits with a
// non-zero status or a signal, or outlives the time limit; on time-out the whole process group
// (job object on Windows) is killed before returning. Thread-safe.
status runProcess(const std::string& program, const std::vector<std::string>& args,
                  const processOptions& options);

// The command line from which a Windows program's C runtime (and CommandLineToArgvW) reads back
// exactly `args`: an argument is quoted when it is empty or holds white space or a quote, and
// backslashes are doubled only where they come before a quote. runProcess starts programs with it
// on Windows.
std::string windowsCommandLine(const std::vector<std::string>& args);

// The program's command-line arguments, argv[0] first, in UTF-8: `argv` itself here; on Windows
// read again from the system's wide command line, since `argv` holds them in the ANSI code page,
// which cannot hold every name. Call from main with main's own arguments.
std::vector<std::string> programArguments(int argc, char** argv);

// Looks `name` up on the search path; kNotFound when absent.
result<std::string> findExecutable(const std::string& name);

// Makes a stop request from outside end this process at once, as SIGINT and SIGTERM do on Linux
// (where nothing needs setting up): on Windows, Ctrl-C and Ctrl-Break end it with status 130,
// closing its console window, a system shutdown and the stop of a service wrapper that sends these
// events with status 143. Nothing else runs on the way out (no destructors, no exit handlers), and
// the job objects of runProcess end every child with it. A user's log-off does not stop it.
// Call once, early in main.
void endOnStopRequest();

// Sets the C library's heap up for a process that handles requests of megabytes (upload chunks):
// blocks of up to 32 MiB come from the heap instead of being mapped and unmapped for each request,
// and up to 32 MiB of freed memory stay with each of at most two heaps for the next request.
// Without it every chunk's buffers are fresh pages, zeroed and faulted in one by one, with the
// threads that fault them taking turns: a third of a 4 MiB chunk's time here. Does nothing where
// the C library has no such settings (Windows). Call once, early in main, before threads start.
void tuneHeapForLargeRequests();

}  // namespace platform
