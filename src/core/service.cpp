#include "core/service.h"

#include <algorithm>
#include <filesystem>

#include "core/ids.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace core {

service::service(config c, std::string print, state s, std::string on_disk)
    : cfg(std::move(c)),
      fingerprint(std::move(print)),
      st(std::move(s)),
      on_disk_(std::move(on_disk)) {}

std::string service::statePath() const {
  return cfg.state_dir + "/" + std::string(kStateFile);
}

platform::status service::save() {
  mu.assertHeld();
  std::string text = encodeState(st);
  if (text == on_disk_) return platform::ok();
  if (auto written = platform::atomicBytes(statePath(), text); !written) {
    fatal = true;
    return written.error();
  }
  on_disk_ = std::move(text);
  return platform::ok();
}

platform::status service::saveUploads() {
  mu.assertHeld();
  std::string text = encodeUploads(uploads);
  if (text == uploads_on_disk_) return platform::ok();
  if (!platform::atomicBytes(cfg.state_dir + "/" + std::string(kUploadsFile), text)) {
    fatal = true;
    return platform::fail("upload recovery storage unavailable");
  }
  uploads_on_disk_ = std::move(text);
  return platform::ok();
}

platform::status service::loadUploads() {
  mu.assertHeld();
  auto text = platform::readFile(cfg.state_dir + "/" + std::string(kUploadsFile));
  if (!text) {
    if (text.error().isNotFound()) return platform::ok();
    return text.error();
  }
  ASSIGN_OR_RETURN(uploads, decodeUploads(*text));
  uploads_on_disk_ = std::move(*text);
  int64_t now = platform::now();
  for (auto& [id, u] : uploads) {
    if (!u.local || u.accepted) continue;
    std::error_code ec;
    auto staged = std::filesystem::file_size(stagedPath(id), ec);
    u.offset = ec ? 0 : std::min<int64_t>(u.size, static_cast<int64_t>(staged));
    u.expires = now + uploadWindow(u.area);
  }
  return platform::ok();
}

std::string service::stagedPath(const std::string& upload_id) const {
  return cfg.state_dir + "/" + std::string(kIncomingFolder) + "/" + digest(upload_id);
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
