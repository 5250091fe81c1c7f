#pragma once

// The upload tests' household: the node stand-in and the service as real processes, a phone
// enrolled as the first member (profile "phone") whose drive has its catalog, and what the tests
// look at: the marrowick command line, the phone as a device, and the acknowledged offsets of the
// uploads the service is receiving. POSIX (the tests send signals).

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/profile.h"
#include "core/config.h"
#include "core/upload.h"
#include "platform/fs.h"
#include "running_household.h"

namespace household::testing {

// `size` bytes that differ from those of another `seed`, made a word at a time (fast enough for a
// gigabyte).
inline std::string content(int64_t size, unsigned seed = 0) {
  std::string out(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t word = (i + seed) * 0x9E3779B97F4A7C15ull;
    std::memcpy(out.data() + i, &word, std::min<size_t>(8, out.size() - i));
  }
  return out;
}

class uploadHousehold : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    auto started = h_.start();
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_EQ(cli({"enroll", h_.file("setup.json"), "--platform", "ios", "--label", "Ann's phone",
                   "--name", "Ann"})
                  .status,
              0);
    // The first drive request creates the member's catalog in the background.
    for (int i = 0; i < 200 && cli({"ls"}).status != 0; ++i) std::this_thread::sleep_for(50ms);
    auto cfg = core::readConfig(h_.file("identity.json"));
    ASSERT_TRUE(cfg) << cfg.error().text();
    state_dir_ = cfg->state_dir;
  }

  std::vector<std::string> argv(const std::vector<std::string>& args) {
    std::vector<std::string> out = {MARROWICK_BINARY, "--profile", h_.file("phone")};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  // Runs marrowick with the phone's profile (at most a minute).
  finished cli(const std::vector<std::string>& args) {
    auto done = run(argv(args));
    EXPECT_TRUE(done) << done.error().text();
    return done ? *done : finished{};
  }
  platform::result<childProcess> startCli(const std::vector<std::string>& args) {
    return childProcess::start(argv(args));
  }

  // A fresh caller of the phone's profile (connections do not outlive a service restart).
  std::optional<client::caller> phone() {
    auto p = client::profile::load(h_.file("phone"));
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return std::nullopt;
    auto c = p->openCaller(client::httpConnector());
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return std::nullopt;
    return std::move(*c);
  }

  // The acknowledged offsets of the uploads being received.
  std::vector<int64_t> acknowledged() {
    std::vector<int64_t> out;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(state_dir_) / "incoming", ec)) {
      if (entry.path().extension() != ".ack") continue;
      auto record = platform::readFile(entry.path().string());
      auto offset = record ? core::decodeAckedOffset(*record) : std::nullopt;
      if (offset) out.push_back(*offset);
    }
    return out;
  }
  // Waits (at most five minutes) until an upload's acknowledged offset passes `wanted`.
  template <class Predicate>
  bool waitForAcknowledged(Predicate wanted) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + 5min;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<int64_t> offsets = acknowledged();
      if (std::any_of(offsets.begin(), offsets.end(), wanted)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Runs marrowick with `args` and kills it at once when the service has acknowledged an
  // offset `wanted` accepts (of any upload).
  void killOnceAcknowledged(const std::vector<std::string>& args,
                            const std::function<bool(int64_t)>& wanted) {
    auto first = startCli(args);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(waitForAcknowledged(wanted));
    first->kill();
    auto killed = first->wait(std::chrono::seconds(10));
    ASSERT_TRUE(killed) << killed.error().text();
    ASSERT_EQ(killed->status, -1) << "the upload ended before it was killed: " << killed->err;
  }

  runningHousehold h_;
  std::string state_dir_;
};

}  // namespace household::testing
