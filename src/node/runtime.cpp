// Node sessions and provisioning: logging members in to the node, creating and verifying their
// private containers, the household routes file and the identity mirror.

#include <filesystem>

#include "core/state.h"
#include "node/runtime_impl.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"

namespace node {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::fail;
using platform::result;
using platform::status;

namespace {

// Closes a container handle when the scope ends, whatever happened inside.
class handleCloser {
 public:
  // Keeps a reference to the RPC record, which must outlive this object, and owns its copy of the
  // handle.
  handleCloser(nodeRpc& rpc, handle h) : rpc_(rpc), h_(std::move(h)) {}
  // A destructor has no way to report, so a failed close is dropped and the enclosing function's
  // own result stands.
  ~handleCloser() { (void)rpc_.vcClose(h_); }
  handleCloser(const handleCloser&) = delete;
  handleCloser& operator=(const handleCloser&) = delete;

 private:
  nodeRpc& rpc_;
  handle h_;
};

// Null and the empty text count as empty; a handle that has no text form counts as present.
bool isEmptyHandle(const handle& h) {
  if (h.isNull()) return true;
  auto t = h.asText();
  return t.has_value() && t->empty();
}

// The health answer's number fields must be the number 1.
bool isOne(const hvalue* v) {
  // A missing field counts as not one. Both the integer 1 and the floating value 1.0 pass, so the
  // answer may carry either number form.
  if (v == nullptr) return false;
  if (v->isInteger()) return v->toInt64() == 1;
  return v->isDouble() && v->asDouble() == 1.0;
}

std::string absolute(const std::string& path) {
  // Normalising is purely lexical, so the path need not exist yet and symbolic links stay
  // unresolved: "/srv/./a/../b" becomes "/srv/b". If the current directory can't be determined,
  // the path comes back as it was given.
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// Removes a file when the scope ends.
class fileRemover {
 public:
  explicit fileRemover(std::string path) : path_(std::move(path)) {}
  // Runs on every way out of the scope, also when the file was never made, so the result is
  // ignored.
  ~fileRemover() { (void)platform::removeFile(path_); }
  fileRemover(const fileRemover&) = delete;
  fileRemover& operator=(const fileRemover&) = delete;

 private:
  std::string path_;
};

}  // namespace

// The returned error carries only `text`. A caller that must tell a permission refusal from other
// failures has to examine `cause` before wrapping it.
platform::error nodeFailure(std::string_view text, const platform::error& cause) {
  platform::logf("{}: {}", text, cause.text());
  return platform::error(std::string(text));
}

runtimeImpl::runtimeImpl(core::config cfg, std::unique_ptr<nodeRpc> rpc,
                         std::chrono::milliseconds command_limit)
    : cfg_(std::move(cfg)), rpc_(std::move(rpc)), command_limit_(command_limit) {}

// ----- start-up ---------------------------------------------------------------------------------

bool runtimeImpl::healthReady() {
  // With no configured version, the node is asked for "last".
  auto answer = rpc_->runMApp(cfg_.app_id, cfg_.app_version.empty() ? "last" : cfg_.app_version);
  if (!answer) return false;
  hvalue reply = platform::hprose::normalize(*answer);
  const hvalue* data = reply.find("data");
  const hvalue* success = reply.find("success");
  if (!reply.isMap() || data == nullptr || !data->isMap()) return false;
  // The two transport fields are demanded only when the service is configured for node transport;
  // the protocol field below is demanded in either case.
  if (cfg_.isNodeTransport() &&
      (!isOne(data->find("household_transport")) || !isOne(data->find("household_rpc")))) {
    return false;
  }
  // The application must also name the configured node, so a healthy answer that reports another
  // node id doesn't count as ready.
  const hvalue* node_id = data->find("node_id");
  return success != nullptr && success->isBool() && success->asBool() &&
         isOne(data->find("household_protocol")) && node_id != nullptr && node_id->isString() &&
         node_id->asString() == cfg_.node_id;
}

status runtimeImpl::prepare() {
  if (healthReady()) return platform::ok();
  // A successful sync is not taken as proof: only the second health check decides whether the
  // application now answers with the expected protocol and node id.
  if (!command({"velloc", "sync", "--mid", cfg_.app_id})) {
    return fail("matching household application is not available on this node");
  }
  if (healthReady()) return platform::ok();
  return fail(
      "install the matching Marrowick household application before starting the identity "
      "service");
}

status runtimeImpl::command(const std::vector<std::string>& args) {
  platform::processOptions options;
  // Relative paths in `args` would resolve against the node root, not the service's own directory,
  // which is why the login files are passed as absolute paths.
  options.working_directory = cfg_.tarnvel_root;
  options.time_limit = command_limit_;
  if (!platform::runProcess(cfg_.tarnvel_binary, args, options)) {
    return fail("Tarnvel identity operation failed");
  }
  return platform::ok();
}

// ----- sessions ---------------------------------------------------------------------------------

result<std::string> runtimeImpl::login(core::user& member) {
  // A cached session returns at once and leaves `member` untouched; only loginOnce sets
  // authority_uid.
  if (auto sid = cachedSession(member.id)) return *sid;
  std::shared_ptr<platform::mutex> member_lock;
  {
    // sessions_mu_ is held just long enough to fetch the member's lock. It must be released before
    // waiting on that lock, because cachedSession below takes it again and other members' lookups
    // would stall behind a slow login.
    platform::mutexGuard lock(sessions_mu_);
    member_lock = memberLock(login_locks_, member.id);
  }
  // Logins of one member run one at a time; a login that waited uses the session just made.
  platform::mutexGuard logging_in(*member_lock);
  if (auto sid = cachedSession(member.id)) return *sid;
  ASSIGN_OR_RETURN(std::string sid, loginOnce(member));
  platform::mutexGuard lock(sessions_mu_);
  // The lifetime counts from the end of the login: one that finishes at second 1000 is used
  // through 4299 and is stale from 4300. A failed login stores nothing.
  sessions_[member.id] = {sid, platform::now() + kSessionSeconds};
  return sid;
}

std::shared_ptr<platform::mutex> runtimeImpl::memberLock(
    std::map<std::string, std::shared_ptr<platform::mutex>>& locks, const std::string& member_id) {
  sessions_mu_.assertHeld();
  // The map lookup creates a null slot for a new member, filled on the next line. Returning a
  // shared pointer lets the caller lock it after releasing sessions_mu_.
  auto& slot = locks[member_id];
  if (!slot) slot = std::make_shared<platform::mutex>();
  return slot;
}

std::string runtimeImpl::authorityFolder(const std::string& member_id) const {
  return absolute(cfg_.state_dir + "/authorities/" + member_id);
}

std::optional<std::string> runtimeImpl::cachedSession(const std::string& member_id) {
  platform::mutexGuard lock(sessions_mu_);
  auto it = sessions_.find(member_id);
  // An expired entry is merely skipped here; the next successful login overwrites it.
  if (it != sessions_.end() && !it->second.sid.empty() && platform::now() < it->second.expires) {
    return it->second.sid;
  }
  return std::nullopt;
}

result<std::string> runtimeImpl::loginOnce(core::user& member) {
  std::string folder = authorityFolder(member.id);
  std::string key = folder + "/authority.key";
  std::string ca = folder + "/authority.ca";
  std::string token = folder + "/login.ppt";
  // Local file failures name paths of this machine: they go to the log, the caller gets the
  // login's own text.
  auto local = [](const platform::error& e) {
    platform::logf("Tarnvel user login failed: {}", e.text());
    return fail("Tarnvel user login failed");
  };
  // Only the owner may enter the folder, which covers the short time between a command creating a
  // file and setMode narrowing that file's mode.
  if (auto made = platform::makeDirectories(folder, 0700); !made) return local(made.error());
  auto key_type = platform::statType(key);
  // A failed lookup stops the login instead of being read as "missing", which would run key
  // generation over a key that may exist.
  if (!key_type) return local(key_type.error());
  // The key is generated once and then reused by later logins, while the certificate and token are
  // made anew each time.
  if (*key_type == platform::fileType::kMissing) {
    RETURN_IF_ERROR(command({"tpki", "genkey", "-o", key}));
  }
  if (auto set = platform::setMode(key, 0600); !set) return local(set.error());
  RETURN_IF_ERROR(command({"tpki", "gencert", "-k", key, "-m", "name=marrowick-user", "-o", ca}));
  if (auto set = platform::setMode(ca, 0600); !set) return local(set.error());
  // The token is a one-use credential: it never outlives this login.
  fileRemover remove_token(token);
  // The remover above is already in place, so a token left behind by a failing command is deleted
  // too.
  RETURN_IF_ERROR(
      command({"tpki", "signppt", "-c", ca, "-p", "1", "-m", "CertFor=Self", "-o", token}));
  if (auto set = platform::setMode(token, 0600); !set) return local(set.error());
  auto token_text = platform::readFile(token);
  if (!token_text) return local(token_text.error());

  auto answer = rpc_->loginWithPPT(*token_text);
  if (!answer || answer->sid.empty() || answer->uid.empty()) {
    return fail("Tarnvel user login failed");
  }
  // An empty authority_uid means no login has been recorded yet, so the first answer is accepted.
  // Afterwards the node must give the same uid, or the login fails and `member` keeps the recorded
  // one.
  if (!member.authority_uid.empty() && member.authority_uid != answer->uid) {
    return fail("user authority changed; refusing replacement");
  }
  member.authority_uid = answer->uid;
  return answer->sid;
}

bool runtimeImpl::hasSession(const std::string& member_id) {
  return cachedSession(member_id).has_value();
}

void runtimeImpl::forget(const std::string& member_id) {
  platform::mutexGuard lock(sessions_mu_);
  sessions_.erase(member_id);
}

void runtimeImpl::forgetSession(const std::string& member_id, const std::string& sid) {
  platform::mutexGuard lock(sessions_mu_);
  auto it = sessions_.find(member_id);
  // The comparison protects a newer session: if one caller fails with session A after another has
  // already logged in and cached B, erasing without it would throw B away.
  if (it != sessions_.end() && it->second.sid == sid) sessions_.erase(it);
}

// ----- provisioning -----------------------------------------------------------------------------

status runtimeImpl::createPrivateContainer(const std::string& sid, std::string_view type_label,
                                           std::string_view mark, std::string& recorded_mid) {
  // The mark includes the member id. On a repeated run the node is expected to give the same
  // container, and a mid that differs from the recorded one is refused below.
  auto mid = rpc_->vcCreate(sid, cfg_.app_id, std::string(type_label), std::string(mark), 1,
                            cfg_.private_right);
  if (!mid || mid->empty()) return fail("private Velloc creation failed");
  if (!recorded_mid.empty() && recorded_mid != *mid) {
    return fail("Velloc identity changed during provisioning");
  }
  // Recorded before the rights are checked, so after a failed check the caller's record still
  // holds the mid that the next run must match.
  recorded_mid = *mid;
  auto rights = rpc_->vcGetRight(sid, *mid);
  // The node gives the rights as a signed number. The cast compares bit patterns, so a mask with
  // the top bit set still matches: -1 equals 18446744073709551615.
  if (!rights || static_cast<uint64_t>(*rights) != cfg_.private_right) {
    return fail("private Velloc rights could not be verified");
  }
  // A new container may have no committed version yet, so the check uses "cur"; provision checks
  // "last" for the drive once it has been initialised.
  return verifyPrivateRPC(*mid, "cur");
}

status runtimeImpl::provision(core::user& member) {
  // Login comes first because it fills in authority_uid, the key under which route files the
  // member's entry.
  ASSIGN_OR_RETURN(std::string sid, login(member));
  // Asked with an empty session id. A mismatch stops provisioning before any container is created.
  auto host = rpc_->getVar("", "hostid");
  if (!host || platform::hprose::textForm(*host) != cfg_.node_id) {
    return fail("Tarnvel node identity mismatch");
  }
  RETURN_IF_ERROR(createPrivateContainer(sid, kDriveType, "drive:" + member.id, member.drive_mid));
  RETURN_IF_ERROR(
      createPrivateContainer(sid, kIdentityType, "identity:" + member.id, member.identity_mid));
  // Published with the initializing flag set as soon as both mids are known. A failure in the
  // drive set-up that follows leaves the flag set in the routes file.
  RETURN_IF_ERROR(route(member, true));
  if (auto ready = initializeContainer(sid, member); !ready) {
    return nodeFailure("private Velloc creation failed", ready.error());
  }
  RETURN_IF_ERROR(verifyPrivateRPC(member.drive_mid, "last"));
  {
    auto h = rpc_->vcOpen(sid, member.drive_mid, "last");
    if (!h) return fail("private drive readback failed");
    // The braces around this block end the handle's life, so the drive is closed before the backup
    // container is set up.
    handleCloser close(*rpc_, *h);
    if (!rpc_->vfReaddir(*h)) return fail("private drive readback failed");
  }
  RETURN_IF_ERROR(provisionBackups(member));
  return route(member, false);
}

status runtimeImpl::provisionBackups(core::user& member) {
  // Also callable on its own for a member who already has a drive; the cached session is reused
  // when still fresh.
  ASSIGN_OR_RETURN(std::string sid, login(member));
  auto mid = rpc_->vcCreate(sid, cfg_.app_id, std::string(kBackupsType), "backups:" + member.id, 1,
                            cfg_.private_right);
  // A mid equal to the drive's is refused, as backups would otherwise share the live drive's
  // container. A mid recorded earlier must come back unchanged.
  if (!mid || mid->empty() || *mid == member.drive_mid ||
      (!member.backup_mid.empty() && member.backup_mid != *mid)) {
    return fail("private backup container creation failed");
  }
  auto rights = rpc_->vcGetRight(sid, *mid);
  if (!rights || static_cast<uint64_t>(*rights) != cfg_.private_right) {
    return fail("backup container rights could not be verified");
  }
  RETURN_IF_ERROR(verifyPrivateRPC(*mid, "cur"));
  // initializeContainer and its helpers work on drive_mid, so a copy of the member with the backup
  // mid in that place makes them act on the backup container. The real record is untouched.
  core::user backups = member;
  backups.drive_mid = *mid;
  if (auto ready = initializeContainer(sid, backups); !ready) {
    return nodeFailure("private backup container creation failed", ready.error());
  }
  RETURN_IF_ERROR(verifyPrivateRPC(*mid, "last"));
  // Set only after every check has passed, so a failure up to here leaves the member's previous
  // backup_mid as it was.
  member.backup_mid = *mid;
  return route(member, false);
}

status runtimeImpl::initializeContainer(const std::string& sid, const core::user& member) {
  ASSIGN_OR_RETURN(std::vector<std::string> versions, containerVersions(sid, member.drive_mid));
  // A container that already has a numbered version keeps its content, which makes repeated
  // provisioning harmless to existing files. Only an empty one gets a working tree and a first
  // commit.
  if (versions.empty()) {
    std::vector<std::string> created;
    RETURN_IF_ERROR(ensureDirectory(sid, workTree(member), created));
    RETURN_IF_ERROR(commit(sid, member));
  }
  return driveOpen(sid, member);
}

status runtimeImpl::verifyPrivateRPC(const std::string& mid, const std::string& version) {
  // The empty session id makes this an anonymous call, and here refusal is the success case.
  // Either the open itself is denied, or it succeeds and both reads below are denied.
  auto h = rpc_->vcOpen("", mid, version);
  if (!h) {
    if (isPermissionDenied(h.error())) return platform::ok();
    return fail("could not verify native private Velloc access");
  }
  handleCloser close(*rpc_, *h);
  // An empty handle proves neither access nor refusal, so it counts as a failure.
  if (isEmptyHandle(*h)) return fail("could not verify native private Velloc access");
  auto data = rpc_->vfGetData(*h, 0, 1);
  auto listing = rpc_->vfReaddir(*h);
  // One successful read is enough to fail. Past this point both results hold errors, so error()
  // may be called on each.
  if (data || listing) {
    return fail("Tarnvel permits anonymous reads of the private Velloc; household setup stopped");
  }
  // Both errors must be permission refusals. If the listing is denied but the data read fails for
  // another reason, such as a lost connection, privacy remains unproven and the check fails.
  if (isPermissionDenied(data.error()) && isPermissionDenied(listing.error())) {
    return platform::ok();
  }
  return fail("could not verify native private Velloc read permissions");
}

status runtimeImpl::route(const core::user& member, bool initializing) {
  std::string path = cfg_.tarnvel_root + "/" + std::string(kRoutesFile);
  json::value routes;
  auto text = platform::readFile(path);
  // The existing file is read whole so that other members' entries survive the rewrite. A
  // malformed file is refused, not replaced, since starting afresh would drop them; only a missing
  // file starts an empty set.
  if (text) {
    auto parsed = json::parse(*text);
    const json::value* users = parsed ? parsed->find("users") : nullptr;
    if (!parsed || !parsed->isObject() || users == nullptr || !users->isObject()) {
      return fail("invalid household routes");
    }
    routes = std::move(*parsed);
  } else if (text.error().isNotFound()) {
    routes["version"] = 1;
    routes["users"] = json::object();
  } else {
    return text.error();
  }
  json::value entry;
  entry["user_id"] = member.id;
  entry["drive_mid"] = member.drive_mid;
  entry["backup_mid"] = member.backup_mid;
  entry["identity_mid"] = member.identity_mid;
  entry["private_right"] = cfg_.private_right;
  entry["initializing"] = initializing;
  // Replaces the member's whole entry. The key is the node's user id, not the member id, so a
  // login must have recorded it beforehand.
  routes["users"][member.authority_uid] = std::move(entry);
  return platform::atomicBytes(path, json::encodeIndented(routes));
}

bool runtimeImpl::identityPending(const core::user& member) {
  auto type = platform::statType(authorityFolder(member.id) + "/" + std::string(kIdentityPending));
  // A failed lookup counts as pending: publishing once more is preferred to missing an unfinished
  // publication.
  return !type || *type != platform::fileType::kMissing;
}

status runtimeImpl::identity(core::user& member) {
  ASSIGN_OR_RETURN(std::string sid, login(member));
  // Marked before the node is touched and cleared only once the record reads back, so that a
  // publication that failed, or that a stop cut short, is found again at the next start.
  std::string pending = authorityFolder(member.id) + "/" + std::string(kIdentityPending);
  // The mark is an empty file because identityPending looks only at whether it exists.
  if (auto marked = platform::atomicBytes(pending, ""); !marked) {
    platform::logf("Marrowick identity mark not written: {}", marked.error().text());
    return fail("identity write failed");
  }
  // An early return here leaves the mark in place.
  RETURN_IF_ERROR(publishIdentity(sid, member));
  (void)platform::removeFile(pending);
  return platform::ok();
}

status runtimeImpl::publishIdentity(const std::string& sid, const core::user& member) {
  std::string record = core::encodeUser(member);
  auto size = static_cast<int64_t>(record.size());
  {
    // The braces close the writing handle before the backup below commits the content.
    auto h = rpc_->vcOpen(sid, member.identity_mid, "cur");
    if (!h) return fail("identity Velloc unavailable");
    handleCloser close(*rpc_, *h);
    auto written = rpc_->vfSetData(*h, record, 0);
    // Truncating removes the tail of a longer earlier record: with 900 old bytes and 700 new ones,
    // the write covers 0 to 699 and the truncate drops 700 to 899. A short write counts as a
    // failure.
    if (!written || *written != size || !rpc_->vfTruncate(*h, size)) {
      return fail("identity write failed");
    }
  }
  if (!rpc_->vcBackup(sid, member.identity_mid, "identity revision")) {
    return fail("identity commit failed");
  }
  // Reads back through "last", the committed version, because reading "cur" would not show that
  // the commit took effect.
  auto h = rpc_->vcOpen(sid, member.identity_mid, "last");
  if (!h) return fail("identity readback failed");
  handleCloser close(*rpc_, *h);
  auto back = rpc_->vfGetData(*h, 0, size);
  if (!back || *back != record) return fail("identity commit verification failed");
  return verifyPrivateRPC(member.identity_mid, "last");
}

// ----- drive operations -------------------------------------------------------------------------

result<json::value> runtimeImpl::entry(const core::user& member, std::string_view op,
                                       const std::map<std::string, std::string>& values,
                                       std::string_view chunk) {
  (void)chunk;
  // Operations that nativeRead handles return here, before the active-member and drive checks
  // below.
  if (auto read = nativeRead(member, op, values); read.handled) return read.reply;
  bool storage = op == "storage_get" || op == "storage_set_limit";
  if (!storage || !member.isActive() || member.drive_mid.empty()) {
    return fail("operation " + std::string(op) + " is not available in household mode");
  }
  // A failure with a session that was cached may be the session's fault: log in afresh and try
  // once more.
  bool cached = hasSession(member.id);
  // login may write authority_uid, and `member` is const here, so a copy takes that change and is
  // then discarded.
  core::user copy = member;
  auto attempt = [&]() -> result<json::value> {
    ASSIGN_OR_RETURN(std::string sid, login(copy));
    if (op == "storage_get") return storageGet(sid);
    return storageSetLimit(sid, values);
  };
  auto first = attempt();
  // A failure with a session made just now is returned as it is. With a cached one, any failure
  // leads to the retry, not only a session error, so a storage_set_limit may run twice.
  if (first || !cached) return first;
  forget(member.id);
  return attempt();
}

}  // namespace node
