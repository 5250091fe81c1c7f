// Invitations and enrollment: issuing invitations, claiming the node, joining a household and
// requesting a device binding.

#include "core/ids.h"
#include "core/runtime.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "protocol/operations.h"

namespace protocol {

using platform::fail;
namespace json = platform::json;

namespace {

bool isPlatform(const std::string& p) {
  return p == "ios" || p == "android" || p == "browser" || p == "desktop";
}

const char* invitationType(const std::string& kind) {
  if (kind == "setup") return "marrowick-node-setup";
  if (kind == "member") return "marrowick-household-invite";
  return "marrowick-user-identity";
}

std::string browserUrl(const core::service& s) {
  return s.cfg.origin() + "/?n=" + s.cfg.node_id;
}

// The invitation kind an enrollment operation consumes.
std::string_view kindOf(const std::string& op) {
  if (op == "setup.claim") return "setup";
  if (op == "member.accept") return "member";
  return "device";
}

// The issuing device of a member or device invitation, found in the first member holding it.
core::deviceRef findIssuer(core::service& s, const std::string& device_id) REQUIRES(s.mu) {
  for (auto& [uid, member] : s.st.users) {
    auto it = member.devices.find(device_id);
    if (it != member.devices.end()) return {&member, &it->second};
  }
  return {};
}

// Setup invitations come from the node's operator; the others from a usable managing device,
// of an administrator for member invitations.
bool issuerAuthorized(core::service& s, const core::invitation& inv, int64_t now) REQUIRES(s.mu) {
  if (inv.kind == "setup") return true;
  auto issuer = findIssuer(s, inv.issuer);
  return issuer.member != nullptr && issuer.member->isActive() && issuer.dev->isUsable(now) &&
         issuer.dev->manage_devices && (inv.kind != "member" || issuer.member->admin);
}

json::value requested(const std::string& invitation_id, const std::string& key) {
  json::value out;
  out["status"] = "requested";
  out["verification_code"] = verificationCode(invitation_id, key);
  return out;
}

// Creates the provisioning member and its first device for a setup or member claim.
platform::status reserve(core::service& s, core::invitation& inv, const std::string& key,
                         const request& r) REQUIRES(s.mu) {
  core::device dev;
  dev.id = core::randomID();
  dev.public_key = key;
  dev.label = r.value("label");
  dev.platform = r.value("platform");
  dev.manage_devices = true;
  dev.state = core::kActive;
  dev.added_at = platform::now();
  core::user member;
  member.id = core::randomID();
  member.display_name = r.value("display_name");
  member.admin = inv.kind == "setup";
  member.state = core::kProvisioning;
  member.revision = 1;
  member.devices[dev.id] = dev;
  inv.user_id = member.id;
  inv.device_id = dev.id;
  inv.state = core::kReserved;
  s.st.users[member.id] = std::move(member);
  return s.save();
}

constexpr std::string_view kLocalRepair = "claim requires local repair";
constexpr std::string_view kIssuerUnauthorized = "invitation issuer is no longer authorized";

// The parts of a reserved setup or member claim, when it may still complete.
struct reservedClaim {
  core::invitation* inv = nullptr;
  core::user* member = nullptr;
  core::device* dev = nullptr;
};

// The claim of invitation `inv_id` by `key` if it may still complete: the invitation is reserved
// for that key, its member exists and is still "provisioning" (a member suspended or forgotten
// meanwhile is never made active by a claim), and the member's first device exists. Nullptrs
// otherwise. Every step of a claim that released the service lock looks it up again.
reservedClaim findReservedClaim(core::service& s, const std::string& key, const std::string& inv_id)
    REQUIRES(s.mu) {
  auto inv = s.st.invitations.find(inv_id);
  if (inv == s.st.invitations.end() || inv->second.state != core::kReserved ||
      inv->second.public_key != key) {
    return {};
  }
  auto member = s.st.users.find(inv->second.user_id);
  if (member == s.st.users.end() || member->second.state != core::kProvisioning) return {};
  auto dev = member->second.devices.find(inv->second.device_id);
  if (dev == member->second.devices.end()) return {};
  return {&inv->second, &member->second, &dev->second};
}

// What provisioning records in the member: kept also after a failure, so that a repeated claim
// resumes with the same containers.
void keepProvisioned(core::user& member, const core::user& provisioned) {
  member.drive_mid = provisioned.drive_mid;
  member.identity_mid = provisioned.identity_mid;
  member.backup_mid = provisioned.backup_mid;
  member.authority_uid = provisioned.authority_uid;
}

// Provisions the reserved member on the node and activates it. The node work runs with the
// service lock released, on a copy of the member; the member's record lock keeps a suspension
// made meanwhile from publishing before this claim's records. A failure leaves the member
// "provisioning" and the invitation "reserved", so the same request can be repeated to resume.
operationResult runClaim(core::service& s, const std::string& key, const std::string& inv_id)
    REQUIRES(s.mu) {
  auto claim = findReservedClaim(s, key, inv_id);
  if (claim.member == nullptr) return fail(std::string(kLocalRepair));
  const std::string member_id = claim.member->id;
  auto record_lock = s.lockRecord(member_id);
  claim = findReservedClaim(s, key, inv_id);
  if (claim.member == nullptr) return fail(std::string(kLocalRepair));

  core::user work = *claim.member;
  s.mu.unlock();
  platform::status provisioned = s.node->provision(work);
  if (provisioned) provisioned = s.node->identity(work);
  s.mu.lock();
  claim = findReservedClaim(s, key, inv_id);
  if (claim.member == nullptr) return fail(std::string(kLocalRepair));
  keepProvisioned(*claim.member, work);
  RETURN_IF_ERROR(provisioned);
  // The issuer may have lost its rights while the node worked.
  if (!issuerAuthorized(s, *claim.inv, platform::now())) {
    return fail(std::string(kIssuerUnauthorized));
  }

  // The node gets the active record before the member becomes active here: a failed mirror
  // leaves nothing to undo.
  core::user active = *claim.member;
  active.state = core::kActive;
  s.mu.unlock();
  platform::status mirrored = s.node->identity(active);
  s.mu.lock();
  claim = findReservedClaim(s, key, inv_id);
  if (claim.member == nullptr) return fail(std::string(kLocalRepair));
  if (claim.member->authority_uid.empty()) claim.member->authority_uid = active.authority_uid;
  RETURN_IF_ERROR(mirrored);
  if (!issuerAuthorized(s, *claim.inv, platform::now())) {
    return fail(std::string(kIssuerUnauthorized));
  }

  claim.member->state = core::kActive;
  claim.inv->state = core::kActive;
  s.audit(claim.inv->device_id, member_id, "user.created");
  RETURN_IF_ERROR(s.save());
  return binding(s, *claim.member, *claim.dev);
}

// Runs the claim unless the same claim is already running (its node work may take minutes with
// a slow node; two runs at once would provision the same member twice).
operationResult completeClaim(core::service& s, const std::string& key, const std::string& inv_id)
    REQUIRES(s.mu) {
  if (!s.busy_claims.insert(inv_id).second) return fail("node busy; retry shortly");
  operationResult out = runClaim(s, key, inv_id);
  s.busy_claims.erase(inv_id);
  return out;
}

}  // namespace

std::string verificationCode(const std::string& invitation_id, const std::string& key) {
  return core::digest(invitation_id + key).substr(0, 8);
}

json::value invite(core::service& s, const std::string& kind, const std::string& user_id,
                   const std::string& issuer) {
  s.mu.assertHeld();
  core::invitation inv;
  inv.id = core::randomID();
  std::string secret = core::randomID();
  inv.kind = kind;
  inv.secret_hash = core::digest(secret);
  inv.user_id = user_id;
  inv.issuer = issuer;
  inv.expires = platform::now() + kInvitationSeconds;
  inv.state = core::kPending;
  s.st.invitations[inv.id] = inv;

  std::string identity_mid;
  if (kind == "device") {
    if (auto it = s.st.users.find(user_id); it != s.st.users.end()) {
      identity_mid = it->second.identity_mid;
    }
  }
  json::value out;
  out["type"] = invitationType(kind);
  out["version"] = 1;
  out["node_id"] = s.cfg.node_id;
  out["app_id"] = s.cfg.app_id;
  out["endpoint"] = s.cfg.public_url;
  out["certificate_sha256"] = s.fingerprint;
  out["transport"] = s.cfg.transport;
  out["transport_key"] = platform::base64UrlEncode(s.transport_public_key);
  out["browser_url"] = browserUrl(s);
  out["request_id"] = inv.id;
  out["secret"] = secret;
  out["expires"] = inv.expires;
  out["user_id"] = user_id;
  out["identity_mid"] = identity_mid;
  return out;
}

json::value binding(const core::service& s, const core::user& member, const core::device& dev) {
  json::value out;
  out["user_id"] = member.id;
  out["device_id"] = dev.id;
  out["display_name"] = member.display_name;
  out["label"] = dev.label;
  out["node_id"] = s.cfg.node_id;
  out["app_id"] = s.cfg.app_id;
  out["drive_mid"] = member.drive_mid;
  out["backup_mid"] = member.backup_mid;
  out["identity_mid"] = member.identity_mid;
  out["endpoint"] = s.cfg.public_url;
  out["certificate_sha256"] = s.fingerprint;
  out["transport"] = s.cfg.transport;
  out["transport_key"] = platform::base64UrlEncode(s.transport_public_key);
  out["browser_url"] = browserUrl(s);
  out["administrator"] = member.admin;
  out["manage_devices"] = dev.manage_devices;
  return out;
}

operationResult issueInvitation(core::service& s, core::user& member, core::device& dev,
                                const request& r) {
  s.mu.assertHeld();
  bool for_member = r.op == "household.invite";
  if (!dev.manage_devices || (for_member && !member.admin)) {
    return fail(std::string(kManagerRequired));
  }
  int64_t now = platform::now();
  std::erase_if(s.st.invitations, [now](const auto& entry) {
    const core::invitation& inv = entry.second;
    bool never_expires = inv.review && inv.expires == 0;
    return inv.state != core::kReserved && !never_expires && inv.expires < now;
  });
  if (s.st.invitations.size() >= kMaxInvitations) return fail("too many pending invitations");
  return invite(s, for_member ? "member" : "device", member.id, dev.id);
}

operationResult accept(core::service& s, const std::string& key, request& r) {
  s.mu.assertHeld();
  auto found = s.st.invitations.find(r.value("request_id"));
  if (found == s.st.invitations.end() ||
      !platform::crypto::constantTimeEqual(core::digest(r.value("secret")),
                                           found->second.secret_hash)) {
    return fail("invalid invitation");
  }
  core::invitation& inv = found->second;
  if (inv.review) return notAvailable(r.op);
  if (inv.kind != kindOf(r.op) || (!inv.public_key.empty() && inv.public_key != key)) {
    return fail("invitation already claimed");
  }
  int64_t now = platform::now();
  bool bound = !inv.public_key.empty();
  if (bound && inv.state == core::kActive) {
    auto caller = core::findUsableDevice(s.st, key, now);
    if (caller.member == nullptr) return fail("device no longer active");
    return binding(s, *caller.member, *caller.dev);
  }
  if (inv.state != core::kReserved && inv.expires < now) return fail("invitation expired");
  if (!label(r.value("label")) || !isPlatform(r.value("platform"))) {
    return fail("invalid device details");
  }
  if (!bound && core::findDeviceByKey(s.st, key).dev != nullptr) {
    return fail("generate a new key for this enrollment");
  }
  if (!issuerAuthorized(s, inv, now)) return fail(std::string(kIssuerUnauthorized));
  if (inv.kind == "device") {
    inv.public_key = key;
    inv.label = r.value("label");
    inv.platform = r.value("platform");
    inv.state = core::kRequested;
    inv.expires = now + kInvitationSeconds;
    return requested(inv.id, key);
  }
  // Claims create a household member: only from a phone, and the checks come before the
  // invitation is bound, so a refused claim leaves it usable for the right device.
  if (r.value("platform") != "ios" && r.value("platform") != "android") {
    return fail("use the mobile app to create a household user");
  }
  if (!label(r.value("display_name"))) return fail("display name required");
  if (inv.state != core::kReserved) {
    if (s.st.users.size() >= kMaxMembers) return fail("household member limit reached");
    if (inv.kind == "setup" && !s.st.users.empty()) return fail("node already claimed");
    inv.public_key = key;
    inv.label = r.value("label");
    inv.platform = r.value("platform");
    RETURN_IF_ERROR(reserve(s, inv, key, r));
  }
  // `inv` may not outlive the release of the service lock inside the claim: pass its id.
  return completeClaim(s, key, std::string(inv.id));
}

operationResult bindingStatus(core::service& s, const std::string& key, const request& r) {
  s.mu.assertHeld();
  auto found = s.st.invitations.find(r.value("request_id"));
  if (found == s.st.invitations.end() || found->second.public_key != key) {
    return fail("binding not found");
  }
  const core::invitation& inv = found->second;
  if (auto caller = core::findUsableDevice(s.st, key, platform::now()); caller.member != nullptr) {
    return binding(s, *caller.member, *caller.dev);
  }
  json::value out;
  out["status"] = inv.state;
  out["verification_code"] = verificationCode(inv.id, key);
  return out;
}

}  // namespace protocol
