// Browser pairing: a browser makes its own key and shows a signed code; a phone of the member
// approves that code, which enrolls the browser as a device with a seven-day session; the browser
// polls with its still unenrolled key until it receives its binding.

#include <array>
#include <charconv>
#include <limits>

#include "core/ids.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "protocol/labels.h"
#include "protocol/operations.h"

namespace protocol {

using platform::fail;
namespace json = platform::json;

namespace {

constexpr std::string_view kNotAPhoneManager =
    "approve browser pairing from a mobile device manager";
constexpr std::string_view kInvalidCode = "invalid or expired browser code";
constexpr std::string_view kCodeUsed = "browser code already used";
constexpr std::string_view kExpiredOrUsed = "browser code expired or already used";

constexpr std::array<std::string_view, 8> kBrowserNames = {
    "Edge", "Opera", "Samsung Internet", "Firefox", "Chrome", "Safari", "Chromium", "Browser"};
constexpr std::array<std::string_view, 9> kPlatformNames = {
    "iPad", "iPhone",     "Android phone", "Android tablet", "Chromebook",
    "Mac",  "Windows PC", "Linux PC",      "Computer"};

// True for a browser name, one space and a platform name, as in "Samsung Internet Android phone".
// The platform must match to the end, so "Firefox Mac mini" is not a generated prefix.
bool isGeneratedPrefix(std::string_view prefix) {
  for (std::string_view browser : kBrowserNames) {
    if (!prefix.starts_with(browser) || prefix.size() <= browser.size() ||
        prefix[browser.size()] != ' ') {
      continue;
    }
    std::string_view platform_name = prefix.substr(browser.size() + 1);
    for (std::string_view p : kPlatformNames) {
      if (platform_name == p) return true;
    }
  }
  return false;
}

// Digits only, as an unsigned 64-bit number; nullopt for anything else (signs, spaces, overflow).
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end must be reached as well: "12a" parses as 12 but stops at the "a", so it is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Unpadded Base64url of exactly 32 bytes, in the one form that re-encodes to itself.
bool isCanonicalKeyText(const std::string& text) {
  // 32 bytes take 43 characters, which hold 258 bits, so two bits are spare and several texts
  // could decode to the same bytes. Request ids and keys are compared as text, so only one
  // spelling may pass.
  auto bytes = platform::base64UrlDecode(text);
  return bytes && bytes->size() == 32 && platform::base64UrlEncode(*bytes) == text;
}

// A signed decimal integer that fits 64 bits.
std::optional<int64_t> integer(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The reply to an approval, the same for a first one and for a repeat.
json::value updated() {
  json::value out;
  out["updated"] = true;
  return out;
}

// Invitation records whose expiry passed go, except never-expiring review invitations and claims
// in progress.
void removeStaleInvitations(core::service& s, int64_t now) REQUIRES(s.mu) {
  std::erase_if(s.st.invitations, [now](const auto& entry) {
    const core::invitation& inv = entry.second;
    bool never_expires = inv.review && inv.expires == 0;
    // A browser record is kept at least until its code expires, and pairBrowser refuses the code
    // from that second on. Dropping the record therefore never lets a used code in again.
    return inv.state != core::kReserved && !never_expires && inv.expires < now;
  });
}

}  // namespace

// Builds the exact bytes the browser signs: the domain label, then six values, each after a
// newline. Order and spelling are part of the signature, so a change here breaks every browser
// that still builds the old form.
std::string browserPairingText(std::string_view request_id, std::string_view node_id,
                               std::string_view app_id, std::string_view public_key,
                               std::string_view expires, std::string_view label) {
  std::string text(kBrowserPairingDomainLabel);
  for (std::string_view line : {request_id, node_id, app_id, public_key, expires, label}) {
    text.push_back('\n');
    text.append(line);
  }
  return text;
}

// Renumbers a generated label so that it does not repeat one the member already has; other labels
// come back unchanged. The number after the last space rises past each equal or higher one in use:
// with "Chrome Mac 1" and "Chrome Mac 3" present, a request for "Chrome Mac 1" gives "Chrome Mac
// 4". Device order does not matter.
std::string browserDeviceLabel(const core::user& member, const std::string& requested) {
  size_t space = requested.rfind(' ');
  if (space == std::string::npos) return requested;
  std::string_view prefix = std::string_view(requested).substr(0, space);
  auto number = decimal(std::string_view(requested).substr(space + 1));
  if (!isGeneratedPrefix(prefix) || !number || *number == 0) return requested;
  uint64_t current = *number;
  std::string lead = std::string(prefix) + " ";
  for (const auto& [id, d] : member.devices) {
    if (!d.label.starts_with(lead)) continue;
    auto taken = decimal(std::string_view(d.label).substr(lead.size()));
    // The largest 64-bit number is passed over, because adding one would wrap to 0.
    if (taken && *taken >= current && *taken != std::numeric_limits<uint64_t>::max()) {
      current = *taken + 1;
    }
  }
  return lead + std::to_string(current);
}

// Enrolls a browser from the signed code that a member's phone passes on. The caller holds s.mu.
// The checks run from the cheap ones to the signature, then to repeats and limits, and no device
// or record is added until all have passed.
operationResult pairBrowser(core::service& s, core::user& member, core::device& dev,
                            const request& r) {
  s.mu.assertHeld();
  // Paired browsers get neither the manage right nor a phone platform, so a browser cannot approve
  // another one.
  if (!dev.manage_devices || (dev.platform != "ios" && dev.platform != "android")) {
    return fail(std::string(kNotAPhoneManager));
  }
  const std::string& request_id = r.value("request_id");
  const std::string& public_key = r.value("public_key");
  const std::string& expires_text = r.value("expires");
  const std::string& requested_label = r.value("label");
  auto signature = platform::base64UrlDecode(r.value("signature"));
  auto expires = integer(expires_text);
  int64_t now = platform::now();
  // The order matters: `expires` is read only once it is known to hold a value. The expiry must
  // lie after now and at most kBrowserCodeSeconds ahead, so a browser cannot sign itself a
  // long-lived code.
  if (!isCanonicalKeyText(request_id) || !isCanonicalKeyText(public_key) || !signature ||
      !expires || !label(requested_label) || *expires <= now ||
      *expires > now + kBrowserCodeSeconds) {
    return fail(std::string(kInvalidCode));
  }
  // Uses the expiry and label as received, since those are the signed bytes. The node and app ids
  // come from this service's own settings, so a code made for another node fails the check.
  std::string text = browserPairingText(request_id, s.cfg.node_id, s.cfg.app_id, public_key,
                                        expires_text, requested_label);
  // The key can be decoded without a test here because isCanonicalKeyText() has already accepted
  // it.
  if (!platform::crypto::ed25519Verify(*platform::base64UrlDecode(public_key), text, *signature)) {
    return fail("invalid browser proof");
  }

  if (auto found = s.st.invitations.find(request_id); found != s.st.invitations.end()) {
    const core::invitation& inv = found->second;
    auto paired = member.devices.find(inv.device_id);
    // A phone that lost the reply may send the same approval again and gets success without a
    // second device. This holds only for the same member and key, and while the paired device is
    // still usable.
    bool same = inv.kind == "browser" && inv.user_id == member.id && inv.public_key == public_key &&
                inv.state == core::kActive && paired != member.devices.end() &&
                paired->second.isUsable(now);
    if (same) return updated();
    return fail(std::string(kCodeUsed));
  }
  // One key belongs to one device, because browserStatus finds the device by its key.
  if (core::findDeviceByKey(s.st, public_key).dev != nullptr) {
    return fail("generate a new browser code");
  }
  // Runs before the limits are tested, so that expired records do not use up places.
  removeStaleInvitations(s, now);
  if (member.devices.size() >= kMaxDeviceRecords || s.st.invitations.size() >= kMaxInvitations) {
    return fail("device or invitation limit reached");
  }

  core::device browser;
  browser.id = core::randomID();
  browser.public_key = public_key;
  browser.label = browserDeviceLabel(member, requested_label);
  browser.platform = "browser";
  browser.state = core::kActive;
  browser.manage_devices = false;
  browser.added_at = now;
  // The session length counts from the approval and is separate from the code's own expiry, kept
  // in record.expires.
  browser.expires_at = now + core::kBrowserSessionSeconds;

  core::invitation record;
  record.id = request_id;
  record.kind = "browser";
  record.user_id = member.id;
  record.issuer = dev.id;
  record.expires = *expires;
  record.public_key = public_key;
  record.label = browser.label;
  record.platform = "browser";
  // Ties the code to this device; browserStatus compares the two ids before it hands out a
  // binding.
  record.device_id = browser.id;
  record.state = core::kActive;

  // Has to come before the moves below, which leave `browser` without a dependable id.
  s.audit(dev.id, browser.id, "devices.pair_browser");
  member.devices[browser.id] = std::move(browser);
  s.st.invitations[request_id] = std::move(record);
  member.revision++;
  RETURN_IF_ERROR(syncUser(s, std::string(member.id)));
  return updated();
}

// Answers a browser that polls with its own key. An unknown request id counts as "pending", since
// the service has no record of a code until a phone approves it. The caller holds s.mu.
operationResult browserStatus(core::service& s, const std::string& key, const request& r) {
  s.mu.assertHeld();
  auto found = s.st.invitations.find(r.value("request_id"));
  if (found == s.st.invitations.end()) {
    json::value out;
    out["status"] = "pending";
    return out;
  }
  const core::invitation& inv = found->second;
  int64_t now = platform::now();
  // A wrong kind, a foreign key and an expired code get the same text, so the answer does not tell
  // which one it was.
  if (inv.kind != "browser" || inv.public_key != key || inv.expires <= now) {
    return fail(std::string(kExpiredOrUsed));
  }
  // Looked up afresh on each poll, so a device or member disabled after the approval gets no
  // binding. The id test also refuses a key that now belongs to a different device than the one
  // this code created.
  auto holder = core::findDeviceByKey(s.st, key);
  if (holder.member == nullptr || holder.member->id != inv.user_id || !holder.member->isActive() ||
      !holder.dev->isUsable(now) || holder.dev->id != inv.device_id) {
    return fail("browser access revoked");
  }
  return binding(s, *holder.member, *holder.dev);
}

}  // namespace protocol
