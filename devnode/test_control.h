#pragma once

// A client of the daemon's fault-injection endpoint (POST /devnode/control, present only when
// the daemon runs with --test-control), for end-to-end tests and benchmarks.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/status.h"

namespace devnode {

// Thread-safe.
class testControl {
 public:
  // `base_url` is the daemon's address, e.g. "http://127.0.0.1:4800".
  explicit testControl(std::string base_url);

  // The next `count` calls of `method` answer the error `text`.
  platform::status failNext(std::string_view method, int count, std::string_view text);
  // After `skip` calls of `method` that go through, the next `count` answer the error `text`
  // (the Nth call: skip N-1). Admin operations ("velloc.sync", "files.mkdir", ...) count too.
  platform::status failAfter(std::string_view method, int skip, int count, std::string_view text);
  // After `skip` successful calls of `method`, the next `count` do their work and answer `result`
  // instead (when both are objects, only the members `result` names are replaced).
  platform::status alterAnswers(std::string_view method, int skip, int count,
                                platform::json::value result);
  // The next `count` gateway requests answer `status` with a short text body.
  platform::status gatewayStatus(int status, int count);
  // The next `count` gateway requests are served with this Content-Range header.
  platform::status gatewayContentRange(std::string_view range, int count);
  // The next `count` gateway requests declare their whole length and send half the body.
  platform::status gatewayShortBody(int count);
  // Every call of `method` waits `delay` first; zero removes the delay.
  platform::status delay(std::string_view method, std::chrono::milliseconds delay);
  // Lets anonymous callers (and every user) read private containers, or stops it.
  platform::status allowAnonymousReads(bool on);
  // These sessions (or all live ones) answer "2:session id is not safe!" from now on.
  platform::status markSessionsUnsafe(const std::vector<std::string>& sids);
  platform::status markAllSessionsUnsafe();
  // Holds every RPC and gateway request until release() (at most 10 minutes).
  platform::status hold();
  platform::status release();
  // The next `count` calls of `method` run but their replies are lost (the connection ends).
  platform::status loseReply(std::string_view method, int count);
  // Hscan answers at most `count` rows per call (0: no cap).
  platform::status capScan(int count);
  // Removes every fault.
  platform::status reset();

 private:
  platform::status post(platform::json::object body);

  const std::string url_;
  const std::unique_ptr<platform::http::client> client_;
};

}  // namespace devnode
