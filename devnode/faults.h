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

#include "platform/json.h"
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

  // The next `count` calls of `method` fail with `text`, after `skip` calls that go through: the
  // (skip+1)th call fails first.
  void failNext(std::string_view method, int64_t count, std::string text, int64_t skip = 0)
      EXCLUDES(mu_);

  // Answers that are wrong in form although the call did its work (a short VFSetData count, an
  // empty Sid, another container id): after `skip` successful calls of `method`, the next
  // `count` successful ones answer `result` instead of their own. When both are objects, the
  // members of `result` replace (or add) only those members.
  void alterAnswers(std::string_view method, int64_t count, int64_t skip,
                    platform::json::value result) EXCLUDES(mu_);
  // Called after a call of `method` succeeded: the replacement of its answer, when one is due
  // (using it up).
  std::optional<platform::json::value> answerFor(std::string_view method) EXCLUDES(mu_);

  // A wrong answer of the content gateway.
  struct gatewayFault {
    enum class kind {
      kStatus,        // answers `status` with a short text body, without serving the request
      kContentRange,  // serves the request with the Content-Range header set to `content_range`
      kShortBody,     // declares the whole length but ends the connection after half the body
    };
    kind what = kind::kStatus;
    int status = 500;
    std::string content_range;
    // Only requests whose first byte is at or after this one count (a reader that asks for
    // several ranges at once reaches the gateway in any order).
    int64_t from_byte = 0;
  };
  // After `skip` gateway requests, the next `count` answer as `fault` says.
  void failGateway(gatewayFault fault, int64_t count, int64_t skip) EXCLUDES(mu_);
  // Called for each gateway request, with the first byte it asks for: the fault to apply to it,
  // if one is due (using it up).
  std::optional<gatewayFault> gatewayFaultFor(int64_t first_byte) EXCLUDES(mu_);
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
    int64_t skip = 0;  // calls still to let through first
  };
  struct alteration {
    int64_t remaining = 0;
    int64_t skip = 0;
    platform::json::value result;
  };
  struct gatewayFaults {
    int64_t remaining = 0;
    int64_t skip = 0;
    gatewayFault fault;
  };

  platform::mutex mu_;
  platform::condVar released_{&mu_};
  bool held_ GUARDED_BY(mu_) = false;
  bool anonymous_reads_ GUARDED_BY(mu_) = false;
  std::map<std::string, failure> failures_ GUARDED_BY(mu_);  // by lower-case method
  std::map<std::string, std::chrono::milliseconds> delays_ GUARDED_BY(mu_);
  std::set<std::string> unsafe_ GUARDED_BY(mu_);
  std::map<std::string, alteration> alterations_ GUARDED_BY(mu_);  // by lower-case method
  std::optional<gatewayFaults> gateway_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> lost_replies_ GUARDED_BY(mu_);  // by lower-case method
  int64_t scan_cap_ GUARDED_BY(mu_) = 0;
};

// Lower-case ASCII form of a method name (names are matched ignoring case).
std::string lowerMethod(std::string_view method);

}  // namespace devnode
