/*
 * Each function turns its arguments into the values of one named operation and sends it through
 * the caller, returning the reply's data or passing its error on. Values travel as given, without
 * checks here; signing and transport are the caller's work.
 */
#include "client/account.h"

namespace client {

namespace json = platform::json;

platform::result<json::value> getIdentity(caller& c) {
  return c.call("identity.get");
}
platform::result<json::value> contentState(caller& c) {
  return c.call("content.state");
}
platform::result<json::value> getProfile(caller& c) {
  return c.call("profile_get");
}

platform::result<json::value> setProfile(caller& c, const profileChange& change) {
  return c.call("profile_set", {{"display_name", change.display_name},
                                {"bio", change.bio},
                                {"avatar_action", change.avatar_action}});
}

platform::result<json::value> setAvatar(caller& c, const profileChange& change,
                                        std::string_view media_type, std::string_view picture) {
  requestDocument doc;
  doc.op = "profile_avatar_set";
  doc.values = {{"display_name", change.display_name},
                {"bio", change.bio},
                {"mime_type", std::string(media_type)}};
  // The picture travels in the document's chunk. call() fills only the op and values, so this
  // operation goes through exchange() directly.
  doc.chunk = std::string(picture);
  ASSIGN_OR_RETURN(reply r, c.exchange(std::move(doc)));
  return std::move(r.data);
}

platform::result<json::value> resumeBackups(caller& c, std::string_view generation) {
  return c.call("backups.resume", {{"content_generation", std::string(generation)}});
}

}  // namespace client
