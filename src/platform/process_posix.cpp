#include "platform/process.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/os_error.h"

extern char** environ;

namespace platform {
namespace {

// How often a running child is checked: from kFirstPause, doubling up to kLongestPause, so that
// short programs are noticed quickly and long ones cost little.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{20};

// posix_spawn's file actions and attributes, destroyed on every path out.
class spawnSetup {
 public:
  spawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;

  // Standard streams on the null device, the working directory, a process group of the child's
  // own (so that a time-out can kill everything it started), and default signal handling
  // whatever this process ignores or blocks. Returns 0 or an errno value.
  int prepare(const std::string& working_directory) {
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    if (rc == 0 && !working_directory.empty()) {
      rc = posix_spawn_file_actions_addchdir_np(&actions_, working_directory.c_str());
    }
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes_, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes_, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(
          &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Waits for `pid` itself (never for other children) without giving up on EINTR. This fails
// with ECHILD if the process ignores SIGCHLD, which nothing in this program may do.
pid_t waitFor(pid_t pid, int* wait_status, int options) {
  pid_t rc;
  do {
    rc = ::waitpid(pid, wait_status, options);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Without WUNTRACED or WCONTINUED a reaped child either exited or was killed by a signal.
status exitStatus(const std::string& program, int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    if (code == 0) return ok();
    return fail(fmt::format("{} exited with status {}", program, code));
  }
  return fail(fmt::format("{} was killed by signal {}", program, WTERMSIG(wait_status)));
}

bool isExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

status runProcess(const std::string& program, const std::vector<std::string>& args,
                  const processOptions& options) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  pid_t pid = 0;
  {
    spawnSetup setup;
    int rc = setup.prepare(options.working_directory);
    // A program name without a slash is looked up on the search path, as a shell would.
    if (rc == 0) {
      rc = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                          environ);
    }
    if (rc != 0) return osError("start", program, rc);
  }

  auto pause = kFirstPause;
  for (;;) {
    int wait_status = 0;
    pid_t rc = waitFor(pid, &wait_status, WNOHANG);
    if (rc == pid) return exitStatus(program, wait_status);
    if (rc < 0) return osError("wait", program, errno);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }

  // The child's process group has the child's pid, which stays reserved until the child is
  // reaped below, so the signal cannot reach an unrelated group.
  ::kill(-pid, SIGKILL);
  int wait_status = 0;
  waitFor(pid, &wait_status, 0);
  return fail(fmt::format("{} timed out after {:g} s", program,
                          std::chrono::duration<double>(options.time_limit).count()),
              errorKind::kTimeout);
}

result<std::string> findExecutable(const std::string& name) {
  auto not_found = [&name] {
    return fail("exec: \"" + name + "\": executable file not found in $PATH", errorKind::kNotFound);
  };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return not_found();
  }
  const char* search = ::getenv("PATH");
  std::string_view rest = search != nullptr ? search : "";
  if (rest.empty()) return not_found();
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // An empty entry means the current folder.
    std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return not_found();
}

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void endOnStopRequest() {
  // SIGINT and SIGTERM keep their default action: the process ends at once.
}

void tuneHeapForLargeRequests() {
#ifdef __GLIBC__
  constexpr int kMiB = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, 32 * kMiB);
  ::mallopt(M_TRIM_THRESHOLD, 32 * kMiB);
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace platform
