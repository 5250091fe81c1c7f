// The README's run command, scripts/demo, from a fresh copy of the sources as a new user meets it:
// with npm and apt unreachable it still reaches the claim instructions, the step it prints works
// when typed into the shell it describes, its secrets are owner-only, a second demo refuses
// without touching the running one, a busy port names the setting that moves it, and Ctrl-C stops
// it. The three programs come from this build tree (MARROWICK_DEMO_PREBUILT): the build itself is
// what the rest of the suite builds.

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "../../unit/platform/temp_dir.h"
#include "child_process.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace household::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Copies the files git knows of (tracked and new, not ignored) from the source tree to `to`.
platform::status copySources(const std::string& to) {
  ASSIGN_OR_RETURN(std::string git, platform::findExecutable("git"));
  ASSIGN_OR_RETURN(finished listed,
                   run({git, "-C", MARROWICK_SOURCE_DIR, "ls-files", "-co", "--exclude-standard"}));
  if (listed.status != 0) return platform::error("git ls-files: " + listed.err);
  std::istringstream lines(listed.out);
  std::string name;
  while (std::getline(lines, name)) {
    fs::path from = fs::path(MARROWICK_SOURCE_DIR) / name;
    if (!fs::is_regular_file(from)) continue;  // deleted in the working tree
    fs::path target = fs::path(to) / name;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    fs::copy_file(from, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return platform::error("copy " + name + ": " + ec.message());
  }
  return platform::ok();
}

// Commands that must not run: each records its name in `log` and fails.
platform::status makeTrap(const std::string& dir, const std::string& log) {
  for (const char* name : {"npm", "npx", "apt-get", "apt"}) {
    std::string script = "#!/bin/sh\necho " + std::string(name) + " >> " + log + "\nexit 1\n";
    RETURN_IF_ERROR(platform::atomicBytes(dir + "/" + name, script));
    fs::permissions(dir + "/" + name, fs::perms::owner_all);
  }
  return platform::ok();
}

std::string modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", st.st_mode & 07777);
  return text;
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(copySources(first_.path()));
    ASSERT_TRUE(copySources(second_.path()));
    ASSERT_TRUE(platform::makeDirectories(tools_.file("bin"), 0700));
    ASSERT_TRUE(makeTrap(tools_.file("bin"), tools_.file("called")));
  }

  // scripts/demo of the copy `root` on the given ports, with the trap commands first on the PATH
  // and npm's registry unreachable.
  std::vector<std::string> demo(const std::string& root, int port, int node_port) {
    return {"/usr/bin/env",
            "PATH=" + tools_.file("bin") + ":" + std::getenv("PATH"),
            "npm_config_registry=http://127.0.0.1:9/",
            "MARROWICK_DEMO_PREBUILT=" MARROWICK_BUILD_DIR,
            "MARROWICK_DEMO_PORT=" + std::to_string(port),
            "MARROWICK_DEMO_NODE_PORT=" + std::to_string(node_port),
            "bash",
            root + "/scripts/demo"};
  }

  void TearDown() override {
    // A demo left running by a failed check stops its programs as Ctrl-C would.
    if (running) {
      running->signal(SIGTERM);
      (void)running->wait(30s);
    }
  }

  platform::tempDir first_, second_, tools_;
  std::optional<childProcess> running;
};

TEST_F(DemoTest, FromAFreshCopyToTheClaimAndBack) {
  auto port = freePort(), node_port = freePort();
  ASSERT_TRUE(port && node_port);
  auto started = childProcess::start(demo(first_.path(), *port, *node_port));
  ASSERT_TRUE(started) << started.error().text();
  running.emplace(std::move(*started));

  // Reads the printed lines up to the claim step.
  std::string claim, source, printed;
  while (claim.empty()) {
    auto line = running->readLine(90s);
    ASSERT_TRUE(line) << line.error().text() << "\nprinted so far:\n" << printed;
    printed += *line + "\n";
    if (line->starts_with("  source ")) source = line->substr(2);
    if (line->find("enroll demo/setup-invitation.json") != std::string::npos) claim = *line;
  }
  EXPECT_NE(printed.find("] Checking the build tools"), std::string::npos) << printed;
  EXPECT_NE(printed.find("] Ready"), std::string::npos) << printed;
  EXPECT_NE(printed.find("second terminal"), std::string::npos) << printed;
  EXPECT_EQ(claim.rfind("  marrowick --profile demo/phone enroll", 0), 0u) << claim;
  EXPECT_FALSE(fs::exists(tools_.file("called"))) << *platform::readFile(tools_.file("called"));

  // Secrets are for this account only.
  EXPECT_EQ(modeOf(first_.file("demo/setup-invitation.json")), "0600");
  EXPECT_EQ(modeOf(first_.file("demo/private/identity.json")), "0600");
  EXPECT_EQ(modeOf(first_.file("demo/private/tls.key")), "0600");

  // A second demo of the same folder refuses before touching the running one's files.
  auto node_log = platform::readFile(first_.file("demo/node.log"));
  ASSERT_TRUE(node_log);
  auto again = run(demo(first_.path(), *port, *node_port));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->status, 1);
  EXPECT_NE(again->err.find("another demo is already running"), std::string::npos) << again->err;
  EXPECT_EQ(platform::readFile(first_.file("demo/node.log")).value_or(""), *node_log);

  // Another folder's demo on the same service port names the setting that moves it.
  auto other_node_port = freePort();
  ASSERT_TRUE(other_node_port);
  auto busy = run(demo(second_.path(), *port, *other_node_port));
  ASSERT_TRUE(busy) << busy.error().text();
  EXPECT_EQ(busy->status, 1);
  EXPECT_NE(busy->err.find("MARROWICK_DEMO_PORT="), std::string::npos) << busy->err;

  // The printed step works when typed into the shell the demo describes.
  auto claimed = run({"/bin/bash", "-c", source + " && " + claim});
  ASSERT_TRUE(claimed) << claimed.error().text();
  EXPECT_EQ(claimed->status, 0) << claimed->out << claimed->err;
  EXPECT_NE(claimed->out.find("for Ann, administrator"), std::string::npos) << claimed->out;

  // Ctrl-C stops the demo and both programs.
  running->signal(SIGINT);
  auto stopped = running->wait(30s);
  running.reset();
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->status, 130) << stopped->err;
  EXPECT_NE(stopped->out.find("demo stopped"), std::string::npos) << stopped->out;
  // Nothing holds the demo's lock any more: the node stand-in and the service have ended too.
  auto flock = platform::findExecutable("flock");
  ASSERT_TRUE(flock) << flock.error().text();
  auto free = run({*flock, "-n", first_.file("demo/demo.lock"), "true"});
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_EQ(free->status, 0) << free->err;
}

}  // namespace
}  // namespace household::testing
