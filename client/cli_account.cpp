// Commands about the member's own profile, the node's storage, and any operation by name.

#include <fmt/format.h>

#include "client/account.h"
#include "client/cli.h"
#include "client/drive.h"

namespace client {

using platform::error;
namespace json = platform::json;

namespace {

// A number of the answer as text ("?" when absent).
std::string number(const json::value& v, std::string_view key) {
  // A missing member and one of another type both print as "?", so a person never mistakes an
  // absent figure for 0.
  const json::value* member = v.find(key);
  if (member == nullptr || !member->isNumber()) return "?";
  return json::encodeCompact(*member);
}

void showProfile(cliContext& ctx, const json::value& answer) {
  // With --json the whole answer is printed, not just its "profile" member.
  if (ctx.json()) return ctx.printJson(answer);
  const json::value* p = answer.find("profile");
  // Stands in for a missing "profile" member, so the lines below have something to read. `fields`
  // may refer to it, so it must live as long as `fields`.
  json::value none;
  const json::value& fields = p != nullptr ? *p : none;
  ctx.say("Name:    " + textMember(fields, "display_name"));
  ctx.say("Bio:     " + textMember(fields, "bio"));
  std::string avatar = textMember(fields, "avatar_cid");
  ctx.say("Picture: " + (avatar.empty()
                             ? std::string("none")
                             : avatar + " (" + textMember(fields, "avatar_media_type") + ")"));
}

}  // namespace

int profileCommand(cliContext& ctx, const std::optional<std::string>& name,
                   const std::optional<std::string>& bio) {
  auto p = ctx.loadEnrolled();
  if (!p) return kExitProfile;
  auto c = ctx.openCaller(*p);
  if (!c) return kExitProfile;
  // The current profile is read first even for a change, because setProfile sends both texts and
  // the one not given has to be sent back as it was.
  auto current = getProfile(*c);
  if (!current) return ctx.failCall(current.error());
  if (!name && !bio) {
    showProfile(ctx, *current);
    return kExitOk;
  }
  // What is not given stays as it is.
  const json::value* fields = current->find("profile");
  profileChange change;
  // An option holding "" counts as given and sends an empty text; only an absent option falls back
  // to the current one.
  change.display_name = name ? *name : (fields ? textMember(*fields, "display_name") : "");
  change.bio = bio ? *bio : (fields ? textMember(*fields, "bio") : "");
  change.avatar_action = "keep";
  auto changed = setProfile(*c, change);
  if (!changed) return ctx.failCall(changed.error());
  showProfile(ctx, *changed);
  return kExitOk;
}

int storageCommand(cliContext& ctx, const std::optional<uint64_t>& limit_gb) {
  auto p = ctx.loadEnrolled();
  if (!p) return kExitProfile;
  auto c = ctx.openCaller(*p);
  if (!c) return kExitProfile;
  // The optional is tested, not the number, so a limit of 0 still goes to setStorageLimit. Both
  // calls' answers are printed the same way below.
  auto answer = limit_gb ? setStorageLimit(*c, *limit_gb) : storageStatus(*c);
  if (!answer) return ctx.failCall(answer.error());
  if (ctx.json()) {
    ctx.printJson(*answer);
    return kExitOk;
  }
  ctx.say(fmt::format("Storage limit: {} ({} bytes)", textMember(*answer, "storage_max"),
                      number(*answer, "storage_max_bytes")));
  // The figures count only when the service says they are available; otherwise the line is left
  // out instead of showing "?".
  const json::value* usage = answer->find("usage_available");
  if (usage != nullptr && usage->isBool() && usage->asBool()) {
    ctx.say(fmt::format("Used:          {} bytes in {} objects", number(*answer, "used_bytes"),
                        number(*answer, "object_count")));
  }
  const json::value* restart = answer->find("restart_required");
  if (restart != nullptr && restart->isBool() && restart->asBool()) {
    ctx.say("The node applies a new limit when it restarts.");
  }
  return kExitOk;
}

int rawCommand(cliContext& ctx, const std::string& op, const std::vector<std::string>& values) {
  valueMap map;
  // The pairs are checked before the profile is opened, so a typing mistake is a usage error even
  // on a device that is not enrolled.
  for (const std::string& pair : values) {
    // The split is at the first "=": "a=b=c" sets a to "b=c", "a=" sets a to an empty text, and
    // "=x" is refused for its empty key.
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      return ctx.fail(failureClass::kUsage,
                      error("\"" + pair + "\" is not key=value (values are texts)"));
    }
    // A key given twice keeps its last value.
    map[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  auto p = ctx.loadEnrolled();
  if (!p) return kExitProfile;
  auto c = ctx.openCaller(*p);
  if (!c) return kExitProfile;
  auto answer = c->call(op, map);
  if (!answer) return ctx.failCall(answer.error());
  // The answer is JSON with or without --json, since the shape of an arbitrary operation's result
  // is not known here.
  ctx.printJson(*answer);
  return kExitOk;
}

}  // namespace client
