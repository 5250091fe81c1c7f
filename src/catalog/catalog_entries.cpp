/*
 * Turns a device's operation name and its text values into work on a member's catalog. Each
 * request settles on an area first, with an empty one meaning "files", and then goes to a read
 * under the index, a file operation, a pin or a mutation. Reads copy what they need out of the
 * index callback, so node content is fetched once the callback has returned. Writes go through the
 * runtime's writeCatalog with the request's operation_id and a digest of the input. The one state
 * kept here is the cache of folder totals, which has its own mutex and is checked against the
 * catalog and its revision.
 */
#include "catalog/catalog_entries.h"

#include <algorithm>

#include "catalog/catalog_migration.h"
#include "catalog/catalog_mutations.h"
#include "catalog/catalog_publish.h"
#include "core/ids.h"
#include "core/paths.h"
#include "node/node_rpc.h"
#include "platform/encoding.h"

namespace catalog {

using platform::fail;
namespace json = platform::json;

namespace {

// The poster service's input format of a path's extension; "" when it makes no posters of it.
std::string posterFormat(std::string_view path) {
  // Both slash kinds end a folder name, so a dot in a folder is not taken for an extension:
  // "a.mp4/notes" leaves "notes", which has no dot and gives "".
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(last.substr(dot));
  // Lower-casing first lets "CLIP.MP4" match; it becomes ".mp4" and gives "mov", the format shared
  // by the three QuickTime-style extensions. The unsigned char parameter matters, because tolower
  // is undefined for negative char values such as UTF-8 bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".mov" || ext == ".mp4" || ext == ".m4v") return "mov";
  if (ext == ".mkv" || ext == ".webm") return "matroska";
  if (ext == ".avi") return "avi";
  return "";
}

// Whether a node stat record describes a folder: its type member (either case) reads "directory"
// or "folder", or is the number 1.
bool statIsFolder(const node::hvalue& stat) {
  node::hvalue normalized = platform::hprose::normalize(stat);
  if (!normalized.isMap()) return false;
  for (const auto& entry : normalized.asMap()) {
    if (!entry.key.isString()) continue;
    const std::string& key = entry.key.asString();
    // Both spellings are examined and a value that does not match does not end the search, so a
    // folder marker under either key is enough. A text must match exactly, "dir" included; the
    // number test applies to values that are not strings.
    if (key != "Type" && key != "type") continue;
    if (entry.val.isString()) {
      const std::string& t = entry.val.asString();
      if (t == "directory" || t == "folder" || t == "dir") return true;
    } else if (platform::hprose::number(entry.val) == 1) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The NUL bytes keep the operation, the area and the JSON apart, so that text moving from one part
// to the next cannot give the same input. Every value counts, so a retry has to send the same
// values to get the same digest.
std::string mutationFingerprint(std::string_view op, std::string_view area,
                                const queryValues& values) {
  json::object all;
  for (const auto& [k, v] : values) all[k] = v;
  std::string input(op);
  input.push_back('\0');
  input.append(area);
  input.push_back('\0');
  input += json::encodeCompact(json::value(std::move(all)));
  return core::digest(input);
}

// Takes the name after cleaning, so two requests whose raw names clean to the same text share a
// fingerprint. The leading "ipfs_pin" keeps pins distinct from other operations' digests.
std::string pinFingerprint(std::string_view cid, std::string_view name) {
  std::string input = "ipfs_pin";
  input.push_back('\0');
  input.append(cid);
  input.push_back('\0');
  input.append(name);
  return core::digest(input);
}

int64_t statSize(const node::hvalue& stat) {
  node::hvalue normalized = platform::hprose::normalize(stat);
  if (!normalized.isMap()) return 0;
  const node::hvalue* found = nullptr;
  for (const auto& entry : normalized.asMap()) {
    // There is no break, so with repeated keys the last one wins. "Size" is looked at just when no
    // "size" key exists: a "size" of 0 is final and does not fall through.
    if (entry.key.isString() && entry.key.asString() == "size") found = &entry.val;
  }
  if (found == nullptr) {
    for (const auto& entry : normalized.asMap()) {
      if (entry.key.isString() && entry.key.asString() == "Size") found = &entry.val;
    }
  }
  if (found == nullptr) return 0;
  return platform::hprose::number(*found);
}

result<json::value> videoPosterUnavailable(std::string_view path, const std::string& cid,
                                           int64_t size) {
  json::object reply;
  // The format is checked before the content, so an unsupported extension gets a successful
  // "unsupported" reply even for an empty file, while a supported one with size 0 or a bad CID
  // fails as not found.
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

void driveCatalogs::requestPublish(const core::user& member) {
  // The qualification is needed: inside the class, the bare name would find this one-argument
  // method instead of the namespace function.
  catalog::requestPublish(rt_, member);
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
    // Both the catalog and the revision must match, since a revision number alone does not tell
    // one catalog from another.
    if (it != totals_.end() && it->second.catalog_mid == member.catalog_mid &&
        it->second.revision == ix.revision()) {
      return it->second.totals;
    }
  }
  // Computed without the cache's lock; two readers of a new revision may both compute it.
  auto totals = std::make_shared<const folderTotalMap>(folderTotals(ix, area));
  platform::mutexGuard lock(totals_mu_);
  // There is one entry per member and area, so a newer revision replaces the older totals instead
  // of piling up beside them. A reader still using the old map keeps it alive through its
  // shared_ptr.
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
    // A failed read returns here, so the 0 put in as the revision above never reaches a device.
    if (!read) return read.error();
    return json::value(std::move(reply));
  }

  if (op == "drive_list" || op == "drive_search" || op == "trash_list") {
    // Two results are kept apart: `read` tells whether the index could be read, and `reply`
    // carries the query's own value or error. The callback returns ok even when the query failed,
    // and that error goes out with `reply`.
    result<json::value> reply = json::value();
    status read = rt_.readCatalog(member, [&](const catalogIndex& ix) -> status {
      if (op == "drive_list") {
        // Declared outside the inner lambda because that lambda returns a reference into the map.
        // `held` keeps the map alive until catalogList is done, even if another reader replaces
        // the cache entry meanwhile. The totals are looked up or computed when catalogList calls
        // for them.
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
  if (op == "ipfs_pin") return pin(member, values);
  // Unknown names are refused before the catalog is opened for writing.
  if (!isMutation(op)) return fail(std::string(kUnsupportedOperation));
  std::string fingerprint = mutationFingerprint(op, area, values);
  return rt_.writeCatalog(member, queryValue(values, "operation_id"), fingerprint,
                          [&](catalogTx& tx) -> result<json::value> {
                            return mutate(tx, area, op, values, member.drive_mid);
                          });
}

// Checks the input and then the node before opening the write, so the transaction does just the
// catalog work. The new file goes to the top of "files" whatever area the member's request names.
result<json::value> driveCatalogs::pin(const core::user& member, const queryValues& values) {
  std::string cid = queryValue(values, "cid");
  std::string name = core::cleanName(queryValue(values, "name"));
  if (!core::validSharedCID(cid) || name.empty()) return fail(std::string(kInvalidSharedFile));
  core::user copy = member;
  ASSIGN_OR_RETURN(std::string sid, rt_.node().login(copy));
  auto stat = rt_.node().rpc().filesStat(sid, "ipfs/" + cid);
  // The record must report the very CID that was asked for; a failed stat and a different hash
  // give the same error.
  if (!stat || node::statHash(*stat) != cid) return fail(std::string(kSharedFileUnavailable));
  // A folder's content identifier must not become a file object: reads of it would fail.
  if (statIsFolder(*stat)) return fail(std::string(kSharedContentIsFolder));
  int64_t size = statSize(*stat);
  std::string path = "/" + name;
  return rt_.writeCatalog(
      member, queryValue(values, "operation_id"), pinFingerprint(cid, name),
      [&](catalogTx& tx) -> result<json::value> {
        ASSIGN_OR_RETURN(catalogObject pinned,
                         attach(tx, kFilesArea, path, "", cid, core::kindOf(name, false, ""),
                                size, ""));
        ASSIGN_OR_RETURN(json::value view, catalogView(tx, pinned));
        json::value reply = json::object();
        reply["object"] = std::move(view);
        reply["pinned"] = true;
        reply["cid"] = cid;
        reply["path"] = path;
        reply["storage_area"] = std::string(kFilesArea);
        return reply;
      });
}

// An empty ID with success means there is no usable folder: nothing at the path, a file there, or
// a folder marked as trash. Other lookup failures are returned as errors, so callers must check
// for both.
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

result<catalogObject> driveCatalogs::findFile(const core::user& member, std::string_view area,
                                              const queryValues& values, json::value* view) {
  std::string path = queryValue(values, "path");
  if (path.empty()) path = queryValue(values, "object_id");
  catalogObject found;
  status read = rt_.readCatalog(member, [&](const catalogIndex& ix) -> status {
    auto o = catalogResolve(ix, area, path);
    // Every failed lookup, and a folder too, is reported as not found, so an invalid path is not
    // told apart from a missing file.
    if (!o || o->isFolder()) return status(fail(std::string(kNotFound)));
    // The view has to be built inside the callback, as it reads the object's ancestry from the
    // index, and before `found` takes over the object's contents by move.
    if (view != nullptr) {
      ASSIGN_OR_RETURN(*view, catalogView(ix, *o));
    }
    found = std::move(*o);
    return platform::ok();
  });
  if (!read) return read.error();
  // Compared on the copied object after the index is released. A device reading in pieces can send
  // the content_id it began with, and gets an error instead of mixed bytes if the file was
  // replaced in between.
  std::string expected = queryValue(values, "content_id");
  if (!expected.empty() && expected != found.cid) return fail(std::string(kContentChanged));
  return found;
}

result<std::string> driveCatalogs::readPiece(const catalogObject& file, const queryValues& values,
                                             int64_t* start_out) {
  int64_t start = core::parseInt64(queryValue(values, "start"), 0);
  int64_t count = core::parseInt64(queryValue(values, "count"), kReadPiece);
  if (start < 0 || count < 1) return fail(std::string(kInvalidRange));
  *start_out = start;
  count = std::min(count, kReadPiece);
  // Subtracting from the size, rather than adding start and count, cannot overflow for a huge
  // start. With size 1000000, start 524288 and count 524288, 475712 bytes are available and
  // wanted. A start at or past the end gives empty bytes with success, without asking the node.
  int64_t available = start >= file.size ? 0 : file.size - start;
  int64_t want = std::min(count, available);
  if (want <= 0) return std::string();
  return rt_.readContent(file.cid, start, want);
}

platform::result<std::string> driveCatalogs::readBytes(
    const core::user& member, const std::map<std::string, std::string>& values) {
  std::string area = member.catalog_area.empty() ? std::string(kFilesArea) : member.catalog_area;
  ASSIGN_OR_RETURN(catalogObject file, findFile(member, area, values, nullptr));
  int64_t start = 0;
  return readPiece(file, values, &start);
}

result<json::value> driveCatalogs::fileOperation(const core::user& member, std::string_view area,
                                                 std::string_view op, const queryValues& values) {
  json::value view;
  ASSIGN_OR_RETURN(catalogObject found, findFile(member, area, values, &view));
  if (op == "video_poster") {
    // The extension is judged from the request's own text, chosen in the same order as in
    // findFile: path first, then object_id.
    std::string path = queryValue(values, "path");
    if (path.empty()) path = queryValue(values, "object_id");
    return videoPosterUnavailable(path, found.cid, found.size);
  }

  view["supports_ranges"] = true;
  if (op == "file_get_info") return view;

  int64_t start = 0;
  ASSIGN_OR_RETURN(std::string bytes, readPiece(found, values, &start));
  int64_t got = static_cast<int64_t>(bytes.size());
  view["bytes"] = platform::base64Encode(bytes);
  // This is the number of bytes returned, not the number requested, so the next piece begins at
  // start + count.
  view["count"] = got;
  view["start"] = start;
  // Continuing the example above, 524288 + 475712 reaches 1000000 and gives true. An empty file
  // and a start past the end also give true, while a short read before the end gives false, so the
  // device goes on.
  view["eof"] = start + got >= found.size;
  return view;
}

}  // namespace catalog
