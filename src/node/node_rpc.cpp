/*
 * Gives each node method a typed function: it lines up the positional arguments, sends them
 * through call or callSlow, and turns the dynamic answer into a string, number, list or plain
 * status. Both senders pass the answer through withoutTransportDetails, so transport errors are
 * shortened in one place while the node's own errors reach the caller word for word. Some
 * functions take a session id, others a handle such as vcOpen returns. The class keeps no record
 * of sessions, open handles or transactions, so closing and pairing them is up to the caller.
 */
#include "node/node_rpc.h"

#include <cctype>

#include "platform/encoding.h"
#include "platform/log.h"

namespace node {

namespace hprose = platform::hprose;
using platform::fail;

namespace {

// Applies to everything sent through call.
constexpr std::chrono::seconds kMainTimeout{45};
// For callSlow, which carries the backup, VFSetCid and IpfsAdd.
constexpr std::chrono::seconds kSlowTimeout{180};

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string trimmedLower(std::string_view text) {
  std::string out(platform::trimSpace(text));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A text answer: strings and byte strings as they are, anything else in its printed form, null
// as "".
std::string text(const hvalue& v) {
  // Null is caught first so that it does not end up as the printed form of a null.
  if (v.isNull()) return "";
  if (auto t = v.asText()) return std::string(*t);
  return hprose::textForm(v);
}

// An absent member and a null one both give "", so callers cannot tell them apart.
std::string member(const hvalue& v, std::string_view name) {
  const hvalue* m = v.find(name);
  return m == nullptr ? "" : text(*m);
}

// The `rest` items become further positional arguments, not a nested list: {sid, name} with {"a",
// "b"} gives four arguments.
hprose::list texts(std::initializer_list<std::string_view> first,
                   const std::vector<std::string>& rest = {}) {
  hprose::list out;
  for (auto t : first) out.emplace_back(t);
  for (const auto& t : rest) out.emplace_back(t);
  return out;
}

}  // namespace

// The whole message has to match, apart from case and outer spaces; a longer text that merely
// contains it does not. This relies on call leaving the node's errors unchanged. The literal must
// stay in lower case, since the text is lowered before comparing.
bool isPermissionDenied(const platform::error& e) {
  return trimmedLower(e.text()) == "1101:permission denied";
}

// Matched in the same way as isPermissionDenied, so a change in the node's wording would make this
// false.
bool isUnsafeSession(const platform::error& e) {
  return trimmedLower(e.text()) == "2:session id is not safe!";
}

nodeRpc::nodeRpc(std::unique_ptr<hprose::caller> main, std::unique_ptr<hprose::caller> slow)
    : main_(std::move(main)), slow_(std::move(slow)) {}

// Creates two callers for the same endpoint because the time-out is an option of the caller, not
// of a single call.
std::unique_ptr<nodeRpc> newNodeRpc(const std::string& upstream) {
  std::string endpoint = upstream;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  endpoint += "/webapi/";
  hprose::httpCallerOptions main, slow;
  main.timeout = kMainTimeout;
  slow.timeout = kSlowTimeout;
  return std::make_unique<nodeRpc>(hprose::newHttpCaller(endpoint, main),
                                   hprose::newHttpCaller(endpoint, slow));
}

// A failure of the exchange itself (no answer, another HTTP status, a reply that does not decode)
// is described with the node's address and transport details: those go to the log, and the
// caller gets "<method> call failed" with the same kind (a time-out stays one). Errors the node
// answered pass unchanged.
namespace {
// Recognises an exchange failure by its prefix. For "Hset", the text "Hset call failed: ..." is
// logged and shortened to "Hset call failed", and "Hset reply: ..." ends up the same, while
// "1101:permission denied" is returned as it came.
result<hvalue> withoutTransportDetails(std::string_view method, result<hvalue> answer) {
  if (answer) return answer;
  // A reference into `answer`, valid because `answer` lives until the function returns.
  const std::string& text = answer.error().text();
  std::string call_failed = std::string(method) + " call failed";
  // The colon is part of the test, so a text that is already shortened passes through without
  // being logged again.
  if (!text.starts_with(call_failed + ":") && !text.starts_with(std::string(method) + " reply:")) {
    return answer;
  }
  platform::logf("Tarnvel node call failed method={} error={}", method, platform::quote(text));
  // The kind is carried over so that callers can still tell a time-out from other failures once
  // the text is gone.
  return platform::error(call_failed, answer.error().kind());
}
}  // namespace

result<hvalue> nodeRpc::call(std::string_view method, hprose::list args) {
  return withoutTransportDetails(method, main_->call(method, args));
}

result<hvalue> nodeRpc::callSlow(std::string_view method, hprose::list args) {
  return withoutTransportDetails(method, slow_->call(method, args));
}

// An answer without "Sid" or "Uid" still succeeds, with "" in that field, so a caller that needs
// them has to check.
result<loginResult> nodeRpc::loginWithPPT(const std::string& token) {
  ASSIGN_OR_RETURN(hvalue answer, call("LoginWithPPT", {token}));
  return loginResult{member(answer, "Sid"), member(answer, "Uid")};
}

// Each item of `extra` follows the name as an argument of its own.
result<hvalue> nodeRpc::getVar(const std::string& sid, const std::string& name,
                               const std::vector<std::string>& extra) {
  return call("GetVar", texts({sid, name}, extra));
}

// The entry name goes out twice, as the first argument and inside the options. The explicit hvalue
// wrappers keep the map and the empty list as single arguments.
result<hvalue> nodeRpc::runMApp(const std::string& app_id, const std::string& version) {
  hprose::map options = {{"entry", "health"}, {"aid", app_id}, {"ver", version}};
  return call("RunMApp", {"health", hvalue(std::move(options)), hvalue(hprose::list{})});
}

result<hvalue> nodeRpc::repoStat(const std::string& sid) {
  return call("RepoStat", {sid});
}

// A null answer comes back as an empty id, not as an error.
result<std::string> nodeRpc::vcCreate(const std::string& sid, const std::string& app_id,
                                      const std::string& type_label, const std::string& mark,
                                      int kind, uint64_t rights) {
  ASSIGN_OR_RETURN(hvalue mid, call("VCCreate", {sid, app_id, type_label, mark, kind, rights}));
  return text(mid);
}

// The answer is handed on as the handle without being looked at; later calls send it back as their
// first argument.
result<handle> nodeRpc::vcOpen(const std::string& sid, const std::string& mid,
                               const std::string& version) {
  return call("VCOpen", {sid, mid, version});
}

result<handle> nodeRpc::vcOpenUrl(const std::string& sid, const std::string& url) {
  return call("VCOpenUrl", {sid, url});
}

// Only success or failure is passed on; whatever the node answered is dropped. The other functions
// returning status work the same way.
status nodeRpc::vcClose(const handle& h) {
  RETURN_IF_ERROR(call("VCClose", {h}));
  return platform::ok();
}

result<int64_t> nodeRpc::vcGetRight(const std::string& sid, const std::string& mid) {
  ASSIGN_OR_RETURN(hvalue rights, call("VCGetRight", {sid, mid, ""}));
  return hprose::number(rights);
}

// Uses the slow caller, so a backup may take up to 180 seconds before it counts as timed out.
result<hvalue> nodeRpc::vcBackup(const std::string& sid, const std::string& mid,
                                 const std::string& memo, const std::vector<std::string>& extra) {
  return callSlow("VCBackup", texts({sid, mid, memo}, extra));
}

status nodeRpc::vcDelVers(const std::string& sid, const std::string& mid) {
  RETURN_IF_ERROR(call("VCDelVers", {sid, mid}));
  return platform::ok();
}

result<int64_t> nodeRpc::vcAddRef(const std::string& sid, const std::string& mid,
                                  const std::string& ref) {
  ASSIGN_OR_RETURN(hvalue count, call("VCAddRef", {sid, mid, ref}));
  return hprose::number(count);
}

result<int64_t> nodeRpc::vcDelRef(const std::string& sid, const std::string& mid,
                                  const std::string& ref) {
  ASSIGN_OR_RETURN(hvalue count, call("VCDelRef", {sid, mid, ref}));
  return hprose::number(count);
}

// Calls the same node method as vcAddRef, with a list in the third place instead of a string, so
// many references take one round trip.
result<int64_t> nodeRpc::vcAddRefs(const std::string& sid, const std::string& mid,
                                   const std::vector<std::string>& refs) {
  hprose::list list(refs.begin(), refs.end());
  ASSIGN_OR_RETURN(hvalue count, call("VCAddRef", {sid, mid, std::move(list)}));
  return hprose::number(count);
}

// The list form of vcDelRef, sent in one call in the same way.
result<int64_t> nodeRpc::vcDelRefs(const std::string& sid, const std::string& mid,
                                   const std::vector<std::string>& refs) {
  hprose::list list(refs.begin(), refs.end());
  ASSIGN_OR_RETURN(hvalue count, call("VCDelRef", {sid, mid, std::move(list)}));
  return hprose::number(count);
}

result<hvalue> nodeRpc::vcGetRef(const std::string& sid, const std::string& mid) {
  return call("VCGetRef", {sid, mid, "cur"});
}

// The bytes wrapper matters: Hprose encodes strings as UTF-8 text, and file content can be any
// bytes. The result is the count the node reports; it is not compared with data.size() here.
result<int64_t> nodeRpc::vfSetData(const handle& h, std::string_view data, int64_t offset) {
  ASSIGN_OR_RETURN(hvalue written,
                   call("VFSetData", {h, hprose::bytes{std::string(data)}, offset}));
  return hprose::number(written);
}

status nodeRpc::vfTruncate(const handle& h, int64_t size) {
  RETURN_IF_ERROR(call("VFTruncate", {h, size}));
  return platform::ok();
}

// Null is read as no data and gives an empty string. The length is not checked against `count`, so
// a caller has to look at the size of what it got.
result<std::string> nodeRpc::vfGetData(const handle& h, int64_t offset, int64_t count) {
  ASSIGN_OR_RETURN(hvalue data, call("VFGetData", {h, offset, count}));
  if (data.isNull()) return std::string();
  auto bytes = data.asText();
  // An error here instead of text(), which would pass the printed form of a number or list off as
  // file content.
  if (!bytes) return fail("VFGetData: the node answered something other than bytes");
  return std::string(*bytes);
}

result<int64_t> nodeRpc::vfGetSize(const handle& h) {
  ASSIGN_OR_RETURN(hvalue size, call("VFGetSize", {h}));
  return hprose::number(size);
}

result<hvalue> nodeRpc::vfStat(const handle& h) {
  return call("VFStat", {h});
}

result<std::string> nodeRpc::vfGetMimeType(const handle& h) {
  ASSIGN_OR_RETURN(hvalue type, call("VFGetMimeType", {h}));
  return text(type);
}

// The entries are not returned; a caller learns only whether the node could answer.
status nodeRpc::vfReaddir(const handle& h) {
  RETURN_IF_ERROR(call("VFReaddir", {h, 1}));
  return platform::ok();
}

// Goes through the slow caller, unlike the other calls on a container except the backup.
result<std::string> nodeRpc::vfSetCid(const std::string& sid, const std::string& mid,
                                      const std::string& cid) {
  ASSIGN_OR_RETURN(hvalue version, callSlow("VFSetCid", {sid, mid, cid}));
  return text(version);
}

// Makes a single call and does not loop, so a caller that wants further rows has to call again
// with another `after`.
result<std::vector<hashPair>> nodeRpc::hscan(const handle& h, const std::string& key,
                                             const std::string& after) {
  ASSIGN_OR_RETURN(hvalue rows, call("Hscan", {h, key, after, "", 1000, false}));
  std::vector<hashPair> out;
  // Null counts as an empty result, while any other answer that is not a list is an error.
  if (rows.isNull()) return out;
  if (!rows.isList()) return fail("Hscan: the node answered something other than a list");
  for (const hvalue& row : rows.asList()) {
    const hvalue* field = row.find("Field");
    const hvalue* value = row.find("Value");
    // One row without a field fails the whole scan, and the rows gathered so far are dropped.
    if (field == nullptr) return fail("Hscan: a row without a field");
    // A missing value is kept as a null hvalue, so the row is not lost but its reader must be
    // ready for null.
    out.push_back({text(*field), value == nullptr ? hvalue() : *value});
  }
  return out;
}

result<int64_t> nodeRpc::hset(const handle& h, const std::string& key, const std::string& field,
                              const std::string& value) {
  ASSIGN_OR_RETURN(hvalue count, call("Hset", {h, key, field, value}));
  return hprose::number(count);
}

result<int64_t> nodeRpc::hdel(const handle& h, const std::string& key, const std::string& field) {
  ASSIGN_OR_RETURN(hvalue count, call("Hdel", {h, key, field}));
  return hprose::number(count);
}

// begin, commit and rollback have to be given the same handle; nothing here remembers that a
// transaction is open or ends it after a failed call.
status nodeRpc::begin(const handle& h) {
  RETURN_IF_ERROR(call("Begin", {h, 120}));
  return platform::ok();
}

status nodeRpc::commit(const handle& h) {
  RETURN_IF_ERROR(call("Commit", {h}));
  return platform::ok();
}

status nodeRpc::rollback(const handle& h) {
  RETURN_IF_ERROR(call("Rollback", {h}));
  return platform::ok();
}

// Null gives an empty listing. Text members that are missing become "", and a missing size or type
// leaves the default of lsLink, so an incomplete entry does not fail the listing.
result<std::vector<lsLink>> nodeRpc::filesLs(const std::string& sid, const std::string& path) {
  ASSIGN_OR_RETURN(hvalue entries, call("FilesLs", {sid, path}));
  std::vector<lsLink> out;
  if (entries.isNull()) return out;
  if (!entries.isList()) return fail("FilesLs: the node answered something other than a list");
  for (const hvalue& e : entries.asList()) {
    lsLink link;
    link.name = member(e, "Name");
    link.hash = member(e, "Hash");
    if (const hvalue* size = e.find("Size"))
      link.size = static_cast<uint64_t>(hprose::number(*size));
    if (const hvalue* type = e.find("Type")) link.type = hprose::number(*type);
    link.target = member(e, "Target");
    out.push_back(std::move(link));
  }
  return out;
}

// Returns the answer undecoded; driveOpen, for one, needs only to know that the call succeeded.
result<hvalue> nodeRpc::filesStat(const std::string& sid, const std::string& path) {
  return call("FilesStat", {sid, path});
}

status nodeRpc::filesMkdir(const std::string& sid, const std::string& path) {
  RETURN_IF_ERROR(call("FilesMkdir", {sid, path, false}));
  return platform::ok();
}

status nodeRpc::filesMv(const std::string& sid, const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(call("FilesMv", {sid, from, to, false}));
  return platform::ok();
}

status nodeRpc::filesCopy(const std::string& sid, const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(call("FilesCopy", {sid, from, to, false}));
  return platform::ok();
}

// Both flags are bool and are sent by position, so swapping them would compile and silently change
// what is removed.
status nodeRpc::filesRm(const std::string& sid, const std::string& path, bool recursive,
                        bool force) {
  RETURN_IF_ERROR(call("FilesRm", {sid, path, recursive, force}));
  return platform::ok();
}

result<std::string> nodeRpc::filesFlush(const std::string& sid, const std::string& path) {
  ASSIGN_OR_RETURN(hvalue cid, call("FilesFlush", {sid, path}));
  return text(cid);
}

// Only the path is sent, not the content, so it has to name a file the node itself can read. It
// uses the slow caller.
result<std::string> nodeRpc::ipfsAdd(const std::string& sid, const std::string& local_path) {
  ASSIGN_OR_RETURN(hvalue cid, callSlow("IpfsAdd", {sid, local_path}));
  return text(cid);
}

// The path is the third argument here, after the flag, unlike in the Files calls, where it
// directly follows the session id.
status nodeRpc::ipfsPinAdd(const std::string& sid, const std::string& cid_path) {
  RETURN_IF_ERROR(call("IpfsPinAdd", {sid, true, cid_path}));
  return platform::ok();
}

}  // namespace node
