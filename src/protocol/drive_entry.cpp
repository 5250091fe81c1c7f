// The drive entry: the gateway from the request path, which holds the service lock, to the drive
// operations, which talk to the node for a long time.

#include <set>

#include <fmt/format.h>

#include "core/catalogs.h"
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

// Catalog operations that only read: they run without the member's drive lock.
const std::set<std::string, std::less<>> kCatalogReads = {
    "drive_open",    "drive_list", "drive_search", "trash_list",
    "file_get_info", "file_read",  "video_poster",
};

// Catalog operations that change the drive (besides every "object_" operation).
const std::set<std::string, std::less<>> kCatalogChanges = {"ipfs_pin", "backup_copy_to_files",
                                                             "folder_create", "trash_restore"};

constexpr std::string_view kStagedChangePending =
    "This backup is being prepared on your node. Try again shortly.";

// Longest operation ID a device may give, in bytes.
constexpr size_t kMaxOperationID = 128;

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
  auto caller = core::findDeviceByKey(s.st, key);

  if (kNodeOps.contains(r.op)) {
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

  // Everything else needs the member's catalog, which a member from before the catalog gets by
  // a migration of the legacy tree that starts here.
  if (s.catalog == nullptr || caller.member == nullptr) return notAvailable(r.op);
  RETURN_IF_ERROR(core::ensureCatalog(s, *caller.member));
  if (r.op.starts_with("upload_")) return stagedUpload(s, key, area, r);

  std::string member_id = caller.member->id;
  auto values = driveValues(r);
  if (kCatalogReads.contains(r.op) || kCatalogChanges.contains(r.op) ||
      r.op.starts_with("object_")) {
    // Accepted uploads the catalog has not taken yet read from their staged files, and their
    // paths are not moved, copied or trashed from under the commit.
    if (auto staged = stagedRead(s, member_id, area, r.op, values)) {
      if (*staged && (*staged)->isObject()) (**staged)["storage_area"] = area;
      return std::move(*staged);
    }
    if (stagedMutationPending(s, member_id, area, r.op, values)) {
      return fail(std::string(kStagedChangePending));
    }
  }
  if (!kCatalogReads.contains(r.op)) return notAvailable(r.op);

  ASSIGN_OR_RETURN(core::user copy, core::storageUser(caller.member, area));
  std::string& op_id = values["operation_id"];
  if (op_id.empty()) op_id = r.nonce;
  if (op_id.size() > kMaxOperationID) return fail("invalid operation ID");

  s.mu.unlock();
  auto result = s.catalog->entry(copy, r.op, values);
  s.mu.lock();
  // The member or device may have been revoked (or the service marked fatal) meanwhile.
  if (s.fatal || core::findUsableDevice(s.st, key, platform::now()).member == nullptr) {
    return fail(std::string(kRevokedOrUnknown));
  }
  if (!result) return result.error();
  if (r.op == "drive_list") {
    const json::value* cursor = result->find("next_cursor");
    if (cursor == nullptr || !cursor->isString() || cursor->asString().empty()) {
      includeStagedUploads(s, *result, member_id, area, values);
    }
  }
  if (result->isObject()) (*result)["storage_area"] = area;
  return result;
}

}  // namespace protocol
