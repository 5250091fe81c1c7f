/*
 * Turns the in-memory upload map into its recovery text and back, and works out the small values
 * that resuming an upload needs. encodeUploads and decodeUploads are a pair and have to agree on
 * the field names. The acknowledged offset has its own pair, whose decoded result is passed to
 * resumeOffset as `acked`. The functions share no state.
 */
#include "core/upload.h"

#include <algorithm>
#include <climits>

#include "platform/json.h"

namespace core {

namespace json = platform::json;

int64_t uploadWindow(std::string_view area) {
  return area == "backups" ? kBackupsUploadWindow : kFilesUploadWindow;
}

std::string encodeUploads(const uploadMap& uploads) {
  json::writer w(/*indent=*/true);
  w.beginObject();
  for (const auto& [id, u] : uploads) {
    // A local upload with offset 4096 is written with 0 until it is accepted; from then on, 4096
    // itself is written.
    bool in_progress = u.local && !u.accepted;
    w.key(id);
    w.beginObject();
    w.stringField("UploadToken", u.upload_token);
    w.stringField("ExpectedCID", u.expected_cid);
    w.stringField("TargetParentID", u.target_parent_id);
    w.uintField("ContentGeneration", u.content_generation);
    w.stringField("UserID", u.user_id);
    w.stringField("DeviceID", u.device_id);
    w.stringField("Handle", u.handle);
    w.stringField("Scratch", u.scratch);
    w.stringField("Target", u.target);
    w.stringField("Kind", u.kind);
    w.stringField("Area", u.area);
    w.intField("Size", u.size);
    w.intField("Offset", in_progress ? 0 : u.offset);
    w.intField("Expires", in_progress ? 0 : u.expires);
    w.boolField("Local", u.local);
    w.boolField("Accepted", u.accepted);
    w.boolField("Complete", u.complete);
    w.stringField("MediaType", u.media_type);
    w.stringField("ImportedCID", u.imported_cid);
    w.intField("AcceptedAt", u.accepted_at);
    w.stringField("Failed", u.failed);
    w.uintField("CommittedRevision", u.committed_revision);
    w.endObject();
  }
  w.endObject();
  return w.take();
}

// All or nothing: one bad entry rejects the whole text, so a caller never gets a partly restored
// map.
platform::result<uploadMap> decodeUploads(std::string_view text) {
  auto invalid = [] { return platform::fail("invalid upload recovery state"); };
  auto doc = json::parse(text);
  if (!doc || !(doc->isObject() || doc->isNull())) return invalid();
  uploadMap out;
  // A JSON null means no uploads; it has to return here because asObject needs an object.
  if (doc->isNull()) return out;
  for (const auto& [id, v] : doc->asObject()) {
    if (!v.isObject()) return invalid();
    upload u;
    bool ok =
        json::decodeField(v, "UploadToken", u.upload_token) &&
        json::decodeField(v, "ExpectedCID", u.expected_cid) &&
        json::decodeField(v, "TargetParentID", u.target_parent_id) &&
        json::decodeField(v, "ContentGeneration", u.content_generation) &&
        json::decodeField(v, "UserID", u.user_id) &&
        json::decodeField(v, "DeviceID", u.device_id) && json::decodeField(v, "Handle", u.handle) &&
        json::decodeField(v, "Scratch", u.scratch) && json::decodeField(v, "Target", u.target) &&
        json::decodeField(v, "Kind", u.kind) && json::decodeField(v, "Area", u.area) &&
        json::decodeField(v, "Size", u.size) && json::decodeField(v, "Offset", u.offset) &&
        json::decodeField(v, "Expires", u.expires) && json::decodeField(v, "Local", u.local) &&
        json::decodeField(v, "Accepted", u.accepted) &&
        json::decodeField(v, "Complete", u.complete) &&
        json::decodeField(v, "MediaType", u.media_type) &&
        json::decodeField(v, "ImportedCID", u.imported_cid) &&
        json::decodeField(v, "AcceptedAt", u.accepted_at) &&
        json::decodeField(v, "Failed", u.failed) &&
        json::decodeField(v, "CommittedRevision", u.committed_revision);
    if (!ok) return invalid();
    out[id] = std::move(u);
  }
  return out;
}

// The order matters: a complete upload is "committed" even when `failed` holds a text.
std::string storageState(const upload& u) {
  if (u.complete) return "committed";
  if (!u.failed.empty()) return "failed";
  return "staged";
}

// The fixed width lets a new record cover the old one entirely. INT64_MAX has 19 digits, so every
// non-negative offset fits.
std::string encodeAckedOffset(int64_t offset) {
  std::string digits = std::to_string(offset);
  return std::string(digits.size() < 20 ? 20 - digits.size() : 0, '0') + digits;
}

std::optional<int64_t> decodeAckedOffset(std::string_view text) {
  if (text.size() != 20) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since signed overflow is undefined. After 922337203685477580 a 7
    // still fits (INT64_MAX), but an 8 lowers the limit to 922337203685477579 and is refused.
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// With size 100 and 80 bytes staged, acked 60 gives 60 and acked 90 gives 80; with no record and
// 120 staged, the result is 100.
int64_t resumeOffset(int64_t size, int64_t staged_length, std::optional<int64_t> acked) {
  if (staged_length < 0) return 0;
  int64_t offset = acked ? std::min(*acked, staged_length) : staged_length;
  return std::max<int64_t>(0, std::min(offset, size));
}

}  // namespace core
