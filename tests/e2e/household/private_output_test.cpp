// A setup invitation redirected into a file by a shell is readable by its owner alone, whatever
// the shell's umask: the service takes the other accounts' permissions off its standard output.
// private_output_windows_test.cpp checks the same through cmd.exe on Windows.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "running_household.h"

namespace household::testing {
namespace {

TEST(PrivateOutputTest, ASetupInvitationRedirectedToAFileIsTheOwnersOnly) {
  runningHousehold h;
  auto started = h.start();
  ASSERT_TRUE(started) << started.error().text();
  h.killService();
  std::string file = h.file("invitation.json");
  auto issued =
      run({"/bin/sh", "-c", "umask 022 && exec \"$0\" -config \"$1\" -issue-setup > \"$2\"",
           IDENTITY_BINARY, h.file("identity.json"), file});
  ASSERT_TRUE(issued) << issued.error().text();
  ASSERT_EQ(issued->status, 0) << issued->err;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(platform::readFile(file).value_or("").find("\"secret\""), std::string::npos);
}

}  // namespace
}  // namespace household::testing
