// The `marrowick` executable: a device of a Marrowick household on the command line.

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <iostream>
#include <string>
#include <vector>

#include "client/cli.h"
#include "platform/log.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  platform::useBinaryStandardStreams();
  platform::tuneHeapForLargeRequests();
  client::cliEnvironment env{std::cout, std::cerr, std::cin, client::httpConnector(),
                             client::defaultProfileDir()};
#ifdef _WIN32
  env.err_is_terminal = ::_isatty(2) != 0;
#else
  env.err_is_terminal = ::isatty(STDERR_FILENO) != 0;
#endif
  std::vector<std::string> args = platform::programArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());  // the program's own name
  return client::runCli(args, env);
}
