#include <gtest/gtest.h>

#include "platform/process.h"

namespace platform {
namespace {

// The command lines from which the Windows C runtime reads the arguments back unchanged (the
// round trip through a real Windows program is checked by windows_test.cpp under Windows).
TEST(CommandLineTest, QuotesWhatWindowsWouldSplitOrUnescape) {
  struct testCase {
    std::vector<std::string> args;
    std::string want;
  };
  const testCase cases[] = {
      {{"prog", "plain", "a=b"}, "prog plain a=b"},
      {{"prog", ""}, "prog \"\""},
      {{"prog", "two words"}, "prog \"two words\""},
      {{"prog", "tab\there"}, "prog \"tab\there\""},
      {{"prog", "say \"hi\""}, "prog \"say \\\"hi\\\"\""},
      {{"prog", "C:\\dir\\"}, "prog C:\\dir\\"},
      {{"prog", "C:\\my dir\\"}, "prog \"C:\\my dir\\\\\""},
      {{"prog", "a\\\\\"b"}, "prog \"a\\\\\\\\\\\"b\""},
      {{"prog", "\\\\server\\share"}, "prog \\\\server\\share"},
      {{"C:\\Program Files\\node.exe", "x"}, "\"C:\\Program Files\\node.exe\" x"},
  };
  for (const testCase& c : cases) EXPECT_EQ(windowsCommandLine(c.args), c.want);
}

}  // namespace
}  // namespace platform
