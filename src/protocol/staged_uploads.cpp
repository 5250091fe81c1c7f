// Staged uploads: devices send a file in chunks ("upload_begin", "upload_write",
// "upload_complete", "upload_abort"), which the service keeps in a file of its own under
// "incoming" in the state directory until every byte is in. An accepted upload then waits for the
// catalog's upload commit; until that has taken it, it shows in listings, reads like a stored file
// and blocks moves, copies, trashing and sharing of its path.
//
// Chunks are written and flushed without the service lock (each upload's own lock keeps its
// chunks in order), so one device's large chunk never stalls the requests of others. After each
// chunk a small acknowledged-offset record beside the staged file is overwritten and flushed: a
// restart resumes from it and cuts off any unacknowledged tail. uploads.json changes only when an
// upload begins, is accepted or goes away.

#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

#include "core/catalogs.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "protocol/operations.h"

namespace protocol {

using platform::fail;
namespace json = platform::json;

namespace {

constexpr std::string_view kRevoked = "device access revoked";
constexpr std::string_view kBadOffset = "invalid upload offset or size";

// Advertised chunk sizes.
constexpr int64_t kChunkSize = 4194304;
constexpr int64_t kMinChunkSize = 262144;
// How long a chunk sent ahead of its turn waits for the chunks before it, and how many may wait
// in the whole service.
constexpr auto kChunkAheadWait = std::chrono::seconds(30);
constexpr size_t kMaxChunksAhead = 4;

// True once every byte was accepted but the catalog has not taken the upload yet. A record whose
// commit failed still counts, so callers that must leave those out test `failed` themselves.
bool pendingCommit(const core::upload& u) {
  return u.local && u.accepted && !u.complete;
}

std::string lastSegment(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder that holds `path` ("/" for a top-level entry).
std::string folderOf(const std::string& path) {
  // "/a/b.txt" gives "/a" and "/a" gives "/". The root gives itself, so a loop that climbs folder
  // by folder has to stop at "/".
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Fails when the state volume would keep less than the reserve after `bytes` more are written.
platform::status checkReserve(const core::service& s, int64_t bytes) {
  std::error_code ec;
  auto space = std::filesystem::space(s.cfg.state_dir, ec);
  if (ec) return fail("free space of " + s.cfg.state_dir + ": " + ec.message());
  // The clamp comes before the cast because a negative count would turn into a huge unsigned one.
  // Passing sets no space aside: beginUpload asks for the whole size, and writeChunk asks again
  // for each chunk.
  uint64_t need = s.uploadReserve() + static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
  if (space.available < need) {
    return fail("not enough free space on the service's disk for this upload");
  }
  return platform::ok();
}

// Answers a new upload and a repeated begin alike; next_offset tells the device where to go on, 0
// for a new record and the recorded offset for one found again.
json::value beginReply(const std::string& id, const core::upload& u) {
  json::value out;
  out["upload_id"] = id;
  out["target_path"] = u.target;
  out["target_parent_id"] = u.target_parent_id;
  out["next_offset"] = u.offset;
  out["chunk_size"] = kChunkSize;
  out["min_chunk_size"] = kMinChunkSize;
  out["max_chunk_size"] = kChunkSize;
  out["node_staging"] = 1;
  out["binary_chunks"] = 1;
  out["binary_max_chunk_size"] = core::kMaxChunk;
  out["storage_area"] = u.area;
  out["expires_in_seconds"] = core::uploadWindow(u.area);
  return out;
}

// Whether the caller (member and device of `key`) is still allowed to upload.
bool callerUsable(core::service& s, const std::string& key, const std::string& member_id,
                  const std::string& device_id) REQUIRES(s.mu) {
  // Meant for use after the service lock was released and taken again, when the device may have
  // been revoked. Comparing both ids also refuses a key that now belongs to another member or
  // device.
  s.mu.assertHeld();
  if (s.fatal) return false;
  auto caller = core::findUsableDevice(s.st, key, platform::now());
  return caller.member != nullptr && caller.member->id == member_id && caller.dev->id == device_id;
}

operationResult beginUpload(core::service& s, const std::string& key, const std::string& area,
                            const request& r) REQUIRES(s.mu) {
  s.mu.assertHeld();
  int64_t now = platform::now();
  // Abandoned uploads go first.
  std::vector<std::string> abandoned;
  for (const auto& [id, u] : s.uploads) {
    if (!u.accepted && u.expires < now) abandoned.push_back(id);
  }
  for (const auto& id : abandoned) s.removeUpload(id);

  std::string name = core::cleanName(r.value("name"));
  int64_t size = core::parseInt64(r.value("size"), -1);
  auto parent = core::normalizeDirectory(r.value("parent_path"));
  if (!parent || name.empty() || size < 0) return fail("invalid upload");

  auto caller = core::findDeviceByKey(s.st, key);
  if (caller.member == nullptr || caller.dev == nullptr) return fail(std::string(kRevoked));
  std::string member_id = caller.member->id;
  std::string device_id = caller.dev->id;
  ASSIGN_OR_RETURN(core::user copy, core::storageUser(caller.member, area));
  copy.devices.clear();

  std::string parent_id;
  if (s.catalog != nullptr) {
    s.mu.unlock();
    auto found = s.catalog->folderID(copy, *parent);
    s.mu.lock();
    if (!found) return found.error();
    parent_id = std::move(*found);
  }
  if (parent_id.empty() && area == core::kFilesArea) {
    return fail("upload destination folder not found");
  }
  now = platform::now();
  if (!callerUsable(s, key, member_id, device_id)) return fail(std::string(kRevoked));
  uint64_t generation = s.st.users.at(member_id).content_generation;

  std::string target = *parent == "/" ? "/" + name : *parent + "/" + name;
  const std::string& token = r.value("upload_token");
  if (token.size() > core::kMaxUploadToken) return fail("invalid upload token");
  const std::string& expected = r.value("expected_content_id");

  for (const auto& [id, u] : s.uploads) {
    if (u.local && !u.complete && u.failed.empty() && u.upload_token == token &&
        u.user_id == member_id && u.device_id == device_id && u.area == area &&
        u.target == target && u.size == size && u.expected_cid == expected &&
        u.target_parent_id == parent_id && u.content_generation == generation &&
        (u.accepted || u.expires >= now)) {
      return beginReply(id, u);
    }
  }

  size_t open = 0, waiting = 0;
  for (const auto& [id, u] : s.uploads) {
    if (pendingCommit(u)) {
      waiting++;
    } else if (!u.complete) {
      open++;
    }
  }
  // Photo uploads being received (none in this build) count with the open ones.
  if (open >= core::kMaxOpenUploads || waiting >= core::kMaxWaitingUploads) {
    return fail("upload queue is full");
  }
  RETURN_IF_ERROR(checkReserve(s, size));

  std::string id = core::randomID();
  std::string folder = s.cfg.state_dir + "/" + std::string(core::kIncomingFolder);
  RETURN_IF_ERROR(platform::makeDirectories(folder, 0700));
  std::string staged = s.stagedPath(id);
  if (auto made = platform::createExclusive(staged, "", 0600); !made) {
    (void)platform::removeFile(staged);
    return made.error();
  }
  if (auto made = platform::createExclusive(s.ackPath(id), core::encodeAckedOffset(0), 0600);
      !made) {
    (void)platform::removeFile(staged);
    (void)platform::removeFile(s.ackPath(id));
    return made.error();
  }
  if (auto flushed = platform::flushFolder(folder); !flushed) {
    (void)platform::removeFile(staged);
    (void)platform::removeFile(s.ackPath(id));
    return flushed.error();
  }

  core::upload u;
  u.local = true;
  u.upload_token = token;
  u.content_generation = generation;
  u.user_id = member_id;
  u.device_id = device_id;
  u.area = area;
  u.target = target;
  u.target_parent_id = parent_id;
  u.expected_cid = expected;
  u.size = size;
  u.expires = now + core::uploadWindow(area);
  json::value reply = beginReply(id, u);
  s.uploads.edit(id) = std::move(u);
  RETURN_IF_ERROR(s.saveUploads());
  return reply;
}

// The request's record, checked to belong to the caller and area and to be still alive.
platform::result<const core::upload*> ownRecord(core::service& s, const std::string& id,
                                                const std::string& member_id,
                                                const std::string& device_id,
                                                const std::string& area) REQUIRES(s.mu) {
  s.mu.assertHeld();
  auto it = s.uploads.find(id);
  if (it == s.uploads.end()) return fail(std::string(core::kUploadExpiredOrForeign));
  const core::upload& u = it->second;
  if (!u.local || u.user_id != member_id || u.device_id != device_id || u.area != area ||
      (!u.accepted && u.expires < platform::now())) {
    return fail(std::string(core::kUploadExpiredOrForeign));
  }
  return &u;
}

// Lets a chunk that came before its turn wait, with the service lock released meanwhile, until a
// write of the same upload ends (the one before it, when the device keeps two chunks in flight),
// at most kChunkAheadWait. Only one chunk of an upload and kMaxChunksAhead in all may wait, so
// that waiting chunks never hold up the workers other requests need; a chunk that may not wait
// goes on at once (and is refused as out of order).
void waitForTurn(core::service& s, const std::string& id) REQUIRES(s.mu) {
  s.mu.assertHeld();
  if (s.chunks_ahead.size() >= kMaxChunksAhead || s.chunks_ahead.contains(id)) return;
  s.chunks_ahead[id] = false;
  auto deadline = std::chrono::steady_clock::now() + kChunkAheadWait;
  while (!s.chunks_ahead.at(id) && s.uploads.find(id) != s.uploads.end()) {
    if (!s.chunk_written.waitUntil(deadline) && std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  s.chunks_ahead.erase(id);
}

operationResult writeChunk(core::service& s, const std::string& key, const std::string& id,
                           const std::string& member_id, const std::string& device_id,
                           const std::string& area, const request& r) REQUIRES(s.mu) {
  s.mu.assertHeld();
  int64_t offset = core::parseInt64(r.value("offset"), -1);
  int64_t length = static_cast<int64_t>(r.chunk.size());
  // Whether the chunk fits a receiving upload at its offset; it is taken at the upload's offset.
  auto fits = [&](const core::upload& u) {
    return !u.accepted && length > 0 && length <= core::kMaxChunk && offset >= 0 &&
           offset <= u.size - length;
  };
  auto acceptable = [&](const core::upload& u) { return fits(u) && offset == u.offset; };
  {
    ASSIGN_OR_RETURN(const core::upload* u, ownRecord(s, id, member_id, device_id, area));
    if (fits(*u) && offset > u->offset) waitForTurn(s, id);
  }
  {
    ASSIGN_OR_RETURN(const core::upload* u, ownRecord(s, id, member_id, device_id, area));
    if (!acceptable(*u)) return fail(std::string(kBadOffset));
  }
  RETURN_IF_ERROR(checkReserve(s, static_cast<int64_t>(r.chunk.size())));

  // The upload's own lock orders its chunks; the service lock is held only to check and record.
  std::shared_ptr<platform::mutex> own = s.uploadLock(id);
  s.mu.unlock();
  platform::mutexGuard in_order(*own);
  s.mu.lock();
  // Another chunk of the same upload may have gone first, or the upload may be gone.
  {
    ASSIGN_OR_RETURN(const core::upload* u, ownRecord(s, id, member_id, device_id, area));
    if (!acceptable(*u)) return fail(std::string(kBadOffset));
  }
  std::string staged = s.stagedPath(id);
  std::string ack = s.ackPath(id);
  int64_t next = offset + static_cast<int64_t>(r.chunk.size());

  s.mu.unlock();
  platform::status written = platform::writeAtSync(staged, offset, r.chunk);
  if (written) written = platform::writeAtSync(ack, 0, core::encodeAckedOffset(next));
  s.mu.lock();
  // Recorded or not, the write has ended: a chunk of this upload waiting for its turn looks again
  // once the lock is released (after the record below is made).
  if (auto waiting = s.chunks_ahead.find(id); waiting != s.chunks_ahead.end()) {
    waiting->second = true;
    s.chunk_written.signalAll();
  }
  if (!written) return written.error();
  if (!callerUsable(s, key, member_id, device_id)) return fail(std::string(kRevoked));
  ASSIGN_OR_RETURN(const core::upload* found, ownRecord(s, id, member_id, device_id, area));
  core::upload u = *found;
  u.offset = next;
  u.expires = platform::now() + core::uploadWindow(area);
  if (r.value("finish_upload") == "1" && u.offset == u.size) {
    // On a failed acceptance the chunk stays written but the record keeps its offset: the device
    // sends the last chunk again.
    RETURN_IF_ERROR(acceptStagedUpload(s, id, u, r.values));
  }
  s.uploads.edit(id) = u;
  RETURN_IF_ERROR(s.saveUploads());

  json::value out;
  out["upload_id"] = id;
  out["next_offset"] = u.offset;
  out["received"] = static_cast<int64_t>(r.chunk.size());
  out["storage_area"] = area;
  if (u.accepted) {
    ASSIGN_OR_RETURN(json::value finished,
                     finishAccepted(s, key, id, r.value("defer_conversion") == "1"));
    if (finished.isObject()) {
      for (auto& [k, v] : finished.asObject()) out[k] = v;
    }
  }
  return out;
}

}  // namespace

json::value stagedObject(const core::upload& u) {
  json::value out;
  out["path"] = u.target;
  // The path serves as the object id as well, so operations on a staged object find it by its
  // target.
  out["object_id"] = u.target;
  out["display_name"] = lastSegment(u.target);
  out["parent_path"] = core::parentID(u.target);
  out["parent_id"] = core::parentID(u.target);
  out["kind"] = u.kind;
  out["media_type"] = u.media_type;
  out["plaintext_size"] = u.size;
  // The content identifier stays empty until the commit has completed.
  out["content_id"] = u.complete ? u.imported_cid : std::string();
  out["storage_state"] = core::storageState(u);
  if (!u.failed.empty()) out["storage_error"] = u.failed;
  return out;
}

json::value stagedCompletionReply(const std::string& id, const core::upload& u) {
  json::value out;
  out["upload_id"] = id;
  out["storage_area"] = u.area;
  out["storage_state"] = core::storageState(u);
  out["object"] = stagedObject(u);
  return out;
}

platform::status acceptStagedUpload(core::service& s, const std::string& id, core::upload& u,
                                    const std::map<std::string, std::string>& values) {
  auto staged = platform::statPath(s.stagedPath(id), false);
  if (!staged || staged->type != platform::fileType::kRegular || staged->size != u.size ||
      u.offset != u.size) {
    return fail(std::string(core::kIncompleteUpload));
  }
  auto expected = values.find("expected_content_id");
  if (expected != values.end() && !expected->second.empty()) {
    if (!u.expected_cid.empty() && u.expected_cid != expected->second) {
      return fail("replacement expectation changed");
    }
    u.expected_cid = expected->second;
  }
  auto kind = values.find("kind");
  u.accepted = true;
  u.accepted_at = platform::now();
  u.kind = core::kindOf(u.target, false, kind == values.end() ? "" : kind->second);
  u.media_type = core::mediaTypeOf(u.target, u.kind);
  return platform::ok();
}

operationResult finishAccepted(core::service& s, const std::string& key, const std::string& id,
                               bool defer_conversion) {
  s.mu.assertHeld();
  const core::upload& u = s.uploads.records().at(id);
  if (u.area == core::kBackupsArea && defer_conversion) {
    if (!u.failed.empty()) return fail(u.failed);
    s.commit_wake.signal();
    return stagedCompletionReply(id, u);
  }
  // Without a commit side the accepted upload stays staged: listed, readable, and taken by the
  // commit side of a later start.
  if (s.commits == nullptr) return stagedCompletionReply(id, u);
  auto caller = core::findDeviceByKey(s.st, key);
  if (caller.member == nullptr) return fail(std::string(kRevoked));
  auto committed = s.commits->finish(s, caller.member->id, id);
  if (committed) return committed;
  auto still = s.uploads.find(id);
  // A failure recorded on the upload is final: the device hears it now and at every later try.
  if (still != s.uploads.end() && !still->second.failed.empty()) return committed.error();
  // Anything else (the node unavailable, the catalog being upgraded) is the worker's to retry.
  s.commit_wake.signal();
  if (still == s.uploads.end()) return committed.error();
  return stagedCompletionReply(id, still->second);
}

operationResult stagedUpload(core::service& s, const std::string& key, const std::string& area,
                             request& r) {
  s.mu.assertHeld();
  if (r.op == "upload_begin") return beginUpload(s, key, area, r);

  auto caller = core::findDeviceByKey(s.st, key);
  if (caller.member == nullptr || caller.dev == nullptr) return fail(std::string(kRevoked));
  std::string member_id = caller.member->id;
  std::string device_id = caller.dev->id;
  const std::string& id = r.value("upload_id");

  if (!s.uploads.records().contains(id) && (r.op == "upload_write" || r.op == "upload_complete") &&
      s.commits != nullptr) {
    // A committed upload may have been retired already: its receipt answers.
    auto receipt = s.commits->receipt(s, member_id, device_id, id);
    if (!receipt) return receipt.error();
    const json::value* receipt_area = receipt->find("storage_area");
    if (receipt_area != nullptr && receipt_area->isString() && receipt_area->asString() == area) {
      return receipt;
    }
    return fail("upload belongs to another area");
  }
  ASSIGN_OR_RETURN(const core::upload* u, ownRecord(s, id, member_id, device_id, area));

  if (r.op == "upload_abort") {
    // A failed upload goes like an unaccepted one: it will never be committed.
    bool accepted = u->accepted && u->failed.empty();
    if (!accepted) s.removeUpload(id);
    json::value out;
    out["upload_id"] = id;
    out["state"] = accepted ? "staged" : "aborted";
    out["storage_area"] = area;
    RETURN_IF_ERROR(s.saveUploads());
    return out;
  }
  if (r.op == "upload_write") return writeChunk(s, key, id, member_id, device_id, area, r);
  if (r.op == "upload_complete") {
    if (!u->accepted) {
      core::upload changed = *u;
      RETURN_IF_ERROR(acceptStagedUpload(s, id, changed, r.values));
      s.uploads.edit(id) = std::move(changed);
      RETURN_IF_ERROR(s.saveUploads());
    }
    return finishAccepted(s, key, id, r.value("defer_conversion") == "1");
  }
  return fail("unsupported staged upload operation");
}

void includeStagedUploads(core::service& s, json::value& result, const std::string& member_id,
                          const std::string& area,
                          const std::map<std::string, std::string>& values) {
  s.mu.assertHeld();
  if (!result.isObject()) return;
  // A reply without an "objects" array is left as it is.
  json::value* objects_value = nullptr;
  for (auto& [k, v] : result.asObject()) {
    if (k == "objects") objects_value = &v;
  }
  if (objects_value == nullptr || !objects_value->isArray()) return;
  json::array& objects = objects_value->asArray();
  std::set<std::string, std::less<>> seen;
  for (const auto& o : objects) {
    // One entry that is not an object ends the merge before anything was added.
    if (!o.isObject()) return;
    const json::value* path = o.find("path");
    if (path != nullptr && path->isString()) seen.insert(path->asString());
  }
  const json::value* root_value = result.find("root_path");
  std::string root = root_value != nullptr && root_value->isString() ? root_value->asString() : "";
  auto get = [&](const std::string& k) {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  };
  // Only the exact text "false" limits the listing to direct children; a missing value lists the
  // whole subtree.
  bool flat = get("recursive") == "false";
  bool folders_only = get("folders_only") == "true";

  // Adds one entry if the listing asks for it. Paths already present are skipped, so the catalog's
  // own entry wins over a staged one, and a folder shared by several uploads appears once.
  auto offer = [&](json::value object) {
    std::string path = object.find("path")->asString();
    if (path == root || seen.contains(path)) return;
    // The slash keeps siblings out: under root "/a" the path "/a/x" passes and "/ab/x" does not.
    if (root != "/" && !path.starts_with(root + "/")) return;
    if (flat && folderOf(path) != root) return;
    if (folders_only && object.find("kind")->asString() != "folder") return;
    // At 10000 entries nothing more is added and the reply is marked as truncated.
    if (objects.size() >= 10000) {
      result["truncated"] = true;
      return;
    }
    seen.insert(path);
    objects.push_back(std::move(object));
  };
  for (const auto& [id, u] : s.uploads) {
    // Uploads whose commit failed are still listed; stagedObject adds their "storage_error".
    if (!pendingCommit(u) || u.user_id != member_id || u.area != area) continue;
    std::vector<std::string> folders;
    // Climbs from the target to the root: "/a/b/c.txt" gives "/a/b" and then "/a". The root itself
    // is not offered.
    for (std::string folder = folderOf(u.target); folder != "/"; folder = folderOf(folder)) {
      folders.push_back(folder);
    }
    for (const auto& folder : folders) {
      json::value f;
      f["path"] = folder;
      f["object_id"] = folder;
      f["display_name"] = lastSegment(folder);
      f["parent_path"] = core::parentID(folder);
      f["parent_id"] = core::parentID(folder);
      f["kind"] = "folder";
      f["plaintext_size"] = 0;
      offer(std::move(f));
    }
    offer(stagedObject(u));
  }
}

// An empty optional means that the caller should ask the catalog. An error inside the optional is
// a final answer for a staged file and must not lead to a catalog read.
std::optional<operationResult> stagedRead(core::service& s, const std::string& member_id,
                                          const std::string& area, std::string_view op,
                                          const std::map<std::string, std::string>& values) {
  s.mu.assertHeld();
  if (op != "file_get_info" && op != "file_read") return std::nullopt;
  auto path = core::objectPath(values);
  if (!path) return std::nullopt;
  const core::upload* found = nullptr;
  std::string id;
  for (const auto& [key, u] : s.uploads) {
    if (pendingCommit(u) && u.user_id == member_id && u.area == area && u.target == *path) {
      found = &u;
      id = key;
      break;
    }
  }
  if (found == nullptr) return std::nullopt;
  json::value out;
  out["path"] = found->target;
  out["object_id"] = found->target;
  out["plaintext_size"] = found->size;
  if (op == "file_get_info") {
    out["media_type"] = found->media_type;
    out["supports_ranges"] = true;
    return operationResult(std::move(out));
  }
  auto get = [&](const std::string& k) {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  };
  int64_t start = core::parseInt64(get("start"), 0);
  int64_t count = core::parseInt64(get("count"), core::kStagedReadLimit);
  if (start < 0 || count < 1) return operationResult(fail("invalid read range"));
  // One read returns at most core::kStagedReadLimit bytes however large "count" is, so a reader
  // has to continue from start + count until "eof" is true.
  auto bytes = platform::readAt(s.stagedPath(id), start, std::min(count, core::kStagedReadLimit));
  if (!bytes) return operationResult(bytes.error());
  int64_t got = static_cast<int64_t>(bytes->size());
  out["start"] = start;
  out["count"] = got;
  // Computed from the bytes actually read: with size 10, a read from 8 that gets 2 bytes reaches
  // the end, and one that gets 1 byte does not.
  out["eof"] = start + got >= found->size;
  out["bytes"] = platform::base64Encode(*bytes);
  return operationResult(std::move(out));
}

operationResult readStoredFile(core::service& s, const core::user& copy,
                               const std::string& member_id, const std::string& area,
                               std::string_view op,
                               const std::map<std::string, std::string>& values) {
  {
    // The lock covers only the look at the staged uploads and is released before the catalog is
    // asked, so a long catalog read does not hold up other requests.
    platform::mutexGuard lock(s.mu);
    if (auto staged = stagedRead(s, member_id, area, op, values)) return std::move(*staged);
  }
  if (s.catalog == nullptr) return notAvailable(op);
  return s.catalog->entry(copy, op, values);
}

platform::result<std::string> readStoredBytes(core::service& s, const core::user& copy,
                                              const std::string& member_id, const std::string& area,
                                              const std::map<std::string, std::string>& values) {
  std::optional<operationResult> staged;
  {
    platform::mutexGuard lock(s.mu);
    staged = stagedRead(s, member_id, area, "file_read", values);
  }
  if (!staged) {
    if (s.catalog == nullptr) return notAvailable("file_read");
    return s.catalog->readBytes(copy, values);
  }
  if (!*staged) return staged->error();
  const json::value* encoded = (*staged)->find("bytes");
  if (encoded == nullptr || !encoded->isString()) return platform::fail("staged read failed");
  return platform::base64Decode(encoded->asString());
}

bool stagedMutationPending(core::service& s, const std::string& member_id, const std::string& area,
                           std::string_view op, const std::map<std::string, std::string>& values) {
  s.mu.assertHeld();
  auto get = [&](const std::string& k) {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  };
  // The object the operation itself names, normalized as it normalizes it: the source path of a
  // move or copy; the path, else the object ID, of a trash or purge; the path of a share.
  platform::result<std::string> path = platform::fail("none");
  // An operation not named here leaves `path` as an error, so the answer is false. The same holds
  // for a path that does not normalize.
  if (op == "object_copy" || op == "object_move") {
    path = core::normalizeObjectPath(get("source_path"));
  } else if (op == "object_purge" || op == "object_trash") {
    path = core::normalizeObjectPath(get("path"));
    // The object id is tried only when the path is missing or does not normalize.
    if (!path) path = core::normalizeObjectPath(get("object_id"));
  } else if (op == "share_create") {
    path = core::normalizeObjectPath(get("path"));
  }
  if (!path) return false;
  for (const auto& [id, u] : s.uploads) {
    // An upload whose commit failed does not block its path, unlike one still waiting for the
    // catalog.
    if (!pendingCommit(u) || !u.failed.empty() || u.user_id != member_id || u.area != area) {
      continue;
    }
    // Naming a folder counts for everything below it: "/a" is blocked by a staged "/a/b.txt" but
    // not by "/ab.txt".
    if (u.target == *path || u.target.starts_with(*path + "/")) return true;
  }
  return false;
}

}  // namespace protocol
