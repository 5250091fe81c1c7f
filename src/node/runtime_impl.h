#pragma once

// The service's side of the Tarnvel node: the RPC record, member sessions, provisioning of each
// member's private containers, the household routes file, the identity mirror, and the node-facing
// drive primitives (working trees, container versions, native reads, storage limit, avatars).
//
// Thread-safe. `sessions_mu_` guards only the session cache and is never held during a node call
// or a node command; `storage_mu_` serialises rewrites of the node's datastore configuration.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/runtime.h"
#include "node/node_rpc.h"
#include "platform/mutex.h"

namespace node {

// Member container type labels and marks.
inline constexpr std::string_view kDriveType = "marrowick.user-drive/v1";
inline constexpr std::string_view kIdentityType = "marrowick.user-identity/v1";
inline constexpr std::string_view kBackupsType = "marrowick.user-backups/v1";
inline constexpr std::string_view kAvatarType = "marrowick.profile-avatar/v1";
inline constexpr std::string_view kRoutesFile = "marrowick.households.json";
inline constexpr std::string_view kWorkRoot = "/marrowick-work";
// In a member's authority folder while a publication of its record has not yet succeeded.
inline constexpr std::string_view kIdentityPending = "identity.pending";

// How long a node session is used before logging in again, in seconds.
inline constexpr int64_t kSessionSeconds = 3300;

class runtimeImpl : public core::runtime {
 public:
  // `rpc` is the node's RPC record; `command_limit` bounds each run of the node executable.
  runtimeImpl(core::config cfg, std::unique_ptr<nodeRpc> rpc,
              std::chrono::milliseconds command_limit = std::chrono::seconds(30));

  // core::runtime
  platform::status provision(core::user& member) override;
  platform::status provisionBackups(core::user& member) override;
  platform::status identity(core::user& member) override;
  bool identityPending(const core::user& member) override;
  platform::result<platform::json::value> entry(const core::user& member, std::string_view op,
                                                const std::map<std::string, std::string>& values,
                                                std::string_view chunk) override;
  platform::result<std::string> storeAvatar(core::user& member, std::string_view image) override;

  // Proves that the matching household application answers on the node, installing it once with
  // the node executable when it does not.
  platform::status prepare();

  // Runs the node executable with `args` in the node root; any failure is "Tarnvel identity
  // operation failed".
  platform::status command(const std::vector<std::string>& args);

  // The member's node session id, logging in when no fresh one is cached. Records the node user
  // id in `member` on the first login and refuses a different one later.
  platform::result<std::string> login(core::user& member) EXCLUDES(sessions_mu_);
  // Whether a session of the member is cached and still fresh: a session made by the next login
  // is new, and a failure with it is not retried.
  bool hasSession(const std::string& member_id) EXCLUDES(sessions_mu_);
  void forget(const std::string& member_id) EXCLUDES(sessions_mu_);
  // Forgets the member's session only if it is still `sid`.
  void forgetSession(const std::string& member_id, const std::string& sid) EXCLUDES(sessions_mu_);

  // Proves that the node refuses anonymous access to `version` of a private container.
  platform::status verifyPrivateRPC(const std::string& mid, const std::string& version);

  // Writes the member's entry of the household routes file.
  platform::status route(const core::user& member, bool initializing);

  // Gives a new drive container its first empty version, then checks that it can be opened.
  platform::status initializeContainer(const std::string& sid, const core::user& member);

  // ----- node reads of drive containers -----
  // "health" and "access_check"; handled false for every other operation.
  struct readOutcome {
    bool handled = false;
    platform::result<platform::json::value> reply = platform::json::value();
  };
  readOutcome nativeRead(core::user member, std::string_view op,
                         const std::map<std::string, std::string>& values);
  platform::json::value health();
  std::string installedVersion();
  platform::json::value accessCheck(const core::user& member,
                                    const std::map<std::string, std::string>& values);
  // Checks that the latest committed tree of the member's drive can be read.
  platform::status driveOpen(const std::string& sid, const core::user& member);

  // ----- working trees -----
  // The working tree of a drive container: "/marrowick-work/<mid>".
  static std::string workTree(const core::user& member);
  // Flushes the working tree and sets it as the drive's new content; gives the version text.
  platform::result<std::string> commit(const std::string& sid, const core::user& member);
  // Runs `undo`, then flushes the working tree again (its result is not looked at).
  void rollback(const std::string& sid, const core::user& member,
                const std::function<void()>& undo);
  // Creates the missing folders of a node path; gives those it created (also on failure).
  platform::status ensureDirectory(const std::string& sid, const std::string& path,
                                   std::vector<std::string>& created);
  platform::result<bool> childExists(const std::string& sid, const std::string& folder,
                                     const std::string& name);
  // Replaces the working tree with a copy of the drive's latest committed tree.
  platform::status resetUploadStage(const std::string& sid, const core::user& member);
  // Removes a path inside the member's working tree only.
  platform::status removeUploadStage(const std::string& sid, const core::user& member,
                                     const std::string& target, bool recursive);

