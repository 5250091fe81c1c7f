/*
 * Takes a profile from an invitation to a stored binding in steps that can be repeated.
 * beginEnrollment writes the pending state into the profile, and resumeEnrollment reads it to
 * choose the next request: an empty verification code means the invitation is used, a stored one
 * means the request's status is asked. Either answer may be a binding, which finish stores in
 * place of the pending state. waitForApproval only repeats resumeEnrollment, so all progress lives
 * in the profile.
 */
#include "client/enrollment.h"

#include <thread>

#include "platform/clock.h"

namespace client {

using platform::fail;
namespace json = platform::json;

namespace {

std::string_view operationOf(invitationKind kind) {
  switch (kind) {
    case invitationKind::kSetup:
      return "setup.claim";
    case invitationKind::kMember:
      return "member.accept";
    case invitationKind::kDevice:
      return "devices.request_binding";
  }
  // Reached only for a value outside the enumeration.
  return "";
}

// True for a binding object, false for a status answer.
bool isBinding(const json::value& answer) {
  return answer.find("device_id") != nullptr;
}

// Stores a binding received for the pending enrollment and drops the pending state.
platform::result<enrollmentProgress> finish(profile& p, const json::value& answer) {
  // The answer is decoded before the profile is touched, so an unusable binding leaves the pending
  // enrollment as it was.
  auto b = bindingFromJson(answer);
  if (!b) return fail("the service answered with an unusable binding: " + b.error().text());
  // Copied now because p.pending.reset() destroys it; likewise the label below is read before `b`
  // is moved from.
  std::string request_id = p.pending ? p.pending->inv.request_id : "";
  p.label = b->label;
  p.bound = std::move(*b);
  p.pending.reset();
  if (auto saved = p.save(); !saved) {
    return saved.error().wrap("the service enrolled this device but the profile was not saved");
  }
  return enrollmentProgress{true, request_id, ""};
}

// Needs p.pending to be set; both callers have used it already.
platform::result<enrollmentProgress> waiting(const profile& p) {
  return enrollmentProgress{false, p.pending->inv.request_id, p.pending->verification_code};
}

// Uses the pending invitation once more (first use, or a repeat after a lost answer).
platform::result<enrollmentProgress> useAgain(profile& p, const connector& connect) {
  // Label and platform come from the profile, where beginEnrollment put them, so a resumed
  // enrollment sends the same details without being given them again.
  deviceDetails details{p.label, p.platform, p.pending->display_name};
  ASSIGN_OR_RETURN(caller c, p.openCaller(connect));
  ASSIGN_OR_RETURN(json::value answer, useInvitation(c, p.pending->inv, details));
  // The shape of the answer decides here, not the invitation's kind.
  if (isBinding(answer)) return finish(p, answer);
  std::string code;
  if (!json::decodeField(answer, "verification_code", code) || code.empty()) {
    return fail("the service answered the device request without a verification code");
  }
  // Once this code is saved, the next resumeEnrollment asks for the status instead of using the
  // invitation again. The approval window is counted from requested_at, by this device's clock.
  p.pending->verification_code = code;
  p.pending->requested_at = platform::now();
  RETURN_IF_ERROR(p.save());
  return waiting(p);
}

}  // namespace

platform::result<json::value> useInvitation(caller& c, const invitation& inv,
                                            const deviceDetails& details) {
  valueMap values = {{"request_id", inv.request_id},
                     {"secret", inv.secret},
                     {"label", details.label},
                     {"platform", details.platform}};
  if (inv.kind != invitationKind::kDevice) values["display_name"] = details.display_name;
  return c.call(operationOf(inv.kind), values);
}

platform::result<json::value> bindingStatus(caller& c, std::string_view request_id) {
  return c.call("devices.binding_status", {{"request_id", std::string(request_id)}});
}

platform::status beginEnrollment(profile& p, const invitation& inv, const deviceDetails& details) {
  if (p.isEnrolled()) {
    return fail("this profile already holds the enrolled device \"" + p.bound->label +
                    "\"; use another profile folder for another device",
                platform::errorKind::kAlreadyExists);
  }
  RETURN_IF_ERROR(p.ensureKey());
  // The node is compared as well, since an equal request_id from another node belongs to another
  // invitation.
  bool same = p.pending && p.pending->inv.request_id == inv.request_id &&
              p.pending->inv.service.node_id == inv.service.node_id;
  // Returning here keeps the stored code and its requested_at. The same invitation without a code
  // falls through and is recorded anew with the details given now, which loses no progress.
  if (same && !p.pending->verification_code.empty()) return platform::ok();
  p.platform = details.platform;
  p.label = details.label;
  p.pending = pendingEnrollment{inv, details.display_name, "", 0};
  return p.save();
}

platform::result<enrollmentProgress> enroll(profile& p, const invitation& inv,
                                            const deviceDetails& details,
                                            const connector& connect) {
  RETURN_IF_ERROR(beginEnrollment(p, inv, details));
  return resumeEnrollment(p, connect);
}

platform::result<enrollmentProgress> resumeEnrollment(profile& p, const connector& connect) {
  if (p.isEnrolled()) return enrollmentProgress{true, "", ""};
  if (!p.pending) {
    return fail("this profile has no enrollment in progress", platform::errorKind::kNotFound);
  }
  if (p.pending->verification_code.empty()) return useAgain(p, connect);
  ASSIGN_OR_RETURN(caller c, p.openCaller(connect));
  ASSIGN_OR_RETURN(json::value answer, bindingStatus(c, p.pending->inv.request_id));
  if (isBinding(answer)) return finish(p, answer);
  std::string status;
  (void)json::decodeField(answer, "status", status);
  // Answers with a device_id have been handled above, so "active" here comes without a binding.
  if (status == "active") {
    return fail("this device was approved but is no longer active", platform::errorKind::kRefused);
  }
  // A status left empty by the decoding ends here too, as a refusal.
  if (status != "requested") {
    return fail("the service reports the device request as \"" + status + "\"",
                platform::errorKind::kRefused);
  }
  // Checked after the service's answer, so an approval reported late still counts. With
  // requested_at 1000 the request keeps waiting through 1600 and fails from 1601.
  if (platform::now() > p.pending->requested_at + kApprovalWindowSeconds) {
    return fail("the device request expired before it was approved; ask for a new invitation",
                platform::errorKind::kTimeout);
  }
  return waiting(p);
}

platform::result<enrollmentProgress> waitForApproval(
    profile& p, const connector& connect, std::chrono::milliseconds timeout,
    std::chrono::milliseconds interval,
    const std::function<bool(const enrollmentProgress&)>& keep_waiting) {
  // The steady clock keeps the deadline unaffected by changes to the wall clock.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // An error ends the wait at once; the loop repeats only while the request is still waiting.
    // The first question is asked before the deadline is looked at, so even a zero timeout asks
    // once.
    ASSIGN_OR_RETURN(enrollmentProgress progress, resumeEnrollment(p, connect));
    if (progress.enrolled) return progress;
    if (keep_waiting && !keep_waiting(progress)) return progress;
    // Gives up when the next question would fall after the deadline. With a timeout of 10 s, an
    // interval of 3 s and instant answers it asks at 0, 3, 6 and 9 s, then fails at 9 s because 12
    // is past 10.
    if (std::chrono::steady_clock::now() + interval > deadline) {
      return fail("no approval within the waiting time; the request stays open until it expires",
                  platform::errorKind::kTimeout);
    }
    // Approval happens on another device; asking again is the only way to learn of it.
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace client
