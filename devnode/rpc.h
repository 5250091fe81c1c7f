#pragma once

// The node's RPC surface: Hprose 3 calls (positional arguments, method names matched ignoring
// case) answered from the store. Every outcome is a reply: failures become Hprose error
// replies with the failure's text, an unknown method "Can't find this method X().".
//
// Results are shaped as the node's callers read them: sessions and records as Hprose objects
// with capitalised field names (LoginWithPPT {Sid, Uid}, FilesLs entries {Name, Hash, Size,
// Type, Target} with Type 1 for folders and 0 for files, Hscan rows {Field, Value},
// FilesStat/VFStat with Hash and Size, RepoStat {RepoSize, StorageMax, NumObjects}), version
// lists and ids as text, counts as integers, "no result" as null.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/hprose/value.h"
#include "platform/mutex.h"
#include "platform/status.h"

namespace devnode {

class store;
class faultInjector;
class rpcArgs;

struct rpcSettings {
  std::string host_id;
  std::string node_public_key;  // verifies login tokens
  uint64_t storage_max = 0;     // bytes, as read from the datastore configuration at start
  std::string repo_path;        // reported by RepoStat
  bool transport_mode = false;  // the health answer announces the relay capabilities
};

// Thread-safe: calls run concurrently on the HTTP server's workers.
class rpcService {
 public:
  // `faults` may be null (no fault injection).
  rpcService(store& s, faultInjector* faults, rpcSettings settings);
  rpcService(const rpcService&) = delete;
  rpcService& operator=(const rpcService&) = delete;

  // Answers one request body with a reply body. `lose_reply`, when given, is set when fault
  // injection wants the reply of this call lost (the call itself ran).
  std::string handle(std::string_view body, bool* lose_reply = nullptr);

 private:
  using method = platform::result<platform::hprose::value> (rpcService::*)(rpcArgs&);

  platform::result<platform::hprose::value> call(std::string_view name,
                                                 const platform::hprose::list& args);

  platform::result<platform::hprose::value> loginWithPPT(rpcArgs& a);
  platform::result<platform::hprose::value> getVar(rpcArgs& a);
  platform::result<platform::hprose::value> runMApp(rpcArgs& a);
  platform::result<platform::hprose::value> repoStat(rpcArgs& a);
  platform::result<platform::hprose::value> vcCreate(rpcArgs& a);
  platform::result<platform::hprose::value> vcOpen(rpcArgs& a);
  platform::result<platform::hprose::value> vcOpenUrl(rpcArgs& a);
  platform::result<platform::hprose::value> vcClose(rpcArgs& a);
  platform::result<platform::hprose::value> vcGetRight(rpcArgs& a);
  platform::result<platform::hprose::value> vcBackup(rpcArgs& a);
  platform::result<platform::hprose::value> vcDelVers(rpcArgs& a);
  platform::result<platform::hprose::value> vcAddRef(rpcArgs& a);
  platform::result<platform::hprose::value> vcDelRef(rpcArgs& a);
  platform::result<platform::hprose::value> vcGetRef(rpcArgs& a);
  platform::result<platform::hprose::value> vfSetData(rpcArgs& a);
  platform::result<platform::hprose::value> vfTruncate(rpcArgs& a);
  platform::result<platform::hprose::value> vfGetData(rpcArgs& a);
  platform::result<platform::hprose::value> vfGetSize(rpcArgs& a);
  platform::result<platform::hprose::value> vfStat(rpcArgs& a);
  platform::result<platform::hprose::value> vfGetMimeType(rpcArgs& a);
  platform::result<platform::hprose::value> vfReaddir(rpcArgs& a);
  platform::result<platform::hprose::value> vfSetCid(rpcArgs& a);
  platform::result<platform::hprose::value> hScan(rpcArgs& a);
  platform::result<platform::hprose::value> hSet(rpcArgs& a);
  platform::result<platform::hprose::value> hDel(rpcArgs& a);
  platform::result<platform::hprose::value> txBegin(rpcArgs& a);
  platform::result<platform::hprose::value> txCommit(rpcArgs& a);
  platform::result<platform::hprose::value> txRollback(rpcArgs& a);
  platform::result<platform::hprose::value> filesLs(rpcArgs& a);
  platform::result<platform::hprose::value> filesStat(rpcArgs& a);
  platform::result<platform::hprose::value> filesMkdir(rpcArgs& a);
  platform::result<platform::hprose::value> filesMv(rpcArgs& a);
  platform::result<platform::hprose::value> filesCopy(rpcArgs& a);
  platform::result<platform::hprose::value> filesRm(rpcArgs& a);
  platform::result<platform::hprose::value> filesFlush(rpcArgs& a);
  platform::result<platform::hprose::value> ipfsAdd(rpcArgs& a);
  platform::result<platform::hprose::value> ipfsPinAdd(rpcArgs& a);
  platform::result<platform::hprose::value> functionList(rpcArgs& a);

  // --- helpers
  platform::result<platform::hprose::value> adjustRefs(rpcArgs& a, int64_t delta);
  // Records the use of a valid login token; fails when it was used before (a token logs in
  // once).
  platform::status useToken(std::string_view token) EXCLUDES(tokens_mu_);

  store& store_;
  faultInjector* const faults_;
  const rpcSettings settings_;

  platform::mutex tokens_mu_;
  // Digests of the login tokens used, each until its validity surely ended (Unix seconds).
  std::map<std::string, int64_t> used_tokens_ GUARDED_BY(tokens_mu_);
};

}  // namespace devnode
