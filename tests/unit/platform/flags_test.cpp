/*
 * Checks command-line parsing and the usage text of flagSet. A set of text flags and switches is
 * defined first, then parse turns an argument list into an outcome, an error text and a set of
 * values. One large table drives most of the checks, comparing each known flag with either the
 * value given or its default. The remaining tests cover reading switches as booleans, a program
 * that defines its own h flag, and the layout of the usage text.
 */
#include "platform/flags.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Supplies two text flags and two switches with opposite defaults, so that switching off as well
// as on can be seen to change something.
flagSet sampleFlags() {
  flagSet flags("marrowick-identity");
  flags.defineText("config", "", "load the configuration from `file`");
  flags.defineText("addr", ":8443", "listen address");
  flags.defineSwitch("verbose", false, "log more");
  flags.defineSwitch("color", true, "colour output");
  return flags;
}

// One argument list and what parsing it must yield. For outcomes other than kParsed, only the
// outcome and the error text are compared.
struct parseCase {
  std::vector<std::string> args;
  flagOutcome outcome;
  std::string error;
  // The flags expected to differ from their defaults (switches as "true"/"false"); all are
  // expected to be given, and no other flag.
  std::map<std::string, std::string> given;
  // Arguments left unparsed, starting at the first one that is not a flag or just after a
  // terminating double dash.
  std::vector<std::string> rest;
};

TEST(flagsTest, ParsesLikeGo) {
  const auto kOk = flagOutcome::kParsed;
  const auto kHelp = flagOutcome::kHelpRequested;
  const auto kBad = flagOutcome::kInvalid;
  // A text flag takes the next argument whatever it looks like, even -verbose or a double dash. A
  // switch takes a value only after an equals sign, so in "-verbose false" the word false is the
  // first plain argument and ends the flags. A double dash is dropped when it ends the flags, but
  // stays in the rest when a plain word such as run came first. A repeated flag keeps its last
  // value, and error texts name the flag with one dash even if two were typed.
  const parseCase cases[] = {
      {{}, kOk, "", {}, {}},
      {{"-config", "a.json"}, kOk, "", {{"config", "a.json"}}, {}},
      {{"-config=a.json"}, kOk, "", {{"config", "a.json"}}, {}},
      {{"--config", "a.json"}, kOk, "", {{"config", "a.json"}}, {}},
      {{"--config=a=b"}, kOk, "", {{"config", "a=b"}}, {}},
      {{"-config="}, kOk, "", {{"config", ""}}, {}},
      {{"-config", "-verbose"}, kOk, "", {{"config", "-verbose"}}, {}},
      {{"-config", "--"}, kOk, "", {{"config", "--"}}, {}},
      {{"-config", "a", "-config", "b"}, kOk, "", {{"config", "b"}}, {}},
      {{"-addr", ":8443"}, kOk, "", {{"addr", ":8443"}}, {}},
      {{"-verbose"}, kOk, "", {{"verbose", "true"}}, {}},
      {{"--verbose"}, kOk, "", {{"verbose", "true"}}, {}},
      {{"-verbose=false"}, kOk, "", {{"verbose", "false"}}, {}},
      {{"-verbose", "false"}, kOk, "", {{"verbose", "true"}}, {"false"}},
      {{"-color=0"}, kOk, "", {{"color", "false"}}, {}},
      {{"-color=f"}, kOk, "", {{"color", "false"}}, {}},
      {{"-color=F"}, kOk, "", {{"color", "false"}}, {}},
      {{"-color=FALSE"}, kOk, "", {{"color", "false"}}, {}},
      {{"-color=False"}, kOk, "", {{"color", "false"}}, {}},
      {{"-verbose=1"}, kOk, "", {{"verbose", "true"}}, {}},
      {{"-verbose=t"}, kOk, "", {{"verbose", "true"}}, {}},
      {{"-verbose=T"}, kOk, "", {{"verbose", "true"}}, {}},
      {{"-verbose=TRUE"}, kOk, "", {{"verbose", "true"}}, {}},
      {{"-verbose=True"}, kOk, "", {{"verbose", "true"}}, {}},
      {{"-verbose", "-verbose=false"}, kOk, "", {{"verbose", "false"}}, {}},
      {{"run", "-verbose"}, kOk, "", {}, {"run", "-verbose"}},
      {{"-verbose", "run", "--", "-x"}, kOk, "", {{"verbose", "true"}}, {"run", "--", "-x"}},
      {{"-verbose", "--", "-config", "x"}, kOk, "", {{"verbose", "true"}}, {"-config", "x"}},
      {{"--"}, kOk, "", {}, {}},
      {{"-", "-verbose"}, kOk, "", {}, {"-", "-verbose"}},
      {{""}, kOk, "", {}, {""}},
      {{"-h"}, kHelp, "", {}, {}},
      {{"-help"}, kHelp, "", {}, {}},
      {{"--help"}, kHelp, "", {}, {}},
      {{"-verbose", "-h=1"}, kHelp, "", {}, {}},
      {{"-nope"}, kBad, "flag provided but not defined: -nope", {}, {}},
      {{"--nope=1"}, kBad, "flag provided but not defined: -nope", {}, {}},
      {{"-verbose", "-x", "a"}, kBad, "flag provided but not defined: -x", {}, {}},
      {{"-config"}, kBad, "flag needs an argument: -config", {}, {}},
      {{"--addr"}, kBad, "flag needs an argument: -addr", {}, {}},
      {{"-verbose=yes"}, kBad, R"(invalid boolean value "yes" for -verbose: parse error)", {}, {}},
      {{"-verbose="}, kBad, R"(invalid boolean value "" for -verbose: parse error)", {}, {}},
      {{"-color=\n"}, kBad, R"(invalid boolean value "\n" for -color: parse error)", {}, {}},
      {{"---config"}, kBad, "bad flag syntax: ---config", {}, {}},
      {{"-=x"}, kBad, "bad flag syntax: -=x", {}, {}},
      {{"--=x"}, kBad, "bad flag syntax: --=x", {}, {}},
  };
  const flagSet flags = sampleFlags();
  const std::map<std::string, std::string> defaults = {
      {"config", ""}, {"addr", ":8443"}, {"verbose", "false"}, {"color", "true"}};
  for (const parseCase& c : cases) {
    std::string trace;
    // The brackets make an empty argument visible in a failure message.
    for (const std::string& arg : c.args) trace += "[" + arg + "] ";
    SCOPED_TRACE(trace);
    flagParse parsed = flags.parse(c.args);
    ASSERT_EQ(parsed.outcome, c.outcome);
    EXPECT_EQ(parsed.error, c.error);
    if (c.outcome != kOk) continue;
    for (const auto& [name, default_value] : defaults) {
      auto given = c.given.find(name);
      // A flag missing from the expected map must still answer with its default.
      std::string want = given == c.given.end() ? default_value : given->second;
      EXPECT_EQ(parsed.values.text(name), want) << name;
      // Being given is separate from having changed: "-addr :8443" repeats the default value, yet
      // the flag must count as given.
      EXPECT_EQ(parsed.values.isGiven(name), given != c.given.end()) << name;
    }
    EXPECT_EQ(parsed.values.args(), c.rest);
  }
}

