/*
 * Runs the file functions against a real temporary folder and then looks at the result from
 * outside, through file modes, folder listings and system calls. Every test makes its own folder,
 * so none relies on files of another. Failures are checked as closely as successes: the error text
 * names the operation, the path and the system's reason, and the files that were there before must
 * be unchanged. For atomic writes the folder is listed afterwards too, because a leftover
 * temporary file would otherwise go unnoticed.
 */
#include "platform/fs.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "temp_dir.h"

namespace platform {
namespace {

// The mask keeps the permission bits with the set-id and sticky bits and drops the file type, so
// the result can be compared with a plain octal mode. Links are followed.
uint32_t modeOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sorted because a directory is read in no fixed order. Names that begin with a dot are included,
// which is what makes a leftover ".identity-" file visible.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FsTest, AtomicBytesWritesAndReplaces) {
  tempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_TRUE(atomicBytes(path, "first"));
  EXPECT_EQ(*readFile(path), "first");
  EXPECT_EQ(modeOf(path), 0600u);

  // Long content replaces short and then empty content replaces long, so a tail of the older text
  // would show.
  ASSERT_TRUE(atomicBytes(path, std::string(100000, 'z')));
  EXPECT_EQ(*readFile(path), std::string(100000, 'z'));
  ASSERT_TRUE(atomicBytes(path, ""));
  EXPECT_EQ(*readFile(path), "");
  // No temporary file is left behind.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(FsTest, AtomicBytesIntoMissingFolderFails) {
  tempDir dir;
  auto s = atomicBytes(dir.file("missing/state.json"), "data");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().isNotFound());
  // Finding the prefix at position 0 means "starts with"; the rest of the temporary name is left
  // open. The path shows that the temporary is made in the folder of the target, so a missing
  // folder already fails at the open.
  EXPECT_EQ(s.error().text().rfind("open " + dir.file("missing/.identity-"), 0), 0u)
      << s.error().text();
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(FsTest, AtomicBytesFailureLeavesTargetAndNoTemporary) {
  tempDir dir;
  // A folder where the file should be: the final move fails after the temporary was written.
  const std::string target = dir.file("state.json");
  ASSERT_TRUE(makeDirectories(target, 0700));
  // A file inside lets the test see that the folder was neither replaced nor emptied.
  ASSERT_TRUE(atomicBytes(target + "/inside", "kept"));

  auto s = atomicBytes(target, "new data");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("rename " + dir.file(".identity-"), 0), 0u) << s.error().text();
  EXPECT_EQ(*statType(target), fileType::kDirectory);
  EXPECT_EQ(*readFile(target + "/inside"), "kept");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
}

