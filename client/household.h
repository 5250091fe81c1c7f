#pragma once

// Managing a household from an enrolled device: invitations for new members and devices, the
// member's devices (list, approve, rename, promote, revoke, forget, sync folder) and, for
// administrators, the members. Each function is one operation; results are the service's JSON and
// refusals keep its code (see caller::call).

#include <string_view>

#include "client/caller.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

// "devices.invite" and "household.invite": an invitation object for a new device of this member,
// or for a new member (administrators' managing devices only).
platform::result<platform::json::value> inviteDevice(caller& c);
platform::result<platform::json::value> inviteMember(caller& c);

// "devices.list": {"devices": [...], "pending": [{"request_id", "label", "platform",
// "verification_code"}], "current_device_id"}.
platform::result<platform::json::value> listDevices(caller& c);
// "devices.set_sync_root": {"sync_root"}.
platform::result<platform::json::value> setSyncRoot(caller& c, std::string_view path);
// "devices.approve", "devices.rename", "devices.promote", "devices.revoke", "devices.forget":
// {"updated": true}.
platform::result<platform::json::value> approveDevice(caller& c, std::string_view request_id,
                                                      std::string_view verification_code);
platform::result<platform::json::value> renameDevice(caller& c, std::string_view device_id,
                                                     std::string_view label);
platform::result<platform::json::value> promoteDevice(caller& c, std::string_view device_id);
platform::result<platform::json::value> revokeDevice(caller& c, std::string_view device_id);
platform::result<platform::json::value> forgetDevice(caller& c, std::string_view device_id);

// "household.members": {"members": [{"user_id", "display_name", "state", "administrator"}]}.
platform::result<platform::json::value> listMembers(caller& c);
// "household.promote", "household.suspend" and "household.forget" (a member still
// "provisioning"): {"updated": true}.
platform::result<platform::json::value> promoteMember(caller& c, std::string_view user_id);
platform::result<platform::json::value> suspendMember(caller& c, std::string_view user_id);
platform::result<platform::json::value> forgetMember(caller& c, std::string_view user_id);

}  // namespace client
