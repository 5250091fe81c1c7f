#pragma once

// Accepted uploads entering the catalog. An upload is committed by importing its staged file into
// the node (which gives its content identifier) and attaching the content at its target in one
// catalog transaction kept under the receipt "upload:<upload id>" with an empty fingerprint, so
// that any repeat of the commit (after a lost reply, a crash before the record was updated, or the
// worker and the device's completion racing) answers the first commit's reply and imports nothing
// again. Here are that commit, the receipt query for uploads whose record is gone, and the catalog
// worker's upload steps: committing pending uploads in batches, retiring staged files once a
// published catalog version holds them, and sweeping the incoming folder at start.
//
// Thread-safe. Node and catalog work runs without the service lock; the service lock is taken
// before a catalog lock is, never the other way round.

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_runtime.h"
#include "core/service.h"
#include "platform/mutex.h"

namespace catalog {

// The receipt key of an upload's commit is this prefix and the upload ID.
inline constexpr std::string_view kUploadOperation = "upload:";
inline constexpr std::string_view kGenerationChanged = "upload generation changed";
inline constexpr std::string_view kDeviceRevoked = "upload device revoked";
inline constexpr std::string_view kMissingImportedCID = "missing imported content id";
inline constexpr std::string_view kImportTimedOut =
    "the node did not finish importing this upload in time, several times over; upload the file "
    "again";
// Uploads one pass of the worker commits at most, and the time after which it stops early.
inline constexpr size_t kUploadBatch = 16;
inline constexpr std::chrono::seconds kUploadBatchTime{2};
// An upload whose import timed out this many times in a row, each time while the node still
// answered a quick call, is failed for good: it would time out forever.
inline constexpr int kMaxImportTimeouts = 3;

class catalogUploads : public core::uploadCommits {
 public:
  // `rt` must outlive this.
  explicit catalogUploads(catalogRuntime& rt) : rt_(rt) {}
  catalogUploads(const catalogUploads&) = delete;
  catalogUploads& operator=(const catalogUploads&) = delete;

  // Takes the member's drive lock, checks the upload (accepted, the member's, of the member's
  // current content generation, not failed) and its device, commits it with the service lock
  // released, and records the outcome on the upload: committed (with its content identifier and
  // revision), or failed for good with the error's text. Refusals: "upload generation changed",
  // the recorded failure's text, "upload device revoked".
  platform::result<platform::json::value> finish(core::service& s, const std::string& member_id,
                                                 const std::string& upload_id)
      REQUIRES(s.mu) override;
  platform::result<platform::json::value> receipt(core::service& s, const std::string& member_id,
                                                  const std::string& device_id,
                                                  const std::string& upload_id)
      REQUIRES(s.mu) override;

  // The commit of the upload `record` (staged at `staged`) into the catalog of `member` (a copy
  // without devices): the stored reply when the receipt exists, else the import (unless the
  // record already has its content identifier) and the attach. Runs without the service lock.
  platform::result<platform::json::value> commit(const core::user& member,
                                                 const std::string& upload_id,
                                                 const core::upload& record,
                                                 const std::string& staged);

 private:
  // Imports the staged file into the node and gives its content identifier; "incomplete upload"
  // when the file does not hold exactly the declared size. After kMaxImportTimeouts time-outs of
  // the import in a row it fails with kImportTimedOut.
  platform::result<std::string> importStagedFile(const core::user& member,
                                                 const std::string& upload_id,
                                                 const core::upload& record,
                                                 const std::string& staged) EXCLUDES(timeouts_mu_);
  // Counts a time-out of the import of `upload_id` when the node still answers a quick call on
  // the session `sid`; true when it was the last one allowed.
  bool importKeepsTimingOut(const std::string& sid, const std::string& upload_id)
      EXCLUDES(timeouts_mu_);

  catalogRuntime& rt_;
  platform::mutex timeouts_mu_;  // a leaf
  std::map<std::string, int> import_timeouts_ GUARDED_BY(timeouts_mu_);
};

// Whether a commit failure can never be mended by trying again: a conflict with the catalog, a
// staged file gone or damaged, an import that keeps timing out. The upload is then failed for good.
bool isPermanentUploadFailure(const platform::error& e);

// The uploads waiting for their commit: local, accepted, not complete and not failed, by
// acceptance time, then by upload ID.
std::vector<std::string> pendingUploadIDs(core::service& s) REQUIRES(s.mu);

// What one pass of upload commits did.
struct uploadPass {
  bool failed = false;  // a commit failed in a way that a later pass may mend
  bool more = false;    // the pass stopped early (batch size or time): more are waiting now
};

// One pass of the catalog worker's commits: takes up to kUploadBatch IDs from the front of
// `pending` (refilled with pendingUploadIDs when empty) and commits each that is still waiting,
// whose member is active and whose device is usable, stopping early after kUploadBatchTime.
// Processed IDs leave `pending`. Takes the service lock itself.
uploadPass commitPendingUploads(core::service& s, core::uploadCommits& commits,
                                std::deque<std::string>& pending) EXCLUDES(s.mu);

// Removes the committed local uploads (record and staged file) whose member's published catalog
// revision has reached the upload's commit revision: a staged file goes only once a published
// version of the catalog holds its content. Members whose catalog cannot be read are logged and
// left for a later pass.
void retirePublishedUploads(core::service& s, catalogRuntime& rt) EXCLUDES(s.mu);

// At start: removes the unaccepted uploads whose time has run out, then every file of the
// incoming folder named like a staged file (or its acknowledged-offset record) of no local
// upload. Other names are left alone; listing and removal errors are ignored.
void sweepIngress(core::service& s) EXCLUDES(s.mu);

}  // namespace catalog