// A write that the system cuts short in the middle of a piece (here the file size limit, as a full
// volume would) fails, and the file stays as it was.
TEST(FsTest, AtomicBytesCutShortLeavesTheFile) {
  tempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_TRUE(atomicBytes(path, "kept"));
  const std::string first(5000, 'a');
  const std::string second(5000, 'b');
  const std::string_view pieces[] = {first, second};

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // The first piece takes 5000 bytes, so the limit is reached after 2000 bytes of the second. Only
  // the soft limit is lowered, because a process may raise that one again without special rights.
  small.rlim_cur = 7000;  // inside the second piece
  // By default this signal ends the process when the limit is passed; ignored, the write returns
  // an error instead.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The status is only kept here and judged after the limit and the signal are restored. A failing
  // ASSERT leaves the function at once, and the low limit would then stay in force for the tests
  // that follow.
  status s = atomicBytes(path, pieces);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);

  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("write " + dir.file(".identity-"), 0), 0u) << s.error().text();
  EXPECT_NE(s.error().text().find("file too large"), std::string::npos) << s.error().text();
  EXPECT_EQ(*readFile(path), "kept");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(FsTest, ReadFileErrors) {
  tempDir dir;
  auto missing = readFile(dir.file("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
  EXPECT_EQ(missing.error().text(), "open " + dir.file("absent") + ": no such file or directory");

  // A folder can be opened for reading and fails only at the first read, hence "read" and not
  // "open" in the text.
  auto folder = readFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "read " + dir.path() + ": is a directory");
}

TEST(FsTest, ReplaceFile) {
  tempDir dir;
  ASSERT_TRUE(createExclusive(dir.file("new"), "new", 0600));
  ASSERT_TRUE(createExclusive(dir.file("old"), "old", 0600));
  ASSERT_TRUE(replaceFile(dir.file("new"), dir.file("old")));
  EXPECT_EQ(*readFile(dir.file("old")), "new");
  EXPECT_EQ(*statType(dir.file("new")), fileType::kMissing);

  // The first move took the source away, so the same call now fails, and its text names both
  // paths.
  auto s = replaceFile(dir.file("new"), dir.file("old"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().isNotFound());
  EXPECT_EQ(s.error().text(),
            "rename " + dir.file("new") + " " + dir.file("old") + ": no such file or directory");
}

TEST(FsTest, MakeDirectories) {
  tempDir dir;
  const std::string leaf = dir.file("a/b/c");
  ASSERT_TRUE(makeDirectories(leaf, 0700));
  EXPECT_EQ(*statType(leaf), fileType::kDirectory);
  EXPECT_EQ(modeOf(leaf), 0700u);
  // Present already: succeeds and still sets the mode.
  ASSERT_TRUE(setMode(leaf, 0755));
  // The trailing slash must not count as one more, nameless folder.
  ASSERT_TRUE(makeDirectories(leaf + "/", 0700));
  EXPECT_EQ(modeOf(leaf), 0700u);

  ASSERT_TRUE(createExclusive(dir.file("file"), "", 0600));
  // The error names the part of the path that is in the way, not the whole path that was asked
  // for.
  auto s = makeDirectories(dir.file("file/sub"), 0700);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "mkdir " + dir.file("file") + ": not a directory");
}

TEST(FsTest, SetMode) {
  tempDir dir;
  ASSERT_TRUE(createExclusive(dir.file("f"), "x", 0600));
  ASSERT_TRUE(setMode(dir.file("f"), 0640));
  EXPECT_EQ(modeOf(dir.file("f")), 0640u);
  auto s = setMode(dir.file("absent"), 0600);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().isNotFound());
  EXPECT_EQ(s.error().text(), "chmod " + dir.file("absent") + ": no such file or directory");
}

TEST(FsTest, CreateExclusive) {
  tempDir dir;
  const std::string path = dir.file("invite");
  ASSERT_TRUE(createExclusive(path, "secret", 0600));
  EXPECT_EQ(*readFile(path), "secret");
  EXPECT_EQ(modeOf(path), 0600u);

  // The second call must neither overwrite nor empty the file, and its error can be told apart by
  // isAlreadyExists().
  auto again = createExclusive(path, "other", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isAlreadyExists());
  EXPECT_EQ(again.error().text(), "open " + path + ": file exists");
  EXPECT_EQ(*readFile(path), "secret");
}

