// A setup invitation redirected into a file by cmd.exe is readable by its owner alone: the
// service gives its standard output the owner-only access list instead of the entries the
// folder hands down. private_output_test.cpp checks the same through a POSIX shell.

#include <algorithm>

#include <gtest/gtest.h>

#include "../../unit/platform/modes_kept.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "running_household.h"

namespace household::testing {
namespace {

// cmd.exe reads "/" in a command's name as the start of a switch.
std::string backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

TEST(PrivateOutputTest, ASetupInvitationRedirectedToAFileIsTheOwnersOnly) {
  runningHousehold h;
  auto started = h.start();
  ASSERT_TRUE(started) << started.error().text();
  h.killService();
  std::string file = backslashed(h.file("invitation.json"));
  auto shell = platform::findExecutable("cmd.exe");
  ASSERT_TRUE(shell) << shell.error().text();
  auto issued = run({*shell, "/c",
                     backslashed(IDENTITY_BINARY) + " -config " +
                         backslashed(h.file("identity.json")) + " -issue-setup > " + file});
  ASSERT_TRUE(issued) << issued.error().text();
  ASSERT_EQ(issued->status, 0) << issued->err;
  EXPECT_NE(platform::readFile(file).value_or("").find("\"secret\""), std::string::npos);

  if (!platform::modesKept()) {
    GTEST_SKIP() << "wine keeps no access-control lists (it reports one made from the Unix mode)";
  }
  auto mode = platform::fileMode(file);
  ASSERT_TRUE(mode) << mode.error().text();
  EXPECT_EQ(*mode, 0600u);
}

}  // namespace
}  // namespace household::testing
