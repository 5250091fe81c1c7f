#pragma once

// Hprose 3 RPC calls over HTTP: one POST per call to a fixed endpoint, the reply decoded.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/hprose/value.h"
#include "platform/status.h"

namespace platform::hprose {

// Something that performs Hprose calls. Implementations are thread-safe.
class caller {
 public:
  virtual ~caller() = default;
  // Calls `method` with positional `args`. An error reply of the peer comes back as an error whose
  // text is the peer's text, verbatim; transport failures (connection, time-out with kTimeout,
  // HTTP status other than 200, an oversized or undecodable reply) as errors naming the method.
  virtual result<value> call(std::string_view method, const list& args) = 0;
};

struct httpCallerOptions {
  std::chrono::milliseconds timeout{45000};
  size_t max_reply_bytes = 64u << 20;
};

// POSTs calls to `endpoint` (a full URL), keeping connections alive between calls and never
// following redirects.
std::unique_ptr<caller> newHttpCaller(std::string endpoint, httpCallerOptions options);

}  // namespace platform::hprose
