#pragma once

// The tarnvel-devnode command line (see usage text in cli.cpp and docs/devnode.md):
//   serve                 runs the daemon on a node root
//   tpki genkey|gencert|signppt   local key, certificate and login-token files
//   velloc sync           installs the household application (through the daemon)
//   files mkdir|cp|flush|rm       changes the node's file tree (through the daemon)
// Flags may stand anywhere after the command words, as -name or --name, with their value as
// the next argument or after "="; switches take "=true" or "=false" or nothing.

#include <string>
#include <vector>

namespace devnode {

// Runs one command line (without the program name); returns the exit status: 0 success,
// 1 failure (the reason on standard error), 2 bad usage.
int runCommandLine(const std::vector<std::string>& args);

}  // namespace devnode
