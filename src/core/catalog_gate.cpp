// The catalog gate: every member goes through one migration of the legacy file tree into a
// catalog before the drive answers, run in the background, one at a time per member, with a
// growing pause after each failure so that a broken legacy tree is not walked on every request.

#include <algorithm>

#include "core/catalogs.h"
#include "core/service.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace core {

taskGroup::~taskGroup() {
  wait();
}

void taskGroup::start(std::function<void()> task) {
  platform::mutexGuard lock(mu_);
  threads_.emplace_back(std::move(task));
}

void taskGroup::wait() {
  std::vector<std::thread> running;
  {
    platform::mutexGuard lock(mu_);
    running.swap(threads_);
  }
  for (auto& t : running) t.join();
}

platform::status ensureCatalog(service& s, const user& member) {
  s.mu.assertHeld();
  if (!member.catalog_mid.empty()) return platform::ok();
  if (s.fatal || !member.isActive()) return platform::fail(std::string(kNotWritable));
  if (s.catalog != nullptr && !s.migrating.contains(member.id)) {
    auto retry = s.migration_retry.find(member.id);
    if (retry == s.migration_retry.end() || platform::now() >= retry->second.not_before) {
      s.migrating.insert(member.id);
      std::string id = member.id;
      s.tasks.start([&s, id] { migrateUser(s, id); });
    }
  }
  return platform::fail(std::string(kCatalogMigrating));
}

void migrateUser(service& s, const std::string& member_id) {
  user copy;
  {
    platform::mutexGuard lock(s.mu);
    auto it = s.st.users.find(member_id);
    if (it == s.st.users.end() || !it->second.catalog_mid.empty() || s.fatal) {
      s.migrating.erase(member_id);
      return;
    }
    if (s.st.version < 2) {
      s.st.version = 2;
      if (!s.save()) {
        s.migrating.erase(member_id);
        return;
      }
    }
    copy = it->second;
  }

  auto mid = s.catalog->migrate(copy);

  platform::mutexGuard lock(s.mu);
  s.migrating.erase(member_id);
  if (!mid) {
    migrationRetry& retry = s.migration_retry[member_id];
    int64_t pause = kMigrationBackoff << std::min<int64_t>(retry.failures, 6);
    pause = std::min(pause, kMigrationMaxBackoff);
    retry.failures++;
    retry.not_before = platform::now() + pause;
    platform::logf(
        "Marrowick catalog migration failed; will retry on next use error={} member={} "
        "failures={} retry_after_s={}",
        platform::quote(mid.error().text()), platform::quote(member_id), retry.failures, pause);
    return;
  }
  s.migration_retry.erase(member_id);
  auto it = s.st.users.find(member_id);
  if (it == s.st.users.end()) return;
  it->second.catalog_mid = *mid;
  if (!s.save()) {
    platform::logf("Marrowick catalog migration could not be recorded");
    return;
  }
  platform::logf("Marrowick catalog migration complete");
}

}  // namespace core
