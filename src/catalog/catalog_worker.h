#pragma once

// The catalog worker: the one background thread that keeps every member's published catalog
// ("last") following the working one. It runs in passes. At its start it opens every member's
// catalog in the background, so that a change committed before a stop or a crash but never
// published is found (the load marks it waiting) and published without waiting for a device. Each
// pass publishes the catalogs that are due (publishDueCatalogs), then sleeps until the earliest
// due time, a retry, or a `commit_wake` signal of the service, whichever comes first; it never
// sleeps longer than kWorkerIdlePass, so that a change committed while it sleeps (commits do not
// signal it) is published about the quiet period after it was made.
//
// Thread-safe. The worker takes the service lock only to read the members and whether the service
// turned fatal; every catalog and node call runs without it. Catalogs are published one after the
// other on the worker's thread.

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "catalog/catalog_runtime.h"
#include "core/service.h"

namespace catalog {

// Longest sleep between two passes.
inline constexpr std::chrono::seconds kWorkerIdlePass{1};
// Shortest sleep between two passes that were not cut short by a signal.
inline constexpr std::chrono::milliseconds kWorkerMinPass{100};
// The delay before opening again the members' catalogs that could not be opened at start, doubled
// after each further failure up to the maximum.
inline constexpr std::chrono::seconds kWorkerRetry{1};
inline constexpr std::chrono::seconds kWorkerMaxRetry{60};

class catalogWorker {
 public:
  // `s` and `rt` must outlive the worker.
  catalogWorker(core::service& s, catalogRuntime& rt) : s_(s), rt_(rt) {}
  catalogWorker(const catalogWorker&) = delete;
  catalogWorker& operator=(const catalogWorker&) = delete;
  // Stops the worker and waits for its thread.
  ~catalogWorker();

  // Starts the thread (once).
  void start();
  // Ends the thread after the step it is in and waits for it. A publish in flight runs to its end
  // (its node call is bounded by the call's time limit); anything still waiting is published at
  // the next start.
  void stop();

 private:
  void run();
  // Whether the service turned fatal or stop() was called: the worker then ends.
  bool finished();
  // One pass: the catalogs still to open (when their retry time has come), then publishing.
  // Gives how long to sleep before the next pass.
  std::chrono::nanoseconds pass();
  // Collects the members whose catalogs are opened in the background (worker thread only).
  void collectCatalogsToOpen();
  // Opens the collected catalogs, keeping those that failed for a later pass. False when any
  // failed.
  bool openCollectedCatalogs();

  core::service& s_;
  catalogRuntime& rt_;
  std::thread thread_;

  // Worker thread only.
  std::vector<core::user> to_open_;                // copies without devices
  std::chrono::steady_clock::time_point open_at_;  // next attempt to open them
  std::chrono::nanoseconds retry_delay_ = kWorkerRetry;
};

// Time from now until the Unix second `due` begins (0 when it has begun), by the process clock.
std::chrono::nanoseconds untilSecond(int64_t due);

// How long the worker sleeps after a pass that found the next publish due at `due` (Unix seconds,
// 0 for none) and a failed step to retry in `retry_in` (none when nothing failed): until the
// earlier of the two, at least kWorkerMinPass and at most kWorkerIdlePass.
std::chrono::nanoseconds workerWait(int64_t due, std::optional<std::chrono::nanoseconds> retry_in);

}  // namespace catalog
