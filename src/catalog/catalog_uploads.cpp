/*
 * Turns accepted uploads into catalog objects and clears away their records and staged files
 * afterwards. A pass takes waiting uploads oldest first and hands each to finish, which checks the
 * record under the service lock, releases that lock while commit imports the file and changes the
 * catalog, then takes it back to record the outcome. The receipt stored with the catalog change
 * makes a repeated commit harmless and lets a device ask for the reply later. Retirement compares
 * the revision recorded by finish with the catalog's published one, and a sweep removes expired
 * records and staged files without a live upload.
 */
#include "catalog/catalog_uploads.h"

#include <algorithm>
#include <set>

#include "catalog/catalog_mutations.h"
#include "core/ids.h"
#include "core/paths.h"
#include "node/node_rpc.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace catalog {

using platform::fail;
namespace json = platform::json;

namespace {

// The condition for a place in the commit queue. It is tested when the queue is filled and again
// when an id is taken from it, because the record may have changed in between. Setting failed
// takes an upload out for good, so that text is for errors no retry can cure.
bool waitsForCommit(const core::upload& u) {
  return u.local && u.accepted && !u.complete && u.failed.empty();
}

// Whether the device `device_id` of `member` may still have its uploads committed.
bool deviceUsable(const core::user& member, const std::string& device_id, int64_t now) {
  auto it = member.devices.find(device_id);
  return it != member.devices.end() && it->second.isUsable(now);
}

// The member record without its devices, as catalog work takes it.
core::user catalogCopy(const core::user& member) {
  core::user copy = member;
  copy.devices.clear();
  return copy;
}

// The revision is decimal text in the reply: "17" gives 17, while a missing member, another JSON
// type or a negative number gives 0. Retirement treats 0 as already reached by whatever revision
// is published.
uint64_t revisionOf(const json::value& reply) {
  const json::value* revision = reply.find("catalog_revision");
  if (revision == nullptr || !revision->isString()) return 0;
  int64_t parsed = core::parseInt64(revision->asString(), 0);
  return parsed > 0 ? static_cast<uint64_t>(parsed) : 0;
}

// The member of `name` of the reply's "object", or null.
const json::value* objectMember(const json::value& reply, std::string_view name) {
  const json::value* object = reply.find("object");
  return object != nullptr && object->isObject() ? object->find(std::string(name)) : nullptr;
}

}  // namespace

// Called with the service lock held and returns with it held, but releases it on the way, so
// callers must look up their iterators and references again. The drive lock is kept to the end, so
// two commits to one drive cannot overlap.
platform::result<json::value> catalogUploads::finish(core::service& s, const std::string& member_id,
                                                     const std::string& upload_id) {
  s.mu.assertHeld();
  auto member = s.st.users.find(member_id);
  if (member == s.st.users.end()) return fail(std::string(kDeviceRevoked));
  // Changes of one member's drive take turns; waiting releases the service lock, so the member,
  // its device and the upload are all looked at again afterwards.
  core::heldDriveLocks drive = s.lockDrive(member->second.drive_mid);
  member = s.st.users.find(member_id);
  if (member == s.st.users.end()) return fail(std::string(kDeviceRevoked));
  // An unknown upload, another member's and one not yet accepted all get the same error, so the
  // answer does not tell them apart.
  auto found = s.uploads.find(upload_id);
  if (found == s.uploads.end() || found->second.user_id != member_id || !found->second.accepted) {
    return fail(std::string(kGenerationChanged));
  }
  if (found->second.content_generation != member->second.content_generation) {
    // The drive was reset after the upload began: its target no longer means what it did, and
    // no later try can change that.
    if (found->second.failed.empty() && !found->second.complete) {
      s.uploads.edit(upload_id).failed = std::string(kGenerationChanged);
      RETURN_IF_ERROR(s.saveUploads());
    }
    return fail(std::string(kGenerationChanged));
  }
  // A recorded failure is final and is repeated without touching the node. A completed upload is
  // not stopped here: commit finds its receipt and returns the stored reply.
  if (!found->second.failed.empty()) return fail(found->second.failed);
  if (s.fatal || !member->second.isActive() ||
      !deviceUsable(member->second, found->second.device_id, platform::now())) {
    return fail(std::string(kDeviceRevoked));
  }

  // The device check has to come before this, since the copy carries no devices. Commit works on
  // copies because the member and upload records may change or disappear once the service lock is
  // released.
  core::user copy = catalogCopy(member->second);
  core::upload record = found->second;
  std::string staged = s.stagedPath(upload_id);
  // Commit takes catalog locks and calls the node; catalog locks must not be held together with
  // the service lock.
  s.mu.unlock();
  auto committed = commit(copy, upload_id, record, staged);
  s.mu.lock();

  // The record may have been removed or settled while the lock was free. The catalog change stands
  // either way, so the reply is still returned, but a record that is gone or settled is not
  // written to.
  auto still = s.uploads.find(upload_id);
  bool open = still != s.uploads.end() && !still->second.complete && still->second.failed.empty();
  if (!committed) {
    // Other errors leave the record as it was, so a later pass picks a local upload up again.
    if (open && isPermanentUploadFailure(committed.error())) {
      s.uploads.edit(upload_id).failed = committed.error().text();
      RETURN_IF_ERROR(s.saveUploads());
    }
    return committed.error();
  }
  json::value reply = std::move(*committed);
  if (open) {
    core::upload& done = s.uploads.edit(upload_id);
    const json::value* cid = objectMember(reply, "content_id");
    done.imported_cid = cid != nullptr && cid->isString() ? cid->asString() : std::string();
    done.complete = true;
    // Retirement waits until the catalog's published revision reaches this one.
    done.committed_revision = revisionOf(reply);
    RETURN_IF_ERROR(s.saveUploads());
  }
  reply["upload_id"] = upload_id;
  // With the record gone, the object's plaintext size stands in for the offset, as the whole file
  // has been received by then.
  if (still != s.uploads.end()) {
    reply["next_offset"] = still->second.offset;
  } else if (const json::value* size = objectMember(reply, "plaintext_size")) {
    reply["next_offset"] = *size;
  }
  s.commit_wake.signal();
  return reply;
}

