// Commands that manage the household from an enrolled device: invitations, devices and members.

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "client/cli.h"
#include "client/household.h"
#include "platform/fs.h"

namespace client {

using platform::error;
namespace json = platform::json;

namespace {

// Runs the household commands along one path: load the enrolled profile, open a caller, call the
// service, then print its JSON or text made from it. withDevice serves commands that need a single
// call. onNamed serves those that act on something the user names: it fetches a list, finds the ID
// in it, and acts on that ID in a second call. inviteCommand walks the path itself because its
// answer may go to a file. Text output reads answers through flag and list, which take a missing
// or wrongly typed member as false or empty.
bool flag(const json::value& v, std::string_view key) {
  const json::value* member = v.find(key);
  return member != nullptr && member->isBool() && member->asBool();
}

const json::array& list(const json::value& v, std::string_view key) {
  // Static because the function returns a reference: the empty array must outlive the call.
  // Otherwise the reference points into the answer, which the caller must keep alive while
  // looping.
  static const json::array kEmpty;
  const json::value* member = v.find(key);
  return member != nullptr && member->isArray() ? member->asArray() : kEmpty;
}

// Takes seconds since the Unix epoch and shows them in this computer's time zone.
std::string localTime(int64_t seconds) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(static_cast<std::time_t>(seconds)));
}

// Runs one call of the enrolled device and prints its result: the JSON with --json, else
// `human` of it.
template <class call, class show>
int withDevice(cliContext& ctx, call&& run, show&& human) {
  auto p = ctx.loadEnrolled();
  if (!p) return kExitProfile;
  auto c = ctx.openCaller(*p);
  if (!c) return kExitProfile;
  auto answer = run(*c);
  if (!answer) return ctx.failCall(answer.error());
  if (ctx.json()) {
    ctx.printJson(*answer);
  } else {
    // The profile is passed along with the answer because membersCommand needs it to mark the
    // user's own row.
    human(*answer, *p);
  }
  return kExitOk;
}

}  // namespace

int inviteCommand(cliContext& ctx, const std::string& kind, const std::string& output_file) {
  auto p = ctx.loadEnrolled();
  if (!p) return kExitProfile;
  auto c = ctx.openCaller(*p);
  if (!c) return kExitProfile;
  // Any kind other than "member" asks for a device invitation.
  auto offer = kind == "member" ? inviteMember(*c) : inviteDevice(*c);
  if (!offer) return ctx.failCall(offer.error());
  if (output_file.empty()) {
    // The invitation itself is the output, for the other device to read.
    ctx.printJson(*offer);
    return kExitOk;
  }
  // Mode 0600: the invitation holds a secret.
  if (auto written = platform::atomicBytes(output_file, json::encodeIndented(*offer) + "\n");
      !written) {
    // By now the service has already given out this invitation, so running the command again after
    // fixing the path asks for another one.
    return ctx.fail(failureClass::kUsage,
                    error("cannot write the invitation: " + written.error().text()));
  }
  if (ctx.json()) {
    // The summary names the file and leaves the invitation itself out, so that its secret does not
    // also land in the terminal or a log.
    json::value out;
    out["file"] = output_file;
    out["request_id"] = textMember(*offer, "request_id");
    out["expires"] = *offer->find("expires");
    ctx.printJson(out);
    return kExitOk;
  }
  // An expiry that is missing or not an integer is shown as "?", since the file has been written
  // and the rest of the message still holds.
  const json::value* expires = offer->find("expires");
  ctx.say(fmt::format("Invitation for a new {} written to {}; it can be used once until {}.", kind,
                      output_file,
                      expires && expires->toInt64() ? localTime(*expires->toInt64()) : "?"));
  // A member invitation needs the extra options: enrollCommand refuses it without --name, and
  // without --platform it would enroll the device as "desktop".
  ctx.say(fmt::format("On the other device run: marrowick enroll {}{}", output_file,
                      kind == "member" ? " --platform ios|android --name NAME" : ""));
  return kExitOk;
}

