#pragma once

// The paged read queries over a member's loaded catalog: listing a folder (or its subtree) with a
// cursor that carries the folders still to visit, searching names in creation order, listing the
// trash, and the subtree totals of folders. They read only the index and never contact the node.
//
// Thread-compatible: callers hold the catalog's index read lock (catalogRuntime::readCatalog).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "catalog/catalog_index.h"
#include "platform/json.h"

namespace catalog {

inline constexpr std::string_view kListFailed = "marrowick.drive.list_failed";
inline constexpr std::string_view kInvalidPageSize = "invalid page size";
inline constexpr std::string_view kEnterQuery = "enter a search query";
inline constexpr std::string_view kTooDeep = "folder hierarchy is too deep";
inline constexpr int64_t kListDefault = 1000, kListMax = 10000;
inline constexpr int64_t kSearchDefault = 100, kSearchMax = 1000;
inline constexpr int64_t kTrashPage = 1000;
inline constexpr size_t kMaxQueryBytes = 256;
// Frames the listing stack may hold before a push.
inline constexpr size_t kMaxListFrames = 256;
// Parent steps a total walks up from a file.
inline constexpr int kMaxTotalSteps = 256;

using queryValues = std::map<std::string, std::string>;

// The value of `key` in a request's values; "" when it is absent.
std::string queryValue(const queryValues& values, const std::string& key);

// The size and latest change of the live files below a folder.
struct folderTotal {
  int64_t size = 0;
  int64_t modified = 0;  // Unix seconds; 0 when there are none
};
using folderTotalMap = std::unordered_map<uint64_t, folderTotal>;  // by folder number

// The scope a listing cursor is bound to: the digest of area, folder path and the two flags.
std::string listScope(std::string_view area, std::string_view path, bool recursive,
                      bool folders_only);

// One page of a folder listing ("path", "recursive", "folders_only", "folder_totals", "limit",
// "cursor"). `totals` gives the folder totals of the area when "folder_totals" is "true"; it is
// called at most once.
result<platform::json::value> catalogList(const catalogIndex& ix, std::string_view area,
                                          const queryValues& values, const std::string& drive_mid,
                                          const std::string& catalog_mid,
                                          const std::function<const folderTotalMap&()>& totals);

// The totals of every stored folder of the area that has live files below it (files below a
// trashed folder do not count; roots get none). Iterative; O(files × depth).
folderTotalMap folderTotals(const catalogIndex& ix, std::string_view area);

// One page of a name search ("query", "limit", "cursor"), in creation order.
result<platform::json::value> catalogSearch(const catalogIndex& ix, std::string_view area,
                                            const queryValues& values);

// One page of the trash of an area ("cursor"): the tops of trashed subtrees, in creation order.
result<platform::json::value> catalogTrashList(const catalogIndex& ix, std::string_view area,
                                               const queryValues& values);

}  // namespace catalog
