#pragma once

// Joining a household: the enrollment operations, and the flow that takes a profile from an
// invitation to a binding. A setup or member invitation is claimed in one request and gives the
// binding at once; a device invitation gives a verification code, and the binding follows once a
// managing device of the member approved the request with that code.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/caller.h"
#include "client/connection.h"
#include "client/invitation.h"
#include "client/profile.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

// What a device says about itself when it enrolls.
struct deviceDetails {
  std::string label;
  std::string platform;      // "ios", "android", "desktop" or "browser"
  std::string display_name;  // the member's name, for setup and member claims
};

// ----- operations ------------------------------------------------------------------------------

// "setup.claim", "member.accept" or "devices.request_binding", chosen by the invitation's kind.
// Claims give the binding object; a device request gives {"status": "requested",
// "verification_code"}.
platform::result<platform::json::value> useInvitation(caller& c, const invitation& inv,
                                                      const deviceDetails& details);
// "devices.binding_status": the binding once approved, else {"status", "verification_code"}.
platform::result<platform::json::value> bindingStatus(caller& c, std::string_view request_id);

// ----- the enrollment flow ---------------------------------------------------------------------

// Where an enrollment stands.
struct enrollmentProgress {
  bool enrolled = false;          // the profile holds its binding
  std::string request_id;         // device requests: the request the approver names
  std::string verification_code;  // device requests: what the approver compares
};

// How long a device request may wait for approval after it was made; the service forgets it then.
inline constexpr int64_t kApprovalWindowSeconds = 600;

// Prepares the profile for enrolling with `inv`, touching only the profile: refuses an enrolled
// profile (kAlreadyExists), makes the device key when there is none, and records the pending
// enrollment before any request, so that a crash, a refusal or a lost answer can be resumed with
// the same key. The same invitation again keeps the progress already made; another one replaces
// it. The caller holds the profile's lock; resumeEnrollment does the rest.
platform::status beginEnrollment(profile& p, const invitation& inv, const deviceDetails& details);

// beginEnrollment, then resumeEnrollment.
platform::result<enrollmentProgress> enroll(profile& p, const invitation& inv,
                                            const deviceDetails& details, const connector& connect);

// For a profile with a pending enrollment: uses the invitation (a claim, or a device request not
// yet answered), or asks once whether the device request was approved. A binding is stored in
// the profile and the pending state dropped; a device request's code is stored. Fails (kTimeout)
// when the request expired unapproved. The caller holds the profile's lock.
platform::result<enrollmentProgress> resumeEnrollment(profile& p, const connector& connect);

// Polls resumeEnrollment every `interval` until the device is enrolled, the request expires, or
// `timeout` passes (kTimeout). `waiting` is called before each pause and may stop the wait by
// returning false (the result is then the last progress).
platform::result<enrollmentProgress> waitForApproval(
    profile& p, const connector& connect, std::chrono::milliseconds timeout,
    std::chrono::milliseconds interval,
    const std::function<bool(const enrollmentProgress&)>& waiting = {});

}  // namespace client
