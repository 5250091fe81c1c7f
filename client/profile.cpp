/*
 * Keeps one device profile on disk and builds from it the caller that talks to the service. load()
 * parses the settings file into a profile value and save() writes that value back whole. The
 * device key stays in its own file, and key() reads it again on each call. service() picks the
 * service in use, and mode() and openCaller() both go through it. Only lock() takes the lock, so a
 * command that changes the profile has to hold its result across load and save.
 */
#include "client/profile.h"

#include "platform/json.h"

namespace client {

using platform::fail;
namespace json = platform::json;

namespace {

constexpr int64_t kProfileVersion = 1;

platform::error damaged(const profile& p, const std::string& why) {
  return fail("profile " + p.path(kProfileFile) + " is damaged (" + why +
              "); move the folder away and enroll again");
}

// The stored invitation passes through invitationFromJson() again, so a malformed one fails here.
// The errors name no file; load() adds the path through damaged().
platform::status decodePending(const json::value& doc, pendingEnrollment& out) {
  const json::value* inv = doc.find("invitation");
  if (inv == nullptr) return fail("pending enrollment without invitation");
  ASSIGN_OR_RETURN(out.inv, invitationFromJson(*inv));
  RETURN_IF_ERROR(json::decodeField(doc, "display_name", out.display_name));
  RETURN_IF_ERROR(json::decodeField(doc, "verification_code", out.verification_code));
  RETURN_IF_ERROR(json::decodeField(doc, "requested_at", out.requested_at));
  return platform::ok();
}

std::string encodeProfile(const profile& p) {
  json::writer w(/*indent=*/true);
  w.beginObject();
  w.intField("version", kProfileVersion);
  w.stringField("platform", p.platform);
  w.stringField("label", p.label);
  w.boolField("sealed", p.sealed);
  // A state that is not set leaves its key out, because load() takes the presence of "pending" or
  // "binding" as the state being set.
  if (p.pending) {
    w.key("pending");
    w.beginObject();
    w.key("invitation");
    writeInvitation(w, p.pending->inv);
    w.stringField("display_name", p.pending->display_name);
    w.stringField("verification_code", p.pending->verification_code);
    w.intField("requested_at", p.pending->requested_at);
    w.endObject();
  }
  if (p.bound) {
    w.key("binding");
    writeBinding(w, *p.bound);
  }
  w.endObject();
  std::string text = w.take();
  text += "\n";
  return text;
}

}  // namespace

platform::result<profile> profile::load(const std::string& dir) {
  profile p;
  p.dir = dir;
  auto text = platform::readFile(p.path(kProfileFile));
  if (!text) {
    // Only an absent file counts as an empty profile. Any other read failure stays an error, or a
    // later save() could replace an existing enrollment with an empty one.
    if (text.error().isNotFound()) return p;
    return text.error();
  }
  auto doc = json::parse(*text);
  if (!doc || !doc->isObject()) return damaged(p, "not a JSON object");
  int64_t version = 0;
  if (!json::decodeField(*doc, "version", version) || version != kProfileVersion) {
    return damaged(p, "unknown version");
  }
  if (!json::decodeField(*doc, "platform", p.platform) ||
      !json::decodeField(*doc, "label", p.label) || !json::decodeField(*doc, "sealed", p.sealed)) {
    return damaged(p, "malformed settings");
  }
  if (const json::value* pending = doc->find("pending")) {
    pendingEnrollment e;
    if (auto ok = decodePending(*pending, e); !ok) return damaged(p, ok.error().text());
    p.pending = std::move(e);
  }
  if (const json::value* bound = doc->find("binding")) {
    auto b = bindingFromJson(*bound);
    if (!b) return damaged(p, b.error().text());
    p.bound = std::move(*b);
  }
  return p;
}

const serviceInfo* profile::service() const {
  if (bound) return &bound->service;
  if (pending) return &pending->inv.service;
  return nullptr;
}

transportMode profile::mode() const {
  const serviceInfo* s = service();
  // The conditional binds looser than ||, so either reason is enough: with `sealed` false, a node
  // transport service still gives kSealed.
  return sealed || (s != nullptr && s->isNodeTransport()) ? transportMode::kSealed
                                                          : transportMode::kDirect;
}

platform::status profile::save() const {
  RETURN_IF_ERROR(platform::makeDirectories(dir, 0700));
  return platform::atomicBytes(path(kProfileFile), encodeProfile(*this));
}

platform::result<deviceKey> profile::key() const {
  auto seed = platform::readFile(path(kKeyFile));
  // The read error is passed on unchanged, because ensureKey() tells a missing key from an
  // unreadable one by its kind.
  if (!seed) return seed.error();
  auto key = deviceKey::fromSeed(*seed);
  if (!key) {
    return fail("device key " + path(kKeyFile) + " is damaged; this device must enroll again");
  }
  return key;
}

platform::result<deviceKey> profile::ensureKey() const {
  auto existing = key();
  // Returns on success and on every error but not-found: overwriting a key that exists but cannot
  // be read would cut the device off from its enrollment.
  if (existing || !existing.error().isNotFound()) return existing;
  ASSIGN_OR_RETURN(deviceKey fresh, deviceKey::generate());
  RETURN_IF_ERROR(platform::makeDirectories(dir, 0700));
  RETURN_IF_ERROR(platform::atomicBytes(path(kKeyFile), fresh.seed));
  return fresh;
}

platform::result<std::unique_ptr<platform::fileLock>> profile::lock() const {
  RETURN_IF_ERROR(platform::makeDirectories(dir, 0700));
  auto held = platform::lockFileExclusive(path(kLockFile));
  // Only a lock another holder has is another command; a lock file that cannot be opened keeps
  // its own error.
  if (!held && held.error().isBusy()) {
    return fail("another marrowick command is using the profile " + dir + "; wait for it to end",
                platform::errorKind::kAlreadyExists);
  }
  return held;
}

platform::result<caller> profile::openCaller(const connector& connect) const {
  const serviceInfo* s = service();
  if (s == nullptr)
    return fail("this profile has no enrolled device", platform::errorKind::kNotFound);
  // Read before connect() runs, so a profile without a usable key fails without opening a
  // connection.
  ASSIGN_OR_RETURN(deviceKey k, key());
  ASSIGN_OR_RETURN(connectionPtr conn, connect(*s));
  return caller(std::move(k), *s, std::move(conn), mode());
}

}  // namespace client
