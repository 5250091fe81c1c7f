/*
 * Starts the node daemon as a child process, learns its port from the line it prints, and gives
 * tests a way to run its subcommands and call its RPC endpoint. The daemon is asked for port 0, so
 * the port it really got is known from that line alone, and start() returns an object once the
 * line has been parsed. A test then builds an rpcClient from the object's url(). loginUser joins
 * both paths: subcommands write key, certificate and token files, and the token goes out over RPC.
 */
#include "devnode_harness.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "platform/fs.h"
#include "platform/hprose/codec.h"
#include "platform/process.h"

namespace devnode::testing {

std::string devnodeBinary() {
  return DEVNODE_BINARY;
}

#ifdef _WIN32
platform::result<std::unique_ptr<devnodeProcess>> devnodeProcess::start(
    const std::string& root, const std::vector<std::string>& extra) {
  std::vector<std::string> args{devnodeBinary(), "serve", "--root", root, "--port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  // The job object of windowsChild ends the daemon with the test process.
  ASSIGN_OR_RETURN(std::unique_ptr<windowsChild> child, windowsChild::start(args));
  // The ready line: "tarnvel-devnode listening on 127.0.0.1:PORT".
  auto line = child->readLine(std::chrono::seconds(30));
  if (!line) return platform::error("tarnvel-devnode did not become ready: " + line.error().text());
  unsigned port = 0;
  // Reads the digits after the last colon: "...:4321" gives 4, 43, 432, 4321. Without a colon,
  // rfind gives npos and npos + 1 is 0, so the scan starts at the front, and a line that begins
  // with a letter leaves port 0, which is refused below.
  for (size_t i = line->rfind(':') + 1; i < line->size() && (*line)[i] >= '0' && (*line)[i] <= '9';
       ++i) {
    port = port * 10 + static_cast<unsigned>((*line)[i] - '0');
  }
  if (port == 0 || port > 65535) return platform::error("unexpected ready line: " + *line);
  return std::unique_ptr<devnodeProcess>(
      new devnodeProcess(std::move(child), static_cast<uint16_t>(port)));
}

devnodeProcess::~devnodeProcess() {
  kill();
}

void devnodeProcess::kill() {
  if (child_) child_->kill();
}

#else
platform::result<std::unique_ptr<devnodeProcess>> devnodeProcess::start(
    const std::string& root, const std::vector<std::string>& extra) {
  std::vector<std::string> args{devnodeBinary(), "serve", "--root", root, "--port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  // Built before the fork, because the child must not allocate. The pointers refer into args,
  // which must not change from here on.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // O_CLOEXEC closes both ends when the child executes the daemon. The copy that dup2 makes on
  // descriptor 1 lacks that flag, so standard output stays connected.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return platform::error("pipe failed");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return platform::error("fork failed");
  }
  if (pid == 0) {
    // The daemon dies with the test process, even when that one crashes, so it never outlives
    // the test and its temporary root. Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that dies after prctl. If it died between fork and prctl,
    // the child already has another parent and leaves here.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);

  // The ready line: "tarnvel-devnode listening on 127.0.0.1:PORT".
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    char buffer[256];
    ssize_t n = 0;
    // The order counts: the time left is tested first, because a negative timeout would make poll
    // wait without end. A read of 0 means the daemon closed its output, so an early exit is
    // reported at once and not after 30 seconds.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
        (n = ::read(fds[0], buffer, sizeof(buffer))) <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(fds[0]);
      return platform::error("tarnvel-devnode did not become ready: " + line);
    }
    line.append(buffer, static_cast<size_t>(n));
  }
  unsigned port = 0;
  for (size_t i = line.rfind(':') + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    port = port * 10 + static_cast<unsigned>(line[i] - '0');
  }
  // Checked before the cast to uint16_t, which would turn 65537 into 1.
  if (port == 0 || port > 65535) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    return platform::error("unexpected ready line: " + line);
  }
  // The object takes over the read end and keeps it open until kill(); with no reader left, a
  // later write by the daemon would raise SIGPIPE.
  return std::unique_ptr<devnodeProcess>(
      new devnodeProcess(pid, fds[0], static_cast<uint16_t>(port)));
}

devnodeProcess::~devnodeProcess() {
  kill();
}

void devnodeProcess::kill() {
  // pid_ doubles as the running flag. After an explicit kill() the destructor does nothing, where
  // a second round could hit an unrelated process or descriptor that reuses the number.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(out_fd_);
  pid_ = 0;
}

#endif

platform::status runDevnode(const std::string& root, const std::vector<std::string>& args) {
  platform::processOptions options;
  options.working_directory = root;
  return platform::runProcess(devnodeBinary(), args, options);
}

rpcClient::rpcClient(const std::string& base_url, std::chrono::milliseconds timeout)
    : url_(base_url + "/webapi/") {
  platform::http::clientOptions options;
  options.timeout = timeout;
  client_ = platform::http::newClient(options);
}

platform::result<platform::hprose::value> rpcClient::call(std::string_view method,
                                                          const platform::hprose::list& args) {
  ASSIGN_OR_RETURN(auto response,
                   client_->send("POST", url_, {}, platform::hprose::encodeCall(method, args)));
  if (response.status != 200) {
    return platform::error("HTTP status " + std::to_string(response.status));
  }
  ASSIGN_OR_RETURN(auto reply, platform::hprose::decodeReply(response.body));
  // The node's own error text passes through unchanged, so tests can compare it exactly.
  if (reply.isError()) return platform::error(*reply.error);
  return std::move(reply.result);
}

platform::result<std::pair<std::string, std::string>> loginUser(rpcClient& rpc,
                                                                const std::string& root,
                                                                const std::string& dir) {
  std::string key = dir + "/authority.key";
  // The key decides who the user is, so keeping it makes later logins give the same uid. The token
  // is made anew each time, because it logs in once.
  if (!std::filesystem::exists(key)) {
    RETURN_IF_ERROR(runDevnode(root, {"tpki", "genkey", "-o", key}));
  }
  RETURN_IF_ERROR(runDevnode(root, {"tpki", "gencert", "-k", key, "-m", "name=marrowick-user", "-o",
                                    dir + "/authority.ca"}));
  RETURN_IF_ERROR(runDevnode(root, {"tpki", "signppt", "-c", dir + "/authority.ca", "-p", "1", "-m",
                                    "CertFor=Self", "-o", dir + "/login.ppt"}));
  ASSIGN_OR_RETURN(std::string token, platform::readFile(dir + "/login.ppt"));
  ASSIGN_OR_RETURN(auto answer, rpc.call("LoginWithPPT", {token}));
  const auto* sid = answer.find("Sid");
  const auto* uid = answer.find("Uid");
  if (sid == nullptr || uid == nullptr || !sid->isString() || !uid->isString()) {
    return platform::error("unexpected login answer");
  }
  return std::make_pair(sid->asString(), uid->asString());
}

}  // namespace devnode::testing