platform::result<json::value> catalogUploads::commit(const core::user& member,
                                                     const std::string& upload_id,
                                                     const core::upload& record,
                                                     const std::string& staged) {
  // The operation id depends on the upload id alone, so each try of one upload shares a receipt.
  // If the catalog changed but the outcome was not recorded, the next try returns the stored reply
  // without importing or attaching again.
  std::string op_id = std::string(kUploadOperation) + upload_id;
  std::optional<json::value> stored;
  RETURN_IF_ERROR(rt_.readCatalog(member, [&](const catalogIndex& ix) -> status {
    ASSIGN_OR_RETURN(stored, ix.receipt(op_id, ""));
    return platform::ok();
  }));
  if (stored) return std::move(*stored);

  // A record that already has a content identifier skips the import, and its staged file is not
  // looked at.
  std::string cid = record.imported_cid;
  if (cid.empty()) {
    ASSIGN_OR_RETURN(cid, importStagedFile(member, upload_id, record, staged));
  }
  return rt_.writeCatalog(member, op_id, "", [&](catalogTx& tx) -> result<json::value> {
    ASSIGN_OR_RETURN(catalogObject attached,
                     attach(tx, record.area, record.target, record.target_parent_id, cid,
                            record.kind, record.size, record.expected_cid));
    ASSIGN_OR_RETURN(json::value view, catalogView(tx, attached));
    json::value reply = json::object();
    reply["object"] = std::move(view);
    // Stored with the receipt so that the receipt lookup can check which device is asking.
    reply["upload_device"] = record.device_id;
    reply["storage_area"] = record.area;
    reply["storage_state"] = "committed";
    return reply;
  });
}

platform::result<std::string> catalogUploads::importStagedFile(const core::user& member,
                                                               const std::string& upload_id,
                                                               const core::upload& record,
                                                               const std::string& staged) {
  // The size must match exactly: with a recorded size of 5000, a staged file of 4096 bytes is
  // refused. That error is permanent, so finish will not let the upload be tried again.
  auto file = platform::statPath(staged, false);
  if (!file || file->type != platform::fileType::kRegular || file->size != record.size) {
    return fail(std::string(core::kIncompleteUpload));
  }
  // The node runs on this machine and reads the file itself, from its own working folder.
  ASSIGN_OR_RETURN(std::string path, platform::absolutePath(staged));
  core::user copy = member;
  ASSIGN_OR_RETURN(std::string sid, rt_.node().login(copy));
  auto cid = rt_.node().rpc().ipfsAdd(sid, path);
  // This call locks timeouts_mu_ itself, so it has to stay outside the guarded block below.
  if (!cid && cid.error().isTimeout() && importKeepsTimingOut(sid, upload_id)) {
    return fail(std::string(kImportTimedOut));
  }
  {
    platform::mutexGuard lock(timeouts_mu_);
    // Any answer other than a timeout, success or error, starts the count afresh.
    if (cid || !cid.error().isTimeout()) import_timeouts_.erase(upload_id);
  }
  if (!cid) return cid.error();
  if (cid->empty()) return fail(std::string(kMissingImportedCID));
  return cid;
}

