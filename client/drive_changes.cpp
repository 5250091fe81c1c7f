/*
 * Builds drive changes as plain values and sends them in a separate step. The builders only fill
 * in an operation name and its values, through the shared helper change(), and contact nobody.
 * applyChange adds the operation ID and makes the request. A caller therefore builds a change
 * once, draws one ID, and can repeat applyChange with the same pair.
 */
#include "client/drive_changes.h"

#include "client/signed_request.h"

namespace client {

namespace json = platform::json;

namespace {

driveChange change(std::string op, std::string_view area, valueMap values) {
  // An empty area is left out of the request instead of being sent as "".
  if (!area.empty()) values["storage_area"] = std::string(area);
  return driveChange{std::move(op), std::move(values)};
}

// A path's folder and last name: "/a/b" gives "/a" and "b"; "/b" gives "/" and "b".
std::pair<std::string, std::string> splitLast(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/a/b/" splits like "/a/b". A lone "/" survives the loop
  // and gives "/" with an empty name.
  size_t slash = path.rfind('/');
  // Without a slash the whole text is the name: "b" gives "/" and "b".
  if (slash == std::string_view::npos) return {"/", std::string(path)};
  std::string folder(path.substr(0, slash));
  return {folder.empty() ? "/" : folder, std::string(path.substr(slash + 1))};
}

}  // namespace

platform::result<std::string> newOperationID() {
  return newNonce();
}

driveChange createFolder(std::string_view path, std::string_view area) {
  auto [parent, name] = splitLast(path);
  return change("folder_create", area, {{"parent_path", parent}, {"name", name}});
}

driveChange moveObject(std::string_view source, std::string_view destination,
                       std::string_view name, std::string_view area) {
  // The name is sent even when empty, unlike in restoreObject, which omits it.
  return change("object_move", area,
                {{"source_path", std::string(source)},
                 {"destination_parent", std::string(destination)},
                 {"name", std::string(name)}});
}

driveChange copyObject(std::string_view source, std::string_view destination,
                       std::string_view name, std::string_view area) {
  // A copy takes the same values as a move, so a value added to moveObject reaches both kinds of
  // copy too.
  driveChange c = moveObject(source, destination, name, area);
  c.op = "object_copy";
  return c;
}

driveChange copyBackupToFiles(std::string_view source, std::string_view destination,
                              std::string_view name) {
  driveChange c = moveObject(source, destination, name, kFiles);
  c.op = "backup_copy_to_files";
  return c;
}

driveChange trashObject(std::string_view path, std::string_view area) {
  return change("object_trash", area, {{"path", std::string(path)}});
}

driveChange restoreObject(std::string_view trash_path, std::string_view destination,
                          std::string_view name, std::string_view area) {
  valueMap values = {{"trash_path", std::string(trash_path)}};
  if (!destination.empty()) values["destination_parent"] = std::string(destination);
  if (!name.empty()) values["name"] = std::string(name);
  return change("trash_restore", area, std::move(values));
}

driveChange purgeObject(std::string_view trash_path, std::string_view area) {
  return change("object_purge", area, {{"trash_path", std::string(trash_path)}});
}

driveChange pinContent(std::string_view cid, std::string_view name) {
  return change("ipfs_pin", "", {{"cid", std::string(cid)}, {"name", std::string(name)}});
}

platform::result<json::value> applyChange(caller& c, const driveChange& change,
                                          const std::string& operation_id) {
  // The values are copied so that `change` stays free of any ID and can be sent again or under
  // another one.
  valueMap values = change.values;
  values["operation_id"] = operation_id;
  return c.call(change.op, values);
}

}  // namespace client
