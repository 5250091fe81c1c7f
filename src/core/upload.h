#pragma once

// One upload in progress (a drive or photo upload), kept in memory and in the upload recovery
// file uploads.json so that uploads survive a restart.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace core {

inline constexpr std::string_view kUploadsFile = "uploads.json";
inline constexpr std::string_view kIncomingFolder = "incoming";

// How long an unaccepted upload waits for its next chunk.
inline constexpr int64_t kBackupsUploadWindow = 604800;
inline constexpr int64_t kFilesUploadWindow = 1800;

// Limits of the upload protocol.
inline constexpr int64_t kMaxChunk = 16777216;       // largest chunk "upload_write" takes
inline constexpr size_t kMaxUploadToken = 256;       // bytes of a client's resume token
inline constexpr size_t kMaxOpenUploads = 64;        // receiving uploads, exclusive bound
inline constexpr size_t kMaxWaitingUploads = 10000;  // accepted, uncommitted; exclusive
inline constexpr int64_t kStagedReadLimit = 524288;  // largest read from a staged file
// Free space the state volume keeps when no setting says otherwise: uploads never take the room
// the next state save needs.
inline constexpr uint64_t kDefaultUploadReserve = uint64_t{1} << 30;

// Refusals shared by the upload operations and the catalog's upload commit.
inline constexpr std::string_view kUploadExpiredOrForeign =
    "upload expired or belongs to another device";
inline constexpr std::string_view kInvalidUploadID = "invalid upload ID";
inline constexpr std::string_view kIncompleteUpload = "incomplete upload";

// Stored with its field names as keys, in this order.
struct upload {
  std::string upload_token;
  std::string expected_cid;
  std::string target_parent_id;
  uint64_t content_generation = 0;
  std::string user_id;
  std::string device_id;
  std::string handle;   // node file handle of an upload received through the node
  std::string scratch;  // node scratch container of such an upload
  std::string target;
  std::string kind;
  std::string area;
  int64_t size = 0;
  int64_t offset = 0;
  int64_t expires = 0;
  bool local = false;
  bool accepted = false;
  bool complete = false;
  std::string media_type;
  std::string imported_cid;
  int64_t accepted_at = 0;
  std::string failed;
  uint64_t committed_revision = 0;
};

using uploadMap = std::map<std::string, upload>;

// The service's uploads by upload ID, noting which records changed since the recovery file was
// last brought up to date, so that a save looks at those alone. Change records through edit(id)
// and erase(id); edit() hands out the whole map and counts everything as changed.
// Not thread-safe: the owner's lock guards it.
class uploadRecords {
 public:
  const uploadMap& records() const { return records_; }
  uploadMap& edit() {
    all_changed_ = true;
    return records_;
  }
  // The record of `id` (a new one when there is none), counted as changed.
  upload& edit(const std::string& id) {
    if (!all_changed_) changed_.insert(id);
    return records_[id];
  }
  void erase(const std::string& id) {
    if (!all_changed_) changed_.insert(id);
    records_.erase(id);
  }

  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }
  uploadMap::const_iterator begin() const { return records_.begin(); }
  uploadMap::const_iterator end() const { return records_.end(); }
  uploadMap::const_iterator find(const std::string& id) const { return records_.find(id); }

  // What changed since the last call: the IDs of the records, or (`all`) possibly any record.
  struct changes {
    std::set<std::string> ids;
    bool all = false;
    bool none() const { return ids.empty() && !all; }
  };
  changes takeChanges() {
    changes out{std::move(changed_), all_changed_};
    changed_.clear();
    all_changed_ = false;
    return out;
  }

 private:
  uploadMap records_;
  std::set<std::string> changed_;
  bool all_changed_ = false;
};

// The expiry window of an unaccepted upload in `area`.
int64_t uploadWindow(std::string_view area);

// The recovery file form: two-space indented, ids in byte order. Unaccepted local uploads are
// written with offset and expiry 0: their progress is recomputed from the staged files at start.
std::string encodeUploads(const uploadMap& uploads);

// Encodes upload maps in their file form (the bytes of encodeUploads), keeping each record as the
// file has it with its text: an encoding re-encodes only the records that changed, and a change
// the file does not hold (a receiving upload's progress) encodes nothing. With thousands of
// uploads waiting, a save after one commit then costs little more than writing the file.
// Not thread-safe: the owner's lock guards it.
class uploadsEncoder {
 public:
  // Encodes `uploads`, of which only the records `changed` names may differ from the previous
  // call; false when its file form is the one of the previous call (always true at the first
  // call). The form is in text() either way.
  bool encode(const uploadMap& uploads, const uploadRecords::changes& changed);
  const std::string& text() const { return text_; }

 private:
  bool primed_ = false;
  std::map<std::string, std::pair<upload, std::string>> kept_;  // the file's form of each record
  std::string text_;
};

// What devices are told of an upload: "committed", "failed" or "staged".
std::string storageState(const upload& u);

// The acknowledged-offset record kept beside each receiving staged file: the number of bytes
// that were on stable storage when the last chunk was acknowledged, as 20 decimal digits,
// overwritten in place (one small write, flushed) after every chunk.
std::string encodeAckedOffset(int64_t offset);
// The offset in such a record; none when the text is not one.
std::optional<int64_t> decodeAckedOffset(std::string_view text);

// The offset a receiving upload resumes from after a restart: the acknowledged offset when it is
// known (never beyond the staged file nor the declared size), else the staged file's length
// (files staged before acknowledged offsets were recorded), at most `size`. `staged_length` is
// -1 when the staged file is missing.
int64_t resumeOffset(int64_t size, int64_t staged_length, std::optional<int64_t> acked);

// Decodes uploads.json; fails with "invalid upload recovery state".
platform::result<uploadMap> decodeUploads(std::string_view text);

}  // namespace core
