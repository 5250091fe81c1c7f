#pragma once

// The catalog's drive operations as devices call them, and the catalog side of the request path
// (`driveCatalogs`, which the service calls with its lock released): migrating a member's legacy
// tree, the read operations "drive_open", "drive_list", "drive_search", "trash_list",
// "file_get_info", "file_read" and "video_poster", and the writes: "ipfs_pin" and the mutations,
// each committed with a receipt under the request's operation_id so that a retry returns the
// first reply.
//
// Thread-safe. Reads hold a catalog's index read lock only while they look at the index; content
// is read from the node after it is released.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "catalog/catalog_queries.h"
#include "catalog/catalog_runtime.h"
#include "core/catalogs.h"
#include "platform/mutex.h"

namespace catalog {

inline constexpr std::string_view kContentChanged = "marrowick.file.content_changed";
inline constexpr std::string_view kInvalidRange = "invalid range";
inline constexpr std::string_view kUnsupportedOperation = "unsupported catalog mutation";
inline constexpr std::string_view kInvalidSharedFile = "invalid shared file";
inline constexpr std::string_view kSharedFileUnavailable =
    "shared file is not available on this node";
inline constexpr std::string_view kSharedContentIsFolder =
    "shared content is a folder; only a file can be pinned";
// Most bytes one file_read returns.
inline constexpr int64_t kReadPiece = 524288;

// The poster answer for a path and content, given that no poster maker is available: the format
// and content checks of the poster service, then "unavailable, ask again in 300 seconds".
result<platform::json::value> videoPosterUnavailable(std::string_view path, const std::string& cid,
                                                     int64_t size);

// The input digest of a mutation's receipt: the operation, the area and the compact JSON of every
// request value (members in key order).
std::string mutationFingerprint(std::string_view op, std::string_view area,
                                const queryValues& values);
// The input digest of a pin: the CID and the cleaned name.
std::string pinFingerprint(std::string_view cid, std::string_view name);
// The size of a node stat record: its "size" member, else "Size", read as a number (0 when none).
int64_t statSize(const node::hvalue& stat);

class driveCatalogs : public core::catalogs {
 public:
  explicit driveCatalogs(catalogRuntime& rt) : rt_(rt) {}

  platform::result<std::string> migrate(const core::user& member) override;
  platform::result<platform::json::value> entry(
      const core::user& member, std::string_view op,
      const std::map<std::string, std::string>& values) override;
  // "file_read" without building the object's view or encoding the bytes.
  platform::result<std::string> readBytes(
      const core::user& member, const std::map<std::string, std::string>& values) override;
  void requestPublish(const core::user& member) override;
  platform::result<std::string> folderID(const core::user& member,
                                         std::string_view path) override;

  // The operation `op` on the catalog of `member` (a per-request copy whose catalog_area names
  // the area; "" is "files").
  result<platform::json::value> catalogEntry(const core::user& member, std::string_view op,
                                             const queryValues& values);

 private:
  // The folder totals of an area, computed once per catalog revision. Called under the index's
  // read lock, with `ix` the member's index.
  std::shared_ptr<const folderTotalMap> totalsFor(const core::user& member, std::string_view area,
                                                  const catalogIndex& ix) EXCLUDES(totals_mu_);

  // "ipfs_pin": content already on the node becomes a file at the top of Files.
  result<platform::json::value> pin(const core::user& member, const queryValues& values);

  // The live file `values.path` (or `object_id`) names in the area, checked against
  // `values.content_id` when given; with `view`, also its view.
  result<catalogObject> findFile(const core::user& member, std::string_view area,
                                 const queryValues& values, platform::json::value* view);
  // The bytes "file_read" gives for `file` and the request's `start` and `count`.
  result<std::string> readPiece(const catalogObject& file, const queryValues& values,
                                int64_t* start);
  result<platform::json::value> fileOperation(const core::user& member, std::string_view area,
                                              std::string_view op, const queryValues& values);

  struct cachedTotals {
    std::string catalog_mid;
    uint64_t revision = 0;
    std::shared_ptr<const folderTotalMap> totals;
  };

  catalogRuntime& rt_;
  platform::mutex totals_mu_;  // a leaf: nothing is called while it is held
  std::map<std::string, cachedTotals> totals_ GUARDED_BY(totals_mu_);  // member id + NUL + area
};

}  // namespace catalog
