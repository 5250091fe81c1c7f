#pragma once

// One upload in progress (a drive or photo upload), kept in memory and in the upload recovery
// file uploads.json so that uploads survive a restart.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace core {

inline constexpr std::string_view kUploadsFile = "uploads.json";
inline constexpr std::string_view kIncomingFolder = "incoming";

// How long an unaccepted upload waits for its next chunk.
inline constexpr int64_t kBackupsUploadWindow = 604800;
inline constexpr int64_t kFilesUploadWindow = 1800;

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

// The expiry window of an unaccepted upload in `area`.
int64_t uploadWindow(std::string_view area);

// The recovery file form: two-space indented, ids in byte order. Unaccepted local uploads are
// written with offset and expiry 0: their progress is recomputed from the staged files at start.
std::string encodeUploads(const uploadMap& uploads);

// Decodes uploads.json; fails with "invalid upload recovery state".
platform::result<uploadMap> decodeUploads(std::string_view text);

}  // namespace core
