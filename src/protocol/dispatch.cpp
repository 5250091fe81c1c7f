// The operation table: who may call what, the content gates, and the small operations answered
// here (identity, content state, profile, backup resume and commit, upload status).

#include <set>

#include <fmt/format.h>

#include "core/catalogs.h"
#include "core/runtime.h"
#include "platform/clock.h"
#include "protocol/envelope.h"
#include "protocol/operations.h"

namespace protocol {

using platform::fail;
namespace json = platform::json;

namespace {

// Operations that change drive content: subject to both content gates.
const std::set<std::string, std::less<>> kWriteOps = {
    "ipfs_pin",     "object_copy",     "object_move",   "object_purge",
    "object_trash", "folder_create",   "trash_restore", "upload_begin",
    "upload_write", "upload_complete", "upload_abort",  "backup_copy_to_files",
};
// Further operations that must name the content generation the device last saw.
const std::set<std::string, std::less<>> kGenerationOps = {
    "backups.resume", "backups.commit", "share_create",
    "share_revoke",   "pending_accept", "pending_reject",
};
const std::set<std::string, std::less<>> kManagerOps = {
    "devices.revoke",  "devices.forget", "devices.approve",
    "devices.promote", "devices.invite", "recovery.export",
};
const std::set<std::string, std::less<>> kAdministratorManagerOps = {
    "household.invite", "household.promote", "household.suspend", "household.forget"};
const std::set<std::string, std::less<>> kAdministratorOps = {"household.members", "storage_get",
                                                              "storage_set_limit"};

// Operations of recovery export and photo uploads, which this build does not carry.
const std::set<std::string, std::less<>> kUnavailableOps = {
    "recovery.export", "photos.configure", "photos.status", "photos.prepare", "photos.receipt",
};

const std::set<std::string, std::less<>> kMediaTypes = {"image/gif", "image/png", "image/avif",
                                                        "image/jpeg", "image/webp"};
constexpr size_t kMaxBioBytes = 2000;
constexpr size_t kMaxAvatarBytes = 1500000;

std::string generationText(const core::user& member) {
  return std::to_string(member.content_generation);
}

// The device must name the content generation it works against; before any reset it may omit it.
bool passesGenerationGate(const core::user& member, const request& r) {
  const std::string& given = r.value("content_generation");
  if (given == generationText(member)) return true;
  return member.content_generation == 0 && given.empty();
}

// After an "empty" reset a device's backups stay paused until it resumes them explicitly.
bool backupsPaused(const core::user& member, const core::device& dev, const request& r) {
  return r.value("storage_area") == core::kBackupsArea && member.content_reset_mode == "empty" &&
         dev.backup_resume_generation != member.content_generation;
}

json::value profile(const core::user& member) {
  json::value p;
  p["version"] = 4;
  p["mid"] = member.identity_mid;
  p["display_name"] = member.display_name;
  p["bio"] = member.bio;
  p["avatar_cid"] = member.avatar_cid;
  p["avatar_media_type"] = member.avatar_media_type;
  json::value out;
  out["drive_mid"] = member.drive_mid;
  out["profile_mid"] = member.identity_mid;
  out["exists"] = true;
  out["profile"] = std::move(p);
  return out;
}

operationResult setProfile(core::service& s, core::user& member, const request& r) REQUIRES(s.mu) {
  const std::string& action = r.value("avatar_action");
  if (!label(r.value("display_name")) || r.value("bio").size() > kMaxBioBytes ||
      (!action.empty() && action != "keep" && action != "remove")) {
    return fail("invalid profile");
  }
  member.display_name = r.value("display_name");
  member.bio = r.value("bio");
  if (action == "remove") {
    member.avatar_cid.clear();
    member.avatar_media_type.clear();
  }
  member.revision++;
  json::value out = profile(member);
  RETURN_IF_ERROR(syncUser(s, std::string(member.id)));
  return out;
}

operationResult setAvatar(core::service& s, const std::string& key, core::user& member,
                          const request& r) REQUIRES(s.mu) {
  const std::string& media_type = r.value("mime_type");
  if (!label(r.value("display_name")) || r.value("bio").size() > kMaxBioBytes ||
      !kMediaTypes.contains(media_type) || r.chunk.empty() || r.chunk.size() > kMaxAvatarBytes) {
    return fail("invalid profile picture");
  }
  core::user copy = member;
  // Storing the picture is node work: it runs without the service lock, and everything read
  // before is looked up again afterwards.
  s.mu.unlock();
  auto cid = s.node->storeAvatar(copy, r.chunk);
  s.mu.lock();
  if (!cid) return cid.error();
  // A save that failed meanwhile is reported by the save below, not as a revoked device.
  auto caller = core::findUsableDevice(s.st, key, platform::now());
  if (caller.member == nullptr) return fail(std::string(kRevokedOrUnknown));
  core::user& current = *caller.member;
  current.display_name = r.value("display_name");
  current.bio = r.value("bio");
  current.avatar_cid = *cid;
  current.avatar_media_type = media_type;
  current.revision++;
  json::value out = profile(current);
  RETURN_IF_ERROR(syncUser(s, std::string(current.id)));
  return out;
}

// The backups of this device that are held here, accepted and waiting to be committed. Asks for an
// early publish of the member's catalog and wakes the catalog worker, without waiting for either.
json::value queuedBackups(core::service& s, const core::user& member, const core::device& dev)
    REQUIRES(s.mu) {
  int64_t files = 0;
  int64_t bytes = 0;
  for (const auto& [id, u] : s.uploads) {
    if (u.user_id == member.id && u.device_id == dev.id && u.local && u.accepted &&
        u.failed.empty() && u.area == core::kBackupsArea) {
      files++;
      bytes += u.size;
    }
  }
  json::value out;
  out["requested"] = files > 0;
  out["queued_files"] = files;
  out["queued_bytes"] = bytes;
  // The request takes only the catalog's map and publishing locks, which are never held while
  // anything else is awaited: it may run under the service lock (and the operation stays one
  // that releases no lock).
  if (s.catalog != nullptr && !member.catalog_mid.empty()) s.catalog->requestPublish(member);
  s.commit_wake.signal();
  return out;
}

operationResult uploadStatus(core::service& s, const core::user& member, const core::device& dev,
                             const request& r) REQUIRES(s.mu) {
  const std::string& area_value = r.value("storage_area");
  if (!area_value.empty() && area_value != core::kFilesArea && area_value != core::kBackupsArea) {
    return fail("unknown storage area");
  }
  std::string area(area_value.empty() ? core::kFilesArea : area_value);
  const std::string& id = r.value("upload_id");
  auto it = s.uploads.find(id);
  json::value out;
  if (it == s.uploads.end() && s.commits != nullptr && !member.catalog_mid.empty()) {
    // A committed upload whose record was retired is known by its commit receipt.
    std::string member_id = member.id;
    std::string device_id = dev.id;
    auto receipt = s.commits->receipt(s, member_id, device_id, id);
    // A catalog that cannot be read now is reported as such, not as an upload that is gone.
    if (!receipt && receipt.error().text() != core::kInvalidUploadID) return receipt.error();
    const json::value* receipt_area = receipt ? receipt->find("storage_area") : nullptr;
    if (receipt_area == nullptr || !receipt_area->isString() || receipt_area->asString() != area) {
      return fail(std::string(core::kUploadExpiredOrForeign));
    }
    const json::value* size = receipt->find("next_offset");
    out["upload_id"] = id;
    out["next_offset"] = *size;
    out["size"] = *size;
    out["node_staging"] = true;
    out["expires"] = platform::now() + core::uploadWindow(area);
    return out;
  }
  if (it == s.uploads.end() || it->second.user_id != member.id || it->second.device_id != dev.id ||
      it->second.area != area || (!it->second.accepted && it->second.expires < platform::now())) {
    return fail(std::string(core::kUploadExpiredOrForeign));
  }
  const core::upload& u = it->second;
  out["upload_id"] = id;
  out["next_offset"] = u.offset;
  out["size"] = u.size;
  out["expires"] = u.expires;
  out["node_staging"] = u.local;
  return out;
}

}  // namespace

core::deviceRef usableCaller(core::service& s, const std::string& key) {
  s.mu.assertHeld();
  if (s.fatal) return {};
  return core::findUsableDevice(s.st, key, platform::now());
}

platform::result<json::value> dispatch(core::service& s, const std::string& key, request& r) {
  s.mu.assertHeld();
  const std::string& op = r.op;
  if (op == "setup.claim" || op == "member.accept" || op == "devices.request_binding") {
    return accept(s, key, r);
  }
  if (op == "devices.binding_status") return bindingStatus(s, key, r);
  if (op == "devices.browser_status") return browserStatus(s, key, r);
  if (op == "recovery.restore") return notAvailable(op);

  int64_t now = platform::now();
  auto caller = core::findUsableDevice(s.st, key, now);
  if (caller.member == nullptr) return fail(std::string(kRevokedOrUnknown));
  core::user& member = *caller.member;
  core::device& dev = *caller.dev;
  dev.last_seen = now;

  if ((kWriteOps.contains(op) || kGenerationOps.contains(op)) && !passesGenerationGate(member, r)) {
    return fail("content_generation_changed: refresh this drive with an updated Marrowick app");
  }
  if (kWriteOps.contains(op) && backupsPaused(member, dev, r)) {
    return fail("backups_paused_after_reset: tap Sync now to resume");
  }
  if ((kManagerOps.contains(op) || kAdministratorManagerOps.contains(op)) && !dev.manage_devices) {
    return fail(std::string(kManagerRequired));
  }
  if ((kAdministratorManagerOps.contains(op) || kAdministratorOps.contains(op)) && !member.admin) {
    return fail(std::string(kAdministratorRequired));
  }

  if (op == "identity.get") return binding(s, member, dev);
  if (op == "content.state") {
    json::value out;
    out["generation"] = generationText(member);
    out["mode"] = member.content_reset_mode;
    return out;
  }
  if (op == "profile_get") return profile(member);
  if (op == "profile_set") return setProfile(s, member, r);
  if (op == "profile_avatar_set") return setAvatar(s, key, member, r);
  if (op == "backups.resume") {
    dev.backup_resume_generation = member.content_generation;
    RETURN_IF_ERROR(s.save());
    json::value out;
    out["resumed"] = true;
    return out;
  }
  if (op == "backups.commit") return queuedBackups(s, member, dev);
  if (op == "upload_status") return uploadStatus(s, member, dev, r);
  if (op == "devices.invite" || op == "household.invite") {
    return issueInvitation(s, member, dev, r);
  }
  if (op == "devices.list") return listDevices(s, member, dev);
  if (op == "devices.set_sync_root") return setSyncRoot(s, dev, r);
  if (op == "devices.rename" || op == "devices.approve" || op == "devices.promote" ||
      op == "devices.revoke" || op == "devices.forget") {
    return manage(s, key, r);
  }
  if (op == "devices.pair_browser") return pairBrowser(s, member, dev, r);
  if (op == "household.members") return listMembers(s);
  if (op == "household.promote" || op == "household.suspend" || op == "household.forget") {
    return manageMember(s, key, r);
  }
  if (kUnavailableOps.contains(op)) return notAvailable(op);
  if (op == "file.ticket") return fileTicket(s, key, r);
  return driveEntry(s, key, r);
}

}  // namespace protocol