// Counts a timed-out import and tells whether to give the file up. If the limit were 3, the first
// two timeouts would return false and the third true. Timeouts while the node fails the quick call
// are neither counted nor reset the count.
bool catalogUploads::importKeepsTimingOut(const std::string& sid, const std::string& upload_id) {
  // A node that cannot answer a quick call either is unavailable as a whole: that passes, and
  // says nothing about this file.
  if (!rt_.node().rpc().repoStat(sid)) return false;
  // Locked after the node call, so a slow node does not hold up other imports waiting for the
  // counter.
  platform::mutexGuard lock(timeouts_mu_);
  if (++import_timeouts_[upload_id] < kMaxImportTimeouts) return false;
  import_timeouts_.erase(upload_id);
  return true;
}

// Decides whether finish writes the error into the record and so ends the retries. Two of the
// cases are matched by their exact text, so an error that is reworded or wrapped on its way here
// would count as temporary.
bool isPermanentUploadFailure(const platform::error& e) {
  return isUploadConflict(e) || e.text() == core::kIncompleteUpload || e.text() == kImportTimedOut;
}

// Answers from the catalog's receipt and not from the upload record, so it still works after the
// record is retired. The service lock is released during the catalog read and held again on
// return, whatever the result.
platform::result<json::value> catalogUploads::receipt(core::service& s,
                                                      const std::string& member_id,
                                                      const std::string& device_id,
                                                      const std::string& upload_id) {
  s.mu.assertHeld();
  if (!core::isValidToken(upload_id)) return fail(std::string(core::kInvalidUploadID));
  auto member = s.st.users.find(member_id);
  if (member == s.st.users.end() || member->second.catalog_mid.empty()) {
    return fail(std::string(core::kUploadExpiredOrForeign));
  }
  core::user copy = catalogCopy(member->second);
  std::string op_id = std::string(kUploadOperation) + upload_id;
  std::optional<json::value> stored;
  s.mu.unlock();
  status read = rt_.readCatalog(copy, [&](const catalogIndex& ix) -> status {
    ASSIGN_OR_RETURN(stored, ix.receipt(op_id, ""));
    return platform::ok();
  });
  s.mu.lock();
  if (!read) return read.error();
  const json::value* sender = stored ? stored->find("upload_device") : nullptr;
  // Another device's upload gets the same error as an unknown one.
  if (sender == nullptr || !sender->isString() || sender->asString() != device_id) {
    return fail(std::string(core::kUploadExpiredOrForeign));
  }
  json::value reply = std::move(*stored);
  reply["upload_id"] = upload_id;
  if (const json::value* size = objectMember(reply, "plaintext_size")) reply["next_offset"] = *size;
  return reply;
}

std::vector<std::string> pendingUploadIDs(core::service& s) {
  s.mu.assertHeld();
  std::vector<std::pair<int64_t, std::string>> waiting;
  for (const auto& [id, u] : s.uploads) {
    if (waitsForCommit(u)) waiting.emplace_back(u.accepted_at, id);
  }
  // Pairs sort by acceptance time, then by id: (100, b), (100, a), (90, c) come out as c, a, b.
  std::sort(waiting.begin(), waiting.end());
  std::vector<std::string> out;
  out.reserve(waiting.size());
  for (auto& [at, id] : waiting) out.push_back(std::move(id));
  return out;
}

// The caller keeps the pending list between passes, and it is refilled when empty, so an upload
// accepted meanwhile waits until the older ones have had their turn. In the result, more means ids
// are left in the list, and failed means something has to be tried again later.
uploadPass commitPendingUploads(core::service& s, core::uploadCommits& commits,
                                std::deque<std::string>& pending) {
  platform::mutexGuard lock(s.mu);
  uploadPass pass;
  if (s.fatal) return pass;
  if (pending.empty()) {
    for (auto& id : pendingUploadIDs(s)) pending.push_back(std::move(id));
  }
  auto started = std::chrono::steady_clock::now();
  for (size_t processed = 0; processed < kUploadBatch && !pending.empty(); ++processed) {
    std::string id = std::move(pending.front());
    pending.pop_front();
    auto found = s.uploads.find(id);
    if (found == s.uploads.end() || !waitsForCommit(found->second)) continue;
    auto member = s.st.users.find(found->second.user_id);
    // Skipped without recording a failure, so the upload is queued again at a later refill and can
    // go ahead if the member and device are usable by then.
    if (member == s.st.users.end() || !member->second.isActive() ||
        !deviceUsable(member->second, found->second.device_id, platform::now())) {
      continue;
    }
    if (!core::ensureCatalog(s, member->second)) {
      // The catalog is still being made (a migration runs): a later pass commits the upload.
      pass.failed = true;
      continue;
    }
    // Finish releases the lock, after which the iterators may no longer be valid; the id is copied
    // first.
    std::string member_id = member->second.id;
    auto finished = commits.finish(s, member_id, id);
    if (!finished) {
      auto now_found = s.uploads.find(id);
      // A failure written to the record is settled and calls for no retry, so it does not mark the
      // pass as failed.
      bool recorded = now_found != s.uploads.end() && !now_found->second.failed.empty();
      if (!recorded) pass.failed = true;
    }
    // Checked after a commit, so one slow commit can overrun the time limit but is not cut short.
    if (std::chrono::steady_clock::now() - started >= kUploadBatchTime) break;
  }
  pass.more = !pending.empty();
  return pass;
}

