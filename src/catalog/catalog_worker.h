#pragma once

// The catalog worker: the one background thread that takes accepted uploads into the catalog and
// keeps every member's published catalog ("last") following the working one. At its start it
// sweeps the incoming folder of abandoned uploads and stray staged files, and opens every
// member's catalog in the background, so that a change committed before a stop or a crash but
// never published is found (the load marks it waiting) and published without waiting for a
// device. Then it runs in passes: commit up to kUploadBatch waiting uploads (or about
// kUploadBatchTime of them), publish the catalogs that are due (publishDueCatalogs), retire the
// staged files that a published version now holds, and sleep until the earliest due time, a
// retry, or a `commit_wake` signal of the service, whichever comes first. A backlog of uploads
// is worked off pass after pass without sleeping, with publishing in between. It never sleeps
// longer than kWorkerIdlePass, so that a change committed while it sleeps (catalog writes do not
// signal it) is published about the quiet period after it was made. Uploads whose commit failed
// in a way that may pass are tried again after a delay that doubles from kWorkerRetry to
// kWorkerMaxRetry; a signal cuts that delay short.
//
// Thread-safe. The worker takes the service lock to pick and check uploads and to read the
// members; every catalog and node call runs without it. Catalogs are published one after the
// other on the worker's thread.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_runtime.h"
#include "catalog/catalog_uploads.h"
#include "core/service.h"

namespace catalog {

// Longest sleep between two passes.
inline constexpr std::chrono::seconds kWorkerIdlePass{1};
// Shortest sleep between two passes that were not cut short by a signal.
inline constexpr std::chrono::milliseconds kWorkerMinPass{100};
// The delay before opening again the members' catalogs that could not be opened at start, and
// before trying again uploads whose commit failed, doubled after each further failure up to the
// maximum.
inline constexpr std::chrono::seconds kWorkerRetry{1};
inline constexpr std::chrono::seconds kWorkerMaxRetry{60};

class catalogWorker {
 public:
  // `s`, `rt` and `commits` must outlive the worker.
  catalogWorker(core::service& s, catalogRuntime& rt, core::uploadCommits& commits)
      : s_(s), rt_(rt), commits_(commits) {}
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
  // One pass: the catalogs still to open and the uploads to commit (each when its retry time has
  // come), then publishing and retiring. Gives how long to sleep before the next pass.
  std::chrono::nanoseconds pass();
  // Commits the next batch of waiting uploads. Gives whether more wait at once.
  bool commitUploads();
  // Collects the members whose catalogs are opened in the background (worker thread only).
  void collectCatalogsToOpen();
  // Opens the collected catalogs, keeping those that failed for a later pass. False when any
  // failed.
  bool openCollectedCatalogs();

  core::service& s_;
  catalogRuntime& rt_;
  core::uploadCommits& commits_;
  std::thread thread_;

  // Worker thread only.
  std::vector<core::user> to_open_;                // copies without devices
  std::chrono::steady_clock::time_point open_at_;  // next attempt to open them
  std::chrono::nanoseconds retry_delay_ = kWorkerRetry;
  std::deque<std::string> pending_;                  // upload IDs still to look at
  std::chrono::steady_clock::time_point commit_at_;  // next attempt after a failed commit
  std::chrono::nanoseconds commit_delay_ = kWorkerRetry;
  bool commit_failed_ = false;  // the last pass of commits failed
};

// Time from now until the Unix second `due` begins (0 when it has begun), by the process clock.
std::chrono::nanoseconds untilSecond(int64_t due);

// How long the worker sleeps after a pass that found the next publish due at `due` (Unix seconds,
// 0 for none) and a failed step to retry in `retry_in` (none when nothing failed): until the
// earlier of the two, at least kWorkerMinPass and at most kWorkerIdlePass.
std::chrono::nanoseconds workerWait(int64_t due, std::optional<std::chrono::nanoseconds> retry_in);

}  // namespace catalog
