/*
 * Brings up the node and the identity service for a test and keeps what clients need to reach
 * them. start() works in a fixed order: the node's URL and id go into the configuration, and a
 * short run of the service binary issues the invitation before the service itself starts.
 * startService() relies on the files and members start() left, so it can follow killService() to
 * bring the service back on the same port and state directory.
 */
#include "running_household.h"

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/process.h"
#include "test_certificate.h"

namespace household::testing {

namespace json = platform::json;
using namespace std::chrono_literals;
using platform::fail;

platform::status runningHousehold::start() {
  ASSIGN_OR_RETURN(node, devnode::testing::devnodeProcess::start(file("node"), {"--test-control"}));
  ASSIGN_OR_RETURN(node_id, platform::readFile(file("node/devnode/hostid")));

  RETURN_IF_ERROR(writeTestCertificate(file("tls.crt"), file("tls.key")));

  ASSIGN_OR_RETURN(int port, freePort());
  endpoint = "https://127.0.0.1:" + std::to_string(port);
  json::value cfg;
  cfg["listen"] = "127.0.0.1:" + std::to_string(port);
  cfg["public_url"] = endpoint;
  cfg["tls_cert"] = file("tls.crt");
  cfg["tls_key"] = file("tls.key");
  cfg["state_dir"] = file("state");
  cfg["tarnvel_root"] = file("node");
  cfg["tarnvel_binary"] = devnode::testing::devnodeBinary();
  cfg["upstream"] = node->url();
  cfg["node_id"] = node_id;
  cfg["app_id"] = "marrowick-household";
  cfg["isolated_upstream"] = true;
  // Copied last, so a test's setting replaces a default of the same name.
  for (const auto& [key, value] : settings) cfg[key] = value;
  RETURN_IF_ERROR(platform::atomicBytes(file("identity.json"), json::encodeIndented(cfg)));

  ASSIGN_OR_RETURN(finished setup,
                   run({IDENTITY_BINARY, "-config", file("identity.json"), "-issue-setup"}));
  if (setup.status != 0) return fail("issue-setup: " + setup.err);
  setup_invitation = setup.out;
  RETURN_IF_ERROR(platform::atomicBytes(file("setup.json"), setup.out));
  auto invitation = json::parse(setup.out);
  if (!invitation || invitation->find("certificate_sha256") == nullptr) {
    return fail("issue-setup printed no invitation: " + setup.out);
  }
  // Must be set before startService(), which pins its health requests to it.
  fingerprint = invitation->find("certificate_sha256")->asString();
  return startService();
}

platform::status runningHousehold::startService() {
  std::vector<std::string> command = launcher;
  // The launcher's words come first, so a launcher has to run the words that follow it as a
  // command.
  command.insert(command.end(), {IDENTITY_BINARY, "-config", file("identity.json")});
  ASSIGN_OR_RETURN(childProcess started, childProcess::start(command));
  service.emplace(std::move(started));
  platform::http::clientOptions options;
  options.pinned_sha256 = fingerprint;
  options.timeout = 2s;
  auto client = platform::http::newClient(options);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Connections refused while the service starts are simply tried again, every 20 ms for about 30
  // s.
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = client->send("GET", endpoint + "/health", {}, "");
    if (answer && answer->status == 200) return platform::ok();
    std::this_thread::sleep_for(20ms);
  }
  return fail("the identity service did not answer on " + endpoint);
}

// Destroying the childProcess ends the process; the state directory stays for the next start.
void runningHousehold::killService() {
  service.reset();
}

}  // namespace household::testing
