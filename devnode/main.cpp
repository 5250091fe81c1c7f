// tarnvel-devnode: a stand-in for the Tarnvel storage node, for development, tests and demos.

#include <string>
#include <vector>

#include "devnode/cli.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  platform::useBinaryStandardStreams();
  return devnode::runCommandLine(std::vector<std::string>(argv + 1, argv + argc));
}
