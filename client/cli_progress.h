#pragma once

// What the commands that move files (get, put, backup) share: their progress on the error stream,
// and the wait for the one-time upgrade of a member's old drive.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "client/cli.h"
#include "client/drive.h"

namespace client {

// A transfer's progress on the error stream: a bar with the rate and the time left, redrawn in
// place on a terminal; a plain line every two seconds elsewhere; nothing with --json. Used by one
// command at a time.
class progressView {
 public:
  explicit progressView(cliContext& ctx);

  // The transfer starts (or starts again) now.
  void start();
  // `done` of `total` bytes, `resumed` of them there before this run (they do not count toward
  // the rate); `suffix` follows the bar or line. Drawn at most every interval unless `final`.
  void update(int64_t done, int64_t total, int64_t resumed, const std::string& suffix = "",
              bool final = false);
  // A line of its own between the bar's redraws.
  void line(const std::string& text);
  // Ends a bar line so that the next output starts on its own line.
  void endBar();

 private:
  cliContext& ctx_;
  const bool terminal_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point shown_;
  bool bar_open_ = false;
};

// How long a command waits for the one-time upgrade of an old drive, and how often it asks.
inline constexpr auto kUpgradeWait = std::chrono::minutes(3);
inline constexpr auto kUpgradePoll = std::chrono::seconds(1);

// Runs `call` until the service no longer answers that the drive is being upgraded, telling the
// person once why they wait.
template <class fn>
auto afterUpgrade(cliContext& ctx, fn&& call) -> decltype(call()) {
  auto deadline = std::chrono::steady_clock::now() + kUpgradeWait;
  bool told = false;
  for (;;) {
    auto answer = call();
    if (answer || !answer.error().isRefused() || answer.error().text() != kDriveMigrating ||
        std::chrono::steady_clock::now() >= deadline) {
      return answer;
    }
    if (!told && !ctx.json()) {
      ctx.env().err << "marrowick: your drive is being upgraded on the node; waiting for it...\n";
      ctx.env().err.flush();
      told = true;
    }
    std::this_thread::sleep_for(kUpgradePoll);
  }
}

}  // namespace client
