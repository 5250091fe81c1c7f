/*
 * Turns the in-memory uploads into the text of the recovery file and back, and works out where an
 * interrupted upload resumes. Two paths produce that text: a one-shot encoder that writes the
 * whole map, and an incremental one that keeps each record's text and joins the kept texts again
 * when one differs. Both reduce a record with fileForm and write it with writeUpload, which keeps
 * their output in step. The incremental path relies on the caller's change set, so a record
 * altered without being noted there stays stale in the text.
 */
#include "core/upload.h"

#include <algorithm>
#include <climits>
#include <tuple>

#include "platform/json.h"

namespace core {

namespace json = platform::json;

// Any area other than "backups", an empty or unknown one included, gets the shorter files window.
int64_t uploadWindow(std::string_view area) {
  return area == "backups" ? kBackupsUploadWindow : kFilesUploadWindow;
}

namespace {

// What the file keeps of an upload: a receiving local upload's progress is left out (it is
// recomputed from the staged file at start).
upload fileForm(const upload& u) {
  upload out = u;
  if (u.local && !u.accepted) {
    out.offset = 0;
    out.expires = 0;
  }
  return out;
}

// Whether the file holds `u` as `form`, without making its file form.
bool fileHolds(const upload& form, const upload& u) {
  // A field missing from this tuple could change without the incremental encoder noticing, so a
  // new field of upload belongs here as well as in writeUpload and decodeUploads. Offset and
  // expiry are compared apart because they may be hidden.
  auto rest = [](const upload& x) {
    return std::tie(x.upload_token, x.expected_cid, x.target_parent_id, x.content_generation,
                    x.user_id, x.device_id, x.handle, x.scratch, x.target, x.kind, x.area, x.size,
                    x.local, x.accepted, x.complete, x.media_type, x.imported_cid, x.accepted_at,
                    x.failed, x.committed_revision);
  };
  bool hidden = u.local && !u.accepted;
  return form.offset == (hidden ? 0 : u.offset) && form.expires == (hidden ? 0 : u.expires) &&
         rest(form) == rest(u);
}

// decodeUploads looks the fields up by these exact names, so a key must change in both places.
void writeUpload(json::writer& w, const upload& u) {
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
  w.intField("Offset", u.offset);
  w.intField("Expires", u.expires);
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

// The text of one record in the file: its line break, indentation, key and value.
std::string recordText(const std::string& id, const upload& file_form) {
  json::writer w(/*indent=*/true);
  w.beginObject();
  // Measured after the opening brace, so that the cut text starts with what the writer puts before
  // a first key. No comma is included; encode adds those when joining.
  size_t start = w.text().size();
  w.key(id);
  writeUpload(w, file_form);
  return w.text().substr(start);
}

}  // namespace

std::string encodeUploads(const uploadMap& uploads) {
  json::writer w(/*indent=*/true);
  w.beginObject();
  for (const auto& [id, u] : uploads) {
    w.key(id);
    writeUpload(w, fileForm(u));
  }
  w.endObject();
  return w.take();
}

bool uploadsEncoder::encode(const uploadMap& uploads, const uploadRecords::changes& changed) {
  // Stays false while the kept texts still match, in which case the joined text is left as it was.
  bool any = false;
  // Brings the kept copy of `id` in line with `u` (none: the record is gone).
  auto refresh = [&](std::map<std::string, std::pair<upload, std::string>>::iterator k,
                     const std::string& id, const upload& u) {
    // `k` must be the first kept entry not below `id`; it then is either the record itself or the
    // right insertion hint. The iterator returned is the one after the record, which lets the full
    // pass continue from there.
    if (k != kept_.end() && k->first == id) {
      if (fileHolds(k->second.first, u)) return ++k;
      k->second.first = fileForm(u);
      k->second.second = recordText(id, k->second.first);
      any = true;
      return ++k;
    }
    upload form = fileForm(u);
    std::string text = recordText(id, form);
    any = true;
    return ++kept_.emplace_hint(k, id, std::make_pair(std::move(form), std::move(text)));
  };
  if (!primed_ || changed.all) {
    // The first call counts as a change even with no uploads, so that "{}" is produced and
    // reported.
    any = !primed_;
    primed_ = true;
    auto k = kept_.begin();
    // Both maps are sorted by id, so one parallel walk finds kept records that are gone: those
    // passed over here and those left after the last upload.
    for (const auto& [id, u] : uploads) {
      while (k != kept_.end() && k->first < id) {
        k = kept_.erase(k);
        any = true;
      }
      k = refresh(k, id, u);
    }
    if (k != kept_.end()) {
      kept_.erase(k, kept_.end());
      any = true;
    }
  } else {
    for (const auto& id : changed.ids) {
      auto u = uploads.find(id);
      if (u != uploads.end()) {
        refresh(kept_.lower_bound(id), id, u->second);
      } else if (kept_.erase(id) != 0) {
        // An upload added and erased between two saves was never kept, so it erases nothing and
        // causes no rewrite.
        any = true;
      }
    }
  }
  if (!any) return false;
  text_.clear();
  text_ += '{';
  for (const auto& [id, entry] : kept_) {
    // A size above 1 means a record already follows the brace, so a comma must separate the next.
    if (text_.size() > 1) text_ += ',';
    text_ += entry.second;
  }
  if (!kept_.empty()) text_ += '\n';
  text_ += '}';
  return true;
}

platform::result<uploadMap> decodeUploads(std::string_view text) {
  auto invalid = [] { return platform::fail("invalid upload recovery state"); };
  auto doc = json::parse(text);
  if (!doc || !(doc->isObject() || doc->isNull())) return invalid();
  uploadMap out;
  // A JSON null reads as no uploads, while one malformed record refuses the whole document.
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

std::string storageState(const upload& u) {
  // Completion is tested first, so a completed upload reports "committed" even if a failure text
  // is set.
  if (u.complete) return "committed";
  if (!u.failed.empty()) return "failed";
  return "staged";
}

std::string encodeAckedOffset(int64_t offset) {
  std::string digits = std::to_string(offset);
  // An int64_t has at most 19 digits, so the fixed width always fits and a shorter number leaves
  // no old digits behind when overwritten: 1500 becomes "00000000000000001500".
  return std::string(digits.size() < 20 ? 20 - digits.size() : 0, '0') + digits;
}

std::optional<int64_t> decodeAckedOffset(std::string_view text) {
  if (text.size() != 20) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, since signed overflow is undefined. With 922337203685477580 read
    // so far, a final 7 gives exactly INT64_MAX and passes; an 8 lowers the limit to
    // 922337203685477579 and is refused.
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

int64_t resumeOffset(int64_t size, int64_t staged_length, std::optional<int64_t> acked) {
  if (staged_length < 0) return 0;
  // With 5000 bytes staged and 4096 acknowledged, the upload resumes at 4096, as the tail may not
  // have reached stable storage. With only 3000 staged it resumes at 3000.
  int64_t offset = acked ? std::min(*acked, staged_length) : staged_length;
  return std::max<int64_t>(0, std::min(offset, size));
}

}  // namespace core
