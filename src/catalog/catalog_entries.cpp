#include "catalog/catalog_entries.h"

#include <algorithm>

#include "catalog/catalog_migration.h"
#include "core/paths.h"
#include "platform/encoding.h"

namespace catalog {

using platform::fail;
namespace json = platform::json;

namespace {

// The poster service's input format of a path's extension; "" when it makes no posters of it.
std::string posterFormat(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(last.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".mov" || ext == ".mp4" || ext == ".m4v") return "mov";
  if (ext == ".mkv" || ext == ".webm") return "matroska";
  if (ext == ".avi") return "avi";
  return "";
}

}  // namespace

result<json::value> videoPosterUnavailable(std::string_view path, const std::string& cid,
                                           int64_t size) {
  json::object reply;
  if (posterFormat(path).empty()) {
    reply["status"] = "unsupported";
    reply["retry_after"] = 300;
    return json::value(std::move(reply));
  }
  if (size <= 0 || !core::validSharedCID(cid)) return fail(std::string(kNotFound));
  reply["content_id"] = cid;
  reply["status"] = "unavailable";
  reply["retry_after"] = 300;
  return json::value(std::move(reply));
}

result<std::string> driveCatalogs::migrate(const core::user& member) {
  return migrateCatalog(rt_, member, legacyBackups(member));
}

result<json::value> driveCatalogs::entry(const core::user& member, std::string_view op,
                                         const std::map<std::string, std::string>& values) {
  return catalogEntry(member, op, values);
}

std::shared_ptr<const folderTotalMap> driveCatalogs::totalsFor(const core::user& member,
                                                               std::string_view area,
                                                               const catalogIndex& ix) {
  std::string key = member.id;
  key.push_back('\0');
  key.append(area);
  {
    platform::mutexGuard lock(totals_mu_);
    auto it = totals_.find(key);
    if (it != totals_.end() && it->second.catalog_mid == member.catalog_mid &&
        it->second.revision == ix.revision()) {
      return it->second.totals;
    }
  }
  // Computed without the cache's lock; two readers of a new revision may both compute it.
  auto totals = std::make_shared<const folderTotalMap>(folderTotals(ix, area));
  platform::mutexGuard lock(totals_mu_);
  totals_[key] = cachedTotals{member.catalog_mid, ix.revision(), totals};
  return totals;
}

result<json::value> driveCatalogs::catalogEntry(const core::user& member, std::string_view op,
                                                const queryValues& values) {
  std::string area = member.catalog_area.empty() ? std::string(kFilesArea) : member.catalog_area;

  if (op == "drive_open") {
    uint64_t revision = 0;
    status read = rt_.readCatalog(member, [&revision](const catalogIndex& ix) -> status {
      revision = ix.revision();
      return platform::ok();
    });
    json::object reply;
    reply["drive_id"] = "marrowick";
    reply["drive_mid"] = member.drive_mid;
    reply["catalog_mid"] = member.catalog_mid;
    reply["storage_type"] = "database";
    reply["storage_model"] = std::string(kStorageModel);
    reply["catalog_revision"] = std::to_string(read ? revision : 0);
    if (!read) return read.error();
    return json::value(std::move(reply));
  }

  if (op == "drive_list" || op == "drive_search" || op == "trash_list") {
    result<json::value> reply = json::value();
    status read = rt_.readCatalog(member, [&](const catalogIndex& ix) -> status {
      if (op == "drive_list") {
        std::shared_ptr<const folderTotalMap> held;
        reply = catalogList(ix, area, values, member.drive_mid, member.catalog_mid,
                            [&]() -> const folderTotalMap& {
                              held = totalsFor(member, area, ix);
                              return *held;
                            });
      } else if (op == "drive_search") {
        reply = catalogSearch(ix, area, values);
      } else {
        reply = catalogTrashList(ix, area, values);
      }
      return platform::ok();
    });
    if (!read) return read.error();
    return reply;
  }

  if (op == "file_get_info" || op == "file_read" || op == "video_poster") {
    return fileOperation(member, area, op, values);
  }
  return fail(std::string(kUnsupportedOperation));
}

result<std::string> driveCatalogs::folderID(const core::user& member, std::string_view path) {
  std::string area = member.catalog_area.empty() ? std::string(kFilesArea) : member.catalog_area;
  std::string id;
  status read = rt_.readCatalog(member, [&](const catalogIndex& ix) -> status {
    auto o = catalogResolve(ix, area, path);
    if (!o) {
      if (o.error().isNotFound()) return platform::ok();
      return o.error();
    }
    if (o->isFolder() && !o->trash) id = o->id;
    return platform::ok();
  });
  if (!read) return read.error();
  return id;
}

result<json::value> driveCatalogs::fileOperation(const core::user& member, std::string_view area,
                                                 std::string_view op, const queryValues& values) {
  std::string path = queryValue(values, "path");
  if (path.empty()) path = queryValue(values, "object_id");
  catalogObject found;
  json::value view;
  status read = rt_.readCatalog(member, [&](const catalogIndex& ix) -> status {
    auto o = catalogResolve(ix, area, path);
    if (!o || o->isFolder()) return status(fail(std::string(kNotFound)));
    ASSIGN_OR_RETURN(view, catalogView(ix, *o));
    found = std::move(*o);
    return platform::ok();
  });
  if (!read) return read.error();
  std::string expected = queryValue(values, "content_id");
  if (!expected.empty() && expected != found.cid) return fail(std::string(kContentChanged));
  if (op == "video_poster") return videoPosterUnavailable(path, found.cid, found.size);

  view["supports_ranges"] = true;
  if (op == "file_get_info") return view;

  int64_t start = core::parseInt64(queryValue(values, "start"), 0);
  int64_t count = core::parseInt64(queryValue(values, "count"), kReadPiece);
  if (start < 0 || count < 1) return fail(std::string(kInvalidRange));
  count = std::min(count, kReadPiece);
  int64_t available = start >= found.size ? 0 : found.size - start;
  int64_t want = std::min(count, available);
  std::string bytes;
  if (want > 0) {
    ASSIGN_OR_RETURN(bytes, rt_.readContent(found.cid, start, want));
  }
  int64_t got = static_cast<int64_t>(bytes.size());
  view["bytes"] = platform::base64Encode(bytes);
  view["count"] = got;
  view["start"] = start;
  view["eof"] = start + got >= found.size;
  return view;
}

}  // namespace catalog