TEST(FsTest, StatType) {
  tempDir dir;
  ASSERT_TRUE(createExclusive(dir.file("regular"), "", 0600));
  // The link points to nothing and is still reported as a link, so the type is that of the entry
  // itself and not of its target.
  ASSERT_EQ(::symlink("nowhere", dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct testCase {
    std::string path;
    fileType want;
  };
  const testCase cases[] = {
      {dir.file("absent"), fileType::kMissing}, {dir.file("regular"), fileType::kRegular},
      {dir.path(), fileType::kDirectory},       {dir.file("link"), fileType::kSymlink},
      {dir.file("fifo"), fileType::kOther},
  };
  for (const auto& c : cases) {
    auto type = statType(c.path);
    ASSERT_TRUE(type) << c.path;
    EXPECT_EQ(*type, c.want) << c.path;
  }
  // An absent name is an ordinary answer, kMissing, but a path that leads through a regular file
  // is an error.
  auto below_file = statType(dir.file("regular/x"));
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().text(), "lstat " + dir.file("regular/x") + ": not a directory");
}

TEST(FsTest, StatPathAndListFolder) {
  tempDir dir;
  ASSERT_TRUE(createExclusive(dir.file("b.txt"), "12345", 0600));
  ASSERT_TRUE(makeDirectories(dir.file("a"), 0700));
  ASSERT_EQ(::symlink("b.txt", dir.file("to-b").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
  struct stat native;
  ASSERT_EQ(::stat(dir.file("b.txt").c_str(), &native), 0);
  struct testCase {
    std::string name;
    bool follow;
    fileType want;
    int64_t size;
  };
  // The same link is asked for both ways: unfollowed it is a link, followed it gives the type and
  // size of "b.txt". A followed link without a target counts as missing. Sizes are given for
  // regular files only; for "to-b" itself the size is 0, although the system reports the length of
  // its target name, 5.
  const testCase cases[] = {
      {"b.txt", false, fileType::kRegular, 5},   {"a", false, fileType::kDirectory, 0},
      {"to-b", false, fileType::kSymlink, 0},    {"to-b", true, fileType::kRegular, 5},
      {"dangling", true, fileType::kMissing, 0}, {"absent", false, fileType::kMissing, 0},
  };
  for (const auto& c : cases) {
    auto got = statPath(dir.file(c.name), c.follow);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->type, c.want) << c.name;
    EXPECT_EQ(got->size, c.size) << c.name;
    if (c.want == fileType::kRegular) {
      // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005. For
      // "to-b" the time is that of the file behind it.
      EXPECT_EQ(got->modified_ns, native.st_mtim.tv_sec * 1000000000 + native.st_mtim.tv_nsec);
    }
  }
  auto names = listFolder(dir.path());
  ASSERT_TRUE(names) << names.error().text();
  // The names come back sorted, with links listed under their own names and without the "." and
  // ".." entries.
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b.txt", "dangling", "to-b"}));
  EXPECT_EQ(listFolder(dir.file("a"))->size(), 0u);
  auto missing = listFolder(dir.file("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir.file("absent") + ": no such file or directory");
}

TEST(FsTest, RemoveFile) {
  tempDir dir;
  ASSERT_TRUE(createExclusive(dir.file("file"), "", 0600));
  ASSERT_TRUE(makeDirectories(dir.file("empty"), 0700));
  ASSERT_TRUE(makeDirectories(dir.file("full/sub"), 0700));
  // An empty folder is removed like a file, and a name that is already absent counts as success,
  // so a cleanup can be repeated.
  for (const char* name : {"file", "empty", "absent"}) {
    ASSERT_TRUE(removeFile(dir.file(name))) << name;
    EXPECT_EQ(*statType(dir.file(name)), fileType::kMissing) << name;
  }
  auto s = removeFile(dir.file("full"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "remove " + dir.file("full") + ": directory not empty");
}

TEST(FsTest, LockFileExclusive) {
  tempDir dir;
  const std::string path = dir.file("lock");
  auto first = lockFileExclusive(path);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(modeOf(path), 0600u);

  // The refusal holds within one process too, so two parts of the same program cannot both hold
  // the lock.
  auto second = lockFileExclusive(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "lock " + path + ": already locked by another holder");
  EXPECT_TRUE(second.error().isBusy());

  // Another process is refused too, and a child process does not inherit the lock.
  auto flock = findExecutable("flock");
  ASSERT_TRUE(flock) << "the flock command (util-linux) is needed";
  // With --nonblock the command does not wait: it ends with status 1 if the lock is held, and
  // otherwise runs "true" and ends with 0.
  auto other = runProcess(*flock, {"--nonblock", path, "true"}, processOptions{});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), *flock + " exited with status 1");

  // Giving up the handle releases the lock. The command then gets it and lets go of it when it
  // ends, so the third attempt succeeds on the same path.
  first->reset();
  EXPECT_TRUE(runProcess(*flock, {"--nonblock", path, "true"}, processOptions{}));
  auto third = lockFileExclusive(path);
  ASSERT_TRUE(third) << third.error().text();

  // A lock file that cannot be opened is not reported as busy, so a caller can tell "held by
  // someone else" from a wrong path.
  auto in_missing_folder = lockFileExclusive(dir.file("missing/lock"));
  ASSERT_FALSE(in_missing_folder);
  EXPECT_TRUE(in_missing_folder.error().isNotFound());
  EXPECT_FALSE(in_missing_folder.error().isBusy());
}

}  // namespace
}  // namespace platform
