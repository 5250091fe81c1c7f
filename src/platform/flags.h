#pragma once

// Command-line flags with the syntax and behaviour of Go's flag package, so that operators and
// scripts can call the executable exactly as they call a Go program:
//   -name value, -name=value, --name value, --name=value; switches as -name or -name=<bool>
//   (a switch never takes the next argument: "-verbose false" leaves "false" as an argument);
//   parsing stops at the first argument that is not a flag ("-" counts as one) or after "--";
//   a flag given twice keeps the last value.
// The parser does no I/O and never exits: the caller prints the error and usage() to standard
// error and exits with status 2, or prints usage() and exits 0 when help was requested.

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The flag values of one successful parse. Thread-compatible.
class flagValues {
 public:
  // The value of a text flag: the last one given, else its default.
  // REQUIRES: `name` is defined as a text flag.
  const std::string& text(std::string_view name) const;
  // The state of a switch: the last one given, else its default.
  // REQUIRES: `name` is defined as a switch.
  bool isOn(std::string_view name) const;
  // Whether the command line set the flag, even to its default value.
  bool isGiven(std::string_view name) const;
  // The arguments left after the flags, in order.
  const std::vector<std::string>& args() const { return args_; }

 private:
  friend class flagSet;

  // Every defined flag by name; switches hold "true" or "false".
  std::map<std::string, std::string, std::less<>> values_;
  std::set<std::string, std::less<>> given_;
  std::vector<std::string> args_;
};

enum class flagOutcome {
  kParsed,         // `values` holds the result
  kHelpRequested,  // -h, -help or --help was given and no such flag is defined
  kInvalid,        // `error` says what was wrong
};

struct flagParse {
  flagOutcome outcome = flagOutcome::kParsed;
  // For kInvalid, Go's message: "flag provided but not defined: -x", "flag needs an argument:
  // -x", "invalid boolean value \"x\" for -v: parse error", "bad flag syntax: ---x".
  std::string error;
  flagValues values;
};

// The set of flags one program accepts. Defining flags is not thread-safe; parse() and usage()
// are const and may run concurrently once the set is complete.
class flagSet {
 public:
  // `program` names the program in the first line of usage(), as Go uses os.Args[0].
  explicit flagSet(std::string program);

  // Defines a flag that takes a value. A back-quoted word in `help` names the value in usage()
  // ("load `file`" shows "-config file"); otherwise it is shown as "string".
  // REQUIRES: `name` is not yet defined, is not empty, does not start with "-" and has no "=".
  void defineText(std::string name, std::string default_value, std::string help);
  // Defines a boolean switch. Same requirements as defineText.
  void defineSwitch(std::string name, bool default_value, std::string help);

  // Parses `args` (without the program name).
  flagParse parse(std::span<const std::string> args) const;

  // "Usage of <program>:\n" followed by defaults().
  std::string usage() const;
  // One entry per flag, sorted by name, in the layout of Go's PrintDefaults.
  std::string defaults() const;

 private:
  struct definition {
    bool is_switch;
    std::string default_value;  // switches: "true" or "false"
    std::string help;
  };

  void define(std::string name, definition def);

  std::string program_;
  std::map<std::string, definition, std::less<>> flags_;
};

}  // namespace platform
