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

bool flag(const json::value& v, std::string_view key) {
  const json::value* member = v.find(key);
  return member != nullptr && member->isBool() && member->asBool();
}

const json::array& list(const json::value& v, std::string_view key) {
  static const json::array kEmpty;
  const json::value* member = v.find(key);
  return member != nullptr && member->isArray() ? member->asArray() : kEmpty;
}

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
    return ctx.fail(failureClass::kUsage,
                    error("cannot write the invitation: " + written.error().text()));
  }
  if (ctx.json()) {
    json::value out;
    out["file"] = output_file;
    out["request_id"] = textMember(*offer, "request_id");
    out["expires"] = *offer->find("expires");
    ctx.printJson(out);
    return kExitOk;
  }
  const json::value* expires = offer->find("expires");
  ctx.say(fmt::format("Invitation for a new {} written to {}; it can be used once until {}.", kind,
                      output_file,
                      expires && expires->toInt64() ? localTime(*expires->toInt64()) : "?"));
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
          ctx.say(fmt::format("{} {:<24} {:<8} {:<8} {:<8} {}", id == current ? "*" : " ",
                              textMember(d, "label"), textMember(d, "platform"),
                              textMember(d, "state"), flag(d, "manage_devices") ? "manager" : "",
                              id));
        }
        const json::array& pending = list(answer, "pending");
        if (pending.empty()) return;
        ctx.say("Waiting for approval:");
        for (const json::value& r : pending) {
          ctx.say(fmt::format("  {:<24} {:<8} code {}  request {}", textMember(r, "label"),
                              textMember(r, "platform"), textMember(r, "verification_code"),
                              textMember(r, "request_id")));
        }
        ctx.say("Approve with: marrowick approve REQUEST CODE (after comparing the code)");
      });
}

int approveCommand(cliContext& ctx, const std::string& request_id, const std::string& code) {
  return withDevice(
      ctx, [&](caller& c) { return approveDevice(c, request_id, code); },
      [&](const json::value&, const profile&) {
        ctx.say("Approved request " + request_id + ": the new device can finish enrolling.");
      });
}

int renameCommand(cliContext& ctx, const std::string& device_id, const std::string& label) {
  return withDevice(
      ctx, [&](caller& c) { return renameDevice(c, device_id, label); },
      [&](const json::value&, const profile&) {
        ctx.say("Renamed device " + device_id + " to \"" + label + "\".");
      });
}

int deviceCommand(cliContext& ctx, const std::string& action, const std::string& device_id) {
  return withDevice(
      ctx,
      [&](caller& c) {
        if (action == "promote") return promoteDevice(c, device_id);
        if (action == "revoke") return revokeDevice(c, device_id);
        return forgetDevice(c, device_id);
      },
      [&](const json::value&, const profile&) {
        if (action == "promote") {
          ctx.say("Device " + device_id + " now manages your devices.");
        } else if (action == "revoke") {
          ctx.say("Revoked device " + device_id + "; it is refused from now on.");
        } else {
          ctx.say("Removed device " + device_id + " from the list.");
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
          ctx.say(fmt::format("{} {:<24} {:<12} {:<13} {}", id == p.bound->user_id ? "*" : " ",
                              textMember(m, "display_name"), textMember(m, "state"),
                              flag(m, "administrator") ? "administrator" : "", id));
        }
      });
}

int memberCommand(cliContext& ctx, const std::string& action, const std::string& user_id) {
  return withDevice(
      ctx,
      [&](caller& c) {
        return action == "suspend" ? suspendMember(c, user_id) : promoteMember(c, user_id);
      },
      [&](const json::value&, const profile&) {
        ctx.say(action == "suspend"
                    ? "Suspended member " + user_id + "; all their devices are refused."
                    : "Member " + user_id + " is now an administrator.");
      });
}

}  // namespace client
