#pragma once

// Uploads one local file into the drive in chunks, resuming an upload an earlier run (of this or
// another process) began: the upload's token is made from the file's identity (its absolute path,
// size and modification time) and its destination, so the same file to the same place finds the
// same upload again and continues at the offset the service acknowledged. With the device's
// upload journal (upload_journal.h) a file an earlier run finished is recognised without sending
// anything, and one whose last answer was lost is finished instead of sent again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "client/caller.h"
#include "client/upload_journal.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

// Bytes sent in one "upload_write": the service's advertised chunk size, which also keeps the
// request document (the chunk travels in Base64) within the request size the service takes.
inline constexpr int64_t kUploadChunk = 4194304;
// Chunks of one upload on their way at once: the next is sent while the service writes one, so
// that the device's and the service's work on it overlap the disk's.
inline constexpr size_t kChunksInFlight = 2;

// The refusal of a write at another offset than the service's: the chunk was already taken.
inline constexpr std::string_view kUploadOffsetRefused = "invalid upload offset or size";
// The refusal for an upload the service no longer knows (or another device's).
inline constexpr std::string_view kUploadGone = "upload expired or belongs to another device";

struct uploadRequest {
  std::string local;   // the local file
  std::string folder;  // the drive folder to put it in, e.g. "/" or "/docs"
  std::string area;    // "files" or "backups"
  // Backups: the service only receives the file and leaves its conversion into the drive to its
  // background worker.
  bool defer_conversion = false;
};

// How an upload's requests are sent: a request that got no answer (the network, a restarted
// service) is repeated after `backoff`, doubling, up to `attempts` times in a row; up to
// `chunks_in_flight` chunks are on their way at once (1: each is sent once the one before it
// was answered).
struct sendPolicy {
  int attempts = 4;
  std::chrono::milliseconds backoff{1000};
  size_t chunks_in_flight = kChunksInFlight;
};

struct uploadEvents {
  // Once the upload is known: its size and the bytes an earlier run already sent.
  std::function<void(int64_t size, int64_t resumed)> on_start;
  // After each acknowledged chunk: `done` of `total`. Returning false stops the upload there (it
  // resumes on the next run).
  std::function<bool(int64_t done, int64_t total)> on_progress;
  // Before a request that got no answer is sent again.
  std::function<void(const platform::error& e)> on_retry;
};

struct uploadResult {
  std::string upload_id;
  std::string target;  // the drive path
  int64_t size = 0;
  int64_t resumed = 0;   // bytes acknowledged before this run
  bool earlier = false;  // an earlier run finished it: nothing was sent
  uploadState state = uploadState::kWaiting;
  std::string error;               // kFailed: why the service could not store it
  platform::json::value finished;  // the completion reply (null when `earlier`)
};

// Where a failure lies: the local file (it cannot be read, or changed while it was sent), the
// device's upload records in the profile folder, or the service and the way to it (kRefused
// errors are the service's refusals, any other kind a transport failure).
enum class failurePlace { kLocalFile, kProfile, kService };
struct uploadFailure {
  platform::error error;
  failurePlace place = failurePlace::kService;
};
template <class T>
using uploadOutcome = tl::expected<T, uploadFailure>;

// The token that names the upload of `r` (64 hexadecimal characters).
platform::result<std::string> uploadToken(const uploadRequest& r);

// The last name of a local path ("a/b.txt" gives "b.txt"), as this system splits paths.
std::string localName(const std::string& local);
// `local` made absolute and lexically normal, with "/" between names ("" when it cannot be).
std::string absoluteLocal(const std::string& local);

// Runs `attempt` until it is answered (a success or a refusal), sending it again after the
// policy's back-off while it gets no answer; `on_retry` hears of each such try.
platform::result<platform::json::value> retrying(
    const sendPolicy& policy, const std::function<void(const platform::error&)>& on_retry,
    const std::function<platform::result<platform::json::value>()>& attempt);

// Sends the file, recording it in `journal` when one is given. A completion that reports the
// upload failed is a result (state kFailed). Failures: the local file's (also when it changes
// while it is sent), the journal's, the service's refusals (a refusal of the finishing step, such
// as a conflict with a file already in the drive, is recorded as the upload's failure) and
// transport failures once the retries are spent; "upload stopped" (kService) when on_progress
// asked to stop.
uploadOutcome<uploadResult> uploadFile(caller& c, const uploadRequest& r, uploadJournal* journal,
                                       const uploadEvents& events, const sendPolicy& policy = {});

// What the service says now of one recorded upload.
struct uploadCheck {
  journalEntry entry;       // the record, with what the service said
  std::string state;        // "receiving", "waiting", "committed", "failed" or "gone"
  int64_t next_offset = 0;  // bytes the service holds
  bool forgotten = false;   // the record was removed
};

// Asks the service about every upload recorded in `journal`, oldest first: "upload_status" for
// each and, for one whose bytes are all in, "upload_complete" (as put and backup end) to learn
// whether it waits, was stored or failed; records are updated to what it said. A committed
// upload the service no longer knows is forgotten; with `forget_gone` so is any upload it no
// longer knows. Errors: the journal's, refusals other than "gone", transport failures.
platform::result<std::vector<uploadCheck>> checkUploads(caller& c, uploadJournal& journal,
                                                        bool forget_gone,
                                                        const sendPolicy& policy = {});

}  // namespace client
