#pragma once

// The executable's command line: the long-running service and its maintenance commands.

namespace app {

// Parses the command line, runs the selected action and returns the process exit status: 0 on
// success, 1 after a fatal error (logged), 2 for a command line that does not parse (usage on
// standard error).
int run(int argc, char** argv);

}  // namespace app
