/*
 * Parses command-line arguments against a set of defined flags, following the conventions of Go's
 * flag package, and builds the help text for them. Flags are defined first; parse then reads the
 * definitions without changing them, so each call starts again from the defaults. A completed
 * parse holds a value for every defined flag, a record of which were given, and the remaining
 * arguments. Values are kept as text, switches as "true" or "false". Bad user input comes back as
 * an outcome with a message, while misuse by the program is checked by assertions.
 */
#include "platform/flags.h"

#include <cassert>
#include <optional>
#include <utility>

#include "platform/log.h"

namespace platform {
namespace {

// The spellings Go's strconv.ParseBool accepts.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// Go's UnquoteUsage: the first back-quoted word of the help names the value and loses its quotes;
// without one, text flags show "string" and switches nothing.
std::pair<std::string, std::string> unquoteUsage(bool is_switch, const std::string& help) {
  // The help "read from `path`" yields the name "path" and the text "read from path". A single
  // unpaired quote is left in place.
  size_t open = help.find('`');
  if (open != std::string::npos) {
    size_t close = help.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = help.substr(open + 1, close - open - 1);
      return {name, help.substr(0, open) + name + help.substr(close + 1)};
    }
  }
  return {is_switch ? "" : "string", help};
}

// Starts from a fresh result, so values collected before the error are not handed to the caller.
flagParse invalid(std::string message) {
  flagParse parsed;
  parsed.outcome = flagOutcome::kInvalid;
  parsed.error = std::move(message);
  return parsed;
}

flagParse helpRequested() {
  flagParse parsed;
  parsed.outcome = flagOutcome::kHelpRequested;
  return parsed;
}

}  // namespace

// The name must have been defined before the parse. The reference points into this object and must
// not outlive it.
const std::string& flagValues::text(std::string_view name) const {
  auto it = values_.find(name);
  assert(it != values_.end() && "flag not defined");
  return it->second;
}

bool flagValues::isOn(std::string_view name) const {
  const std::string& state = text(name);
  assert(state == "true" || state == "false");
  // One comparison is enough because parse and defineSwitch reduce every accepted spelling to
  // these two words.
  return state == "true";
}

// Tells a flag set explicitly to its default from one left out, which the value alone cannot show.
bool flagValues::isGiven(std::string_view name) const {
  return given_.contains(name);
}

flagSet::flagSet(std::string program) : program_(std::move(program)) {}

void flagSet::define(std::string name, definition def) {
  // parse strips the leading dashes and splits at the first "=", so a name breaking these rules
  // could never be matched.
  assert(!name.empty() && name.front() != '-' && name.find('=') == std::string::npos);
  // The insertion stays outside the assertion so that it still happens when NDEBUG removes
  // assertions.
  bool inserted = flags_.emplace(std::move(name), std::move(def)).second;
  assert(inserted && "flag redefined");
  (void)inserted;
}

void flagSet::defineText(std::string name, std::string default_value, std::string help) {
  define(std::move(name), definition{false, std::move(default_value), std::move(help)});
}

void flagSet::defineSwitch(std::string name, bool default_value, std::string help) {
  define(std::move(name), definition{true, default_value ? "true" : "false", std::move(help)});
}

flagParse flagSet::parse(std::span<const std::string> args) const {
  flagParse parsed;
  flagValues& values = parsed.values;
  // Every flag gets its default first, so text() finds a value even for flags that were not given.
  for (const auto& [name, def] : flags_) values.values_.emplace(name, def.default_value);

  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" and anything not starting with "-" end the flags and stay as arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return invalid("bad flag syntax: " + arg);
    }
    // Moves past the flag itself, so that args[next] below is its possible value.
    ++next;
    std::optional<std::string_view> inline_value;
    // Only the first "=" splits: "-a=b=c" sets a to "b=c". "-a=" gives an empty value, which is
    // not the same as none: a text flag accepts it, a switch rejects it.
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      inline_value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    auto def = flags_.find(name);
    if (def == flags_.end()) {
      // Reached only when the lookup fails, so a program can define its own "help" or "h".
      if (name == "help" || name == "h") return helpRequested();
      return invalid("flag provided but not defined: -" + std::string(name));
    }
    std::string value;
    if (def->second.is_switch) {
      // A switch takes its value only after "=", never from the next argument.
      std::optional<bool> state = true;
      // "-v" turns the switch on and "-v=0" turns it off, but in "-v false" the switch is on and
      // "false" ends the flags.
      if (inline_value) state = parseBool(*inline_value);
      if (!state) {
        return invalid("invalid boolean value " + quote(*inline_value) + " for -" +
                       std::string(name) + ": parse error");
      }
      value = *state ? "true" : "false";
    } else if (inline_value) {
      value = std::string(*inline_value);
    } else if (next < args.size()) {
      // The next argument is the value even when it starts with "-".
      value = args[next++];
    } else {
      return invalid("flag needs an argument: -" + std::string(name));
    }
    // Replaces the default or an earlier occurrence, so the last one on the command line wins.
    values.values_.insert_or_assign(def->first, std::move(value));
    values.given_.insert(def->first);
  }
  values.args_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return parsed;
}

std::string flagSet::usage() const {
  return "Usage of " + program_ + ":\n" + defaults();
}

std::string flagSet::defaults() const {
  std::string out;
  for (const auto& [name, def] : flags_) {
    std::string line = "  -" + name;
    auto [value_name, help] = unquoteUsage(def.is_switch, def.help);
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter switch keeps its help on the same line; everything else goes below it,
    // indented by four spaces and a tab.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      line += c;
      // Indents continuation lines of the help to match its first line.
      if (c == '\n') line += "    \t";
    }
    if (def.is_switch) {
      // Defaults of false and empty text are not shown.
      if (def.default_value == "true") line += " (default true)";
    } else if (!def.default_value.empty()) {
      line += " (default " + quote(def.default_value) + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace platform
