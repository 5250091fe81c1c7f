#include "catalog/catalog_worker.h"

#include <algorithm>

#include "catalog/catalog_publish.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace catalog {

std::chrono::nanoseconds untilSecond(int64_t due) {
  int64_t ahead = due - platform::now();
  if (ahead <= 0) return std::chrono::nanoseconds::zero();
  // now() is whole seconds: the part of the present second already gone is taken off.
  std::chrono::nanoseconds into_second(platform::nowNanos() % 1000000000);
  return std::chrono::seconds(ahead) - into_second;
}

catalogWorker::~catalogWorker() {
  stop();
}

void catalogWorker::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void catalogWorker::stop() {
  s_.commit_wake.stop();
  if (thread_.joinable()) thread_.join();
}

bool catalogWorker::finished() {
  if (s_.commit_wake.stopped()) return true;
  platform::mutexGuard lock(s_.mu);
  return s_.fatal;
}

std::chrono::nanoseconds workerWait(int64_t due, std::optional<std::chrono::nanoseconds> retry_in) {
  std::chrono::nanoseconds wait = kWorkerIdlePass;
  if (due != 0) wait = std::min(wait, untilSecond(due));
  if (retry_in) wait = std::min(wait, *retry_in);
  return std::max<std::chrono::nanoseconds>(wait, kWorkerMinPass);
}

void catalogWorker::run() {
  sweepIngress(s_);
  collectCatalogsToOpen();
  open_at_ = std::chrono::steady_clock::now();
  commit_at_ = open_at_;
  while (!finished()) {
    // A signal brings new work (or a request to try again now): failed commits do not wait out
    // their delay then.
    if (s_.commit_wake.waitFor(pass())) commit_at_ = std::chrono::steady_clock::now();
  }
}

std::chrono::nanoseconds catalogWorker::pass() {
  // Catalogs whose opening failed are tried again after 1, 2, 4 ... 60 seconds, not at every pass.
  if (!to_open_.empty() && std::chrono::steady_clock::now() >= open_at_) {
    if (openCollectedCatalogs()) {
      retry_delay_ = kWorkerRetry;
    } else {
      open_at_ = std::chrono::steady_clock::now() + retry_delay_;
      retry_delay_ = std::min<std::chrono::nanoseconds>(retry_delay_ * 2, kWorkerMaxRetry);
    }
  }
  bool more = commitUploads();
  int64_t due = publishDueCatalogs(rt_);
  retirePublishedUploads(s_, rt_);
  if (more) return std::chrono::nanoseconds::zero();
  auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::nanoseconds> retry_in;
  if (!to_open_.empty()) retry_in = open_at_ - now;
  if (commit_failed_) {
    auto commit_in = commit_at_ - now;
    retry_in = retry_in ? std::min(*retry_in, commit_in) : commit_in;
  }
  return workerWait(due, retry_in);
}

bool catalogWorker::commitUploads() {
  // After a failed pass the list of waiting uploads is taken up again after 1, 2, 4 ... 60
  // seconds; the rest of a list being worked through goes on at once.
  if (pending_.empty() && commit_failed_ && std::chrono::steady_clock::now() < commit_at_) {
    return false;
  }
  uploadPass done = commitPendingUploads(s_, commits_, pending_);
  commit_failed_ = done.failed;
  if (done.failed) {
    commit_at_ = std::chrono::steady_clock::now() + commit_delay_;
    commit_delay_ = std::min<std::chrono::nanoseconds>(commit_delay_ * 2, kWorkerMaxRetry);
  } else {
    commit_delay_ = kWorkerRetry;
  }
  return done.more;
}

void catalogWorker::collectCatalogsToOpen() {
  platform::mutexGuard lock(s_.mu);
  for (const auto& [id, member] : s_.st.users) {
    if (!member.isActive() || member.catalog_mid.empty()) continue;
    core::user copy = member;
    copy.devices.clear();
    to_open_.push_back(std::move(copy));
  }
}

bool catalogWorker::openCollectedCatalogs() {
  {
    // A member forgotten, suspended or given another catalog meanwhile is left alone: the new
    // catalog is opened by its first use.
    platform::mutexGuard lock(s_.mu);
    std::erase_if(to_open_, [this](const core::user& copy) REQUIRES(s_.mu) {
      auto it = s_.st.users.find(copy.id);
      return it == s_.st.users.end() || !it->second.isActive() ||
             it->second.catalog_mid != copy.catalog_mid;
    });
  }
  std::vector<core::user> failed;
  for (core::user& member : to_open_) {
    // Loading the index marks a catalog whose published revision is behind as waiting.
    status opened = rt_.readCatalog(member, [](const catalogIndex&) { return platform::ok(); });
    if (!opened) {
      platform::logf("Marrowick catalog unavailable at start; retrying member={} error={}",
                     member.id, platform::quote(opened.error().text()));
      failed.push_back(std::move(member));
    }
    if (s_.commit_wake.stopped()) break;
  }
  to_open_ = std::move(failed);
  return to_open_.empty();
}

}  // namespace catalog
