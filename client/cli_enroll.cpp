// Commands about this device's own enrollment: enroll, status and the sealed-transport setting.

#include <chrono>
#include <istream>
#include <iterator>

#include <fmt/format.h>

#include "client/account.h"
#include "client/cli.h"
#include "client/enrollment.h"
#include "platform/clock.h"

namespace client {

using platform::error;
namespace json = platform::json;

namespace {

// Takes a device from an invitation to an enrolled profile, and shows or changes what that profile
// holds afterwards. enrollCommand and sealedCommand lock the profile before they load it and keep
// the lock until they return. statusCommand locks only to finish a waiting request or to store a
// changed binding, and makes its call to the service without the lock. A request that waits for
// approval is kept as the profile's pending part, which is how a later enroll or status picks it
// up.
std::string modeName(transportMode mode) {
  return mode == transportMode::kSealed ? "sealed" : "direct";
}

// Tests for "not a device invitation", so an invitation kind added later would count as a claim
// and need --name.
bool isClaim(const invitation& inv) {
  return inv.kind != invitationKind::kDevice;
}

platform::result<std::string> readInvitationText(cliContext& ctx, const std::string& file) {
  if (file == "-") {
    // Reads to the end of the input and keeps its whitespace, so a person who types the invitation
    // must end the input before anything happens.
    std::string text((std::istreambuf_iterator<char>(ctx.env().in)),
                     std::istreambuf_iterator<char>());
    if (ctx.env().in.bad()) return error("cannot read the invitation from standard input");
    return text;
  }
  auto text = platform::readFile(file);
  if (!text) return error("cannot read the invitation: " + text.error().text());
  return text;
}

// Takes the profile's lock, reporting a busy profile.
std::optional<std::unique_ptr<platform::fileLock>> lockProfile(cliContext& ctx) {
  // Locking needs only the folder, so a bare profile is enough here; callers load the real one
  // once they hold the lock, and keep the returned object alive for as long as they need it.
  profile p;
  p.dir = ctx.profileDir();
  auto held = p.lock();
  if (!held) {
    ctx.fail(failureClass::kProfile, held.error());
    return std::nullopt;
  }
  return std::move(*held);
}

// Reports a failure of the enrollment flow: waiting and expiry, refusals, and the rest as
// transport problems.
int failEnrollment(cliContext& ctx, const error& e) {
  // A timeout means that the request is still open and can be resumed, so it gets its own failure
  // class.
  if (e.isTimeout()) return ctx.fail(failureClass::kWaiting, e);
  return ctx.failCall(e);
}

void showEnrolled(cliContext& ctx, const profile& p) {
  // The profile must be bound: enrollCommand calls this only after isEnrolled() or
  // progress->enrolled has said so.
  const binding& b = *p.bound;
  if (ctx.json()) return ctx.printJson(bindingJson(b));
  ctx.say(fmt::format("Enrolled \"{}\" ({}) for {}{} in the household of node {}.", b.label,
                      p.platform, b.display_name, b.administrator ? ", administrator" : "",
                      b.service.node_id));
  ctx.say(fmt::format("Profile: {} (transport: {})", p.dir, modeName(p.mode())));
}

void showWaiting(cliContext& ctx, const enrollmentProgress& progress, bool will_wait,
                 int64_t timeout_seconds) {
  // With --json the request ID and code are the whole output; the instructions for a person are
  // left out.
  if (ctx.json()) {
    json::value out;
    out["status"] = "requested";
    out["request_id"] = progress.request_id;
    out["verification_code"] = progress.verification_code;
    return ctx.printJson(out);
  }
  ctx.say("Verification code: " + progress.verification_code);
  ctx.say(
      "On a device that manages your devices, check that it shows the same code, then run (with "
      "that device's --profile, in another terminal when it is on this computer):");
  ctx.say("  marrowick approve " + progress.request_id + " " + progress.verification_code);
  if (will_wait) {
    ctx.say(fmt::format("Waiting up to {} seconds for approval (Ctrl-C stops; {} resumes)...",
                        timeout_seconds, ctx.commandLine("enroll")));
  } else {
    ctx.say("Once approved, run " + ctx.commandLine("status") + " to finish.");
  }
}

}  // namespace

int enrollCommand(cliContext& ctx, const enrollArgs& a) {
  auto held = lockProfile(ctx);
  // The lock is held through the wait for approval too, so another command that needs it, such as
  // sealedCommand, cannot have it until this one ends.
  if (!held) return kExitProfile;
  auto p = ctx.loadProfile();
  if (!p) return kExitProfile;

  // Without an invitation there are three cases: an enrolled profile is just shown, a pending
  // request goes on to the resuming code below, and an empty profile is a usage error.
  if (a.invitation_file.empty()) {
    if (p->isEnrolled()) {
      showEnrolled(ctx, *p);
      return kExitOk;
    }
    if (!p->pending) {
      return ctx.fail(failureClass::kUsage,
                      error("give the invitation file, or - to read it from standard input"));
    }
  } else {
    auto text = readInvitationText(ctx, a.invitation_file);
    if (!text) return ctx.fail(failureClass::kUsage, text.error());
    auto inv = parseInvitation(*text);
    if (!inv) return ctx.fail(failureClass::kUsage, inv.error());
    deviceDetails details;
    // The platform must be settled before the label, which is built from it: with neither given
    // they become "desktop" and "marrowick (desktop)".
    details.platform = a.platform.empty() ? "desktop" : a.platform;
    details.label = a.label.empty() ? "marrowick (" + details.platform + ")" : a.label;
    details.display_name = a.name;
    // Checked before beginEnrollment, so a forgotten --name ends the command with nothing begun.
    if (isClaim(*inv) && details.display_name.empty()) {
      return ctx.fail(failureClass::kUsage,
                      error("this invitation makes you a household member: pass --name with "
                            "your display name"));
    }
    // The option can only turn the setting on; without it the profile keeps what it had. It is set
    // first so that beginEnrollment gets a profile that already has the choice.
    if (a.sealed) p->sealed = true;
    if (auto begun = beginEnrollment(*p, *inv, details); !begun) {
      return ctx.fail(failureClass::kProfile, begun.error());
    }
  }

  platform::result<enrollmentProgress> progress = enrollmentProgress{};
  if (a.no_wait) {
    // Asks once and returns. A request that still waits is no failure here: the code is shown and
    // the command ends with kExitOk.
    progress = resumeEnrollment(*p, ctx.env().connect);
    if (progress && !progress->enrolled) showWaiting(ctx, *progress, false, 0);
  } else {
    // The callback can run many times during one wait; this flag makes the code and instructions
    // appear once.
    bool shown = false;
    progress = waitForApproval(*p, ctx.env().connect, std::chrono::seconds(a.timeout_seconds),
                               std::chrono::milliseconds(a.poll_milliseconds),
                               [&](const enrollmentProgress& waiting) {
                                 if (!shown) showWaiting(ctx, waiting, true, a.timeout_seconds);
                                 shown = true;
                                 return true;
                               });
  }
  if (!progress) return failEnrollment(ctx, progress.error());
  if (progress->enrolled) showEnrolled(ctx, *p);
  return kExitOk;
}

int statusCommand(cliContext& ctx) {
  auto p = ctx.loadProfile();
  if (!p) return kExitProfile;
  if (!p->isEnrolled() && !p->pending) {
    return ctx.fail(failureClass::kProfile,
                    error("no device in " + ctx.profileDir() + "; enroll one with " +
                          ctx.commandLine("enroll INVITATION")));
  }
  // Finishing a request changes the profile, so this branch takes the lock; a profile that is
  // already enrolled skips it.
  if (!p->isEnrolled()) {
    auto held = lockProfile(ctx);
    if (!held) return kExitProfile;
    // Reload under the lock: another command may have finished the enrollment meanwhile.
    p = ctx.loadProfile();
    if (!p) return kExitProfile;
    auto progress = resumeEnrollment(*p, ctx.env().connect);
    if (!progress) return failEnrollment(ctx, progress.error());
    if (!progress->enrolled) {
      if (ctx.json()) {
        json::value out;
        out["profile"] = p->dir;
        out["state"] = "requested";
        out["request_id"] = progress->request_id;
        out["verification_code"] = progress->verification_code;
        ctx.printJson(out);
      } else {
        ctx.say("Profile: " + p->dir);
        ctx.say("Waiting for approval of request " + progress->request_id + " (verification code " +
                progress->verification_code + ").");
      }
      // Still waiting is a valid status, so it exits with kExitOk, before the code below that
      // needs a bound profile.
      return kExitOk;
    }
  }

  // The profile is enrolled from here on, and a lock taken in the branch above has gone out of
  // scope, so the one below can be taken.
  auto c = ctx.openCaller(*p);
  if (!c) return kExitProfile;
  auto identity = getIdentity(*c);
  if (!identity) return ctx.failCall(identity.error());
  // Keep what the service says about this device (its name, its rights) in the profile.
  if (auto fresh = bindingFromJson(*identity);
      fresh && bindingJson(*fresh) != bindingJson(*p->bound)) {
    // Reached only when the service's answer differs from the stored binding. If another command
    // has the lock, the update is skipped without a message, the text below shows the old binding,
    // and a later status can try again.
    profile holder;
    holder.dir = p->dir;
    if (auto held = holder.lock(); held) {
      // Changed in memory before saving, so the text below shows the new values even when the save
      // fails.
      p->bound = *fresh;
      p->label = fresh->label;
      (void)p->save();  // only a cache of the service's answer: a failure changes nothing
    }
  }
  if (ctx.json()) {
    json::value out;
    out["profile"] = p->dir;
    out["state"] = "enrolled";
    out["transport"] = modeName(p->mode());
    // The JSON passes on the service's answer itself, while the text below is built from the
    // profile's binding.
    out["identity"] = *identity;
    ctx.printJson(out);
    return kExitOk;
  }
  const binding& b = *p->bound;
  ctx.say("Profile:   " + p->dir);
  ctx.say(fmt::format("Device:    {} ({}, {}){}", b.label, p->platform, b.device_id,
                      b.manage_devices ? ", manages devices" : ""));
  ctx.say(fmt::format("Member:    {} ({}){}", b.display_name, b.user_id,
                      b.administrator ? ", administrator" : ""));
  ctx.say(fmt::format("Service:   {} node {} ({} transport{})", b.service.endpoint,
                      b.service.node_id, modeName(p->mode()),
                      b.service.isNodeTransport() ? ", through the node" : ""));
  return kExitOk;
}

int sealedCommand(cliContext& ctx, const std::string& setting) {
  // Locked before loading, so that saving the whole profile cannot undo a change another command
  // makes in between.
  auto held = lockProfile(ctx);
  if (!held) return kExitProfile;
  auto p = ctx.loadProfile();
  if (!p) return kExitProfile;
  // The comparison is exact: "on" stores true and any other word stores false.
  p->sealed = setting == "on";
  if (auto saved = p->save(); !saved) return ctx.fail(failureClass::kProfile, saved.error());
  // The service can be null, and then nothing is forced. With "off" in a household reached through
  // its node, forced is true and the message says that requests stay sealed all the same.
  const serviceInfo* s = p->service();
  bool forced = s != nullptr && s->isNodeTransport() && !p->sealed;
  if (ctx.json()) {
    json::value out;
    out["sealed"] = p->sealed;
    out["transport"] = modeName(p->mode());
    ctx.printJson(out);
  } else {
    ctx.say(std::string("Sealed transport ") + (p->sealed ? "on" : "off") + " for " + p->dir +
            (forced ? " (this household runs through its node: requests stay sealed)" : "."));
  }
  return kExitOk;
}

}  // namespace client
