#pragma once

// Start-up of the long-running service: configuration, lock, state, node, and the listener.

#include <string>

#include "platform/status.h"

namespace app {

struct startOptions {
  std::string config_path;
  bool issue_setup = false;  // write a setup invitation and exit instead of serving
  std::string review_name;   // issue a review invitation for this name and exit
};

// Runs the start-up steps in order and then serves until the listener fails. Returns the first
// failure (which the caller logs as fatal); returns success only after a one-shot action.
platform::status start(const startOptions& options);

}  // namespace app