// Works in three steps: collect members under the service lock, read their catalogs without it,
// then take it again and compare. Uploads are examined afresh in the last step, since they may
// have changed during the reads.
void retirePublishedUploads(core::service& s, catalogRuntime& rt) {
  std::vector<core::user> members;
  {
    platform::mutexGuard lock(s.mu);
    std::set<std::string> with_committed;
    for (const auto& [id, u] : s.uploads) {
      if (u.local && u.complete) with_committed.insert(u.user_id);
    }
    for (const auto& member_id : with_committed) {
      auto member = s.st.users.find(member_id);
      if (member == s.st.users.end() || member->second.catalog_mid.empty()) continue;
      members.push_back(catalogCopy(member->second));
    }
  }
  if (members.empty()) return;
  // The published revision of each member's catalog, read without the service lock.
  std::map<std::string, std::pair<std::string, uint64_t>> published;  // member -> catalog, rev
  for (const core::user& member : members) {
    uint64_t revision = 0;
    status read = rt.readCatalog(member, [&revision](const catalogIndex& ix) -> status {
      revision = ix.published();
      return platform::ok();
    });
    if (!read) {
      platform::logf("Marrowick catalog unavailable for upload retirement error={}",
                     platform::quote(read.error().text()));
      // This member's uploads stay for a later pass; the other members are still handled.
      continue;
    }
    published[member.id] = {member.catalog_mid, revision};
  }

  platform::mutexGuard lock(s.mu);
  std::vector<std::string> retired;
  for (const auto& [id, u] : s.uploads) {
    if (!u.local || !u.complete) continue;
    auto p = published.find(u.user_id);
    if (p == published.end()) continue;
    // A member given another catalog meanwhile (a content reset) is left for the next pass.
    auto member = s.st.users.find(u.user_id);
    if (member == s.st.users.end() || member->second.catalog_mid != p->second.first) continue;
    // An upload committed at revision 41 stays while 40 is published and goes once 41 or later is.
    // Ids are gathered first because removing records inside the loop would disturb the iteration.
    if (p->second.second >= u.committed_revision) retired.push_back(id);
  }
  for (const auto& id : retired) s.removeUpload(id);
  // A failed save turns the service fatal; the records come back at the next start and are
  // retired again (their staged files are gone already, which does not matter then).
  if (!retired.empty()) (void)s.saveUploads();
}

void sweepIngress(core::service& s) {
  platform::mutexGuard lock(s.mu);
  int64_t now = platform::now();
  std::vector<std::string> expired;
  for (const auto& [id, u] : s.uploads) {
    // An upload expiring at 1000 is kept at 1000 and dropped at 1001. Accepted uploads do not
    // expire here, however old they are.
    if (!u.accepted && u.expires < now) expired.push_back(id);
  }
  for (const auto& id : expired) s.removeUpload(id);
  if (!expired.empty()) (void)s.saveUploads();

  // Built after the expired records are gone, so their leftover files count as orphans. Completed
  // uploads are still included, which keeps their staged files until retirement. The service lock
  // is held to the end, so the set stays true while files are removed.
  std::set<std::string, std::less<>> live;
  for (const auto& [id, u] : s.uploads) {
    if (u.local) live.insert(core::digest(id));
  }
  std::string folder = s.cfg.state_dir + "/" + std::string(core::kIncomingFolder);
  auto entries = platform::listFolder(folder);
  if (!entries) return;
  constexpr std::string_view kAckSuffix = ".ack";
  for (const auto& entry : *entries) {
    std::string_view name = entry;
    // A staged file is named by the 64 hexadecimal digits of its upload's digest; its
    // acknowledged-offset record adds ".ack".
    if (name.size() == 64 + kAckSuffix.size() && name.ends_with(kAckSuffix)) {
      name.remove_suffix(kAckSuffix.size());
    } else if (name.size() != 64) {
      continue;
    }
    // A 68-character name ending in .ack has been cut to its 64-character digest here, so a staged
    // file and its offset record are kept or removed by the same test.
    if (live.contains(name)) continue;
    std::string path = folder + "/" + entry;
    auto type = platform::statType(path);
    // Folders and other special entries are left alone even if their names fit. A file that cannot
    // be removed is met again at the next sweep.
    if (type && *type == platform::fileType::kRegular) (void)platform::removeFile(path);
  }
}

}  // namespace catalog
