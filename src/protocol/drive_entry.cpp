// The drive entry: the gateway from the request path, which holds the service lock, to the drive
// operations, which talk to the node for a long time.

#include <set>

#include <fmt/format.h>

#include "core/runtime.h"
#include "platform/clock.h"
#include "protocol/operations.h"

namespace protocol {

using platform::fail;
namespace json = platform::json;

namespace {

// Values only the service may set: removed before a request's values reach a drive operation.
const std::set<std::string, std::less<>> kReservedValues = {
    "aid",
    "sid",
    "ver",
    "user_id",
    "drive_mid",
    "owner_sid",
    "backup_mid",
    "source_cid",
    "source_mid",
    "catalog_cid",
    "scratch_mid",
    "target_path",
    "identity_mid",
    "storage_area",
    "household_user",
    "content_generation",
};

// Operations the node runtime answers without the catalog.
const std::set<std::string, std::less<>> kNodeOps = {"health", "access_check", "storage_get",
                                                     "storage_set_limit"};

std::map<std::string, std::string> driveValues(const request& r) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : r.values) {
    if (!kReservedValues.contains(k)) out[k] = v;
  }
  return out;
}

}  // namespace

platform::error notAvailable(std::string_view op) {
  return platform::error(fmt::format("operation {} is not available in household mode", op));
}

operationResult driveEntry(core::service& s, const std::string& key, request& r) {
  s.mu.assertHeld();
  const std::string& area_value = r.value("storage_area");
  if (!area_value.empty() && area_value != core::kFilesArea && area_value != core::kBackupsArea) {
    return fail("unknown storage area");
  }
  std::string area(area_value.empty() ? core::kFilesArea : area_value);
  if (!kNodeOps.contains(r.op)) return notAvailable(r.op);

  auto caller = core::findDeviceByKey(s.st, key);
  ASSIGN_OR_RETURN(core::user copy, core::storageUser(caller.member, area));
  auto values = driveValues(r);
  // Node work runs without the service lock; the caller may have been revoked meanwhile.
  s.mu.unlock();
  auto result = s.node->entry(copy, r.op, values, "");
  s.mu.lock();
  if (core::findUsableDevice(s.st, key, platform::now()).member == nullptr) {
    return fail(std::string(kRevokedOrUnknown));
  }
  if (result && result->isObject()) (*result)["storage_area"] = area;
  return result;
}

}  // namespace protocol
