#pragma once

// A device profile: the folder (mode 0700) that holds one device's Ed25519 key (device.key, mode
// 0600), its enrollment state and its settings (profile.json). Every write replaces a whole file
// atomically, so a crash or a failed command leaves either the old or the new file, never a torn
// one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/caller.h"
#include "client/invitation.h"
#include "client/signed_request.h"
#include "platform/fs.h"
#include "platform/status.h"

namespace client {

inline constexpr std::string_view kProfileFile = "profile.json";
inline constexpr std::string_view kKeyFile = "device.key";
inline constexpr std::string_view kLockFile = "profile.lock";

// An enrollment that has started but has no binding yet: a device request waiting for approval,
// or a claim that must be repeated (the invitation is kept, secret included, so that the same key
// can resume it).
struct pendingEnrollment {
  invitation inv;
  std::string display_name;       // claims only
  std::string verification_code;  // device requests, once requested
  int64_t requested_at = 0;       // device requests: when the service recorded the request
};

// The contents of one profile folder. A plain record: thread-compatible. Two processes using the
// same folder coordinate through lock().
struct profile {
  std::string dir;

  std::string platform;  // "ios", "android", "desktop" or "browser"
  std::string label;     // the device's name
  bool sealed = false;   // use the sealed transport (always on in node transport mode)
  std::optional<pendingEnrollment> pending;
  std::optional<binding> bound;

  // Reads the profile in `dir`; a folder without profile.json is an empty profile. A damaged file
  // is an error that names it.
  static platform::result<profile> load(const std::string& dir);

  bool isEnrolled() const { return bound.has_value(); }
  // The service of the binding, else of the pending invitation; nullptr for an empty profile.
  const serviceInfo* service() const;
  // Requests are sealed when asked for and always in node transport mode.
  transportMode mode() const;

  // Writes profile.json, creating the folder (0700) first.
  platform::status save() const;

  // The device key; kNotFound when the profile has none yet.
  platform::result<deviceKey> key() const;
  // The device key, made and written first when the profile has none.
  platform::result<deviceKey> ensureKey() const;

  // Takes the profile's exclusive lock, held until the returned object goes away; fails at once
  // (kAlreadyExists) when another command holds it. Commands that change the profile take it.
  platform::result<std::unique_ptr<platform::fileLock>> lock() const;

  // A caller for the enrolled device (or, while enrolling, for the pending invitation's service).
  platform::result<caller> openCaller(const connector& connect) const;

  std::string path(std::string_view name) const { return dir + "/" + std::string(name); }
};

}  // namespace client
