#pragma once

// The calling device's own member and device: identity, content state, the member's profile and
// picture, and resuming backups after a content reset. One operation per function; refusals keep
// the service's code (see caller::call).

#include <cstdint>
#include <string>
#include <string_view>

#include "client/caller.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

// "identity.get": the binding object of the calling device.
platform::result<platform::json::value> getIdentity(caller& c);
// "content.state": {"generation", "mode"}.
platform::result<platform::json::value> contentState(caller& c);

// "profile_get": {"drive_mid", "profile_mid", "exists", "profile": {"version", "mid",
// "display_name", "bio", "avatar_cid", "avatar_media_type"}}.
platform::result<platform::json::value> getProfile(caller& c);

// What "profile_set" changes. `avatar_action` is "", "keep" or "remove".
struct profileChange {
  std::string display_name;
  std::string bio;
  std::string avatar_action;
};
// "profile_set": answers as getProfile.
platform::result<platform::json::value> setProfile(caller& c, const profileChange& change);
// "profile_avatar_set": stores `picture` (at most 1500000 bytes of image/gif, image/png,
// image/avif, image/jpeg or image/webp) with the name and bio of `change`; answers as getProfile.
platform::result<platform::json::value> setAvatar(caller& c, const profileChange& change,
                                                  std::string_view media_type,
                                                  std::string_view picture);

// "backups.resume" after a content reset, naming the content generation the device has seen:
// {"resumed": true}.
platform::result<platform::json::value> resumeBackups(caller& c, std::string_view generation);

}  // namespace client
