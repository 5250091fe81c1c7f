#pragma once

// Test-only fault injection. The daemon creates one only when started with --test-control and
// configures it through its control endpoint; every RPC call and gateway request passes
// through it. Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

namespace devnode {

class faultInjector {
 public:
  faultInjector() = default;
  faultInjector(const faultInjector&) = delete;
  faultInjector& operator=(const faultInjector&) = delete;

  // Called before an RPC call of `method` (any case): waits while requests are held, sleeps for
  // the method's delay, and returns the error text of a pending failure of the method (using it
  // up), or nullopt.
  std::optional<std::string> beforeCall(std::string_view method) EXCLUDES(mu_);
  // Waits while requests are held (at most kMaxHold; then the request goes on).
  void waitWhileHeld() EXCLUDES(mu_);

  // Whether a session was marked unsafe.
  bool isUnsafe(const std::string& sid) EXCLUDES(mu_);
  // Whether anonymous callers (and every user) may read private containers.
  bool anonymousReads() EXCLUDES(mu_);

  // The next `count` calls of `method` fail with `text`.
  void failNext(std::string_view method, int64_t count, std::string text) EXCLUDES(mu_);
  // Every call of `method` waits `delay` first (zero removes the delay).
  void setDelay(std::string_view method, std::chrono::milliseconds delay) EXCLUDES(mu_);
  void setAnonymousReads(bool on) EXCLUDES(mu_);
  // Calls with these session ids answer "2:session id is not safe!" from now on.
  void markUnsafe(const std::vector<std::string>& sids) EXCLUDES(mu_);
  // Holds every request until release() (or kMaxHold).
  void hold() EXCLUDES(mu_);
  void release() EXCLUDES(mu_);
  // The next `count` calls of `method` run (their change is made) but their reply is lost: the
  // connection ends before the answer arrives. Zero or less removes the fault.
  void loseReplyNext(std::string_view method, int64_t count) EXCLUDES(mu_);
  // Called after a call of `method` ran: whether its reply is to be lost (using one up).
  bool takeLostReply(std::string_view method) EXCLUDES(mu_);
  // Hscan answers at most `count` rows whatever the caller asked for (0: no cap).
  void setScanCap(int64_t count) EXCLUDES(mu_);
  int64_t scanCap() EXCLUDES(mu_);

  // Back to no faults; held requests go on.
  void reset() EXCLUDES(mu_);

  static constexpr std::chrono::minutes kMaxHold{10};

 private:
  struct failure {
    int64_t remaining = 0;
    std::string text;
  };

  platform::mutex mu_;
  platform::condVar released_{&mu_};
  bool held_ GUARDED_BY(mu_) = false;
  bool anonymous_reads_ GUARDED_BY(mu_) = false;
  std::map<std::string, failure> failures_ GUARDED_BY(mu_);  // by lower-case method
  std::map<std::string, std::chrono::milliseconds> delays_ GUARDED_BY(mu_);
  std::set<std::string> unsafe_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> lost_replies_ GUARDED_BY(mu_);  // by lower-case method
  int64_t scan_cap_ GUARDED_BY(mu_) = 0;
};

// Lower-case ASCII form of a method name (names are matched ignoring case).
std::string lowerMethod(std::string_view method);

}  // namespace devnode
