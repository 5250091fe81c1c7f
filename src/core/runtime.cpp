/*
 * Turns a member into the copy that one request uses: it drops the devices, puts backup_mid in
 * place of drive_mid for backups, and fails when the chosen container id is empty.
 */
#include "core/runtime.h"

namespace core {

platform::result<user> storageUser(const user* member, std::string_view area) {
  if (member == nullptr) return platform::fail("account unavailable");
  if (!area.empty() && area != kFilesArea && area != kBackupsArea) {
    return platform::fail("unknown storage area");
  }
  user copy = *member;
  copy.devices.clear();
  copy.catalog_area = area == kBackupsArea ? kBackupsArea : kFilesArea;
  if (area == kBackupsArea) copy.drive_mid = member->backup_mid;
  if (copy.drive_mid.empty()) return platform::fail("storage area unavailable; update the node");
  return copy;
}

}  // namespace core
