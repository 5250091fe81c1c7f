// tarnvel-devnode: a stand-in for the Tarnvel storage node, for development, tests and demos.

#include <string>
#include <vector>

#include "devnode/cli.h"
#include "platform/log.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  platform::useBinaryStandardStreams();
  std::vector<std::string> args = platform::programArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());  // the program's own name
  return devnode::runCommandLine(args);
}
