#pragma once

// The node's RPC surface: one typed function per operation the service calls, with the argument
// lists the node expects and the results decoded to the shapes callers rely on. Calls go through
// two callers: the main one (45 s) and a long one (180 s) for the three slow operations (VCBackup,
// VFSetCid, IpfsAdd). Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hprose/client.h"
#include "platform/hprose/value.h"
#include "platform/status.h"

namespace node {

using platform::result;
using platform::status;
using hvalue = platform::hprose::value;

// "1101:Permission denied" (surrounding space and letter case ignored): the node refused access.
bool isPermissionDenied(const platform::error& e);
// "2:session id is not safe!": the node wants a fresh session.
bool isUnsafeSession(const platform::error& e);

struct loginResult {
  std::string sid;
  std::string uid;
};

// One entry of a node folder listing. Type 1 and 5 are folders.
struct lsLink {
  std::string name;
  std::string hash;
  uint64_t size = 0;
  int64_t type = 0;
  std::string target;

  bool isFolder() const { return type == 1 || type == 5; }
};

// One row of a key-value hash.
struct hashPair {
  std::string field;
  hvalue value;
};

// A handle of an opened container or file, as the node gave it.
using handle = hvalue;

class nodeRpc {
 public:
  nodeRpc(std::unique_ptr<platform::hprose::caller> main,
          std::unique_ptr<platform::hprose::caller> slow);
  nodeRpc(const nodeRpc&) = delete;
  nodeRpc& operator=(const nodeRpc&) = delete;

  // Sessions and node facts.
  result<loginResult> loginWithPPT(const std::string& token);
  result<hvalue> getVar(const std::string& sid, const std::string& name,
                        const std::vector<std::string>& extra = {});
  result<hvalue> runMApp(const std::string& app_id, const std::string& version);
  result<hvalue> repoStat(const std::string& sid);

  // Containers.
  result<std::string> vcCreate(const std::string& sid, const std::string& app_id,
                               const std::string& type_label, const std::string& mark, int kind,
                               uint64_t rights);
  result<handle> vcOpen(const std::string& sid, const std::string& mid, const std::string& version);
  result<handle> vcOpenUrl(const std::string& sid, const std::string& url);
  status vcClose(const handle& h);
  result<int64_t> vcGetRight(const std::string& sid, const std::string& mid);
  result<hvalue> vcBackup(const std::string& sid, const std::string& mid, const std::string& memo,
                          const std::vector<std::string>& extra = {});
  status vcDelVers(const std::string& sid, const std::string& mid);
  result<int64_t> vcAddRef(const std::string& sid, const std::string& mid, const std::string& ref);
  result<int64_t> vcDelRef(const std::string& sid, const std::string& mid, const std::string& ref);
  result<hvalue> vcGetRef(const std::string& sid, const std::string& mid);
  // One reference per entry of `refs` (an entry may repeat), applied by the node as one change.
  result<int64_t> vcAddRefs(const std::string& sid, const std::string& mid,
                            const std::vector<std::string>& refs);
  result<int64_t> vcDelRefs(const std::string& sid, const std::string& mid,
                            const std::vector<std::string>& refs);

  // Files of an opened container.
  result<int64_t> vfSetData(const handle& h, std::string_view data, int64_t offset);
  status vfTruncate(const handle& h, int64_t size);
  result<std::string> vfGetData(const handle& h, int64_t offset, int64_t count);
  result<int64_t> vfGetSize(const handle& h);
  result<hvalue> vfStat(const handle& h);
  result<std::string> vfGetMimeType(const handle& h);
  status vfReaddir(const handle& h);
  result<std::string> vfSetCid(const std::string& sid, const std::string& mid,
                               const std::string& cid);

  // Key-value hashes of an opened container.
  result<std::vector<hashPair>> hscan(const handle& h, const std::string& key,
                                      const std::string& after);
  result<int64_t> hset(const handle& h, const std::string& key, const std::string& field,
                       const std::string& value);
  result<int64_t> hdel(const handle& h, const std::string& key, const std::string& field);
  status begin(const handle& h);
  status commit(const handle& h);
  status rollback(const handle& h);

  // The node's own file tree.
  result<std::vector<lsLink>> filesLs(const std::string& sid, const std::string& path);
  result<hvalue> filesStat(const std::string& sid, const std::string& path);
  status filesMkdir(const std::string& sid, const std::string& path);
  status filesMv(const std::string& sid, const std::string& from, const std::string& to);
  status filesCopy(const std::string& sid, const std::string& from, const std::string& to);
  status filesRm(const std::string& sid, const std::string& path, bool recursive, bool force);
  result<std::string> filesFlush(const std::string& sid, const std::string& path);
  result<std::string> ipfsAdd(const std::string& sid, const std::string& local_path);
  status ipfsPinAdd(const std::string& sid, const std::string& cid_path);

 private:
  result<hvalue> call(std::string_view method, platform::hprose::list args);
  result<hvalue> callSlow(std::string_view method, platform::hprose::list args);

  std::unique_ptr<platform::hprose::caller> main_;
  std::unique_ptr<platform::hprose::caller> slow_;
};

// Builds the record for the node at `upstream` (its loopback base URL).
std::unique_ptr<nodeRpc> newNodeRpc(const std::string& upstream);

}  // namespace node
