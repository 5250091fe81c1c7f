#pragma once

// The running node: binds 127.0.0.1 on the root's service port and serves
//   POST /webapi/          the RPC surface (rpc.h)
//   GET|HEAD /ipfs/, /vc/  the content gateway (gateway.h)
//   POST /devnode/admin    operations of the node's own command line (files, velloc), allowed
//                          only with the root's admin token (header X-Devnode-Admin-Token)
//   POST /devnode/control  fault injection, only with test control switched on
// It holds an exclusive lock on the root while it runs, so two daemons never share a store.
//
// Node transport mode (relaying devices to the identity service) is announced by the health
// answer; the relay itself attaches here as a further component of the daemon.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "platform/http.h"
#include "platform/status.h"

namespace devnode {

class store;
class faultInjector;
class rpcService;

struct daemonOptions {
  std::string root;                   // the node root folder (created when missing)
  std::string web_dir;                // the household application's files; "" for a built-in page
  std::string app_version = "1.0.0";  // version installed by "velloc sync"
  std::optional<int> port;            // overrides SystemVars.json; 0 picks a free port
  bool test_control = false;
  bool transport_mode = false;
};

// Thread-safe.
class daemon {
 public:
  // Opens the root and starts serving; the port actually bound is written to SystemVars.json.
  static platform::result<std::unique_ptr<daemon>> start(daemonOptions options);
  ~daemon();
  daemon(const daemon&) = delete;
  daemon& operator=(const daemon&) = delete;

  uint16_t port() const;
  // Blocks until the server stops or fails.
  platform::status wait();
  void stop();

 private:
  explicit daemon(daemonOptions options);

  void handle(platform::http::request& r, platform::http::responseWriter& w);
  void handleRpc(platform::http::request& r, platform::http::responseWriter& w);
  void handleAdmin(platform::http::request& r, platform::http::responseWriter& w);
  void handleControl(platform::http::request& r, platform::http::responseWriter& w);
  // Installs the household application from the web folder (or the built-in page).
  platform::result<std::string> installApp(const std::string& aid, const std::string& version);

  // Constant once started.
  const daemonOptions options_;
  std::string host_id_;
  std::string admin_token_;
  std::unique_ptr<platform::fileLock> lock_;
  std::unique_ptr<store> store_;
  std::unique_ptr<faultInjector> faults_;  // null without test control
  std::unique_ptr<rpcService> rpc_;
  // Last, so that it stops (and its handlers end) before the rest goes away.
  std::unique_ptr<platform::http::server> server_;
};

}  // namespace devnode
