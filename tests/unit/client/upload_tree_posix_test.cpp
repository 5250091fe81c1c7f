// What a tree walk leaves out that only POSIX systems make: symbolic links (not followed inside a
// tree, followed when named), a named pipe, and names the drive would change or refuse.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../platform/temp_dir.h"
#include "client/upload_tree.h"
#include "platform/fs.h"

namespace client {
namespace {

TEST(UploadTreePosixTest, LinksPipesAndUnkeepableNamesAreLeftOutAndReported) {
  platform::tempDir dir;
  ASSERT_TRUE(platform::makeDirectories(dir.file("tree/sub"), 0700));
  ASSERT_TRUE(platform::atomicBytes(dir.file("tree/kept.txt"), "12345"));
  ASSERT_TRUE(platform::atomicBytes(dir.file("outside.txt"), "abc"));
  ASSERT_EQ(::symlink("../outside.txt", dir.file("tree/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("sub", dir.file("tree/to-folder").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("tree/pipe").c_str(), 0600), 0);
  ASSERT_TRUE(platform::atomicBytes(dir.file("tree/trailing "), "x"));
  ASSERT_TRUE(platform::atomicBytes(dir.file("tree/back\\slash"), "x"));
  ASSERT_TRUE(platform::atomicBytes(dir.file("tree/latin1-\xe9.txt"), "x"));

  auto plan = planUpload(dir.file("tree"), "/", "files");
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->files.size(), 1u);
  EXPECT_EQ(plan->files[0].local, dir.file("tree/kept.txt"));
  EXPECT_EQ(plan->folders, (std::vector<std::string>{"/tree", "/tree/sub"}));
  struct {
    std::string name;
    std::string says;
    bool problem;
  } want[] = {
      {"back\\slash", "\"\\\" in names", true},    {"latin1-\xe9.txt", "not valid UTF-8", true},
      {"pipe", "a device, socket or pipe", false}, {"to-file", "a symbolic link", false},
      {"to-folder", "a symbolic link", false},     {"trailing ", "white space", true},
  };
  ASSERT_EQ(plan->skipped.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(plan->skipped[i].local, dir.file("tree/" + want[i].name));
    EXPECT_NE(plan->skipped[i].reason.find(want[i].says), std::string::npos)
        << plan->skipped[i].reason;
    EXPECT_EQ(plan->skipped[i].problem, want[i].problem) << want[i].name;
  }

  // A link named on the command line is what it points to.
  auto named = planUpload(dir.file("tree/to-file"), "/", "files");
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_TRUE(named->single_file);
  EXPECT_EQ(named->top, "/to-file");
  EXPECT_EQ(named->bytes, 3);
  auto pipe = planUpload(dir.file("tree/pipe"), "/", "files");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().text(), dir.file("tree/pipe") + " is neither a file nor a folder");
}

}  // namespace
}  // namespace client
