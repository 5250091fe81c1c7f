#include "app/start.h"

#include <cstdio>
#include <memory>

#include "app/listener.h"
#include "catalog/catalog_entries.h"
#include "catalog/catalog_runtime.h"
#include "catalog/catalog_uploads.h"
#include "catalog/catalog_worker.h"
#include "core/config.h"
#include "core/service.h"
#include "core/state.h"
#include "household/web.h"
#include "node/runtime_impl.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/log.h"
#include "protocol/envelope.h"
#include "protocol/operations.h"
#include "protocol/sealed.h"
#include "protocol/transport_key.h"

namespace app {

using platform::fail;
using platform::result;
using platform::status;
namespace http = platform::http;

namespace {

constexpr std::string_view kLockFile = "service.lock";
constexpr std::string_view kContentResetFile = "content-reset.json";

// What start-up has built so far; owned by `start` for the life of the process.
struct startup {
  core::config cfg;
  std::unique_ptr<platform::fileLock> lock;
  std::shared_ptr<http::tlsServerContext> tls;
  std::string fingerprint;
  std::unique_ptr<core::service> svc;
  std::unique_ptr<node::runtimeImpl> node;
  std::unique_ptr<catalog::catalogRuntime> catalogs;
  std::unique_ptr<catalog::driveCatalogs> drive;
  std::unique_ptr<catalog::catalogUploads> commits;
  // Declared after what it uses, so that it stops before any of it goes.
  std::unique_ptr<catalog::catalogWorker> worker;

