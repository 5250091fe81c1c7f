/*
 * Starts a program with posix_spawn, its standard output and error on two pipes, and gathers what
 * it writes in two string buffers. No thread reads in the background: pump does the reading,
 * called from readLine and wait, which turn their limit into a deadline and loop until it passes.
 * readLine cuts lines off the front of the output buffer; wait hands over what remains and reaps
 * the child. A pid_ above 0 means a child not yet reaped, an fd of -1 a closed stream.
 */
#include "child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace household::testing {

namespace {

using clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as no limit at all. Less than a
// millisecond truncates to zero too, and the callers then count the time as up.
std::chrono::milliseconds left(clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()));
}

}  // namespace

platform::result<childProcess> childProcess::start(const std::vector<std::string>& argv,
                                                   const std::optional<std::string>& input) {
  int out[2], err[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    return platform::error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Copies made by dup2 do not inherit O_CLOEXEC, so they survive the exec while the original pipe
  // ends close in the child.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  // A child that ends before reading its input must not kill the test with SIGPIPE; the child
  // itself gets the default disposition back.
  ::signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  // Had the parent kept its own write ends open, reads on out[0] and err[0] would never reach
  // end-of-file. posix_spawn returns its error number, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    ::close(in[1]);
    return platform::error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  if (input) {
    // Small inputs fit the pipe's buffer; the child reads them when it wants.
    size_t done = 0;
    while (done < input->size()) {
      ssize_t n = ::write(in[1], input->data() + done, input->size() - done);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) done += static_cast<size_t>(n);
    }
  }
  ::close(in[1]);
  return childProcess(pid, out[0], err[0]);
}

childProcess::childProcess(childProcess&& other) noexcept
    : pid_(other.pid_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
  // The destructor of the moved-from object then neither kills the child nor closes its pipes.
  other.pid_ = 0;
  other.out_fd_ = other.err_fd_ = -1;
}

childProcess::~childProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool childProcess::pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  // A timeout or an interrupted poll still counts as open; the callers check the deadline
  // themselves.
  if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return true;
  int* owners[2] = {&out_fd_, &err_fd_};
  std::string* buffers[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // poll ignores a negative fd and leaves its revents 0. A hangup sets revents too, so the
    // stream closes only once read returns 0, after the buffered bytes are drained.
    if (*owners[i] < 0 || fds[i].revents == 0) continue;
    char chunk[4096];
    ssize_t n = ::read(*owners[i], chunk, sizeof(chunk));
    if (n > 0) {
      buffers[i]->append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

platform::result<std::string> childProcess::readLine(std::chrono::milliseconds limit) {
  auto deadline = clock::now() + limit;
  while (true) {
    // Buffered text is tried first, even with a limit of zero: "a\nb" gives "a" and leaves "b" for
    // a later call or for wait.
    if (size_t eol = out_.find('\n'); eol != std::string::npos) {
      std::string line = out_.substr(0, eol);
      out_.erase(0, eol + 1);
      return line;
    }
    if (out_fd_ < 0) return platform::error("output ended; error output: " + err_);
    if (left(deadline).count() == 0) return platform::error("no line in time; output: " + out_);
    pump(left(deadline));
  }
}

void childProcess::signal(int number) {
  // kill with pid 0 would signal the test's own process group, so a reaped child is skipped.
  if (pid_ > 0) ::kill(pid_, number);
}

void childProcess::kill() {
  signal(SIGKILL);
}

platform::result<finished> childProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = clock::now() + limit;
  while (pump(left(deadline))) {
    if (left(deadline).count() == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // A reaped pid may be reused by the system; 0 keeps the destructor from killing a stranger.
      pid_ = 0;
      return platform::error("still running after the time limit; output: " + out_ + err_);
    }
  }
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  pid_ = 0;
  finished f;
  f.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  f.out = std::move(out_);
  f.err = std::move(err_);
  return f;
}

platform::result<finished> run(const std::vector<std::string>& argv,
                               const std::optional<std::string>& input) {
  ASSIGN_OR_RETURN(childProcess child, childProcess::start(argv, input));
  return child.wait(std::chrono::seconds(60));
}

platform::result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::error("socket failed");
  // The zeroed address asks for port 0, which lets the system choose; getsockname reads the choice
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  if (!ok) return platform::error("no free port");
  return ntohs(address.sin_port);
}

}  // namespace household::testing
