// Household and device management: members manage their own devices, administrators manage
// members.

#include <algorithm>
#include <vector>

#include "core/ids.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "protocol/operations.h"

namespace protocol {

using platform::fail;
namespace json = platform::json;

namespace {

// forget and changeDevice give this answer both for a missing record and for one in the wrong
// state.
constexpr std::string_view kDeviceNotFound = "device not found";

json::value updated() {
  json::value out;
  out["updated"] = true;
  return out;
}

// A device record in its stored JSON form.
json::value deviceView(const core::device& d) {
  // Going through core::writeDevice gives the listing the same fields as the stored record. The
  // dereference below relies on that writer emitting a valid JSON document.
  json::writer w;
  core::writeDevice(w, d);
  return *json::parse(w.text());
}

// Turns a requested device invitation into a device of `member`. The checks all come before the
// first write, so a refusal leaves the state as it was; manage saves and publishes the result.
platform::status approve(core::service& s, core::user& member, core::device& caller,
                         const request& r) REQUIRES(s.mu) {
  // Revoked and expired records count too: with 255 records one more fits, with 256 the approval
  // is refused until devices.forget removes one.
  if (member.devices.size() > kMaxDeviceRecords - 1) {
    return fail("device history limit reached; contact the node administrator");
  }
  int64_t now = platform::now();
  auto found = s.st.invitations.find(r.value("request_id"));
  bool ours = found != s.st.invitations.end() && found->second.user_id == member.id &&
              found->second.kind == "device";
  if (ours && found->second.state == core::kActive) {
    return fail("this device was already approved");
  }
  // `!ours` has to stay first, since `found` may be the end iterator. Another member's invitation
  // gets the same answer as an expired one, and an invitation whose expiry equals `now` still
  // passes.
  if (!ours || found->second.state != core::kRequested || found->second.expires < now ||
      r.value("verification_code") !=
          verificationCode(found->second.id, found->second.public_key)) {
    return fail("binding request expired or verification code differs");
  }
  core::invitation& inv = found->second;
  // A key may have asked to join through several invitations; it enrolls only once, so that
  // every request names exactly one device.
  if (core::findDeviceByKey(s.st, inv.public_key).dev != nullptr) {
    return fail("generate a new key for this enrollment");
  }
  bool browser = inv.platform == "browser";
  core::device dev;
  dev.id = core::randomID();
  dev.public_key = inv.public_key;
  dev.label = inv.label;
  dev.platform = inv.platform;
  dev.state = core::kActive;
  dev.added_at = now;
  // 0 means no expiry; listDevices tests for it before comparing with the clock.
  dev.expires_at = browser ? now + core::kBrowserSessionSeconds : 0;
  dev.manage_devices = !browser;
  // This link lets forget erase the invitation together with the device.
  inv.device_id = dev.id;
  inv.state = core::kActive;
  member.devices[dev.id] = dev;
  s.audit(caller.id, dev.id, r.op);
  return platform::ok();
}

// Erases the record of a device that is no longer usable; one still in use has to be revoked
// first.
platform::status forget(core::service& s, core::user& member, core::device& caller,
                        const request& r) REQUIRES(s.mu) {
  const std::string& target_id = r.value("device_id");
  auto target = member.devices.find(target_id);
  if (target == member.devices.end() || target->second.isUsable(platform::now())) {
    return fail(std::string(kDeviceNotFound));
  }
  // A legacy backup container keeps its data reachable after its device is gone.
  if (core::isValidMid(target->second.backup_mid)) {
    member.retired_backup_mids.push_back(target->second.backup_mid);
  }
  member.devices.erase(target);
  std::erase_if(s.st.invitations,
                [&](const auto& entry) { return entry.second.device_id == target_id; });
  // The record is already gone here, which works because dropDeviceWork matches by id. `target_id`
  // refers into the request, not into the erased record.
  dropDeviceWork(s, member, target_id);
  s.audit(caller.id, target_id, r.op);
  return platform::ok();
}

// Serves the operations manage does not route elsewhere: rename, revoke and, as the fallback,
// promote.
platform::status changeDevice(core::service& s, core::user& member, core::device& caller,
                              const request& r) REQUIRES(s.mu) {
  int64_t now = platform::now();
  auto target = member.devices.find(r.value("device_id"));
  if (target == member.devices.end() || !target->second.isUsable(now)) {
    return fail(std::string(kDeviceNotFound));
  }
  core::device& dev = target->second;
  if (r.op == "devices.rename") {
    // Trimmed before the check, so that the limits of label() apply to exactly what is stored.
    std::string name(platform::trimSpace(r.value("label")));
    if (!label(name)) return fail("invalid device name");
    dev.label = name;
  } else if (r.op == "devices.revoke") {
    // The usable devices that remain must include a manager and a phone, which may be one device
    // or two. With only a managing browser left, `manager` is true but `phone` is false, so the
    // revocation is refused.
    bool manager = false, phone = false;
    for (const auto& [id, peer] : member.devices) {
      if (id == dev.id || !peer.isUsable(now)) continue;
      manager = manager || peer.manage_devices;
      phone = phone || peer.platform == "ios" || peer.platform == "android";
    }
    if (!manager || !phone) return fail("pair a replacement mobile and device manager first");
    // The record stays in member.devices and keeps counting toward kMaxDeviceRecords until it is
    // forgotten.
    dev.state = core::kRevoked;
    dev.revoked_at = now;
    dropDeviceWork(s, member, dev.id);
  } else {
    dev.manage_devices = true;
  }
  s.audit(caller.id, dev.id, r.op);
  return platform::ok();
}

bool isAdministratorManager(core::deviceRef c) {
  // The null test comes first because usableCaller gives null pointers when the key has no usable
  // device.
  return c.member != nullptr && c.member->admin && c.dev->manage_devices;
}

constexpr std::string_view kNotForgettable =
    "only a member that never completed provisioning can be forgotten";

// "household.forget": removes a member whose claim never completed, with its devices and the
// invitations reserved for it, so that its phone's key may join again and it no longer counts
// toward the member limit. Such a member never had a usable device, so nothing of it is lost.
operationResult forgetMember(core::service& s, const std::string& key, const std::string& target_id)
    REQUIRES(s.mu) {
  // These first checks turn away a hopeless request without waiting for the record lock. They are
  // repeated after the wait, when their results and the iterator may be out of date.
  auto target = s.st.users.find(target_id);
  if (target == s.st.users.end()) return fail("member not found");
  if (target->second.state != core::kProvisioning) return fail(std::string(kNotForgettable));
  // A claim of the member running now holds its record lock: wait for it to end.
  auto record_lock = s.lockRecord(target_id);
  auto caller = usableCaller(s, key);
  if (!isAdministratorManager(caller)) return fail(std::string(kAdministratorRequired));
  target = s.st.users.find(target_id);
  if (target == s.st.users.end()) return fail("member not found");
  if (target->second.state != core::kProvisioning) return fail(std::string(kNotForgettable));
  core::user& member = target->second;
  std::vector<std::string> devices;
  for (const auto& [id, d] : member.devices) devices.push_back(id);
  // This has to precede the erase of the member, because dropDeviceWork reads member.id through
  // the reference.
  for (const auto& id : devices) dropDeviceWork(s, member, id);
  // Unlike dropDeviceWork, this also removes invitations that are already active.
  std::erase_if(s.st.invitations,
                [&](const auto& entry) { return entry.second.user_id == target_id; });
  // `member` dangles from here on, so the audit entry uses `target_id`.
  s.st.users.erase(target);
  s.audit(caller.dev->id, target_id, "household.forget");
  // A save is enough here: publishMember would find no record to send.
  RETURN_IF_ERROR(s.save());
  return updated();
}

}  // namespace

// A failed save publishes nothing. A failed publication is returned as an error too, but the
// change is already saved by then.
platform::status syncUser(core::service& s, const std::string& member_id) {
  s.mu.assertHeld();
  RETURN_IF_ERROR(s.save());
  return publishMember(s, member_id);
}

platform::status publishMember(core::service& s, const std::string& member_id) {
  s.mu.assertHeld();
  // One publisher of a member at a time, each sending the record as it is once its turn comes:
  // records reach the node in the order they were made, and an older one never overwrites a
  // newer one.
  auto record_lock = s.lockRecord(member_id);
  auto it = s.st.users.find(member_id);
  if (it == s.st.users.end()) return platform::ok();  // forgotten meanwhile: nothing to publish
  // The node works on a copy, because the stored record may change or vanish once the service lock
  // is released. The record lock stays held, so other publishers of this member keep waiting.
  core::user copy = it->second;
  s.mu.unlock();
  // The error is kept rather than returned at once, so that the service lock is taken again on
  // every path and a node user id learned on the way is still stored.
  platform::status published = s.node->identity(copy);
  s.mu.lock();
  // The member's first node login records its node user id.
  it = s.st.users.find(member_id);
  // The id is only ever filled in, never replaced. A failure to save it is returned in place of
  // the publication's result.
  if (it != s.st.users.end() && it->second.authority_uid.empty() && !copy.authority_uid.empty()) {
    it->second.authority_uid = copy.authority_uid;
    RETURN_IF_ERROR(s.save());
  }
  return published;
}

void publishPendingRecords(core::service& s) {
  s.mu.assertHeld();
  // The ids are collected first because publishMember releases the service lock, and the member
  // map may change under a loop that is still walking it.
  std::vector<std::string> pending;
  for (const auto& [id, member] : s.st.users) {
    // A member still provisioning is published by its claim.
    if (member.state != core::kProvisioning && s.node->identityPending(member)) {
      pending.push_back(id);
    }
  }
  for (const auto& id : pending) {
    if (auto published = publishMember(s, id); !published) {
      platform::logf(
          "Marrowick member record not published; will retry on its next change "
          "user={} error={}",
          id, platform::quote(published.error().text()));
    }
  }
}

// Changes memory only; the callers save afterwards.
void dropDeviceWork(core::service& s, core::user& member, const std::string& device_id) {
  s.mu.assertHeld();
  std::erase_if(s.st.invitations, [&](const auto& entry) {
    // Active invitations stay, as they belong to devices that have already joined.
    return entry.second.issuer == device_id && entry.second.state != core::kActive;
  });
  // Ids are gathered before anything is removed, so that the loop never walks s.uploads while it
  // shrinks.
  std::vector<std::string> dropped;
  for (const auto& [id, u] : s.uploads) {
    if (u.user_id == member.id && u.device_id == device_id) dropped.push_back(id);
  }
  for (const auto& id : dropped) s.removeUpload(id);
  std::erase_if(s.tickets, [&](const auto& entry) {
    return entry.second.user_id == member.id && entry.second.device_id == device_id;
  });
}

operationResult listDevices(core::service& s, core::user& member, core::device& dev) {
  s.mu.assertHeld();
  int64_t now = platform::now();
  json::array devices;
  for (auto& [id, d] : member.devices) {
    // A session that has run out is marked when someone lists it: with expires_at 1000 it turns
    // expired at 1000, not 1001. The new state is set in memory and not saved here.
    if (d.state == core::kActive && d.expires_at != 0 && d.expires_at <= now) {
      d.state = core::kExpired;
    }
    devices.push_back(deviceView(d));
  }
  json::array pending;
  // A device without the manager permission gets an empty "pending" array, not a missing field.
  if (dev.manage_devices) {
    for (const auto& [id, inv] : s.st.invitations) {
      if (inv.user_id != member.id || inv.kind != "device" || inv.state != core::kRequested ||
          inv.expires < now) {
        continue;
      }
      json::value entry;
      entry["request_id"] = inv.id;
      entry["label"] = inv.label;
      entry["platform"] = inv.platform;
      // Computed from the same id and key as in approve, so the code shown here is the one approve
      // will expect back.
      entry["verification_code"] = verificationCode(inv.id, inv.public_key);
      pending.push_back(std::move(entry));
    }
  }
  json::value out;
  out["devices"] = std::move(devices);
  out["pending"] = std::move(pending);
  out["current_device_id"] = dev.id;
  return out;
}

operationResult setSyncRoot(core::service& s, core::device& dev, const request& r) {
  s.mu.assertHeld();
  auto folder = core::normalizeDirectory(r.value("path"));
  // The folder must sit directly below the root: "/Photos" has one slash and passes,
  // "/Photos/2024" has two and fails. "/" also has one slash, hence its own test.
  if (!folder || *folder == "/" || std::count(folder->begin(), folder->end(), '/') != 1) {
    return fail("invalid sync folder");
  }
  // Setting the same folder again skips the save.
  if (dev.sync_root != *folder) {
    dev.sync_root = *folder;
    RETURN_IF_ERROR(s.save());
  }
  json::value out;
  out["sync_root"] = *folder;
  return out;
}

operationResult manage(core::service& s, const std::string& key, const request& r) {
  s.mu.assertHeld();
  // Declared at function scope so that the drive locks of a revocation last through the save and
  // the publication.
  core::heldDriveLocks member_locks;
  std::string locked_member;
  if (r.op == "devices.revoke") {
    // This lookup only tells whose locks to take; usableCaller decides about the rights after the
    // wait.
    auto caller = core::findDeviceByKey(s.st, key);
    if (caller.member == nullptr) return fail(std::string(kRevokedOrUnknown));
    locked_member = caller.member->id;
    member_locks = s.lockUser(*caller.member);
  }
  // Re-read the caller: the revoke path waited for the member's drive locks.
  auto caller = usableCaller(s, key);
  // If the key belongs to a different member after the wait, the locks held are the wrong ones.
  // For other operations `locked_member` is empty and the comparison is skipped.
  if (caller.member == nullptr || (!locked_member.empty() && caller.member->id != locked_member)) {
    return fail(std::string(kRevokedOrUnknown));
  }
  core::user& member = *caller.member;
  core::device& dev = *caller.dev;
  // The one thing a device may do without the manager permission is rename itself.
  if (!dev.manage_devices && !(r.op == "devices.rename" && r.value("device_id") == dev.id)) {
    return fail(std::string(kManagerRequired));
  }
  platform::status changed;
  if (r.op == "devices.approve") {
    changed = approve(s, member, dev, r);
  } else if (r.op == "devices.forget") {
    changed = forget(s, member, dev, r);
  } else {
    changed = changeDevice(s, member, dev, r);
  }
  // A refused change ends here, before the revision moves or anything is saved.
  RETURN_IF_ERROR(changed);
  member.revision++;
  // The id is passed as a copy because syncUser releases the service lock; `member` and `dev` must
  // not be used after it.
  RETURN_IF_ERROR(syncUser(s, std::string(member.id)));
  return updated();
}

operationResult listMembers(core::service& s) {
  s.mu.assertHeld();
  json::array members;
  for (const auto& [id, u] : s.st.users) {
    json::value entry;
    entry["user_id"] = u.id;
    entry["display_name"] = u.display_name;
    entry["state"] = u.state;
    entry["administrator"] = u.admin;
    members.push_back(std::move(entry));
  }
  json::value out;
  out["members"] = std::move(members);
  return out;
}

operationResult manageMember(core::service& s, const std::string& key, const request& r) {
  s.mu.assertHeld();
  auto caller = usableCaller(s, key);
  if (!isAdministratorManager(caller)) return fail(std::string(kAdministratorRequired));
  const std::string target_id = r.value("user_id");
  auto target = s.st.users.find(target_id);
  if (target == s.st.users.end()) return fail("member not found");
  // Since nobody can suspend themselves, the administrator who acts always remains.
  if (target_id == caller.member->id) {
    return fail("manage your account from another administrator");
  }
  // Branches off before the drive locks: forgetMember waits on the record lock instead and does
  // its own checks again.
  if (r.op == "household.forget") return forgetMember(s, key, target_id);
  core::heldDriveLocks member_locks;
  if (r.op == "household.suspend") {
    member_locks = s.lockUser(target->second);
    // The wait released the service lock: the caller may have lost its rights meanwhile.
    caller = usableCaller(s, key);
    if (!isAdministratorManager(caller)) return fail(std::string(kAdministratorRequired));
    target = s.st.users.find(target_id);
    if (target == s.st.users.end()) return fail("member not found");
    // From now on ticketUsable refuses the member's file tickets, so a running download stops at
    // its next check.
    target->second.state = core::kSuspended;
  } else {
    if (!target->second.isActive()) return fail("member is not active");
    target->second.admin = true;
  }
  core::user& member = target->second;
  member.revision++;
  s.audit(caller.dev->id, member.id, r.op);
  // Uses the local `target_id`, as `member` may not survive the node work.
  RETURN_IF_ERROR(syncUser(s, target_id));
  return updated();
}

}  // namespace protocol