TEST(flagsTest, ReadsSwitchesAsBooleans) {
  const flagSet flags = sampleFlags();
  std::vector<std::string> args = {"-verbose", "-color=false"};
  flagParse parsed = flags.parse(args);
  ASSERT_EQ(parsed.outcome, flagOutcome::kParsed);
  EXPECT_TRUE(parsed.values.isOn("verbose"));
  EXPECT_FALSE(parsed.values.isOn("color"));
  // Parsing again with no arguments must bring back the defaults, which shows that the earlier
  // values were not kept in the flag set.
  parsed = flags.parse(std::vector<std::string>{});
  EXPECT_FALSE(parsed.values.isOn("verbose"));
  EXPECT_TRUE(parsed.values.isOn("color"));
}

TEST(flagsTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  flagSet flags("tool");
  flags.defineSwitch("h", false, "show hosts");
  std::vector<std::string> args = {"-h", "-help"};
  // The span passes only the first argument, -h, which is defined here and so acts as a normal
  // switch.
  flagParse parsed = flags.parse(std::span(args).first(1));
  ASSERT_EQ(parsed.outcome, flagOutcome::kParsed);
  EXPECT_TRUE(parsed.values.isOn("h"));
  // With both arguments, parsing goes past -h and meets -help, which is not defined and still asks
  // for help.
  EXPECT_EQ(flags.parse(args).outcome, flagOutcome::kHelpRequested);
}

TEST(flagsTest, PrintsUsageInGoLayout) {
  flagSet flags("marrowick-identity");
  flags.defineText("config", "", "load the configuration from `file`");
  flags.defineText("addr", ":8443", "listen address");
  flags.defineSwitch("verbose", false, "log more\nand more");
  flags.defineSwitch("color", true, "colour output");
  flags.defineSwitch("v", false, "short form");
  flags.defineText("n", "3", "count");
  flags.defineSwitch("q", true, "quiet `mode`");
  flags.defineText("label", "a \"b\"", "");
  // Flags are listed by name, not in order of definition. A backquoted word in the description
  // becomes the value name and loses its quotes, as with file and mode; other text flags show
  // string. Empty and false defaults are left out, and text defaults are quoted with escapes. Only
  // -v has its description on the same line, being one letter long with no value name. Each
  // further line of a description is indented like the first.
  const char* want =
      "Usage of marrowick-identity:\n"
      "  -addr string\n"
      "    \tlisten address (default \":8443\")\n"
      "  -color\n"
      "    \tcolour output (default true)\n"
      "  -config file\n"
      "    \tload the configuration from file\n"
      "  -label string\n"
      "    \t (default \"a \\\"b\\\"\")\n"
      "  -n string\n"
      "    \tcount (default \"3\")\n"
      "  -q mode\n"
      "    \tquiet mode (default true)\n"
      "  -v\tshort form\n"
      "  -verbose\n"
      "    \tlog more\n"
      "    \tand more\n";
  EXPECT_EQ(flags.usage(), want);
}

}  // namespace
}  // namespace platform
