/*
 * Turns each household action into a single request through the caller and hands the reply back
 * unchanged. Nothing is stored between calls and no argument is checked here, so an empty or
 * unknown ID goes to the service as given. Operations that need only an ID go through onDevice or
 * onMember, which fix the name of the value sent.
 */
#include "client/household.h"

namespace client {

namespace json = platform::json;

namespace {

// For operations whose only value is "device_id"; one that needs more values builds its own map,
// as renameDevice does.
platform::result<json::value> onDevice(caller& c, std::string_view op, std::string_view device_id) {
  return c.call(op, {{"device_id", std::string(device_id)}});
}

// The same for "user_id", the ID that listMembers gives for each member.
platform::result<json::value> onMember(caller& c, std::string_view op, std::string_view user_id) {
  return c.call(op, {{"user_id", std::string(user_id)}});
}

}  // namespace

platform::result<json::value> inviteDevice(caller& c) {
  return c.call("devices.invite");
}
platform::result<json::value> inviteMember(caller& c) {
  return c.call("household.invite");
}

platform::result<json::value> listDevices(caller& c) {
  return c.call("devices.list");
}

platform::result<json::value> setSyncRoot(caller& c, std::string_view path) {
  // The path is sent as given, without normalizing it.
  return c.call("devices.set_sync_root", {{"path", std::string(path)}});
}

platform::result<json::value> approveDevice(caller& c, std::string_view request_id,
                                            std::string_view verification_code) {
  // Both values appear in a "pending" entry of listDevices; the code is there to be compared with
  // the one the new device received in its enrollmentProgress.
  return c.call("devices.approve", {{"request_id", std::string(request_id)},
                                    {"verification_code", std::string(verification_code)}});
}

platform::result<json::value> renameDevice(caller& c, std::string_view device_id,
                                           std::string_view label) {
  return c.call("devices.rename",
                {{"device_id", std::string(device_id)}, {"label", std::string(label)}});
}

platform::result<json::value> promoteDevice(caller& c, std::string_view device_id) {
  return onDevice(c, "devices.promote", device_id);
}
platform::result<json::value> revokeDevice(caller& c, std::string_view device_id) {
  return onDevice(c, "devices.revoke", device_id);
}
platform::result<json::value> forgetDevice(caller& c, std::string_view device_id) {
  return onDevice(c, "devices.forget", device_id);
}

platform::result<json::value> listMembers(caller& c) {
  return c.call("household.members");
}
platform::result<json::value> promoteMember(caller& c, std::string_view user_id) {
  return onMember(c, "household.promote", user_id);
}
platform::result<json::value> suspendMember(caller& c, std::string_view user_id) {
  return onMember(c, "household.suspend", user_id);
}
platform::result<json::value> forgetMember(caller& c, std::string_view user_id) {
  return onMember(c, "household.forget", user_id);
}

}  // namespace client