int devicesCommand(cliContext& ctx) {
  return withDevice(
      ctx, [](caller& c) { return listDevices(c); },
      [&](const json::value& answer, const profile&) {
        std::string current = textMember(answer, "current_device_id");
        ctx.say("Devices:");
        for (const json::value& d : list(answer, "devices")) {
          std::string id = textMember(d, "id");
          // The widths are minimums: a label longer than 24 characters is printed whole and pushes
          // the rest of its row to the right.
          ctx.say(fmt::format("{} {:<24} {:<8} {:<8} {:<8} {}", id == current ? "*" : " ",
                              textMember(d, "label"), textMember(d, "platform"),
                              textMember(d, "state"), flag(d, "manage_devices") ? "manager" : "",
                              id));
        }
        const json::array& pending = list(answer, "pending");
        // With nothing waiting, both the heading and the hint on approving are left out.
        if (pending.empty()) return;
        ctx.say("Waiting for approval:");
        for (const json::value& r : pending) {
          ctx.say(fmt::format("  {:<24} {:<8} code {}  request {}", textMember(r, "label"),
                              textMember(r, "platform"), textMember(r, "verification_code"),
                              textMember(r, "request_id")));
        }
        // Either word works because approveCommand offers each request's ID and label for
        // matching.
        ctx.say("Approve with: " + ctx.commandLine("approve LABEL-OR-REQUEST CODE") +
                " (after comparing the code)");
      });
}

namespace {

// Runs `act` on the id `word` names among `entries` of an answer of `list`; prints the result as
// withDevice does. A name that names nothing or several is a usage error.
template <class lister, class toEntries, class call, class show>
int onNamed(cliContext& ctx, std::string_view kind, const std::string& word, lister&& list_all,
            toEntries&& entries_of, call&& act, show&& human) {
  auto p = ctx.loadEnrolled();
  if (!p) return kExitProfile;
  auto c = ctx.openCaller(*p);
  if (!c) return kExitProfile;
  // The list and the action are separate calls, so a state can change between them; the answer to
  // the second call decides the outcome.
  auto listed = list_all(*c);
  if (!listed) return ctx.failCall(listed.error());
  std::vector<namedEntry> entries = entries_of(*listed);
  // Entries the action does not apply to are passed in as well, marked false, rather than being
  // filtered out beforehand.
  auto id = resolveName(kind, word, entries);
  if (!id) return ctx.fail(failureClass::kUsage, id.error());
  // Starts as the ID so that there is something to print if no entry matches. The name comes from
  // the list fetched before the action, so after a rename it is still the old label.
  std::string name = *id;
  for (const namedEntry& e : entries) {
    if (e.id == *id) name = e.name;
  }
  auto answer = act(*c, *id);
  if (!answer) return ctx.failCall(answer.error());
  if (ctx.json()) {
    // This is the answer to the action; the list fetched first is not printed.
    ctx.printJson(*answer);
  } else {
    human(name);
  }
  return kExitOk;
}

// The member's devices; `applies` says which states the command acts on.
std::vector<namedEntry> deviceEntries(const json::value& answer,
                                      bool (*applies)(std::string_view)) {
  std::vector<namedEntry> out;
  for (const json::value& d : list(answer, "devices")) {
    std::string state = textMember(d, "state");
    // For an active desktop the description is "desktop, active", and the last field is true under
    // isActiveState but false under isForgettableState.
    out.push_back({textMember(d, "id"), textMember(d, "label"),
                   textMember(d, "platform") + ", " + state, applies(state)});
  }
  return out;
}

bool isActiveState(std::string_view state) {
  return state == "active";
}
// The exact opposite of isActiveState, so a state this program does not know counts as forgettable
// and cannot be renamed, promoted or revoked.
bool isForgettableState(std::string_view state) {
  return state != "active";
}

}  // namespace

int approveCommand(cliContext& ctx, const std::string& request, const std::string& code) {
  return onNamed(
      ctx, "request", request, [](caller& c) { return listDevices(c); },
      [](const json::value& answer) {
        std::vector<namedEntry> out;
        for (const json::value& r : list(answer, "pending")) {
          // Everything under "pending" can be approved, hence the fixed true. The code the user
          // gave is not compared with the listed one here; it goes to approveDevice with the ID.
          out.push_back({textMember(r, "request_id"), textMember(r, "label"),
                         textMember(r, "platform") + ", waiting", true});
        }
        return out;
      },
      [&](caller& c, const std::string& id) { return approveDevice(c, id, code); },
      [&](const std::string& name) {
        ctx.say("Approved the request of \"" + name + "\": the new device can finish enrolling.");
      });
}

