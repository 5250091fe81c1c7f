// Node reads that do not go through the catalog: the health answer, the access check, and the
// drive-open check of a container.

#include "core/paths.h"
#include "node/runtime_impl.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace node {

namespace json = platform::json;
using platform::fail;

namespace {

// Exact, case-sensitive comparison, so "View" does not match "view".
bool oneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// A missing key reads as "", which accessCheck then refuses because no list there contains it.
std::string valueOf(const std::map<std::string, std::string>& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? "" : it->second;
}

}  // namespace

// Builds the object view from a directory entry alone, without another call to the node. The path
// serves as the object's id, and the parent's path as the parent's id.
json::value objectFromLink(const std::string& path, const lsLink& entry) {
  std::string kind = core::kindOf(entry.name, entry.isFolder(), "");
  json::value view;
  view["object_id"] = path;
  view["path"] = path;
  view["kind"] = kind;
  view["display_name"] = entry.name;
  view["parent_id"] = core::parentID(path);
  view["parent_path"] = core::parentID(path);
  view["media_type"] = core::mediaTypeOf(entry.name, kind);
  // Folders report 0 whatever size the node listed for them.
  view["plaintext_size"] = entry.isFolder() ? uint64_t{0} : entry.size;
  view["content_id"] = entry.hash;
  view["created_at"] = nullptr;
  view["modified_at"] = nullptr;
  return view;
}

// Runs the two reads handled here, at most twice each. `member` is a copy, so nothing done to it
// here reaches the caller's record.
runtimeImpl::readOutcome runtimeImpl::nativeRead(core::user member, std::string_view op,
                                                 const std::map<std::string, std::string>& values) {
  // The default outcome marks an operation as not handled here; the handled ones return true with
  // their result.
  if (op != "health" && op != "access_check") return {};
  // Has to be read before the first attempt, because a login in it may itself leave a session
  // behind.
  bool cached = hasSession(member.id);
  auto readOnce = [&]() -> platform::result<json::value> {
    if (op == "health") return health();
    // Returns from the lambda only, so a failed login still reaches the retry decision below.
    RETURN_IF_ERROR(login(member));
    if (member.drive_mid.empty()) return fail("user has no drive");
    return accessCheck(member, values);
  };
  auto first = readOnce();
  // Repeating makes sense only if the failed attempt could have used an old session. After a fresh
  // login the error is final.
  if (first || !cached) return {true, std::move(first)};
  // Without dropping the session, the second attempt would meet the same one again.
  forget(member.id);
  return {true, readOnce()};
}

json::value runtimeImpl::health() {
  json::value out;
  out["server_version"] = installedVersion();
  out["node_id"] = cfg_.node_id;
  out["status"] = "ok";
  out["file_provider_writes"] = 1;
  out["storage_areas"] = 1;
  out["node_staging"] = 1;
  out["storage_model"] = "hybrid/v1";
  out["commit_mode"] = "immediate";
  out["catalog_search"] = 1;
  out["catalog_pagination"] = 1;
  return out;
}

// A file that is missing, does not parse or has no string "version" gives "", so the health answer
// never fails because of it. The file is read anew on each call.
std::string runtimeImpl::installedVersion() {
  auto text = platform::readFile(cfg_.tarnvel_root + "/marrowick/marrowick-release.json");
  if (!text) return "";
  auto doc = json::parse(*text);
  if (!doc) return "";
  const json::value* version = doc->find("version");
  return version != nullptr && version->isString() ? version->asString() : "";
}

// A denial is a normal answer with "allowed" false, not an error, so nativeRead does not repeat
// it. For example, "view" on "file" is allowed, while "view" on "album" gives "deny" without uid
// and drive_mid.
json::value runtimeImpl::accessCheck(const core::user& member,
                                     const std::map<std::string, std::string>& values) {
  std::string action = valueOf(values, "action");
  std::string kind = valueOf(values, "resource_kind");
  bool allowed = oneOf(action, {"view", "modify", "publish", "delete", "manage_access"}) &&
                 oneOf(kind, {"drive", "folder", "file", "velloc"});
  json::value out;
  out["allowed"] = allowed;
  out["decision"] = allowed ? "allow" : "deny";
  out["reason_code"] = allowed ? "marrowick.security.native_velloc_right"
                               : "marrowick.request.invalid_authorization_scope";
  out["security_backend"] = "tarnvel-native/v1";
  out["action"] = action;
  out["resource_kind"] = kind;
  if (allowed) {
    out["uid"] = member.authority_uid;
    out["drive_mid"] = member.drive_mid;
  }
  return out;
}

// Only the success of the stat counts: its answer is dropped, and any error is replaced by the one
// fixed code.
platform::status runtimeImpl::driveOpen(const std::string& sid, const core::user& member) {
  if (!rpc_->filesStat(sid, "vc://" + member.drive_mid + ":last/")) {
    return fail("marrowick.drive.open_failed");
  }
  return platform::ok();
}

}  // namespace node
