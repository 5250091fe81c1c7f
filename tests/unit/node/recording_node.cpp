// A stand-in for the node executable in the node tests, the same program on every system: it
// appends its arguments, each in brackets, as one line to "calls.txt" in its working directory
// (the node root), writes "made" into the file named after "-o" (where the tpki subcommands
// write their output) and ends with status 0. Called with "hang" alone it sleeps for a minute
// instead, as a node command that never ends.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "hang") {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  std::string line;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    line += "[" + std::string(argv[i]) + "]";
    if (std::string(argv[i - 1]) == "-o") output = argv[i];
  }
  std::ofstream(std::string("calls.txt"), std::ios::binary | std::ios::app) << line << "\n";
  if (!output.empty()) std::ofstream(output, std::ios::binary) << "made";
  return 0;
}
