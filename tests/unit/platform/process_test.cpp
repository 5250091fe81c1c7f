/*
 * Runs real programs through runProcess and checks what comes back: success, an exit status, a
 * signal, a failed start or a timeout, each with its exact error text. The programs are mostly
 * /bin/sh with a short script, which makes the outcome easy to choose. The timeout test needs a
 * second thread, since runProcess blocks while the test learns the process id of a background
 * child. The last test covers the program lookup by itself.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "temp_dir.h"

namespace platform {
namespace {

using std::chrono_literals::operator""ms;

TEST(ProcessTest, Outcomes) {
  struct testCase {
    std::string program;
    std::vector<std::string> args;
    const char* want;  // "" for success
  };
  // The shell replaces $$ with its own process id, so that row kills the shell itself and must be
  // reported as a signal, not as an exit status.
  const testCase cases[] = {
      {"/bin/true", {}, ""},
      {"true", {}, ""},  // found on the search path
      {"/bin/false", {}, "/bin/false exited with status 1"},
      {"/bin/sh", {"-c", "exit 7"}, "/bin/sh exited with status 7"},
      {"/bin/sh", {"-c", "kill -9 $$"}, "/bin/sh was killed by signal 9"},
      {"/nonexistent/program", {}, "start /nonexistent/program: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto s = runProcess(c.program, c.args, processOptions{});
    if (*c.want == '\0') {
      EXPECT_TRUE(s) << c.program << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.program;
      EXPECT_EQ(s.error().text(), c.want);
      EXPECT_FALSE(s.error().isTimeout());
    }
  }
}

TEST(ProcessTest, WorkingDirectoryIsHonoured) {
  tempDir dir;
  processOptions options;
  options.working_directory = dir.path();
  // The marker has a relative name, so it lands in the temporary folder only if the shell was
  // really started there.
  ASSERT_TRUE(runProcess("/bin/sh", {"-c", "echo here > marker"}, options));
  EXPECT_EQ(*readFile(dir.file("marker")), "here\n");

  options.working_directory = dir.file("missing");
  auto s = runProcess("/bin/true", {}, options);
  ASSERT_FALSE(s);
  // The message names the program although it is the working directory that does not exist.
  EXPECT_EQ(s.error().text(), "start /bin/true: no such file or directory");
}

TEST(ProcessTest, TimeOutKillsTheWholeGroup) {
  tempDir dir;
  // The shell reports its background child's pid through a FIFO. Opening it read-write here
  // means the shell's open never waits and a read here waits for the line.
  const std::string fifo = dir.file("pid");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int fifo_fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifo_fd, 0);

  processOptions options;
  options.time_limit = 500ms;
  status outcome;
  // runProcess returns only when the time limit has struck, so it runs on its own thread while
  // this one reads the pid.
  std::thread runner([&] {
    outcome =
        runProcess("/bin/sh", {"-c", "sleep 30 & echo $! > '" + fifo + "'; sleep 30"}, options);
  });

  pollfd readable{fifo_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "the shell never reported its child";
  char line[32] = {0};
  // One byte is held back so that the zeroed buffer stays terminated for stol, which stops at the
  // newline after the number.
  ASSERT_GT(::read(fifo_fd, line, sizeof(line) - 1), 0);
  ::close(fifo_fd);
  const pid_t grandchild = static_cast<pid_t>(std::stol(line));
  // A pidfd turns readable when the process ends, whoever reaps it afterwards.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  // ESRCH means the background child is already gone, which is the outcome wanted, so the wait at
  // the end is then skipped.
  ASSERT_TRUE(pidfd >= 0 || errno == ESRCH) << "pidfd_open: " << errno;

  runner.join();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().isTimeout());
  EXPECT_EQ(outcome.error().text(), "/bin/sh timed out after 0.5 s");

  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    // The child would sleep 30 s by itself, so an end within this 10 s wait shows that it was
    // killed together with the shell.
    EXPECT_EQ(::poll(&ended, 1, 10000), 1) << "background child " << grandchild << " survived";
    ::close(pidfd);
  }
}

TEST(ProcessTest, ConcurrentRunsSeeTheirOwnChildren) {
  std::vector<std::thread> threads;
  // One counter per thread: each writes its own element, so no lock is needed, and the vector is
  // read after the joins.
  std::vector<int> failures(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &failures] {
      for (int round = 0; round < 5; ++round) {
        auto s = runProcess("/bin/sh", {"-c", "exit " + std::to_string(i)}, processOptions{});
        // Thread 0 expects success, since "exit 0" is no error; thread 3, for example, must see
        // status 3 in all its five rounds and not the status of a neighbour's child.
        bool right =
            i == 0 ? bool(s)
                   : !s && s.error().text() == "/bin/sh exited with status " + std::to_string(i);
        if (!right) ++failures[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(ProcessTest, FindExecutable) {
  auto sh = findExecutable("sh");
  ASSERT_TRUE(sh) << sh.error().text();
  // The folder in which sh is found differs between systems, so just the end of the path is
  // compared.
  EXPECT_EQ(sh->substr(sh->size() - 3), "/sh");
  EXPECT_EQ(*findExecutable("/bin/sh"), "/bin/sh");

  // /etc/passwd exists but is not executable, and it has to give the same not-found error as a
  // missing name, an absolute path or an empty string.
  for (const char* name : {"no-such-program-here", "/bin/no-such-program", "/etc/passwd", ""}) {
    auto missing = findExecutable(name);
    ASSERT_FALSE(missing) << name;
    EXPECT_TRUE(missing.error().isNotFound());
    EXPECT_EQ(missing.error().text(),
              std::string("exec: \"") + name + "\": executable file not found in $PATH");
  }
}

}  // namespace
}  // namespace platform
