/*
 * Implements the runtime interface with no state and no I/O: the overrides that return a status or
 * result all hand back the same error from one private helper, so a benchmark that does reach the
 * node gets a failure it can report.
 */
#pragma once

// A node runtime for benchmarks whose requests never reach the node: every node call fails.

#include <map>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "platform/json.h"

namespace bench {

class noNode : public core::runtime {
 public:
  platform::status provision(core::user&) override { return unavailable(); }
  platform::status provisionBackups(core::user&) override { return unavailable(); }
  platform::status identity(core::user&) override { return unavailable(); }
  // A bool cannot carry the error, so this answers that nothing is pending.
  bool identityPending(const core::user&) override { return false; }
  platform::result<platform::json::value> entry(const core::user&, std::string_view,
                                                const std::map<std::string, std::string>&,
                                                std::string_view) override {
    return unavailable();
  }
  platform::result<std::string> storeAvatar(core::user&, std::string_view) override {
    return unavailable();
  }

 private:
  static platform::error unavailable() { return platform::error("no node in this benchmark"); }
};

}  // namespace bench
