// Puts files into a member's drive as a drive from before the catalog held them (its legacy tree),
// so that the browser tests have something to list and download: the service imports the tree into
// the member's catalog on the first drive request.
//
//   legacy_drive UPSTREAM NODE_ROOT NODE_BINARY STATE_DIR MEMBER_ID AUTHORITY_UID DRIVE_MID FOLDER
//
// Every file under FOLDER lands at the same path in the drive. Prints "written" when done; exits 1
// with the error on standard error otherwise.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "node/node_rpc.h"
#include "node/runtime_impl.h"
#include "platform/fs.h"

namespace {

platform::status writeTree(node::runtimeImpl& runtime, core::user& member,
                           const std::filesystem::path& folder) {
  ASSIGN_OR_RETURN(std::string sid, runtime.login(member));
  std::string work = node::runtimeImpl::workTree(member);
  std::vector<std::string> created;
  RETURN_IF_ERROR(runtime.ensureDirectory(sid, work, created));
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string rel = "/" + std::filesystem::relative(it->path(), folder).generic_string();
    if (it->is_directory()) {
      RETURN_IF_ERROR(runtime.ensureDirectory(sid, work + rel, created));
      continue;
    }
    RETURN_IF_ERROR(
        runtime.ensureDirectory(sid, work + rel.substr(0, rel.rfind('/')), created));
    ASSIGN_OR_RETURN(std::string cid, runtime.rpc().ipfsAdd(sid, it->path().string()));
    RETURN_IF_ERROR(runtime.rpc().filesCopy(sid, "ipfs/" + cid, work + rel));
  }
  if (ec) return platform::fail("read " + folder.string() + ": " + ec.message());
  ASSIGN_OR_RETURN(std::string version, runtime.commit(sid, member));
  (void)version;
  return platform::ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: legacy_drive UPSTREAM ROOT BINARY STATE MEMBER UID MID FOLDER\n");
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
  member.drive_mid = argv[7];
  member.state = "active";
  node::runtimeImpl runtime(cfg, node::newNodeRpc(cfg.upstream));
  if (auto written = writeTree(runtime, member, argv[8]); !written) {
    std::fprintf(stderr, "%s\n", written.error().text().c_str());
    return 1;
  }
  std::printf("written\n");
  return 0;
}
