#include "core/service.h"

#include <algorithm>
#include <filesystem>

#include "core/ids.h"
#include "core/runtime.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace core {

service::service(config c, std::string print, state s, std::string on_disk)
    : cfg(std::move(c)), fingerprint(std::move(print)), st(std::move(s)) {
  // No other thread can see the record yet; the locks only satisfy the analysis.
  platform::mutexGuard lock(mu);
  platform::mutexGuard file(write_mu_);
  (void)encoder_.encode(st);
  unwritten_ = encoder_.text() != on_disk;
}

std::string service::statePath() const {
  return cfg.state_dir + "/" + std::string(kStateFile);
}

platform::status service::save() {
  mu.assertHeld();
  if (deferring_ == std::this_thread::get_id()) return platform::ok();
  uint64_t covered = noted_;
  platform::status written = platform::ok();
  {
    platform::mutexGuard file(write_mu_);
    encodeLocked();
    written = flushLocked();
  }
  if (!written) turnFatal(written.error());
  recordSave(covered, written.has_value());
  return written;
}

uint64_t service::noteChange() {
  mu.assertHeld();
  return ++noted_;
}

void service::encodeLocked() {
  mu.assertHeld();
  write_mu_.assertHeld();
  if (encoder_.encode(st)) unwritten_ = true;
}

platform::status service::flushLocked() {
  write_mu_.assertHeld();
  if (!unwritten_) return platform::ok();
  RETURN_IF_ERROR(platform::atomicBytes(statePath(), encoder_.pieces()));
  unwritten_ = false;
  return platform::ok();
}

void service::recordSave(uint64_t covered, bool written) {
  platform::mutexGuard lock(commit_mu_);
  if (written) {
    durable_ = std::max(durable_, covered);
  } else {
    failed_ = true;
  }
  committed_.signalAll();
}

void service::writeForCommit() {
  mu.lock();
  write_mu_.lock();
  uint64_t covered = noted_;
  encodeLocked();
  // The flush runs without the service lock: requests go on applying changes meanwhile, and the
  // next save collects them all.
  mu.unlock();
  platform::status written = flushLocked();
  write_mu_.unlock();
  if (!written) {
    platform::mutexGuard lock(mu);
    turnFatal(written.error());
  }
  recordSave(covered, written.has_value());
}

platform::status service::commit(uint64_t ticket) {
  commit_mu_.lock();
  for (;;) {
    if (durable_ >= ticket) break;
    if (failed_) {
      commit_mu_.unlock();
      return platform::fail("identity state could not be saved");
    }
    if (committing_) {
      committed_.wait();
      continue;
    }
    committing_ = true;
    commit_mu_.unlock();
    writeForCommit();
    commit_mu_.lock();
    committing_ = false;
    committed_.signalAll();
  }
  commit_mu_.unlock();
  return platform::ok();
}

bool addressRateLimit::allow(const std::string& address, int64_t now) {
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_addresses_) {
      // Forget the addresses whose budget is whole again: they are where new ones would be.
      std::erase_if(buckets_, [&](const auto& entry) {
        return entry.second.tokens + (now - entry.second.at) * per_second_ >= burst_;
      });
      if (buckets_.size() >= max_addresses_) return false;
    }
    it = buckets_.emplace(address, bucket{burst_, now}).first;
  }
  bucket& b = it->second;
  if (now > b.at) {
    b.tokens = std::min(burst_, b.tokens + (now - b.at) * per_second_);
    b.at = now;
  }
  if (b.tokens <= 0) return false;
  b.tokens--;
  return true;
}

platform::status service::saveUploads() {
  mu.assertHeld();
  uploadRecords::changes changed = uploads.takeChanges();
  if (!changed.none() && uploads_encoder_.encode(uploads.records(), changed)) {
    uploads_unwritten_ = true;
  }
  if (!uploads_unwritten_) return platform::ok();
  if (auto written = platform::atomicBytes(cfg.state_dir + "/" + std::string(kUploadsFile),
                                           uploads_encoder_.text());
      !written) {
    turnFatal(written.error());
    return platform::fail("upload recovery storage unavailable");
  }
  uploads_unwritten_ = false;
  return platform::ok();
}

platform::status service::loadUploads() {
  mu.assertHeld();
  auto text = platform::readFile(cfg.state_dir + "/" + std::string(kUploadsFile));
  if (!text) {
    if (text.error().isNotFound()) return platform::ok();
    return text.error();
  }
  ASSIGN_OR_RETURN(uploads.edit(), decodeUploads(*text));
  // A file in another form than ours (written by an older service) is rewritten at the next save.
  uploads_unwritten_ = uploads_encoder_.encode(uploads.records(), uploads.takeChanges()) &&
                       uploads_encoder_.text() != *text;
  int64_t now = platform::now();
  for (auto& [id, u] : uploads.edit()) {
    if (!u.local || u.accepted) continue;
    // Bytes past the last acknowledged chunk may be a torn tail of a write cut by a crash: the
    // device sends them again from the acknowledged offset, so they are cut off here.
    std::string staged = stagedPath(id);
    auto file = platform::statPath(staged, false);
    int64_t length = file && file->type == platform::fileType::kRegular ? file->size : -1;
    std::optional<int64_t> acked;
    if (auto record = platform::readFile(ackPath(id))) acked = decodeAckedOffset(*record);
    u.offset = resumeOffset(u.size, length, acked);
    if (length > u.offset) {
      std::error_code ec;
      std::filesystem::resize_file(staged, static_cast<uintmax_t>(u.offset), ec);
      if (ec) return platform::fail("truncate " + staged + ": " + ec.message());
    }
    u.expires = now + uploadWindow(u.area);
  }
  return platform::ok();
}

