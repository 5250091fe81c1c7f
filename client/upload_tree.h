#pragma once

// Uploads a local folder tree (or one file) into a drive folder: walks the local tree, makes the
// drive folders it needs with "folder_create" under operation IDs kept until the run is done (so
// a run again after a lost answer changes nothing twice), and uploads every file resumably
// (upload.h), skipping the files an earlier interrupted run finished. Symbolic links and special
// files inside the tree are not followed; names the drive would refuse or change are not sent;
// both are reported.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/caller.h"
#include "client/upload.h"
#include "client/upload_journal.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

// Why the drive cannot keep `name` as a file or folder name exactly as it is (it would refuse
// it, or store another name); "" when it can.
std::string nameRefusal(std::string_view name);

// A file or folder the run leaves out, and why. `problem` is set when it is left out against the
// person's wish (it cannot be read, its name cannot be kept, the service refused it), unset when
// by rule (a symbolic link, a device, socket or pipe).
struct skippedEntry {
  std::string local;
  std::string reason;
  bool problem = true;
};

struct plannedFile {
  std::string local;   // the local file
  std::string folder;  // the drive folder it goes into
  int64_t size = 0;
};

// What a run uploads.
struct uploadPlan {
  std::string local;   // the tree's top, as given
  std::string folder;  // the drive folder it goes into
  std::string area;
  std::string top;  // the drive path of the tree's top (a folder, or the single file)
  bool single_file = false;
  // Drive folders to make, parents before their subfolders: in "files" every folder of the
  // tree; in "backups", where an upload makes its folders itself, those that hold no file.
  std::vector<std::string> folders;
  size_t tree_folders = 0;         // folders of the tree that go (the top one too)
  std::vector<plannedFile> files;  // in walk order
  std::vector<skippedEntry> skipped;
  int64_t bytes = 0;  // of all files
};

// Walks `local` for an upload into the drive folder `folder` of `area`. A file or a link to one
// given here is taken as it is; inside a folder, links and special files are skipped. Fails only
// when `local` itself cannot be used.
platform::result<uploadPlan> planUpload(const std::string& local, const std::string& folder,
                                        const std::string& area);

// How one planned file went.
enum class fileOutcome {
  kSent,     // sent from its first byte
  kResumed,  // continued from bytes an earlier run sent
  kEarlier,  // an earlier run finished it
  kRefused,  // the service refused it (`error`); the run went on
};

struct fileReport {
  std::string local;
  std::string target;
  int64_t size = 0;
  int64_t resumed = 0;
  fileOutcome outcome = fileOutcome::kSent;
  std::string upload_id;
  uploadState state = uploadState::kWaiting;
  std::string error;
};

struct treeResult {
  std::vector<fileReport> files;
  std::vector<skippedEntry> skipped;  // the plan's, then folders and files the service refused
  int folders = 0;                    // folders made, or found there already
  int64_t bytes_sent = 0;             // bytes this run sent
  platform::json::value last_reply;   // the last completion reply (a single file's)
};

struct treeEvents {
  // A file begins (`resumed` bytes are already with the service).
  std::function<void(const plannedFile& f, int64_t resumed)> on_file;
  // Bytes of the whole tree: `done` of `total`, `resumed` of them sent by earlier runs. Returning
  // false stops the run (it resumes when run again).
  std::function<bool(int64_t done, int64_t total, int64_t resumed)> on_progress;
  // A folder or file left out while running (refused by the service).
  std::function<void(const skippedEntry& s)> on_skip;
  // The run waits: the service's upload queue is full, or a request got no answer.
  std::function<void(const platform::error& e)> on_wait;
};

// How long a run waits for room when the service's upload queue is full (it holds a limited
// number of uploads waiting for the node).
inline constexpr std::chrono::minutes kQueueWait{5};

// Runs `plan`, recording each upload in `journal`. Stops at the first failure that concerns more
// than one file (the network, a revoked device, the service's disk or queue full, a refusal it
// does not know, the profile folder): run again, it continues. A file that cannot be read, and a
// file or folder the service refuses for itself (its name, its folder, a conflict with what the
// drive holds), is reported and the run goes on. A run of the same tree to the same place that
// is going on meanwhile is a kProfile failure of kind kBusy.
uploadOutcome<treeResult> uploadTree(caller& c, const uploadPlan& plan, bool defer_conversion,
                                     uploadJournal& journal, const treeEvents& events,
                                     const sendPolicy& policy = {});

}  // namespace client
