#pragma once

// The device's own record of its uploads, in the profile folder: the service answers about one
// upload by its ID only, so the device keeps what it began (the upload's ID, its token, the local
// file, the drive path and the last state the service reported) to find its uploads again. One
// small file per upload in the folder "uploads", named by the upload's token and replaced whole
// (platform::atomicBytes) at each change, so that recording one upload costs the same however many
// are kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace client {

// The profile's folder of upload records.
inline constexpr std::string_view kUploadsFolder = "uploads";

// The last state the service reported for an upload.
enum class uploadState {
  kReceiving,  // begun; bytes still to send
  kWaiting,    // every byte in and accepted; the service has not yet stored it on the node
  kCommitted,  // stored on the node and in the drive
  kFailed,     // the service gave up on it (`error` says why)
};
// "receiving", "waiting", "committed", "failed".
std::string_view stateName(uploadState state);

struct journalEntry {
  std::string token;  // 64 hexadecimal characters; names the record
  std::string upload_id;
  std::string area;    // "files" or "backups"
  std::string local;   // the local file, as it was named
  std::string target;  // the drive path
  int64_t size = 0;
  bool deferred = false;  // a backup whose conversion was left to the service's worker
  uploadState state = uploadState::kReceiving;
  std::string error;    // kFailed: the service's text
  int64_t updated = 0;  // Unix seconds of the record's last change
};

// The records in one profile's "uploads" folder. Thread-compatible; two processes may use the
// same folder, each record being replaced whole.
class uploadJournal {
 public:
  explicit uploadJournal(std::string folder) : folder_(std::move(folder)) {}

  const std::string& folder() const { return folder_; }

  // The record of `token`; none when there is none (or it cannot be read as one).
  std::optional<journalEntry> find(const std::string& token) const;
  // Writes `e` (its `updated` set to now), creating the folder (mode 0700) first.
  platform::status record(journalEntry e);
  // Removes the record of `token`; none is no error.
  platform::status forget(const std::string& token);
  // Every record, oldest change first (then by token). Files of other names are left alone.
  platform::result<std::vector<journalEntry>> entries() const;

 private:
  std::string pathOf(const std::string& token) const;

  const std::string folder_;
};

}  // namespace client