  // ----- staging trees (node/staging.h) -----
  // Each checks its path with shareStagingParts first. The node executable runs with
  // "--flush=false" for folders and copies; the tree is flushed once, by flushShareDirectory.
  //
  // Creates every missing folder along a staging path of at least two elements ("invalid share
  // staging directory"). A folder that cannot be made but exists afterwards (made by someone
  // else) is accepted. Folders that already exist cost no run of the node executable.
  platform::status ensureShareDirectory(const std::string& sid, const std::string& path);
  // Copies content `cid` to `destination`, a staging path of at least three elements; `cid` must
  // be a well-formed content identifier ("invalid share staging copy").
  platform::status copyShareContent(const std::string& cid, const std::string& destination);
  // Flushes a staging folder of at least two elements ("invalid share staging flush") and gives
  // its content identifier as the node states it.
  platform::result<std::string> flushShareDirectory(const std::string& sid,
                                                    const std::string& path);
  // Removes a staging tree (first element "marrowick-unions" or "marrowick-shares", at least two
  // elements, else "invalid content cleanup path"). A tree that does not exist is success
  // without running the node executable.
  platform::status removeContentTree(const std::string& sid, const std::string& target);

  // ----- container versions -----
  // The numbered versions of a container, ascending, as decimal texts.
  platform::result<std::vector<std::string>> containerVersions(const std::string& sid,
                                                               const std::string& mid);

  // ----- storage limit -----
  platform::result<platform::json::value> storageGet(const std::string& sid);
  platform::result<platform::json::value> storageSetLimit(
      const std::string& sid, const std::map<std::string, std::string>& values);

  const core::config& config() const { return cfg_; }
  nodeRpc& rpc() { return *rpc_; }

 private:
  struct session {
    std::string sid;
    int64_t expires = 0;  // Unix seconds
  };
  struct repositoryStats {
    uint64_t repo_size = 0;
    uint64_t storage_max = 0;
    uint64_t num_objects = 0;
  };

  // The member's cached session id while it is still fresh.
  std::optional<std::string> cachedSession(const std::string& member_id) EXCLUDES(sessions_mu_);
  platform::result<std::string> loginOnce(core::user& member);
  // The member's lock in `locks`, made on first use.
  std::shared_ptr<platform::mutex> memberLock(
      std::map<std::string, std::shared_ptr<platform::mutex>>& locks, const std::string& member_id)
      REQUIRES(sessions_mu_);
  // The member's authority folder: state_dir/authorities/<member id>, absolute.
  std::string authorityFolder(const std::string& member_id) const;
  // Writes, commits and reads back the member record in its identity container.
  platform::status publishIdentity(const std::string& sid, const core::user& member);
  // Creates (or finds again) one private container, checks its rights and that anonymous callers
  // are refused; records its mid, refusing a mid that differs from one recorded before.
  platform::status createPrivateContainer(const std::string& sid, std::string_view type_label,
                                          std::string_view mark, std::string& recorded_mid);
  bool healthReady();
  std::optional<repositoryStats> readRepoStat(const std::string& sid);
  platform::json::value storageStatus(const std::string& sid, const std::string& text,
                                      uint64_t bytes, bool restart);
  platform::status writeStorageMax(const std::string& text) EXCLUDES(storage_mu_);
  std::string datastorePath() const;

  // Constant after construction.
  const core::config cfg_;
  const std::unique_ptr<nodeRpc> rpc_;
  const std::chrono::milliseconds command_limit_;

  platform::mutex sessions_mu_;
  std::map<std::string, session> sessions_ GUARDED_BY(sessions_mu_);
  // One per member, held across a login: a member's logins share the authority and token files.
  std::map<std::string, std::shared_ptr<platform::mutex>> login_locks_ GUARDED_BY(sessions_mu_);

  // One per member, held across one write of the member's profile picture (its container holds
  // one file: two writes at once would interleave).
  std::map<std::string, std::shared_ptr<platform::mutex>> avatar_locks_ GUARDED_BY(sessions_mu_);

  platform::mutex storage_mu_;  // held across one rewrite of the datastore configuration
};

// Logs `cause` (whose text may name node addresses or local paths) under `text` and gives the
// error `text`, the fixed text a device may see.
platform::error nodeFailure(std::string_view text, const platform::error& cause);

// The object view of a node folder entry found at `path`: object_id, path, kind, display_name,
// parent_id, parent_path, media_type, plaintext_size (0 for folders), content_id, and created_at
// and modified_at as null (the node's listing does not know them).
platform::json::value objectFromLink(const std::string& path, const lsLink& entry);

// The content hash of a node stat result: its "hash" member when it is a non-empty text, else
// its "Hash" member when it is a text, else "".
std::string statHash(const hvalue& stat);

// The byte count of a storage size text such as "500GB" or "1TiB".
platform::result<uint64_t> parseStorageSize(std::string_view text);

// The datastore configuration `data` with its StorageMax value replaced by `text`, every other
// byte unchanged.
platform::result<std::string> replaceStorageMax(std::string_view data, std::string_view text);

}  // namespace node
