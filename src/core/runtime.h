#pragma once

// What the request path needs from the node side: provisioning members, mirroring their records,
// the node-facing drive operations and profile pictures. The node runtime implements it; tests use
// fakes. Calls block on the node; the caller decides which locks are held around them.

#include <map>
#include <string>
#include <string_view>

#include "core/state.h"
#include "platform/json.h"
#include "platform/status.h"

namespace core {

// Implementations are thread-safe.
class runtime {
 public:
  virtual ~runtime() = default;

  // Creates and verifies a new member's private containers and routes them to the member's node
  // user. Records the mids and `authority_uid` in `member` as it goes, so that a retry after a
  // failure resumes with the same containers.
  virtual platform::status provision(user& member) = 0;

  // Creates and verifies the member's backups container and records its mid.
  virtual platform::status provisionBackups(user& member) = 0;

  // Mirrors the member record into the member's identity container and verifies the published
  // copy. May record `authority_uid` on the first login. Callers serialise the publications of
  // one member.
  virtual platform::status identity(user& member) = 0;

  // Whether the member's last publication of its record failed or was cut short (a restart
  // included), so that the node may hold an older record.
  virtual bool identityPending(const user& member) = 0;

  // The node-facing drive operations ("health", "access_check", "storage_get",
  // "storage_set_limit") for a per-request member copy (see storageUser).
  virtual platform::result<platform::json::value> entry(
      const user& member, std::string_view op, const std::map<std::string, std::string>& values,
      std::string_view chunk) = 0;

  // Stores a profile picture in the member's avatar container and pins it; gives its content id.
  // Aborts the node-side part of an upload received through the node (its file handle and
  // scratch container in `area`). This build receives no upload through the node, so there is
  // nothing to abort: the answer is "not available", at once and without node work.
  virtual platform::status abortUpload(const user& member, std::string_view area,
                                       const std::string& handle, const std::string& scratch) {
    (void)member;
    (void)area;
    (void)handle;
    (void)scratch;
    return platform::fail("not available");
  }
  virtual platform::result<std::string> storeAvatar(user& member, std::string_view image) = 0;
};

// The per-request copy of `member` for one storage area: no devices, `catalog_area` set, and for
// "backups" the drive mid replaced by the backups container. "" selects "files".
platform::result<user> storageUser(const user* member, std::string_view area);

}  // namespace core
