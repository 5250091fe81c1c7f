/*
 * Runs two validators, checkLocalPath for whole paths and checkFileName for single names, over
 * tables of inputs. Both tests read a row the same way: an empty want means the input must be
 * accepted, otherwise the call must fail with an error text ending in that reason. No file is
 * created or opened here by the tests, and the tables mix Windows and Unix spellings, so the same
 * results are expected whatever the system.
 */
#include <gtest/gtest.h>

#include "platform/fs.h"

namespace platform {
namespace {

struct pathCase {
  const char* path;
  const char* want;  // "" = accepted, else the reason after "what \"path\": "
};

TEST(PathCheckTest, LocalPaths) {
  // Reserved names match in any case, with an extension ("Nul.txt"), with a space before it ("NUL
  // .json") and as a folder in the middle ("com1/x"). The bytes c2 b9 are a superscript one, which
  // counts as a digit after COM. COM0, COM10 and longer words such as "console" stay allowed.
  const pathCase cases[] = {
      {"/var/lib/marrowick", ""},
      {"state", ""},
      {"./state/../other", ""},
      {"C:\\ProgramData\\Marrowick", ""},
      {"d:/marrowick/state", ""},
      {"C:\\", ""},
      {"C:", "a drive letter without a folder after it is not accepted"},
      {"C:state", "a drive letter without a folder after it is not accepted"},
      {"\\\\nas\\share\\state", "network (UNC) and device paths are not accepted"},
      {"//nas/share", "network (UNC) and device paths are not accepted"},
      {"\\\\?\\C:\\state", "network (UNC) and device paths are not accepted"},
      {"\\\\.\\PhysicalDrive0", "network (UNC) and device paths are not accepted"},
      {"C:\\state\\file.json:stream", "a colon is only accepted after a drive letter"},
      {"/state/a:b", "a colon is only accepted after a drive letter"},
      {"C:\\state\\CON", "\"CON\" is a reserved device name"},
      {"/state/nul", "\"nul\" is a reserved device name"},
      {"/state/Nul.txt", "\"Nul.txt\" is a reserved device name"},
      {"/state/NUL .json", "\"NUL .json\" is a reserved device name"},
      {"/state/com1/x", "\"com1\" is a reserved device name"},
      {"/state/LPT9", "\"LPT9\" is a reserved device name"},
      {"/state/COM\xc2\xb9", "\"COM\xc2\xb9\" is a reserved device name"},
      {"/state/conin$", "\"conin$\" is a reserved device name"},
      {"/state/COM0", ""},
      {"/state/COM10", ""},
      {"/state/console", ""},
      {"/state/nullable.json", ""},
      {"/state./x", "a name ends in a dot or a space"},
      {"/state/x ", "a name ends in a dot or a space"},
      {"/state/x .", "a name ends in a dot or a space"},
      {"/state/a<b", "contains a character that Windows does not allow in names"},
      {"/state/a\x01", "contains a character that Windows does not allow in names"},
  };
  for (const pathCase& c : cases) {
    status s = checkLocalPath(c.path, "state_dir");
    if (*c.want == '\0') {
      EXPECT_TRUE(s) << c.path << ": " << s.error().text();
    } else {
      // Stops the test at an unexpected success, because the lines below read the error, which
      // exists only after a failure.
      ASSERT_FALSE(s) << c.path;
      // For "C:" the text has to begin with state_dir and a quote and end with the quote, a colon
      // and the reason; the path quoted between them is not compared.
      EXPECT_TRUE(s.error().text().ends_with(std::string("\": ") + c.want)) << s.error().text();
      EXPECT_TRUE(s.error().text().starts_with("state_dir \"")) << s.error().text();
    }
  }
}

TEST(PathCheckTest, FileNames) {
  // "." and ".." must get the general reason, not the one about a trailing dot, while a leading
  // dot as in ".hidden" is fine. "C:x" and "x:stream" share one reason, as a bare name has no
  // place for a colon at all.
  const pathCase cases[] = {
      {"photo.jpg", ""},
      {".hidden", ""},
      {"", "not a file name"},
      {".", "not a file name"},
      {"..", "not a file name"},
      {"a/b", "a file name has no folder separators"},
      {"a\\b", "a file name has no folder separators"},
      {"C:x", "a file name has no drive letter or colon"},
      {"x:stream", "a file name has no drive letter or colon"},
      {"aux", "\"aux\" is a reserved device name"},
      {"PRN.log", "\"PRN.log\" is a reserved device name"},
      {"name.", "a name ends in a dot or a space"},
      {"name ", "a name ends in a dot or a space"},
  };
  for (const pathCase& c : cases) {
    status s = checkFileName(c.path, "name");
    if (*c.want == '\0') {
      EXPECT_TRUE(s) << c.path << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.path;
      // Unlike the path test, this compares the end of the text alone, not the "name" label passed
      // in.
      EXPECT_TRUE(s.error().text().ends_with(std::string("\": ") + c.want)) << s.error().text();
    }
  }
}

}  // namespace
}  // namespace platform
