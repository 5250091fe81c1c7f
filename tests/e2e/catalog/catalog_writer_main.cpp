// A small program that commits one catalog change against a node, as the service would: the end
// to end test kills it (SIGKILL) in the middle of a commit and checks what a restart repairs.
//
//   catalog_writer UPSTREAM NODE_ROOT NODE_BINARY STATE_DIR MEMBER_ID AUTHORITY_UID CATALOG_MID
//                  PATH CID [--serve]
//
// Replaces the content of the file at PATH (in the area "files") with CID, printing "committed"
// when done; exits 1 with the error on standard error otherwise. With --serve it runs the catalog
// worker over the member's catalog as the service does, and keeps running after the commit until
// it is killed.

#include <cstdio>
#include <string>
#include <thread>

#include "catalog/catalog_runtime.h"
#include "catalog/catalog_tx.h"
#include "catalog/catalog_uploads.h"
#include "catalog/catalog_worker.h"
#include "core/service.h"
#include "node/runtime_impl.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  // The test reads "committed" as a line: no carriage return before the line feed on Windows.
  platform::useBinaryStandardStreams();
  bool serve = argc == 11 && std::string(argv[10]) == "--serve";
  if (argc != 10 && !serve) {
    std::fprintf(stderr,
                 "usage: catalog_writer UPSTREAM ROOT BINARY STATE MEMBER UID MID PATH CID\n");
    return 2;
  }
  core::config cfg;
  cfg.upstream = argv[1];
  cfg.tarnvel_root = argv[2];
  cfg.tarnvel_binary = argv[3];
  cfg.state_dir = argv[4];
  cfg.app_id = "marrowick-household";
  core::user member;
  member.id = argv[5];
  member.authority_uid = argv[6];
  member.catalog_mid = argv[7];
  member.state = "active";
  std::string path = argv[8];
  std::string cid = argv[9];

  node::runtimeImpl runtime(cfg, node::newNodeRpc(cfg.upstream));
  catalog::catalogRuntime catalogs(runtime);
  catalog::catalogUploads commits(catalogs);
  std::unique_ptr<core::service> svc;
  std::unique_ptr<catalog::catalogWorker> worker;
  if (serve) {
    core::state st;
    st.users[member.id] = member;
    svc = std::make_unique<core::service>(cfg, "", std::move(st), "");
    worker = std::make_unique<catalog::catalogWorker>(*svc, catalogs, commits);
    worker->start();
  }
  auto reply = catalogs.writeCatalog(
      member, "", "", [&](catalog::catalogTx& tx) -> platform::result<platform::json::value> {
        ASSIGN_OR_RETURN(catalog::catalogObject found, catalog::catalogResolve(tx, "files", path));
        catalog::catalogObject changed = found;
        changed.cid = cid;
        RETURN_IF_ERROR(tx.store(found, changed));
        return platform::json::value();
      });
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().text().c_str());
    return 1;
  }
  std::printf("committed\n");
  std::fflush(stdout);
  while (serve) std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}