void service::turnFatal(const platform::error& why) {
  mu.assertHeld();
  if (fatal) return;
  fatal = true;
  fatal_seen_.store(true, std::memory_order_release);
  platform::logf(
      "Identity state write failed; refusing every signed request until the service is restarted "
      "(see docs/operations.md): {}",
      why.text());
}

void service::noteRefusedWhileFatal() {
  constexpr int64_t kLogInterval = 60;  // seconds between two lines
  refusals_unlogged_.fetch_add(1);
  int64_t now = platform::now();
  int64_t last = refusal_logged_at_.load();
  if (last != 0 && now - last < kLogInterval) return;
  // One thread wins the right to write this interval's line.
  if (!refusal_logged_at_.compare_exchange_strong(last, now)) return;
  int64_t refused = refusals_unlogged_.exchange(0);
  platform::logf(
      "Identity state unavailable: refused {} request(s) since the last notice; repair the state "
      "folder's storage and restart the service (see docs/operations.md)",
      refused);
}

std::string service::stagedPath(const std::string& upload_id) const {
  return cfg.state_dir + "/" + std::string(kIncomingFolder) + "/" + digest(upload_id);
}

std::string service::ackPath(const std::string& upload_id) const {
  return stagedPath(upload_id) + ".ack";
}

uint64_t service::uploadReserve() const {
  return cfg.upload_reserve_bytes != 0 ? cfg.upload_reserve_bytes : kDefaultUploadReserve;
}

std::shared_ptr<platform::mutex> service::uploadLock(const std::string& upload_id) {
  mu.assertHeld();
  auto& lock = upload_locks_[upload_id];
  if (!lock) lock = std::make_shared<platform::mutex>();
  return lock;
}

void service::removeUpload(const std::string& upload_id) {
  mu.assertHeld();
  auto it = uploads.find(upload_id);
  if (it == uploads.end()) return;
  const upload& u = it->second;
  if (u.local) {
    (void)platform::removeFile(stagedPath(upload_id));
    (void)platform::removeFile(ackPath(upload_id));
  }
  if (!u.handle.empty() || !u.scratch.empty()) {
    // Such records come only from an older service's uploads.json; the runtime's answer (this
    // build has no uploads through the node) does not keep the record.
    auto member = st.users.find(u.user_id);
    if (member != st.users.end() && node != nullptr) {
      if (auto aborted = node->abortUpload(member->second, u.area, u.handle, u.scratch); !aborted) {
        platform::logf("Upload {} through the node not aborted: {}", upload_id,
                       aborted.error().text());
      }
    }
  }
  upload_locks_.erase(upload_id);
  uploads.erase(upload_id);
  // A chunk waiting for its turn gives up.
  if (chunks_ahead.contains(upload_id)) chunk_written.signalAll();
}

void service::audit(std::string actor, std::string target, std::string action) {
  mu.assertHeld();
  core::audit(st, platform::now(), std::move(actor), std::move(target), std::move(action));
}

}  // namespace core

namespace core {

void heldDriveLocks::release() NO_THREAD_SAFETY_ANALYSIS {
  // The locks were taken in lockDrive on behalf of this object; the analysis cannot follow them.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
  held_.clear();
}

heldDriveLocks service::lockDrive(const std::string& mid) {
  heldDriveLocks out;
  appendDriveLock(out, mid);
  return out;
}

heldDriveLocks service::lockUser(const user& member) {
  // Each container once: a mid listed twice (two legacy devices sharing a backup container)
  // would otherwise be locked twice by this thread.
  std::vector<std::string> mids{member.drive_mid};
  for (auto& mid : backupContainers(member)) {
    if (std::find(mids.begin(), mids.end(), mid) == mids.end()) mids.push_back(std::move(mid));
  }
  heldDriveLocks out;
  for (const auto& mid : mids) appendDriveLock(out, mid);
  return out;
}

heldDriveLocks service::lockRecord(const std::string& member_id) {
  heldDriveLocks out;
  appendDriveLock(out, "record:" + member_id);
  return out;
}

void service::appendDriveLock(heldDriveLocks& held,
                              const std::string& mid) NO_THREAD_SAFETY_ANALYSIS {
  // The analysis cannot follow a lock that outlives this call in `held`, nor the release and
  // re-acquisition of `mu` around the wait.
  auto& slot = drive_locks_[mid];
  if (!slot) slot = std::make_unique<platform::mutex>();
  platform::mutex* drive = slot.get();
  mu.unlock();
  drive->lock();
  mu.lock();
  held.held_.push_back(drive);
}

}  // namespace core
