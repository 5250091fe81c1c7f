// The `marrowick` executable: a device of a Marrowick household on the command line.

#include <iostream>
#include <string>
#include <vector>

#include "client/cli.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  platform::useBinaryStandardStreams();
  client::cliEnvironment env{std::cout, std::cerr, std::cin, client::httpConnector(),
                             client::defaultProfileDir()};
  return client::runCli(std::vector<std::string>(argv + 1, argv + argc), env);
}
