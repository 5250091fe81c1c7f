#pragma once

// The node stand-in and the identity service running as real processes on loopback ports, in
// household mode with a self-signed certificate, with the setup invitation issued before the
// service started. The node accepts fault injection. For end-to-end tests; thread-compatible.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../unit/platform/temp_dir.h"
#include "child_process.h"
#include "devnode_harness.h"
#include "platform/json.h"
#include "platform/status.h"

namespace household::testing {

class runningHousehold {
 public:
  // Starts the node, makes the certificate and the configuration, issues the setup invitation
  // (kept in setup.json) and starts the service.
  platform::status start();
  // Starts the service and waits until "/health" answers (it announces nothing when ready).
  platform::status startService();
  // Kills the service at once, as a crash or a power cut would.
  void killService();

  std::string file(const std::string& name) const { return dir.file(name); }

  // Further members of the service's configuration, set before start().
  platform::json::object settings;
  // Put before the service's command line when it starts: a program that starts the service after
  // setting something up (a shell that ignores a signal), or empty.
  std::vector<std::string> launcher;

  platform::tempDir dir;
  std::unique_ptr<devnode::testing::devnodeProcess> node;
  std::optional<childProcess> service;
  std::string endpoint;     // https://127.0.0.1:PORT
  std::string fingerprint;  // the certificate's SHA-256, as invitations publish it
  std::string node_id;
  std::string setup_invitation;  // the JSON line -issue-setup printed
};

}  // namespace household::testing
