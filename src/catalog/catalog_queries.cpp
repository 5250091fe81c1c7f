/*
 * Answers paged reads from the in-memory index and shapes them as JSON replies. Each paged query
 * derives a scope from its parameters, has the index turn the request's cursor text into a
 * position under that scope, collects rows up to a limit and encodes the position for the next
 * page. Listing keeps a stack of folders in the cursor, while search and trash need just the last
 * object handled. The subtree totals are computed separately and reach the listing through a
 * callback.
 */
#include "catalog/catalog_queries.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/ids.h"
#include "core/paths.h"
#include "platform/encoding.h"

namespace catalog {

using platform::fail;
namespace json = platform::json;

std::string queryValue(const queryValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

namespace {

// A decimal page size within [1, max]; absent or unreadable gives `fallback`.
result<int64_t> pageSize(const queryValues& values, int64_t fallback, int64_t max) {
  int64_t limit = core::parseInt64(queryValue(values, "limit"), fallback);
  // Text that does not parse becomes the fallback, but a number out of range is refused rather
  // than clamped.
  if (limit < 1 || limit > max) return fail(std::string(kInvalidPageSize));
  return limit;
}

// The creation number a search or trash cursor resumes after.
uint64_t resumeAfter(const catalogCursor& c) {
  // 0 stands for the start, so a first page begins with the lowest creation number.
  return c.after.empty() ? 0 : catalogSequence(c.after);
}

json::value rowsOf(json::array rows) {
  return json::value(std::move(rows));
}

}  // namespace

// The page limit and the folder_totals flag are not part of the scope, so a caller may change them
// between pages of one listing.
std::string listScope(std::string_view area, std::string_view path, bool recursive,
                      bool folders_only) {
  std::string text(area);
  text.append(path);
  text.append(recursive ? "true" : "false");
  text.push_back(' ');
  text.append(folders_only ? "true" : "false");
  return core::digest(text);
}

// Walks depth first without recursion: each frame in cursor.queue holds a folder and the last
// child name visited there. If x holds folders a and b, and a holds f, the rows are a, f, b,
// because the frame of a is drained before x resumes after "a".
result<json::value> catalogList(const catalogIndex& ix, std::string_view area,
                                const queryValues& values, const std::string& drive_mid,
                                const std::string& catalog_mid,
                                const std::function<const folderTotalMap&()>& totals) {
  ASSIGN_OR_RETURN(std::string path, core::normalizeDirectory(queryValue(values, "path")));
  auto folder = catalogResolve(ix, area, path);
  if (!folder || !folder->isFolder()) return fail(std::string(kListFailed));
  // An absent flag means a recursive listing; the two flags below need the exact text "true" to
  // take effect.
  bool recursive = queryValue(values, "recursive") != "false";
  bool folders_only = queryValue(values, "folders_only") == "true";
  bool with_totals = queryValue(values, "folder_totals") == "true";
  ASSIGN_OR_RETURN(int64_t limit, pageSize(values, kListDefault, kListMax));
  std::string scope = listScope(area, path, recursive, folders_only);
  ASSIGN_OR_RETURN(catalogCursor cursor, ix.cursor(queryValue(values, "cursor"), scope, {folder->id}));
  const folderTotalMap* sums = with_totals ? &totals() : nullptr;

  json::array rows;
  std::string next_cursor;
  while (!cursor.queue.empty()) {
    // Checked before exhausted frames are popped, so a full page carries a cursor even if the
    // remaining folders have nothing left, and the page after it can be empty.
    if (static_cast<int64_t>(rows.size()) >= limit) {
      next_cursor = cursorEncode(cursor);
      break;
    }
    catalogFrame& top = cursor.queue.back();
    auto at = ix.object(top.id);
    // The frames may come from an earlier page, and the folder can have been removed or moved to
    // another area since then.
    if (!at || !at->isFolder() || at->area != area) return fail(std::string(kCursorChanged));
    const catalogIndex::childMap* names = ix.children(top.id);
    // Seeking past the name, rather than to a stored position, still works when the child visited
    // last is gone. An empty name starts at the first child.
    auto next = names == nullptr ? catalogIndex::childMap::const_iterator()
                                 : names->upper_bound(std::string_view(top.after));
    if (names == nullptr || next == names->end()) {
      cursor.queue.pop_back();
      continue;
    }
    // Saved before the child is handled, so files hidden by folders_only are passed over too and
    // do not count towards the limit.
    top.after = std::string(next->first);
    ASSIGN_OR_RETURN(catalogObject child, ix.objectAt(next->second));
    if (!folders_only || child.isFolder()) {
      ASSIGN_OR_RETURN(json::value view, catalogView(ix, child));
      if (sums != nullptr && child.isFolder()) {
        // A folder without live files below it has no entry in the totals: it reports size 0 and
        // no change time.
        auto total = sums->find(next->second);
        folderTotal t = total == sums->end() ? folderTotal{} : total->second;
        view["tree_size"] = t.size;
        if (t.modified > 0) view["tree_modified_at"] = rfc3339(t.modified);
      }
      rows.push_back(std::move(view));
    }
    if (recursive && child.isFolder()) {
      if (cursor.queue.size() > kMaxListFrames) return fail(std::string(kTooDeep));
      cursor.queue.push_back({child.id, ""});  // `top` is not used after this
    }
  }

  json::object reply;
  reply["drive_id"] = "marrowick";
  reply["drive_mid"] = drive_mid;
  reply["catalog_mid"] = catalog_mid;
  reply["storage_type"] = "database";
  reply["storage_model"] = "hybrid/v1";
  reply["storage_area"] = std::string(area);
  reply["root_path"] = path;
  reply["recursive"] = recursive;
  reply["objects"] = rowsOf(std::move(rows));
  reply["truncated"] = !next_cursor.empty();
  reply["next_cursor"] = next_cursor;
  reply["catalog_revision"] = std::to_string(ix.revision());
  reply["node_staging"] = 1;
  return json::value(std::move(reply));
}

// Works in two passes: the first notes the parent of each object and picks out the live files, the
// second climbs from each file and adds it to its ancestors. A 10-byte file in b, itself inside a,
// adds 10 to both.
folderTotalMap folderTotals(const catalogIndex& ix, std::string_view area) {
  // The parent number (0 for a root or no parent) and trash flag of every stored object.
  struct link {
    uint64_t parent = 0;
    bool trash = false;
  };
  std::unordered_map<uint64_t, link> links;
  links.reserve(ix.objectCount());
  std::vector<catalogObject> files;
  ix.forEachAfter(0, [&](uint64_t seq) {
    auto o = ix.objectAt(seq);
    // An object that cannot be read is skipped, and returning true keeps the scan going.
    if (!o) return true;
    uint64_t parent = compactCatalogID(o->parent) ? catalogSequence(o->parent) : 0;
    links[seq] = {parent, o->trash};
    if (o->area == area && !o->trash && !o->isFolder()) files.push_back(std::move(*o));
    return true;
  });

  folderTotalMap totals;
  std::vector<uint64_t> chain;
  for (const auto& f : files) {
    // The ancestors are gathered before anything is added, because a trashed folder found higher
    // up must also cancel the file for the folders below it.
    chain.clear();
    bool trashed = false;
    uint64_t at = compactCatalogID(f.parent) ? catalogSequence(f.parent) : 0;
    // The step limit ends the climb even if parent links formed a loop.
    for (int step = 0; step < kMaxTotalSteps && at != 0; ++step) {
      auto it = links.find(at);
      if (it == links.end()) break;  // not a stored object: a root
      if (it->second.trash) {
        trashed = true;
        break;
      }
      chain.push_back(at);
      at = it->second.parent;
    }
    if (trashed) continue;
    for (uint64_t folder : chain) {
      folderTotal& t = totals[folder];
      t.size += f.size;
      t.modified = std::max(t.modified, f.modified);
    }
  }
  return totals;
}

result<json::value> catalogSearch(const catalogIndex& ix, std::string_view area,
                                  const queryValues& values) {
  std::string query = foldName(platform::trimSpace(queryValue(values, "query")));
  // Measured after trimming and folding, so a query of blanks alone counts as empty.
  if (query.empty() || query.size() > kMaxQueryBytes) return fail(std::string(kEnterQuery));
  ASSIGN_OR_RETURN(int64_t limit, pageSize(values, kSearchDefault, kSearchMax));
  std::string scope = core::digest("names/v3:" + std::string(area) + query);
  ASSIGN_OR_RETURN(catalogCursor cursor, ix.cursor(queryValue(values, "cursor"), scope, {}));

  // The index scans the lower-cased names in creation order and offers only the objects of the
  // area without their own trash flag, so the matches come out sorted.
  json::array rows;
  std::string next_cursor;
  std::string last_examined;
  // The callback can only say stop or go on, so an error is carried out through this variable and
  // checked after the scan.
  status failed = platform::ok();
  ix.forEachNameMatch(resumeAfter(cursor), area, query, [&](uint64_t seq) {
    auto o = ix.objectAt(seq);
    if (!o) {
      failed = o.error();
      return false;
    }
    // Tested once a further match turns up, so a cursor is given only when one exists. With limit
    // 2 and matches 4, 7 and 9, the scan stops at 9, the cursor records 7, and the next page
    // starts with 9.
    if (static_cast<int64_t>(rows.size()) >= limit) {
      cursor.after = last_examined;
      next_cursor = cursorEncode(cursor);
      return false;
    }
    last_examined = o->id;
    auto path = catalogPath(ix, *o);
    if (!path) {
      failed = path.error();
      return false;
    }
    // The index filters on an object's own trash flag, so a trashed ancestor shows up only in the
    // full path. Such a match advances last_examined without taking a row.
    if (path->starts_with(core::kTrashPrefix)) return true;  // inside a trashed folder
    auto view = catalogView(ix, *o);
    if (!view) {
      failed = view.error();
      return false;
    }
    rows.push_back(std::move(*view));
    return true;
  });
  if (!failed) return failed.error();

  json::object reply;
  reply["objects"] = rowsOf(std::move(rows));
  reply["next_cursor"] = next_cursor;
  reply["catalog_revision"] = std::to_string(ix.revision());
  reply["search_scope"] = "filenames";
  return json::value(std::move(reply));
}

result<json::value> catalogTrashList(const catalogIndex& ix, std::string_view area,
                                     const queryValues& values) {
  std::string scope = "trash:" + std::string(area);
  ASSIGN_OR_RETURN(catalogCursor cursor, ix.cursor(queryValue(values, "cursor"), scope, {}));
  const std::set<uint64_t>& tops = ix.trashTops(area);
  json::array rows;
  std::string next_cursor;
  for (auto it = tops.upper_bound(resumeAfter(cursor)); it != tops.end(); ++it) {
    // The cursor still names the last top added, since it moves after each row; the top that hit
    // the limit opens the next page.
    if (static_cast<int64_t>(rows.size()) >= kTrashPage) {
      next_cursor = cursorEncode(cursor);
      break;
    }
    ASSIGN_OR_RETURN(catalogObject o, ix.objectAt(*it));
    ASSIGN_OR_RETURN(json::value view, catalogView(ix, o));
    rows.push_back(std::move(view));
    cursor.after = o.id;
  }

  json::object reply;
  reply["objects"] = rowsOf(std::move(rows));
  reply["truncated"] = !next_cursor.empty();
  reply["next_cursor"] = next_cursor;
  reply["catalog_revision"] = std::to_string(ix.revision());
  return json::value(std::move(reply));
}

}  // namespace catalog