int renameCommand(cliContext& ctx, const std::string& device, const std::string& label) {
  return onNamed(
      ctx, "device", device, [](caller& c) { return listDevices(c); },
      [](const json::value& answer) { return deviceEntries(answer, isActiveState); },
      [&](caller& c, const std::string& id) { return renameDevice(c, id, label); },
      [&](const std::string& name) {
        // The first name is the label from before the change, the second the one just set.
        ctx.say("Renamed device \"" + name + "\" to \"" + label + "\".");
      });
}

int deviceCommand(cliContext& ctx, const std::string& action, const std::string& device) {
  return onNamed(
      ctx, "device", device, [](caller& c) { return listDevices(c); },
      [&](const json::value& answer) {
        // Forgetting is for devices that are no longer active, while promoting and revoking need
        // an active one.
        return deviceEntries(answer, action == "forget" ? isForgettableState : isActiveState);
      },
      [&](caller& c, const std::string& id) {
        // The action word is tested in all three lambdas. A new action needs its own case in each,
        // or it would fall through to forgetDevice.
        if (action == "promote") return promoteDevice(c, id);
        if (action == "revoke") return revokeDevice(c, id);
        return forgetDevice(c, id);
      },
      [&](const std::string& name) {
        if (action == "promote") {
          ctx.say("Device \"" + name + "\" now manages your devices.");
        } else if (action == "revoke") {
          ctx.say("Revoked device \"" + name + "\"; it is refused from now on.");
        } else {
          ctx.say("Removed device \"" + name + "\" from the list.");
        }
      });
}

int membersCommand(cliContext& ctx) {
  return withDevice(
      ctx, [](caller& c) { return listMembers(c); },
      [&](const json::value& answer, const profile& p) {
        ctx.say("Members:");
        for (const json::value& m : list(answer, "members")) {
          std::string id = textMember(m, "user_id");
          // The user's own row is found by the user ID in the profile, unlike devicesCommand,
          // which takes the current device from the answer.
          ctx.say(fmt::format("{} {:<24} {:<12} {:<13} {}", id == p.bound->user_id ? "*" : " ",
                              textMember(m, "display_name"), textMember(m, "state"),
                              flag(m, "administrator") ? "administrator" : "", id));
        }
      });
}

int memberCommand(cliContext& ctx, const std::string& action, const std::string& member) {
  // These two flags steer all the lambdas below; when both are false the command promotes.
  bool suspend = action == "suspend";
  bool forget = action == "forget-member";
  return onNamed(
      ctx, "member", member, [](caller& c) { return listMembers(c); },
      [&](const json::value& answer) {
        std::vector<namedEntry> out;
        for (const json::value& m : list(answer, "members")) {
          std::string state = textMember(m, "state");
          bool admin = flag(m, "administrator");
          // The last field depends on the action. An active administrator can be suspended but not
          // promoted; a member in "provisioning" can be suspended or forgotten but not promoted; a
          // suspended one fits none of the three.
          out.push_back({textMember(m, "user_id"), textMember(m, "display_name"),
                         state + (admin ? ", administrator" : ""),
                         suspend  ? state != "suspended"
                         : forget ? state == "provisioning"
                                  : state == "active" && !admin});
        }
        return out;
      },
      [&](caller& c, const std::string& id) {
        // Must pick the action in the same order as the rule above and the messages below, or a
        // member would be judged by one action's rule and changed by another.
        if (suspend) return suspendMember(c, id);
        return forget ? forgetMember(c, id) : promoteMember(c, id);
      },
      [&](const std::string& name) {
        if (suspend) {
          ctx.say("Suspended member \"" + name + "\"; all their devices are refused.");
        } else if (forget) {
          ctx.say("Removed member \"" + name +
                  "\", who never finished joining; their phone can join with a new invitation.");
        } else {
          ctx.say("Member \"" + name + "\" is now an administrator.");
        }
      });
}

}  // namespace client
