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

// Catalog operations that change the drive: serialised per member by the drive lock.
const std::set<std::string, std::less<>> kCatalogWrites = {
    "ipfs_pin",     "backup_copy_to_files", "folder_create", "trash_restore",
};

bool isCatalogWrite(std::string_view op) {
  return kCatalogWrites.contains(op) || op.starts_with("object_");
}

// Operations that only ever add to Files.
const std::set<std::string, std::less<>> kFilesOnly = {"ipfs_pin", "backup_copy_to_files"};

constexpr std::string_view kStagedChangePending =
    "This backup is being prepared on your node. Try again shortly.";

// Longest operation ID a device may give, in bytes.
constexpr size_t kMaxOperationID = 128;

// Beginnings of the operation IDs the service keeps its own receipts under (upload commits,
// accepted, held and discarded deliveries). A device's ID with one of them could answer, or
// block, one of the service's own operations.
constexpr std::string_view kServiceReceiptPrefixes[] = {"upload:", "delivery:", "hold:",
                                                        "discard:"};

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
  bool write = isCatalogWrite(r.op);
  if (!write && !kCatalogReads.contains(r.op)) return notAvailable(r.op);
  if (kFilesOnly.contains(r.op) && area != core::kFilesArea) {
    return fail("copy destination must be Files");
  }

  std::string member_id = caller.member->id;
  auto values = driveValues(r);
  // Accepted uploads the catalog has not taken yet read from their staged files.
  if (auto staged = stagedRead(s, member_id, area, r.op, values)) {
    if (*staged && (*staged)->isObject()) (**staged)["storage_area"] = area;
    return std::move(*staged);
  }

  ASSIGN_OR_RETURN(core::user copy, core::storageUser(caller.member, area));
  std::string& op_id = values["operation_id"];
  if (op_id.empty()) op_id = r.nonce;
  if (op_id.size() > kMaxOperationID) return fail("invalid operation ID");
  for (std::string_view prefix : kServiceReceiptPrefixes) {
    if (write && op_id.starts_with(prefix)) {
      return fail(fmt::format("invalid operation ID: the prefix \"{}\" is reserved for the service",
                              prefix));
    }
  }

  // Writes of one member run one at a time. Taking the drive lock may release the service lock
  // while it waits: the caller is checked again afterwards.
  core::heldDriveLocks drive;
  if (write) {
    drive = s.lockDrive(caller.member->drive_mid);
    auto again = core::findUsableDevice(s.st, key, platform::now());
    if (s.fatal || again.member == nullptr) return fail(std::string(kRevokedOrUnknown));
    // The member's record may have changed while the lock was awaited (a content reset drops
    // the catalog, which then has to be made again first).
    RETURN_IF_ERROR(core::ensureCatalog(s, *again.member));
    ASSIGN_OR_RETURN(copy, core::storageUser(again.member, area));
  }
  // Paths of accepted uploads that the catalog has not taken yet are not moved, copied or
  // trashed from under their commit (checked once the drive lock is held).
  if (stagedMutationPending(s, member_id, area, r.op, values)) {
    return fail(std::string(kStagedChangePending));
  }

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
  if (result->isObject() && r.op != "backup_copy_to_files") (*result)["storage_area"] = area;
  return result;
}

}  // namespace protocol