  // Background migrations and the catalog worker use the catalog side: they end before it goes.
  ~startup() {
    if (worker) worker->stop();
    if (svc) svc->tasks.wait();
  }
};

std::string stateFile(const core::config& cfg, std::string_view name) {
  return cfg.state_dir + "/" + std::string(name);
}

status readConfiguration(startup& up, const std::string& path) {
  ASSIGN_OR_RETURN(up.cfg, core::readConfig(path));
  return core::validateConfig(up.cfg);
}

status takeStateDirectory(startup& up) {
  RETURN_IF_ERROR(platform::makeDirectories(up.cfg.state_dir, 0700));
  auto lock = platform::lockFileExclusive(stateFile(up.cfg, kLockFile));
  if (!lock) {
    // Only a lock held by another process means another service; a lock file that cannot be
    // opened (a folder in its place, permissions, an I/O error) is reported as it is.
    if (lock.error().isBusy()) {
      return fail("identity service is already running; stop it before issuing setup");
    }
    return lock.error();
  }
  up.lock = std::move(*lock);
  return platform::ok();
}

// Household mode serves TLS itself and publishes the certificate's fingerprint to devices.
status loadCertificate(startup& up) {
  if (up.cfg.isNodeTransport()) return platform::ok();
  ASSIGN_OR_RETURN(up.tls,
                   http::loadTlsServer(up.cfg.tls_cert, up.cfg.tls_key, http::tlsMinimum::kTls13));
  ASSIGN_OR_RETURN(up.fingerprint, platform::crypto::certificateFingerprint(up.cfg.tls_cert));
  return platform::ok();
}

status loadIdentityState(startup& up) {
  std::string on_disk;
  ASSIGN_OR_RETURN(core::state st,
                   core::loadState(stateFile(up.cfg, core::kStateFile), up.cfg.node_id, &on_disk));
  // An unfinished content reset must be completed before devices may see the drives again.
  auto reset = platform::statType(stateFile(up.cfg, kContentResetFile));
  if (!reset || *reset != platform::fileType::kMissing) {
    return fail("content reset is unfinished; complete the node-local reset before starting");
  }
  up.svc =
      std::make_unique<core::service>(up.cfg, up.fingerprint, std::move(st), std::move(on_disk));
  return platform::ok();
}

// Builds the node runtime and proves that the matching household application answers.
status prepareNode(startup& up) {
  up.node = std::make_unique<node::runtimeImpl>(up.cfg, node::newNodeRpc(up.cfg.upstream));
  RETURN_IF_ERROR(up.node->prepare());
  up.svc->node = up.node.get();
  up.catalogs = std::make_unique<catalog::catalogRuntime>(*up.node);
  up.drive = std::make_unique<catalog::driveCatalogs>(*up.catalogs);
  up.svc->catalog = up.drive.get();
  up.commits = std::make_unique<catalog::catalogUploads>(*up.catalogs);
  up.svc->commits = up.commits.get();
  return platform::ok();
}

// Members who joined before backups had a container of their own get one now.
status provisionMissingBackups(core::service& s) {
  platform::mutexGuard lock(s.mu);
  for (auto& [id, member] : s.st.users) {
    if (!member.isActive() || !member.backup_mid.empty()) continue;
    RETURN_IF_ERROR(s.node->provisionBackups(member));
    member.revision++;
    RETURN_IF_ERROR(protocol::syncUser(s, id));
  }
  return platform::ok();
}

// Member records whose publication to the node failed (or was cut short) before the last stop
// are published again; a failure is logged and left for the member's next change.
void publishPendingRecords(core::service& s) {
  platform::mutexGuard lock(s.mu);
  protocol::publishPendingRecords(s);
}

status loadUploads(core::service& s) {
  platform::mutexGuard lock(s.mu);
  return s.loadUploads();
}

// Writes a new one-time setup invitation as one JSON line on standard output. Only a node without
// members gets one: a half-finished claim must be resumed with its own invitation.
status issueSetup(core::service& s) {
  platform::mutexGuard lock(s.mu);
  if (!s.st.users.empty()) {
    return fail("node already has users or an interrupted claim; resume it instead");
  }
  s.st.invitations.clear();
  platform::json::value invitation = protocol::invite(s, "setup", "", "local");
  RETURN_IF_ERROR(s.save());
  std::string line = platform::json::encodeLine(invitation);
  // The invitation carries the claim's secret: a file it is redirected to is the owner's only.
  platform::makeStandardOutputPrivate();
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return fail("write setup invitation: standard output failed");
  }
  return platform::ok();
}

// A device route whose refusals while the service is fatal reach the operator's log.
http::handler deviceRoute(core::service& s, http::handler h) {
  return [&s, h = std::move(h)](http::request& r, http::responseWriter& w) {
    h(r, w);
    if (s.isFatal()) s.noteRefusedWhileFatal();
  };
}

http::handler routes(core::service& s) {
  auto table = std::make_shared<routeTable>();
  table->add("/v1/request", deviceRoute(s, [&s](http::request& r, http::responseWriter& w) {
               protocol::handle(s, r, w);
             }));
  table->add("/v1/sealed", deviceRoute(s, [&s](http::request& r, http::responseWriter& w) {
               protocol::sealed(s, r, w);
             }));
  table->add("/v1/file",
             [&s](http::request& r, http::responseWriter& w) { protocol::serveFile(s, r, w); });
  table->add("/health", [&s](http::request&, http::responseWriter& w) { health(s.cfg, w); });
  // Every other path: the household web app, fetched from the node.
  auto web = std::make_shared<household::webFront>(s.cfg);
  table->add("/", [web](http::request& r, http::responseWriter& w) { web->serve(r, w); });
  return withSecurityHeaders(
      s.cfg.origin(), [table](http::request& r, http::responseWriter& w) { table->serve(r, w); });
}

// Request bodies are read whole by the listener before a handler runs, within the largest body
// each route accepts; a longer body reaches the route as "too large" without being read.
http::bodyRule bodyRuleOf(const http::request& r) {
  std::string path = http::requestPath(r);
  http::bodyRule rule;
  if (path == "/v1/request") {
    rule.max_bytes = protocol::kMaxRequestBytes;
  } else if (path == "/v1/sealed") {
    rule.max_bytes = protocol::kMaxSealedBytes;
  } else {
    rule.max_bytes = 64 * 1024;  // the other routes read no body
  }
  return rule;
}

status serve(startup& up) {
  http::serverOptions options;
  options.body_rule = bodyRuleOf;
  if (up.cfg.isNodeTransport()) {
    // Every connection comes from the node on the loopback: limits per address would only
    // limit the node.
    options.max_connections_per_address = 0;
    options.max_unfinished_bodies_per_address = 0;
  }
  options.listen = up.cfg.listen;
  options.read_header_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(60);
  options.write_timeout = std::chrono::seconds(300);
  options.idle_timeout = std::chrono::seconds(60);
  options.max_header_bytes = 8192;
  options.tls = up.tls;
  ASSIGN_OR_RETURN(auto server, http::serve(std::move(options), routes(*up.svc)));
  platform::logf("Marrowick identity service ready listen={} scheme={} public_url={}",
                 up.cfg.listen, up.tls ? "https" : "http", up.cfg.origin());
  return server->wait();
}

void logStart(const core::config& cfg) {
  platform::logf("Marrowick identity service starting version={} mode={} listen={} state_dir={}",
                 MARROWICK_VERSION, cfg.isNodeTransport() ? "node-transport" : "household",
                 cfg.listen, cfg.state_dir);
}

}  // namespace

status start(const startOptions& options) {
  startup up;
  RETURN_IF_ERROR(readConfiguration(up, options.config_path));
  // One-shot commands print their result; only the long-running service announces itself.
  bool serving = !options.issue_setup && options.review_name.empty();
  if (serving) logStart(up.cfg);
  RETURN_IF_ERROR(takeStateDirectory(up));
  RETURN_IF_ERROR(loadCertificate(up));
  RETURN_IF_ERROR(loadIdentityState(up));
  RETURN_IF_ERROR(protocol::loadTransportKey(*up.svc));
  RETURN_IF_ERROR(prepareNode(up));
  RETURN_IF_ERROR(provisionMissingBackups(*up.svc));
  publishPendingRecords(*up.svc);
  RETURN_IF_ERROR(loadUploads(*up.svc));
  if (options.issue_setup) return issueSetup(*up.svc);
  if (!options.review_name.empty()) {
    return fail("-issue-review is not available in this build of the service");
  }
  // Commits accepted uploads and publishes the catalogs; at its start it sweeps the incoming
  // folder and opens every member's catalog, so that a change that was committed but never
  // published before the last stop is published now.
  up.worker = std::make_unique<catalog::catalogWorker>(*up.svc, *up.catalogs, *up.commits);
  up.worker->start();
  return serve(up);
}

}  // namespace app
